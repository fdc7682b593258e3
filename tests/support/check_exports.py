#!/usr/bin/env python3
"""Compare the dynamic symbols of libzil.so with the names the public
headers declare with ZIL_API: the library must export exactly those."""
import pathlib
import re
import subprocess
import sys

include_dir, library = pathlib.Path(sys.argv[1]), sys.argv[2]

declared = set()
for header in include_dir.glob("*.h"):
    text = re.sub(r"/\*.*?\*/", "", header.read_text(), flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    for decl in re.findall(r"\bZIL_API\b([^;{]*)", text):
        if "#define" in decl:
            continue
        # A function's name stands before its first '(' unless that '('
        # opens a function-pointer declarator; an object's before ';' or '['.
        pointer = re.search(r"\(\s*\*\s*(\w+)\s*\)\s*\(", decl)
        if pointer:
            declared.add(pointer.group(1))
            continue
        name = re.search(r"(\w+)\s*(\(|\[|$)", decl.strip())
        if name:
            declared.add(name.group(1))

nm = subprocess.run(["nm", "-D", "--defined-only", library],
                    check=True, capture_output=True, text=True).stdout
exported = {line.split()[-1].split("@")[0] for line in nm.splitlines()
            if len(line.split()) >= 3 and line.split()[1] in "TDBRVWiu"}

missing = sorted(declared - exported)
extra = sorted(exported - declared)
for name in missing:
    print(f"declared but not exported: {name}")
for name in extra:
    print(f"exported but not declared: {name}")
if missing or extra:
    sys.exit(1)
print(f"{len(declared)} declared names, all exported, nothing else")
