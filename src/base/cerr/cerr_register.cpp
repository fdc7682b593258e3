// Registration of text tables, and the library's own table, registered at
// load time.
#include "cerr_int.h"

using namespace zil::cerr;

zil_cerrno_reg *zil_cerrno_root = nullptr;

void __register_cerrno(zil_cerrno_reg *reg) {
  if (!reg) return;
  // A record registered twice would link to itself and make every walk
  // of the list endless.
  for (const zil_cerrno_reg *held = zil_cerrno_root; held; held = held->next)
    if (held == reg) return;
  reg->next = zil_cerrno_root;
  zil_cerrno_root = reg;
}

uint32_t zil_cerrno_validate_info(const zil_cerrno_info *info) {
  if (!info || info->subsystem > ZIL_CERRNO_SUBSYSTEM_MAX) return kErrInvalid;
  if (!info->name || info->name[0] == '\0') return kErrInvalid;
  // A count whose segment would not fit 32 bits could never be published.
  if (info->count == 0 || table_segment_size(info->count) == 0 || !info->entries) return kErrInvalid;
  if ((info->major & 0xFFFF) == 0 && (info->minor & 0xFFFF) == 0) return kErrInvalid;
  for (uint32_t i = 0; i < info->count; ++i)
    if (info->entries[i].text[0] == '\0') return kErrInvalid;
  return 0;
}

namespace {

const zil_cerrno_entry kEntries[] = {
    {1, "Invalid args"},
    {2, "Corrupt data structure"},
    {3, "Could not allocate from heap"},
    {4, "Corrupt data structure in shared memory"},
    {5, "Could not allocate from shared memory"},
    {6, "Could not lock or unlock mutex"},
};

const zil_cerrno_info kInfo = {
    {2, 0}, "ZIL Cerrno Infra", 2, sizeof kEntries / sizeof kEntries[0], kEntries, 1, 0,
};

zil_cerrno_reg g_reg = {ZIL_CERRNO_REG_MAGIC, nullptr, &kInfo};

// The library's only load-time constructor.
__attribute__((constructor)) void zil_cerrno_ctor() { __register_cerrno(&g_reg); }

}  // namespace
