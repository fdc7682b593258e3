// System manager stand-in: a small table of service names that the control
// header fills. Unknown services answer non-zero.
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
