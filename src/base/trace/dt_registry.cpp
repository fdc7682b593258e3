// The registry "zdt_buffers": the names of the trace buffers of the system,
// one entry per buffer, claimed and freed without locks.
#include <zil/zil_dt.h>
#include <zil/zil_mem.h>
#include <zil/zil_shm.h>

#include <cerrno>
#include <cstring>

#include "dt_ring_int.h"

constexpr uint32_t kMem = ZIL_MEM_ZDT;

namespace zil::dt {
namespace {

constexpr const char *kRegistryName = "zdt_buffers";
constexpr uint32_t kRegistryVersion = 0xFEDCBA98;
constexpr uint32_t kRegistryMark = 0x77777777;
constexpr uint32_t kEntries = 100;

constexpr uint32_t kEntryFree = 0;
constexpr uint32_t kEntryClaiming = 1;
constexpr uint32_t kEntryUsed = 16;

// Shared-memory format.
struct RegistryEntry {
  uint32_t state;
  char name[kNameSize];
};
struct Registry {
  uint32_t mark;
  uint32_t count;
  uint32_t count_again;
  uint32_t zero;
  RegistryEntry entries[kEntries];
};
static_assert(sizeof(RegistryEntry) == 132);
static_assert(offsetof(Registry, entries) == 16);
static_assert(sizeof(Registry) == 13216);

int32_t registry_init(zil_shm_hdl *view, void *) {
  auto *reg = static_cast<Registry *>(view->addr);
  reg->mark = kRegistryMark;
  reg->count = kEntries;
  reg->count_again = kEntries;
  reg->zero = 0;
  return 0;
}

// The registry must have exactly our size, so every entry lies inside it.
uint32_t registry_open(bool create, zil_shm_hdl *shm) {
  const uint32_t flags = ZIL_SHM_EXACT_SIZE | (create ? ZIL_SHM_CREATE : 0);
  return zil_shm_safe_open(kRegistryName, flags, sizeof(Registry), kRegistryVersion,
                           registry_init, nullptr, kInitWaitPolls, shm);
}

void copy_name(char (&out)[kNameSize], const char *name) {
  const size_t length = strnlen(name, kNameSize - 1);
  std::memcpy(out, name, length);
  std::memset(out + length, 0, kNameSize - length);
}

// Entries are claimed and released by other threads and processes while
// this one scans them: their names are read and written a word at a time,
// atomically, never in place.
bool same_name(const RegistryEntry &entry, const char *name) {
  char held[kNameSize];
  copy_words(held, entry.name, kNameSize);
  return std::strncmp(held, name, kNameSize) == 0;
}

void set_name(RegistryEntry &entry, const char *name) {
  char padded[kNameSize];
  copy_name(padded, name);
  copy_words(entry.name, padded, kNameSize);
}

uint32_t names_count(const Registry &copy) {
  uint32_t count = 0;
  for (const RegistryEntry &entry : copy.entries) count += entry.state == kEntryUsed;
  return count;
}

}  // namespace

uint32_t registry_take(const char *name) {
  zil_shm_hdl shm = {};
  if (const uint32_t rc = registry_open(true, &shm)) return rc;
  auto *reg = static_cast<Registry *>(shm.addr);
  uint32_t rc = ENOSPC;
  // An entry left behind for this name (its segment was removed without
  // the registry) is taken over rather than doubled.
  for (RegistryEntry &entry : reg->entries) {
    if (load(&entry.state) == kEntryUsed && same_name(entry, name)) rc = 0;
  }
  for (uint32_t i = 0; rc != 0 && i < kEntries; ++i) {
    RegistryEntry &entry = reg->entries[i];
    if (!cas(&entry.state, kEntryFree, kEntryClaiming)) continue;
    set_name(entry, name);
    store(&entry.state, kEntryUsed);
    rc = 0;
  }
  zil_shm_close(&shm);
  return rc;
}

void registry_release(const char *name) {
  zil_shm_hdl shm = {};
  if (registry_open(false, &shm) != 0) return;
  auto *reg = static_cast<Registry *>(shm.addr);
  for (RegistryEntry &entry : reg->entries) {
    if (load(&entry.state) != kEntryUsed || !same_name(entry, name)) continue;
    if (!cas(&entry.state, kEntryUsed, kEntryClaiming)) continue;
    set_name(entry, "");
    store(&entry.state, kEntryFree);
    break;
  }
  zil_shm_close(&shm);
}

}  // namespace zil::dt

using namespace zil::dt;

uint32_t zil_dt_buffer_get_names(zil_dt_buffer_names_fn fn, void *arg) {
  if (!fn) return EINVAL;
  zil_shm_hdl shm = {};
  if (const uint32_t rc = registry_open(false, &shm)) return rc;
  auto *copy = static_cast<Registry *>(_zil_named_tmalloc(sizeof(Registry), kMem));
  if (!copy) {
    zil_shm_close(&shm);
    return ENOMEM;
  }
  copy_words(copy, shm.addr, sizeof(Registry));
  zil_shm_close(&shm);

  const uint32_t count = names_count(*copy);
  // One slot even for an empty registry, so the allocation is never of 0 bytes.
  auto *names = static_cast<char(*)[kNameSize]>(
      _zil_named_tcalloc(count ? count : 1, kNameSize, kMem));
  if (!names) {
    zil_named_free(copy);
    return ENOMEM;
  }
  uint32_t n = 0;
  for (const RegistryEntry &entry : copy->entries) {
    if (entry.state != kEntryUsed || n == count) continue;
    copy_name(names[n++], entry.name);
  }
  const uint32_t rc = fn(names, n, arg);
  zil_named_free(names);
  zil_named_free(copy);
  return rc;
}
