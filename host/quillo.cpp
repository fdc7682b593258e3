// Memory tracker stand-in.
//
// Blocks come from the system allocator with no header in front of them; a
// table from block address to {component, type, size} says which blocks are
// counted. An address that the table does not know is a block of the system
// allocator: free and realloc pass it through uncounted. The table is split
// into shards with one mutex each, so threads that allocate at the same time
// seldom meet; the counts are atomics. Names are read and changed under one
// mutex that no allocation takes.
#include <morv/quillo.h>
#include <morv/quillo_ctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fail_countdown.h"

namespace {

constexpr uint32_t kMaxComponents = 32;
constexpr uint32_t kShards = 64;
constexpr uint32_t kFirstShardCapacity = 64;

struct Component {
  uint32_t id;  // set before g_component_count publishes the slot, never changed
  bool registered;
  char name[QUILLO_NAME_SIZE];
  uint32_t type_count;
  char type_names[QUILLO_MAX_TYPES][QUILLO_NAME_SIZE];
  std::atomic<int64_t> blocks[QUILLO_MAX_TYPES];
  std::atomic<int64_t> bytes[QUILLO_MAX_TYPES];
};

Component g_components[kMaxComponents];
std::atomic<uint32_t> g_component_count{0};
// Taken to add a component and for every name; never on the allocation path
// once a component has its slot.
std::mutex g_components_lock;

morv_host::FailCountdown g_fail_next;  // armed by the control header

// One counted block; block NULL marks a free slot of the table.
struct Entry {
  void *block;
  uint32_t component;
  uint32_t type;
  uint32_t size;
};

// An open-addressing table (linear probing, at most half full) of the blocks
// whose address hashes to this shard.
struct alignas(64) Shard {
  std::mutex lock;
  Entry *slots = nullptr;
  uint32_t capacity = 0;  // 0 or a power of two
  uint32_t used = 0;
};

Shard g_shards[kShards];

uint64_t hash_address(const void *block) {
  uint64_t h = reinterpret_cast<uintptr_t>(block);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

Shard &shard_of(uint64_t hash) { return g_shards[hash % kShards]; }

uint32_t home_slot(uint64_t hash, uint32_t capacity) {
  return static_cast<uint32_t>(hash / kShards) & (capacity - 1);
}

void copy_name(char *dst, const char *src) {
  const size_t length = src ? strnlen(src, QUILLO_NAME_SIZE - 1) : 0;
  if (length) std::memcpy(dst, src, length);
  dst[length] = '\0';
}

Component *find_component(uint32_t id) {
  const uint32_t count = g_component_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i)
    if (g_components[i].id == id) return &g_components[i];
  return nullptr;
}

// Components are counted from their first block on, registered or not.
Component *find_or_add_component(uint32_t id) {
  if (Component *known = find_component(id)) return known;
  std::lock_guard<std::mutex> hold(g_components_lock);
  if (Component *known = find_component(id)) return known;
  const uint32_t count = g_component_count.load(std::memory_order_relaxed);
  if (count == kMaxComponents) return nullptr;
  g_components[count].id = id;
  g_component_count.store(count + 1, std::memory_order_release);
  return &g_components[count];
}

void charge(const Entry &e, int64_t blocks, int64_t bytes) {
  Component &c = g_components[e.component];
  c.blocks[e.type].fetch_add(blocks, std::memory_order_relaxed);
  c.bytes[e.type].fetch_add(bytes, std::memory_order_relaxed);
}

void place(Entry *slots, uint32_t capacity, const Entry &e) {
  uint32_t i = home_slot(hash_address(e.block), capacity);
  while (slots[i].block) i = (i + 1) & (capacity - 1);
  slots[i] = e;
}

bool grow(Shard &s) {
  const uint32_t capacity = s.capacity ? s.capacity * 2 : kFirstShardCapacity;
  auto *slots = static_cast<Entry *>(std::calloc(capacity, sizeof(Entry)));
  if (!slots) return false;
  for (uint32_t i = 0; i < s.capacity; ++i)
    if (s.slots[i].block) place(slots, capacity, s.slots[i]);
  std::free(s.slots);
  s.slots = slots;
  s.capacity = capacity;
  return true;
}

// Caller holds the shard's lock.
bool insert(Shard &s, const Entry &e) {
  if ((s.used + 1) * 2 > s.capacity && !grow(s)) return false;
  place(s.slots, s.capacity, e);
  ++s.used;
  return true;
}

// Remove block's entry into *out; false when the block is not counted.
// Caller holds the shard's lock.
bool take(Shard &s, uint64_t hash, const void *block, Entry *out) {
  if (s.capacity == 0) return false;
  const uint32_t mask = s.capacity - 1;
  uint32_t i = home_slot(hash, s.capacity);
  while (s.slots[i].block != block) {
    if (!s.slots[i].block) return false;
    i = (i + 1) & mask;
  }
  *out = s.slots[i];
  // Backward-shift deletion: pull later entries of the run into the hole
  // when the hole lies between their home slot and where they sit, so that
  // no probe ever stops early at a hole.
  uint32_t hole = i;
  for (uint32_t j = (i + 1) & mask; s.slots[j].block; j = (j + 1) & mask) {
    const uint32_t home = home_slot(hash_address(s.slots[j].block), s.capacity);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      s.slots[hole] = s.slots[j];
      hole = j;
    }
  }
  s.slots[hole].block = nullptr;
  --s.used;
  return true;
}

bool track(const Entry &e) {
  Shard &s = shard_of(hash_address(e.block));
  std::lock_guard<std::mutex> hold(s.lock);
  return insert(s, e);
}

bool untrack(const void *block, Entry *out) {
  const uint64_t hash = hash_address(block);
  Shard &s = shard_of(hash);
  std::lock_guard<std::mutex> hold(s.lock);
  return take(s, hash, block, out);
}

}  // namespace

int quillo_init(const char *name, uint32_t id, const char *const *type_names, uint32_t count) {
  if (!name || count > QUILLO_MAX_TYPES) return -1;
  Component *c = find_or_add_component(id);
  if (!c) return -1;
  std::lock_guard<std::mutex> hold(g_components_lock);
  c->registered = true;
  copy_name(c->name, name);
  c->type_count = count;
  for (uint32_t type = 0; type < QUILLO_MAX_TYPES; ++type)
    copy_name(c->type_names[type], type < count && type_names ? type_names[type] : nullptr);
  return 0;
}

int quillo_uninit(uint32_t id) {
  Component *c = find_component(id);
  if (!c) return -1;
  std::lock_guard<std::mutex> hold(g_components_lock);
  c->registered = false;
  c->name[0] = '\0';
  c->type_count = 0;
  return 0;
}

int quillo_add_memtypename(uint32_t id, const char *name, uint32_t type) {
  Component *c = find_component(id);
  if (!c) return -1;
  std::lock_guard<std::mutex> hold(g_components_lock);
  if (!c->registered || type >= c->type_count) return -1;
  copy_name(c->type_names[type], name);
  return 0;
}

void *quillo_alloc(uint32_t id, uint32_t type, uint32_t size) {
  if (type >= QUILLO_MAX_TYPES || g_fail_next.take()) return nullptr;
  Component *c = find_or_add_component(id);
  if (!c) return nullptr;
  void *block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  const Entry e{block, static_cast<uint32_t>(c - g_components), type, size};
  if (!track(e)) {
    std::free(block);
    return nullptr;
  }
  charge(e, 1, size);
  return block;
}

void quillo_free(void *block) {
  if (!block) return;
  Entry e;
  // The entry goes before the memory does: once freed, the address may come
  // back to another thread's allocation at once.
  if (untrack(block, &e)) charge(e, -1, -static_cast<int64_t>(e.size));
  std::free(block);
}

void *quillo_realloc(void *block, uint32_t size) {
  if (g_fail_next.take()) return nullptr;
  if (!block) return std::malloc(size ? size : 1);
  Entry e;
  const bool counted = untrack(block, &e);
  void *moved = std::realloc(block, size ? size : 1);
  if (!counted) return moved;
  Entry now = e;
  if (moved) {
    now.block = moved;
    now.size = size;
  }
  // Should the table not take the entry back, the block lives on uncounted.
  if (track(now))
    charge(e, 0, static_cast<int64_t>(now.size) - e.size);
  else
    charge(e, -1, -static_cast<int64_t>(e.size));
  return moved;
}

int64_t host_quillo_blocks(uint32_t id, uint32_t type) {
  const Component *c = find_component(id);
  return c && type < QUILLO_MAX_TYPES ? c->blocks[type].load(std::memory_order_relaxed) : 0;
}

int64_t host_quillo_bytes(uint32_t id, uint32_t type) {
  const Component *c = find_component(id);
  return c && type < QUILLO_MAX_TYPES ? c->bytes[type].load(std::memory_order_relaxed) : 0;
}

int host_quillo_component_name(uint32_t id, char *out, size_t size) {
  const Component *c = find_component(id);
  std::lock_guard<std::mutex> hold(g_components_lock);
  if (!c || !c->registered || !out || size == 0) return -1;
  std::snprintf(out, size, "%s", c->name);
  return 0;
}

uint32_t host_quillo_type_count(uint32_t id) {
  const Component *c = find_component(id);
  std::lock_guard<std::mutex> hold(g_components_lock);
  return c ? c->type_count : 0;
}

int host_quillo_type_name(uint32_t id, uint32_t type, char *out, size_t size) {
  const Component *c = find_component(id);
  std::lock_guard<std::mutex> hold(g_components_lock);
  if (!c || type >= c->type_count || !out || size == 0) return -1;
  std::snprintf(out, size, "%s", c->type_names[type]);
  return 0;
}

void host_quillo_fail_next(uint32_t n) { g_fail_next.arm(n); }
