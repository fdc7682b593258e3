// Typed allocation: every block of the library is charged to the library's
// component at the host memory tracker under one of its sixteen types. The
// family's one file that calls the tracker (morv/quillo.h).
#include <zil/zil_mem.h>

#include "status_int.h"

#include <morv/quillo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "mem_int.h"

namespace {

constexpr uint32_t kAlreadyDone = zil::status::kAlready;

// Registered in this order: the number of a name is its memory type.
constexpr const char *kTypeNames[ZIL_MEM_TYPE_COUNT] = {
    "ZIL_MEM_BASE", "ZIL_MEM_UTILS", "ZIL_MEM_ZDM",    "ZIL_MEM_ZDT",
    "ZIL_MEM_TIMER", "ZIL_MEM_IPC",  "ZIL_MEM_INTF",   "ZIL_MEM_PAK",
    "ZIL_MEM_VRF",  "ZIL_MEM_ADDR",  "ZIL_MEM_THREAD", "ZIL_MEM_HA",
    "ZIL_MEM_TEST", "ZIL_MEM_RTG",   "ZIL_MEM_ASYNC",  "ZIL_MEM_PLC",
};

// Set by the first _zil_named_init and never cleared, so that the library
// registers once per process.
std::atomic_flag g_registered = ATOMIC_FLAG_INIT;

}  // namespace

namespace zil::mem::tracker {

int init(const char *name, uint32_t id, const char *const *type_names, uint32_t count) {
  return quillo_init(name, id, type_names, count);
}

int add_type_name(uint32_t id, const char *name, uint32_t type) {
  return quillo_add_memtypename(id, name, type);
}

void *alloc(uint32_t id, uint32_t type, uint32_t size) { return quillo_alloc(id, type, size); }

}  // namespace zil::mem::tracker

void *_zil_named_tmalloc(uint32_t size, uint32_t type) {
  if (size == 0 || type >= ZIL_MEM_TYPE_COUNT) return nullptr;
  return quillo_alloc(ZIL_MEM_LIBRARY_ID, type, size);
}

void *_zil_named_tcalloc(uint32_t count, uint32_t size, uint32_t type) {
  uint32_t bytes;
  if (!zil::mem::block_size(count, size, &bytes)) return nullptr;
  void *block = _zil_named_tmalloc(bytes, type);
  if (block) std::memset(block, 0, bytes);
  return block;
}

void zil_named_free(void *p) {
  if (p) quillo_free(p);
}

void *zil_named_realloc(void *p, uint32_t size) {
  if (size == 0) {
    zil_named_free(p);
    return nullptr;
  }
  // Arrays grown from nothing start as plain system blocks; the tracker
  // takes them back uncounted.
  if (!p) return std::malloc(size);
  return quillo_realloc(p, size);
}

uint32_t _zil_named_init(void) {
  if (g_registered.test_and_set(std::memory_order_acq_rel)) return kAlreadyDone;
  quillo_init(ZIL_MEM_LIBRARY_NAME, ZIL_MEM_LIBRARY_ID, kTypeNames, ZIL_MEM_TYPE_COUNT);
  return 0;
}

uint32_t _zil_named_uninit(void) {
  quillo_uninit(ZIL_MEM_LIBRARY_ID);
  return 0;
}
