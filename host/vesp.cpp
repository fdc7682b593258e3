// System manager stand-in: a small table of service names that the control
// header fills (unknown services answer non-zero), the partition word of the
// process (0 until set) and a small table of partition MAC addresses (a
// partition without one answers a non-zero status). An address slot is
// never freed, so a returned address stays readable; setting it again
// changes it in place.
#include <morv/vesp.h>
#include <morv/vesp_ctl.h>

#include <array>
#include <cstring>
#include <mutex>

namespace {

struct ServiceName {
  bool used;
  uint32_t id;
  char name[64];
};

std::mutex g_lock;
std::array<ServiceName, 32> g_names;

ServiceName *find(uint32_t id) {
  for (ServiceName &s : g_names)
    if (s.used && s.id == id) return &s;
  return nullptr;
}

}  // namespace

int vesp_srv_uuid_name_get(uint32_t service_id, const char **name) {
  std::lock_guard<std::mutex> hold(g_lock);
  const ServiceName *s = find(service_id);
  if (!s || !name) return -1;
  *name = s->name;
  return 0;
}

int host_vesp_set_service_name(uint32_t service_id, const char *name) {
  std::lock_guard<std::mutex> hold(g_lock);
  ServiceName *s = find(service_id);
  if (!name) {
    if (s) s->used = false;
    return 0;
  }
  if (!s) {
    for (ServiceName &free_slot : g_names)
      if (!free_slot.used) {
        s = &free_slot;
        break;
      }
    if (!s) return -1;
  }
  s->used = true;
  s->id = service_id;
  std::strncpy(s->name, name, sizeof s->name - 1);
  s->name[sizeof s->name - 1] = '\0';
  return 0;
}

namespace {

struct PartitionMac {
  bool used;
  uint16_t kcx_id;
  uint8_t mac[6];
};

uint32_t g_kcx = 0;
std::array<PartitionMac, 16> g_macs;

}  // namespace

uint32_t vesp_kcx_get(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_kcx;
}

uint16_t vespcmn_kcx_id_get(void) { return static_cast<uint16_t>(vesp_kcx_get() & 0xFFFFu); }

const uint8_t *kcx_mac_addr_get(uint16_t kcx_id, int32_t *status) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (const PartitionMac &m : g_macs)
    if (m.used && m.kcx_id == kcx_id) {
      if (status) *status = 0;
      return m.mac;
    }
  if (status) *status = -1;
  return nullptr;
}

void host_vesp_set_kcx(uint32_t kcx) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_kcx = kcx;
}

int host_vesp_set_mac(uint16_t kcx_id, const uint8_t *mac) {
  std::lock_guard<std::mutex> hold(g_lock);
  PartitionMac *slot = nullptr;
  for (PartitionMac &m : g_macs)
    if (m.used && m.kcx_id == kcx_id) slot = &m;
  if (!mac) {
    if (slot) slot->used = false;
    return 0;
  }
  for (PartitionMac &m : g_macs)
    if (!slot && !m.used) slot = &m;
  if (!slot) return -1;
  slot->kcx_id = kcx_id;
  std::memcpy(slot->mac, mac, sizeof slot->mac);
  slot->used = true;
  return 0;
}
