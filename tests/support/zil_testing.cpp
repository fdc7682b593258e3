#include "zil_testing.h"

#include <dirent.h>
#include <morv/host_ctl.h>
#include <zil/zil_cerr.h>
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

std::array<int64_t, ZIL_MEM_TYPE_COUNT> library_blocks() {
  std::array<int64_t, ZIL_MEM_TYPE_COUNT> blocks{};
  for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type)
    blocks[type] = host_quillo_blocks(ZIL_MEM_LIBRARY_ID, type);
  return blocks;
}

void MemoryBalance::SetUp() { blocks_at_start_ = library_blocks(); }

void MemoryBalance::TearDown() {
  const auto blocks = library_blocks();
  for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type) {
    if (uncounted_types_ & (1u << type)) continue;
    EXPECT_EQ(blocks[type], blocks_at_start_[type])
        << "blocks of memory type " << type << " left out (or freed twice) by this test";
  }
}

void FamilyMemoryBalance::SetUp() {
  cerr_strerror(ZIL_ERR_BASE | 22u);
  MemoryBalance::SetUp();
}

}  // namespace zil::test
