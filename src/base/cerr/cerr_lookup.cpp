// Lookup of published tables: a cache of the five most recently used table
// mappings, the switch to a newer version, and the copies handed out by
// zil_get_cerrno_info.
//
// A table segment was written by another process, maybe one that died
// half-way or a damaged one: its state, subsystem and count are checked
// against the mapping's size before any entry is read.
#include "cerr_int.h"

#include <zil/zil_mem.h>
#include <zil/zil_queue.h>

#include <pthread.h>

#include <cstring>

using namespace zil::cerr;

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;
constexpr uint32_t kCacheSize = 5;

pthread_mutex_t g_decode_mutex = PTHREAD_MUTEX_INITIALIZER;

// One mapped table segment.
struct CacheEntry {
  zil_dqueue link;  // parent word: the entry
  uint32_t subsystem;
  Version version;
  zil_shm_hdl shm;
};

// Most recently used first; allocated on first use. Guarded by the decode lock.
zil_dqueue *g_cache = nullptr;
uint32_t g_cache_count = 0;

CacheEntry *entry_of(zil_dqueue *link) { return reinterpret_cast<CacheEntry *>(zil_dqueue_get_parent(link)); }

CacheEntry *cache_find(uint32_t subsystem) {
  for (zil_dqueue *link = zil_dqueue_get_next(g_cache); link != g_cache; link = zil_dqueue_get_next(link))
    if (entry_of(link)->subsystem == subsystem) return entry_of(link);
  return nullptr;
}

void cache_push_front(CacheEntry *entry) {
  zil_dqueue_remove(&entry->link);
  zil_dqueue_insert(&entry->link, g_cache);
}

void cache_evict_last() {
  CacheEntry *last = entry_of(zil_dqueue_get_prev(g_cache));
  zil_dqueue_remove(&last->link);
  zil_shm_close(&last->shm);
  zil_named_free(last);
  --g_cache_count;
}

// Map an existing, ready table segment. Readers reach a segment only once
// the header slot names it, after it was written, so a segment in any
// other state is one this reader cannot use; it is never claimed here.
bool open_ready(uint32_t subsystem, Version version, zil_shm_hdl *shm) {
  uint32_t existed = 0;
  if (cerr_map_open(subsystem, version, 0, shm, &existed) != 0) return false;
  if (shm->size >= sizeof(SharedTableHead) &&
      load_shared(&static_cast<const SharedTableHead *>(shm->addr)->state) == kStateReady)
    return true;
  zil_shm_close(shm);
  return false;
}

// The view of a mapped segment, when its words agree with its mapping.
bool view_of(const zil_shm_hdl &shm, uint32_t subsystem, TableView *view) {
  if (shm.size < sizeof(SharedTableHead)) return false;
  const auto *base = static_cast<const char *>(shm.addr);
  const auto *head = reinterpret_cast<const SharedTableHead *>(base);
  if (load_shared(&head->state) != kStateReady) return false;
  if (load_shared(&head->subsystem) != subsystem) return false;
  const uint32_t count = load_shared(&head->count);
  if (count == 0 || count > (shm.size - sizeof(SharedTableHead)) / sizeof(SharedEntry)) return false;
  view->name = head->name;
  view->count = count;
  view->entries = reinterpret_cast<const SharedEntry *>(base + sizeof(SharedTableHead));
  return true;
}

// The cache entry for subsystem, in step with its header slot.
CacheEntry *cache_entry(const SharedHeader *header, uint32_t subsystem) {
  const Version published = slot_version(header, subsystem);
  CacheEntry *entry = cache_find(subsystem);
  if (entry) {
    if (published == entry->version) return entry;
    if (!published.newer_than(entry->version)) return nullptr;
    zil_shm_hdl newer;
    if (!open_ready(subsystem, published, &newer)) return nullptr;
    zil_shm_close(&entry->shm);
    table_unlink(subsystem, entry->version);
    entry->shm = newer;
    entry->version = published;
    return entry;
  }
  if (published.none()) return nullptr;
  zil_shm_hdl shm;
  if (!open_ready(subsystem, published, &shm)) return nullptr;
  entry = static_cast<CacheEntry *>(_zil_named_tcalloc(1, sizeof(CacheEntry), kMem));
  if (!entry) {
    zil_shm_close(&shm);
    return nullptr;
  }
  zil_dqueue_init(&entry->link, reinterpret_cast<uintptr_t>(entry));
  entry->subsystem = subsystem;
  entry->version = published;
  entry->shm = shm;
  if (g_cache_count == kCacheSize) cache_evict_last();
  ++g_cache_count;
  return entry;
}

// Copy a text field that may lack its NUL into a terminated field of size.
void copy_bounded(char *to, uint32_t size, const char *from, uint32_t from_size) {
  const size_t length = strnlen(from, from_size < size ? from_size : size - 1);
  std::memcpy(to, from, length);
  std::memset(to + length, 0, size - length);
}

}  // namespace

namespace zil::cerr {

pthread_mutex_t *decode_mutex() { return &g_decode_mutex; }

bool table_find(uint32_t subsystem, TableView *view) {
  SharedHeader *header = header_mapped();
  if (!header) {
    if (zil_cerrno_init() != 0) return false;
    header = header_mapped();
  }
  if (!header || !header_usable(header)) return false;
  if (subsystem == 0 || subsystem > ZIL_CERRNO_SUBSYSTEM_MAX) return false;
  if (!g_cache) {
    g_cache = static_cast<zil_dqueue *>(_zil_named_tcalloc(1, sizeof(zil_dqueue), kMem));
    if (!g_cache) return false;
    zil_dqueue_init(g_cache, 0);
  }
  CacheEntry *entry = cache_entry(header, subsystem);
  if (!entry) return false;
  cache_push_front(entry);
  return view_of(entry->shm, subsystem, view);
}

}  // namespace zil::cerr

zil_cerrno_table *zil_get_cerrno_info(uint32_t subsystem) {
  zil::ScopedLock hold(decode_mutex());
  if (hold.error() != 0) return nullptr;
  zil_cerrno_table *table = nullptr;
  TableView view;
  if (table_find(subsystem, &view)) {
    // One block: the record, then the entries, then the name. The sizes are
    // bounded by the mapping, so they fit 32 bits.
    const uint32_t entries_size = view.count * static_cast<uint32_t>(sizeof(zil_cerrno_entry));
    const uint32_t size = static_cast<uint32_t>(sizeof(zil_cerrno_table)) + entries_size + kNameSize;
    char *block = static_cast<char *>(_zil_named_tmalloc(size, kMem));
    if (block) {
      table = reinterpret_cast<zil_cerrno_table *>(block);
      auto *entries = reinterpret_cast<zil_cerrno_entry *>(block + sizeof(zil_cerrno_table));
      char *name = block + sizeof(zil_cerrno_table) + entries_size;
      for (uint32_t i = 0; i < view.count; ++i) {
        entries[i].code = view.entries[i].code;
        copy_bounded(entries[i].text, sizeof entries[i].text, view.entries[i].text,
                     sizeof view.entries[i].text);
      }
      copy_bounded(name, kNameSize, view.name, kNameSize);
      *table = {name, view.count, entries};
    }
  }
  return table;
}
