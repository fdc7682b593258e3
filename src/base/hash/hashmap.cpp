// Key/value map over a hash set; its tuples come from an element pool of
// the map's own.
#include <zil/zil_hash.h>
#include <zil/zil_mem.h>

#include <cstddef>

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

// Grows on demand and is serialised by the map's owner like the map itself;
// every field of a tuple is written when it is inserted, so it need not be
// zeroed. 0x10 is a flag that pools accept and ignore.
constexpr uint32_t kTuplePoolCount = 64;
constexpr uint32_t kTuplePoolFlags = ZIL_MEM_CHUNK_GROW | 0x10u | ZIL_MEM_CHUNK_UNLOCKED;

}  // namespace

struct zil_hashmap_tuple {
  zil_hashset_link link;  // first, so the map's set has link offset 0
  uintptr_t key;
  uintptr_t value;
};
static_assert(offsetof(zil_hashmap_tuple, link) == 0);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_hashmap_tuple) == 16);
#endif

struct zil_hashmap {
  zil_mem_chunk_hdl pool;
  zil_hashset *set;
  zil_hashmap_hash_fn hash;
  zil_hashmap_equal_fn equal;
  uintptr_t context;
};

namespace {

const zil_hashmap_tuple *as_tuple(const void *object) {
  return static_cast<const zil_hashmap_tuple *>(object);
}

// The set's context is the map: its callbacks apply the map's to the keys.
uint32_t tuple_hash(const void *tuple, uintptr_t context) {
  const auto *map = reinterpret_cast<const zil_hashmap *>(context);
  return map->hash(as_tuple(tuple)->key, map->context);
}

uint32_t tuple_equal(const void *probe, const void *tuple, uintptr_t context) {
  const auto *map = reinterpret_cast<const zil_hashmap *>(context);
  return map->equal(as_tuple(probe)->key, as_tuple(tuple)->key, map->context);
}

struct Walk {
  zil_hashmap *map;
  zil_hashmap_iterate_fn fn;
  uintptr_t arg;
};

uint32_t walk_step(zil_hashset *, void *tuple, uintptr_t arg) {
  const auto *walk = reinterpret_cast<const Walk *>(arg);
  return walk->fn(walk->map, static_cast<zil_hashmap_tuple *>(tuple), walk->arg);
}

uint32_t return_tuple(zil_hashmap *map, zil_hashmap_tuple *tuple, uintptr_t) {
  return zil_hashmap_remove_tuple(map, tuple);
}

}  // namespace

uint32_t zil_hashmap_create(zil_hashmap **out, uint32_t, zil_hashmap_hash_fn hash,
                            zil_hashmap_equal_fn equal, uintptr_t context) {
  if (!out || !hash || !equal) return 22;
  auto *map = static_cast<zil_hashmap *>(_zil_named_tcalloc(1, sizeof(zil_hashmap), kMem));
  if (!map) return 12;
  map->pool = zil_mem_chunk_create(sizeof(zil_hashmap_tuple), kTuplePoolCount, kTuplePoolFlags,
                                   0, 4, "zil hashmap tuples");
  if (!map->pool) {
    zil_named_free(map);
    return 12;
  }
  const uint32_t rc = zil_hashset_create(&map->set, 0, 0, tuple_hash, tuple_equal,
                                         reinterpret_cast<uintptr_t>(map));
  if (rc != 0) {
    zil_mem_chunk_destroy(map->pool);
    zil_named_free(map);
    return rc;
  }
  map->hash = hash;
  map->equal = equal;
  map->context = context;
  *out = map;
  return 0;
}

void zil_hashmap_free(zil_hashmap **pmap) {
  if (!pmap || !*pmap) return;
  zil_hashmap *map = *pmap;
  // A pool with elements out refuses to be destroyed: give every tuple back
  // first, or both would be lost.
  zil_hashmap_iterate(map, return_tuple, 0);
  zil_hashset_free(&map->set);
  zil_mem_chunk_destroy(map->pool);
  zil_named_free(map);
  *pmap = nullptr;
}

zil_hashmap_tuple *zil_hashmap_insert(zil_hashmap *map, uintptr_t key, uintptr_t value) {
  if (!map) return nullptr;
  auto *tuple = static_cast<zil_hashmap_tuple *>(zil_mem_chunk_malloc(map->pool));
  if (!tuple) return nullptr;
  tuple->key = key;
  tuple->value = value;
  zil_hashset_insert(map->set, tuple);
  return tuple;
}

zil_hashmap_tuple *zil_hashmap_get(zil_hashmap *map, uintptr_t key) {
  if (!map || key == 0) return nullptr;
  zil_hashmap_tuple probe{};
  probe.key = key;
  return static_cast<zil_hashmap_tuple *>(zil_hashset_get(map->set, &probe));
}

zil_hashmap_tuple *zil_hashmap_get_next(zil_hashmap *map, uintptr_t key,
                                        zil_hashmap_tuple *tuple) {
  if (!map) return nullptr;
  if (!tuple) return zil_hashmap_get(map, key);
  return static_cast<zil_hashmap_tuple *>(zil_hashset_get_next(map->set, tuple));
}

uintptr_t zil_hashmap_get_value(zil_hashmap *map, uintptr_t key) {
  return zil_hashmap_value(zil_hashmap_get(map, key));
}

uint32_t zil_hashmap_remove(zil_hashmap *map, uintptr_t key) {
  if (!map || key == 0) return 22;
  zil_hashmap_tuple *tuple = zil_hashmap_get(map, key);
  if (!tuple) return 2;
  return zil_hashmap_remove_tuple(map, tuple);
}

uint32_t zil_hashmap_remove_tuple(zil_hashmap *map, zil_hashmap_tuple *tuple) {
  if (!tuple) return 2;
  if (!map) return 22;
  zil_hashset_remove(map->set, tuple);
  zil_mem_chunk_free(map->pool, tuple);
  return 0;
}

uintptr_t zil_hashmap_key(const zil_hashmap_tuple *tuple) { return tuple ? tuple->key : 0; }

uintptr_t zil_hashmap_value(const zil_hashmap_tuple *tuple) { return tuple ? tuple->value : 0; }

zil_hashmap_tuple *zil_hashmap_first(zil_hashmap *map) {
  return map ? static_cast<zil_hashmap_tuple *>(zil_hashset_first(map->set)) : nullptr;
}

zil_hashmap_tuple *zil_hashmap_next(zil_hashmap *map, zil_hashmap_tuple *tuple) {
  return map ? static_cast<zil_hashmap_tuple *>(zil_hashset_next(map->set, tuple)) : nullptr;
}

int32_t zil_hashmap_size(zil_hashmap *map) { return map ? zil_hashset_size(map->set) : 0; }

void zil_hashmap_iterate(zil_hashmap *map, zil_hashmap_iterate_fn fn, uintptr_t arg) {
  if (!map || !fn) return;
  Walk walk{map, fn, arg};
  zil_hashset_iterate(map->set, walk_step, reinterpret_cast<uintptr_t>(&walk));
}
