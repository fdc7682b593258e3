// Per-packet contexts: the process-wide table of context kinds and the data
// blocks that packets carry, one per kind.
#include <zil/zil_mem.h>
#include <zil/zil_pak.h>

#include <atomic>
#include <cstring>

#include "lock_int.h"
#include "pak_int.h"

namespace {

constexpr auto kMem = ZIL_MEM_PAK;

constexpr uint32_t kSlots = 32;
constexpr uint32_t kTableFull = 0xFFFFFFFFu;

// One kind. Registration and unregistration change a slot under the packet
// mutex; lookups read its id and size together from one word, without the
// mutex, and see either the whole registration or none of it: the answer
// of the mutex-guarded lookup.
struct Slot {
  std::atomic<uint64_t> kind{0};  // id in bits 0-31, size in bits 32-63; 0 when free
  const char *name = nullptr;     // the caller's string; changed and read under the mutex
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

Slot g_slots[kSlots];
uint16_t g_generation = 0;  // under the mutex

constexpr uint64_t pack(uint32_t id, uint32_t size) { return id | uint64_t{size} << 32; }

// The registered size of kind id; 0 when id is not a registered kind's
// current id (id 0 among them: generations start at 1).
uint32_t kind_size(uint32_t id) {
  const uint32_t slot = id & 0xFFFF;
  if (slot >= kSlots) return 0;
  const uint64_t kind = g_slots[slot].kind.load(std::memory_order_acquire);
  return static_cast<uint32_t>(kind) == id ? static_cast<uint32_t>(kind >> 32) : 0;
}

// The packet's block of kind id, from the head of its context queue; its
// predecessor in *prev when asked.
zil::pak::CtxBlock *find(const zil_pak *pak, uint32_t id, zil::pak::CtxBlock **prev = nullptr) {
  zil::pak::CtxBlock *before = nullptr;
  for (auto *b = static_cast<zil::pak::CtxBlock *>(pak->contexts.head); b; b = b->link) {
    if (b->id == id) {
      if (prev) *prev = before;
      return b;
    }
    before = b;
  }
  return nullptr;
}

}  // namespace

using namespace zil;

uint32_t zil_pak_ctx_register(const char *name, uint32_t size, uint32_t *id) {
  if (!name || !id || size == 0) {
    PAK_INVALID("ctx register");
    return status::kInvalid;
  }
  ScopedLock hold(&pak::g_mutex);
  uint32_t slot = 0;
  while (slot < kSlots && g_slots[slot].kind.load(std::memory_order_relaxed) != 0) ++slot;
  if (slot == kSlots) {
    hold.unlock();
    *id = kTableFull;
    PAK_NO_MEMORY("pak ctx register");
    return status::kNoMemory;
  }
  if (++g_generation == 0) g_generation = 1;
  const uint32_t new_id = slot | uint32_t{g_generation} << 16;
  g_slots[slot].name = name;
  g_slots[slot].kind.store(pack(new_id, size), std::memory_order_release);
  hold.unlock();
  *id = new_id;
  PAK_EVENT(pak::kAlways, "ctx register ok, name=%s, size=%lu, id=0x%x", name,
            static_cast<unsigned long>(size), new_id);
  return 0;
}

uint32_t zil_pak_ctx_unregister(uint32_t id) {
  if ((id & 0xFFFF) >= kSlots) return status::kInvalid;
  ScopedLock hold(&pak::g_mutex);
  // Only the slot's current id: a stale id must not take another kind away.
  Slot &slot = g_slots[id & 0xFFFF];
  const bool current = id != 0 && static_cast<uint32_t>(slot.kind.load(std::memory_order_relaxed)) == id;
  if (current) {
    slot.kind.store(0, std::memory_order_release);
    slot.name = nullptr;
  }
  hold.unlock();
  if (!current) {
    PAK_INVALID("ctx unregister");
    return status::kInvalid;
  }
  PAK_EVENT(pak::kAlways, "ctx unregister ok, id=0x%x", id);
  return 0;
}

uint32_t zil_pak_ctx_set(uint32_t id, zil_pak *pak, const void *data, uint32_t len) {
  if (id == 0 || !pak || !data || len == 0) {
    PAK_INVALID("ctx set");
    return status::kInvalid;
  }
  const uint32_t size = kind_size(id);
  if (size == 0) {
    PAK_ERROR("ctx set failed, invalid ctx id, id=0x%x, pak=%p", id, static_cast<void *>(pak));
    return status::kInvalid;
  }
  if (len > size) {
    PAK_ERROR("ctx set failed, exceeds length, len=%u > %u, id=0x%x", len, size, id);
    return status::kInvalid;
  }
  pak::CtxBlock *block = find(pak, id);
  if (block && len > block->room) {
    // A block of an earlier kind whose id came round again (65,535
    // registrations later) with a larger size: never copy past its room.
    PAK_ERROR("ctx set failed, exceeds length, len=%u > %u, id=0x%x", len, block->room, id);
    return status::kInvalid;
  }
  if (!block) {
    block = static_cast<pak::CtxBlock *>(
        _zil_named_tcalloc(1, static_cast<uint32_t>(sizeof(pak::CtxBlock)) + size, kMem));
    if (!block) {
      PAK_NO_MEMORY("pak ctx set");
      return status::kNoMemory;
    }
    block->id = id;
    block->room = size;
    if (!zil_queue_enqueue(&pak->contexts, block)) {
      zil_named_free(block);
      return status::kHostFailed;
    }
  }
  std::memcpy(block->data, data, len);
  block->length = len;
  PAK_EVENT(pak::kAlways, "ctx set ok, id=0x%x, pak=%p, length=%lu", id, static_cast<void *>(pak),
            static_cast<unsigned long>(len));
  return 0;
}

uint32_t zil_pak_ctx_get(uint32_t id, const zil_pak *pak, void *buf, uint32_t *len) {
  if (!pak || !buf || !len) {
    PAK_INVALID("ctx get");
    return status::kInvalid;
  }
  if (kind_size(id) == 0) {
    PAK_INVALID("ctx get 2");
    return status::kInvalid;
  }
  const pak::CtxBlock *block = find(pak, id);
  if (!block) {
    PAK_INVALID("ctx get 3");
    return status::kNotFound;
  }
  if (*len < block->length) {
    PAK_INVALID("ctx get 4");
    return status::kInvalid;
  }
  std::memcpy(buf, block->data, block->length);
  *len = block->length;
  PAK_EVENT(pak::kAlways, "ctx get ok, id=0x%x, pak=%p, length=%lu", id,
            static_cast<const void *>(pak), static_cast<unsigned long>(*len));
  return 0;
}

uint32_t zil_pak_ctx_destroy(uint32_t id, zil_pak *pak) {
  if (id == 0 || !pak) {
    PAK_INVALID("ctx destroy");
    return status::kInvalid;
  }
  if (kind_size(id) == 0) {
    PAK_INVALID("ctx destroy 2");
    return status::kInvalid;
  }
  pak::CtxBlock *prev = nullptr;
  pak::CtxBlock *block = find(pak, id, &prev);
  if (!block) return status::kInvalid;
  if (!zil_queue_remove(&pak->contexts, block, prev)) {
    PAK_INVALID("ctx destroy 3");
    return status::kInvalid;
  }
  zil_named_free(block);
  PAK_EVENT(pak::kAlways, "ctx destroy ok, id=0x%x, pak=%p", id, static_cast<void *>(pak));
  return 0;
}

uint32_t zil_pak_ctx_exist(uint32_t id, const zil_pak *pak) {
  return id != 0 && pak && kind_size(id) != 0 && find(pak, id);
}
