// The process parameter store: one hash set of named records behind one
// process-wide mutex.
#include <zil/zil_hash.h>
#include <zil/zil_mem.h>
#include <zil/zil_ppm.h>

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lock_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

constexpr size_t kNameBytes = 63;   // at most 62 characters and the terminator
constexpr size_t kStringBytes = 32; // at most 31 characters and the terminator

enum : uint8_t { kInteger = 0, kString = 1 };

struct zil_ppm_param {
  zil_hashset_link link;
  char name[kNameBytes];  // the bytes after the terminator stay 0
  uint8_t type;
  union {
    int32_t integer;
    char string[kStringBytes];
  } value;
};
static_assert(offsetof(zil_ppm_param, link) == 0);

pthread_mutex_t store_mutex = PTHREAD_MUTEX_INITIALIZER;
zil_hashset *store;  // created by the first set, NULL after destroy

// Over all 63 name bytes, the zero padding included, so that a record and a
// probe with the same name hash alike.
uint32_t zil_ppm_name_hash(const void *param, uintptr_t) {
  return zil_hash_calculate(static_cast<const zil_ppm_param *>(param)->name, kNameBytes);
}

uint32_t zil_ppm_name_equal(const void *probe, const void *param, uintptr_t) {
  return std::memcmp(static_cast<const zil_ppm_param *>(probe)->name,
                     static_cast<const zil_ppm_param *>(param)->name, kNameBytes) == 0;
}

// Copies at most size - 1 characters and zero-fills the rest of dst; src
// may be the text a get returned from this very record.
void copy_cut(char *dst, const char *src, size_t size) {
  const size_t len = strnlen(src, size - 1);
  std::memmove(dst, src, len);
  std::memset(dst + len, 0, size - len);
}

zil_ppm_param *zil_ppm_find(const char *name) {
  if (!store) return nullptr;
  zil_ppm_param probe{};
  copy_cut(probe.name, name, kNameBytes);
  return static_cast<zil_ppm_param *>(zil_hashset_get(store, &probe));
}

// Finds or makes the record of name; NULL when memory is short.
zil_ppm_param *find_or_add(const char *name) {
  if (!store && zil_hashset_create(&store, 0, 0, zil_ppm_name_hash, zil_ppm_name_equal, 0) != 0)
    return nullptr;
  if (zil_ppm_param *param = zil_ppm_find(name)) return param;
  auto *param = static_cast<zil_ppm_param *>(_zil_named_tcalloc(1, sizeof(zil_ppm_param), kMem));
  if (!param) return nullptr;
  copy_cut(param->name, name, kNameBytes);
  zil_hashset_insert(store, param);
  return param;
}

uint32_t free_param(zil_hashset *set, void *param, uintptr_t) {
  zil_hashset_remove(set, param);
  zil_named_free(param);
  return 0;
}

}  // namespace

uint32_t zil_ppm_set_integer(const char *name, int32_t value) {
  if (!name) return 22;
  const zil::ScopedLock hold(&store_mutex);
  zil_ppm_param *param = find_or_add(name);
  if (!param) return 12;
  param->type = kInteger;
  std::memset(&param->value, 0, sizeof param->value);
  param->value.integer = value;
  return 0;
}

uint32_t zil_ppm_set_string(const char *name, const char *value) {
  if (!value) return zil_ppm_set_integer(name, 0);
  if (!name) return 22;
  const zil::ScopedLock hold(&store_mutex);
  zil_ppm_param *param = find_or_add(name);
  if (!param) return 12;
  param->type = kString;
  copy_cut(param->value.string, value, kStringBytes);
  return 0;
}

uint32_t zil_ppm_get_integer(const char *name, int32_t def, int32_t *out) {
  if (!name || !out) return 22;
  *out = def;
  const zil::ScopedLock hold(&store_mutex);
  const zil_ppm_param *param = zil_ppm_find(name);
  if (param && param->type == kInteger) *out = param->value.integer;
  return 0;
}

uint32_t zil_ppm_get_string(const char *name, const char *def, const char **out) {
  if (!name || !out) return 22;
  *out = def;
  const zil::ScopedLock hold(&store_mutex);
  const zil_ppm_param *param = zil_ppm_find(name);
  if (param && param->type == kString) *out = param->value.string;
  return 0;
}

void zil_ppm_remove(const char *name) {
  if (!name) return;
  const zil::ScopedLock hold(&store_mutex);
  if (zil_ppm_param *param = zil_ppm_find(name)) free_param(store, param, 0);
}

uint32_t zil_ppm_destroy(void) {
  const zil::ScopedLock hold(&store_mutex);
  if (!store) return 0;
  zil_hashset_iterate(store, free_param, 0);
  zil_hashset_free(&store);
  return 0;
}

int zil_cli_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int printed = std::vfprintf(stdout, format, args);
  va_end(args);
  return printed;
}
