#!/usr/bin/env python3
"""A trace tag names one failure or event site: the library's sources must
not raise one tag with different texts from different files (two files that
picked the same numbers make their traces ambiguous). Sibling sites of one
file may share a tag, and a tag may recur wherever its text is the same."""
import collections
import pathlib
import re
import sys

source_dir = pathlib.Path(sys.argv[1])

# A tag literal followed by its format text, as the trace macros take them.
site = re.compile(r'"([A-Z]{2,}(?:ERROR|EVENT)\d+)",\s*"((?:[^"\\]|\\.)*)"')

uses = collections.defaultdict(set)
for path in sorted(source_dir.rglob("*.cpp")):
    for tag, text in site.findall(path.read_text()):
        uses[tag].add((path.relative_to(source_dir).as_posix(), text))

clashes = []
for tag, found in sorted(uses.items()):
    files = {f for f, _ in found}
    texts = {t for _, t in found}
    if len(files) > 1 and len(texts) > 1:
        clashes.append(tag + ": " + "; ".join(f'{f} "{t}"' for f, t in sorted(found)))

if clashes:
    print("trace tags raised with different texts from different files:")
    print("\n".join(clashes))
    sys.exit(1)
print(f"{len(uses)} trace tags, none shared between files with different texts")
