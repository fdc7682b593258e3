// Benchmarks that make shared-memory objects: one name per run, and the
// run's own "zil.shm.root", so that runs side by side never meet.
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zil/zil_ppm.h>

#include <cstring>
#include <string>

namespace zil::bench {

// "zil-bench.<pid>": the stem of every object this run makes.
inline const std::string &run_name() {
  static const std::string name = "zil-bench." + std::to_string(getpid());
  return name;
}

// Set this run's shared-memory root before any object is made.
inline void use_run_root() {
  static const bool set = [] {
    const std::string root = "/" + run_name() + ".";
    return zil_ppm_set_string("zil.shm.root", root.c_str()) == 0;
  }();
  (void)set;
}

// Remove every shared-memory object of this run (its trace buffers among
// them), at its end.
inline void remove_run_objects() {
  const std::string prefix = run_name() + ".";
  if (DIR *dir = opendir("/dev/shm")) {
    while (const dirent *e = readdir(dir)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
      std::string name(1, '/');
      name.append(e->d_name);
      shm_unlink(name.c_str());
    }
    closedir(dir);
  }
}

}  // namespace zil::bench
