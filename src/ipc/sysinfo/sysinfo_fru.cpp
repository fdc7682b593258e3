// The field-replaceable units: a walk of the host's physical entities, each
// answer sent back as the key of the next request, the chassis dimensions
// that number the slots, the FRU records built from the entities that are
// FRUs; their getters and the list's cleanup.
#include <cerrno>

#include <morv/chdb.h>

#include "sysinfo_int.h"

namespace zil::sysinfo {
namespace {

// Offsets in an entity record.
constexpr size_t kNameAt = 788;
constexpr size_t kHwAt = 1043;
constexpr size_t kFwAt = 1298;
constexpr size_t kSwAt = 1553;
constexpr size_t kSerialAt = 1808;
constexpr size_t kPartAt = 2384;
constexpr size_t kFruFlagAt = 2420;
constexpr size_t kProductAt = 2465;
constexpr size_t kSlotNameAt = 2524;

// The chassis: S slots, F fabric slots, P power-supply bays.
struct Chassis {
  uint8_t slots;
  uint8_t fabric;
  uint8_t power;
};

// Walk the entities into entities (an indirect list of response copies):
// the first request carries a zero record, each later one the previous
// answer's record as it came. The walk ends at the first failed request.
uint32_t entity_list(zil_list **entities) {
  if (zil_list_create(entities, 0, "ZIL SYSINFO ENTITY_MIB", ZIL_LIST_INDIRECT, nullptr) != 0)
    return EFAULT;
  auto *zero = static_cast<unsigned char *>(_zil_named_tcalloc(1, kEntitySize, kMem));
  if (!zero) {
    zil_list_destroy(entities);
    return EFAULT;
  }
  const unsigned char *key = zero;
  for (uint32_t walked = 0; walked < kMaxWalk; ++walked) {
    const Request req{0xFE000001u, 39, 1026, 60, 2, key, kEntitySize, kEntitySize};
    Response r;
    if (request(req, &r) != 0) break;
    if (!zil_list_enqueue(*entities, nullptr, r.data)) {
      zil_named_free(r.data);
      break;
    }
    key = r.data;
  }
  zil_named_free(zero);
  return 0;
}

// The slot of a slot name (text of at most 255 characters).
int64_t slot_of(const char *name, Chassis c) {
  const char *dash = std::strchr(name, '-');
  // N as a decimal number, as atoi reads it, within 32 bits.
  int64_t n = 0;
  if (dash) {
    const char *p = dash + 1;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + (*p - '0');
      if (n > INT32_MAX) n = INT32_MAX + int64_t{negative};
    }
    if (negative) n = -n;
  }
  struct Kind {
    const char *word;
    int64_t base;
  };
  const Kind kinds[] = {
      {"LinecardSlot", 0},
      {"SupSlot", 0},
      {"FabricSlot", c.slots},
      {"PowerSupplyBay", int64_t{c.slots} + c.fabric},
      {"FanBay", int64_t{c.slots} + c.fabric + c.power},
  };
  for (const Kind &k : kinds)
    if (std::strstr(name, k.word)) return dash ? k.base + n : -1;
  return dash ? n + c.slots + c.fabric + c.power + 2 : -1;
}

// A FRU record from an entity record (kEntitySize bytes).
zil_sysinfo_fru *make_fru(const unsigned char *e, Chassis c) {
  auto *fru = static_cast<zil_sysinfo_fru *>(_zil_named_tcalloc(1, sizeof(zil_sysinfo_fru), kMem));
  if (!fru) return nullptr;
  // "<name> Alarm", cut to the field.
  copy_text(fru->alarm_type, sizeof fru->alarm_type, e, kEntitySize, kNameAt);
  const size_t used = std::strlen(fru->alarm_type);
  std::strncat(fru->alarm_type, " Alarm", sizeof fru->alarm_type - 1 - used);
  copy_text(fru->fw_version, sizeof fru->fw_version, e, kEntitySize, kFwAt);
  copy_text(fru->sw_version, sizeof fru->sw_version, e, kEntitySize, kSwAt);
  copy_text(fru->hw_version, sizeof fru->hw_version, e, kEntitySize, kHwAt);
  copy_text(fru->part_no, sizeof fru->part_no, e, kEntitySize, kPartAt);
  copy_text(fru->serial_no, sizeof fru->serial_no, e, kEntitySize, kSerialAt);
  copy_text(fru->product_id, sizeof fru->product_id, e, kEntitySize, kProductAt);
  char slot_name[256];
  copy_text(slot_name, sizeof slot_name, e, kEntitySize, kSlotNameAt);
  fru->slot = slot_of(slot_name, c);
  fru->magic = kFruMagic;
  return fru;
}

// The FRU flag as it arrives: the host's word compared with 1, unswapped.
bool is_fru(const unsigned char *e) {
  uint32_t flag;
  std::memcpy(&flag, e + kFruFlagAt, sizeof flag);
  return flag == 1;
}

// Fill list from the entities; ENOMEM when a record cannot be had.
uint32_t build(zil_list *list, zil_list *entities, Chassis c) {
  for (zil_list_elem *el = entities->head; el; el = el->next) {
    const auto *e = static_cast<const unsigned char *>(el->data);
    if (!is_fru(e)) continue;
    zil_sysinfo_fru *fru = make_fru(e, c);
    if (!fru || !zil_list_enqueue(list, nullptr, fru)) {
      zil_named_free(fru);
      return ENOMEM;
    }
    SYSINFO_EVENT("GET_FRU_LIST",
                  "Alarm   : %s, FW Ver  : %s, SW Ver  : %s, HW Ver  : %s, Part NO : %s, "
                  "Ser No  : %s, Prod ID : %s, Slot    : %llu",
                  fru->alarm_type, fru->fw_version, fru->sw_version, fru->hw_version,
                  fru->part_no, fru->serial_no, fru->product_id,
                  static_cast<unsigned long long>(fru->slot));
  }
  return 0;
}

bool valid(const zil_sysinfo_fru *fru, const void *out) {
  return fru && out && fru->magic == kFruMagic;
}

uint32_t text(const zil_sysinfo_fru *fru, const char **out, const char *field) {
  if (!valid(fru, out)) return EINVAL;
  *out = field;
  return 0;
}

}  // namespace
}  // namespace zil::sysinfo

using namespace zil::sysinfo;

extern "C" uint32_t zil_sysinfo_get_fru_list_od(uint32_t, zil_list **out) {
  if (!out) return EINVAL;
  int32_t type = 0;
  if (chdb_get_pfm_chassis(&type) != 0) return EFAULT;
  const Chassis chassis{static_cast<uint8_t>(chdb_get_max_slot()),
                        static_cast<uint8_t>(chdb_get_max_slot_fabric()),
                        static_cast<uint8_t>(chdb_get_num_ps_from_chassis_type(type))};
  (void)chdb_get_num_fan_from_chassis_type(type);  // asked as the host expects; not used

  if (zil_list_create(out, 0, "ZIL SYSINFO FRU LIST", ZIL_LIST_INDIRECT, nullptr) != 0) {
    *out = nullptr;
    return EFAULT;
  }
  zil_list *entities = nullptr;
  if (entity_list(&entities) != 0) {
    cleanup_list(out);
    return EFAULT;
  }
  const uint32_t built = build(*out, entities, chassis);
  cleanup_list(&entities);
  if (built != 0) {
    cleanup_list(out);
    return built;
  }
  if ((*out)->count == 0) {
    zil_list_destroy(out);
    *out = nullptr;
    return ENOENT;
  }
  return 0;
}

extern "C" uint32_t zil_sysinfo_cleanup_fru_list_od(zil_list **list) { return cleanup_list(list); }

extern "C" uint32_t zil_sysinfo_get_fru_alarm_type(const zil_sysinfo_fru *fru, const char **out) {
  return text(fru, out, fru ? fru->alarm_type : nullptr);
}
extern "C" uint32_t zil_sysinfo_get_fru_fw_version(const zil_sysinfo_fru *fru, const char **out) {
  return text(fru, out, fru ? fru->fw_version : nullptr);
}
extern "C" uint32_t zil_sysinfo_get_fru_sw_version(const zil_sysinfo_fru *fru, const char **out) {
  return text(fru, out, fru ? fru->sw_version : nullptr);
}
extern "C" uint32_t zil_sysinfo_get_fru_hw_version(const zil_sysinfo_fru *fru, const char **out) {
  return text(fru, out, fru ? fru->hw_version : nullptr);
}
extern "C" uint32_t zil_sysinfo_get_fru_part_no(const zil_sysinfo_fru *fru, const char **out) {
  return text(fru, out, fru ? fru->part_no : nullptr);
}
extern "C" uint32_t zil_sysinfo_get_fru_serial_no(const zil_sysinfo_fru *fru, const char **out) {
  return text(fru, out, fru ? fru->serial_no : nullptr);
}
extern "C" uint32_t zil_sysinfo_get_fru_product_id(const zil_sysinfo_fru *fru, const char **out) {
  return text(fru, out, fru ? fru->product_id : nullptr);
}

extern "C" uint32_t zil_sysinfo_get_fru_slot(const zil_sysinfo_fru *fru, int64_t *out) {
  if (!valid(fru, out)) return EINVAL;
  *out = fru->slot;
  return 0;
}
