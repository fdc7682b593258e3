// Client-named allocation: the application charges blocks to memory-type
// names of its own, each given the next free type number of its service's
// component at the tracker on first use.
#include <zil/zil_mem.h>

#include "status_int.h"

#include <morv/vesp.h>

#include <pthread.h>

#include <cstring>

#include "lock_int.h"
#include "mem_int.h"

namespace {

constexpr uint32_t kInvalidArgument = zil::status::kInvalid;
constexpr uint32_t kMaxNames = 128;
constexpr size_t kNameSize = 64;
constexpr size_t kComponentNameSize = 32;
constexpr const char *kDefaultComponentName = "zillib";

// Every field is guarded by g_registry_lock, held across the tracker calls
// of one allocation so that a name's slot and its block go together.
struct Registry {
  uint32_t service_id;
  uint32_t capacity;
  uint32_t used;
  char names[kMaxNames][kNameSize];
  const char *slots[kMaxNames];
  char component[kComponentNameSize];
};

pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
Registry g_registry;

void copy_cut(char *dst, size_t dst_size, const char *src) {
  const size_t length = strnlen(src, dst_size - 1);
  std::memcpy(dst, src, length);
  dst[length] = '\0';
}

// The slot of name, taking the next free one for a new name; false when the
// registry has no room. Caller holds the registry lock.
bool slot_of(const char *name, uint32_t *slot) {
  for (uint32_t i = 0; i < g_registry.used; ++i)
    if (std::strcmp(g_registry.names[i], name) == 0) {
      *slot = i;
      return true;
    }
  if (g_registry.used >= g_registry.capacity) return false;
  copy_cut(g_registry.names[g_registry.used], kNameSize, name);
  *slot = g_registry.used++;
  return true;
}

}  // namespace

uint32_t morv_named_init(uint32_t service_id, uint32_t capacity) {
  if (capacity > kMaxNames) return kInvalidArgument;
  zil::ScopedLock hold(&g_registry_lock);
  g_registry.service_id = service_id;
  g_registry.capacity = capacity;
  g_registry.used = 0;
  for (uint32_t i = 0; i < capacity; ++i) {
    g_registry.names[i][0] = '\0';
    g_registry.slots[i] = g_registry.names[i];
  }
  const char *service_name = nullptr;
  if (vesp_srv_uuid_name_get(service_id, &service_name) != 0 || !service_name)
    service_name = kDefaultComponentName;
  copy_cut(g_registry.component, kComponentNameSize, service_name);
  zil::mem::tracker::init(g_registry.component, service_id, g_registry.slots, capacity);
  return 0;
}

void *zil_named_malloc_(uint32_t size, const char *type_name, uint32_t *type_word) {
  if (size == 0 || !type_name || !type_word || strnlen(type_name, kNameSize) >= kNameSize)
    return nullptr;
  zil::ScopedLock hold(&g_registry_lock);
  if (*type_word == ZIL_NAMED_TYPE_UNSET) {
    uint32_t slot;
    if (!slot_of(type_name, &slot)) return nullptr;
    *type_word = slot;
  }
  zil::mem::tracker::add_type_name(g_registry.service_id, type_name, *type_word);
  return zil::mem::tracker::alloc(g_registry.service_id, *type_word, size);
}

void *zil_named_calloc_(uint32_t count, uint32_t size, const char *type_name,
                        uint32_t *type_word) {
  uint32_t bytes;
  if (!zil::mem::block_size(count, size, &bytes)) return nullptr;
  void *block = zil_named_malloc_(bytes, type_name, type_word);
  if (block) std::memset(block, 0, bytes);
  return block;
}
