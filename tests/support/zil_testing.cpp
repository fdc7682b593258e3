#include "zil_testing.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace zil::test {

const std::string &shm_root() {
  static const std::string root = "/zil-test." + std::to_string(getpid()) + ".";
  return root;
}

void remove_shm_objects() {
  // POSIX shared-memory objects appear in /dev/shm without the leading '/'.
  const std::string prefix = shm_root().substr(1);
  DIR *dir = opendir("/dev/shm");
  if (!dir) return;
  while (const dirent *entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
      shm_unlink(("/" + std::string(entry->d_name)).c_str());
  }
  closedir(dir);
}

}  // namespace zil::test
