// Fuzz targets that make shared-memory objects: the run's own
// "zil.shm.root", and the removal of every object under it at the end.
#pragma once

#include <dirent.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

namespace zil::fuzz {

// Remove every object in /dev/shm whose name starts with `root` (a
// "zil.shm.root" value, its leading '/' included).
inline void remove_run_objects(const std::string &root) {
  const std::string prefix = root.substr(1);
  if (DIR *dir = opendir("/dev/shm")) {
    while (const dirent *entry = readdir(dir))
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
        shm_unlink(("/" + std::string(entry->d_name)).c_str());
    closedir(dir);
  }
}

}  // namespace zil::fuzz
