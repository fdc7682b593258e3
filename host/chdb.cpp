// Chassis-database stand-in: one chassis model, set whole by the control
// header and read under one mutex. Unset, every answer is 0 (status 0,
// chassis type 0, no slots, no bays). The power-supply and fan counts
// answer for the model's own type only; any other type has none.
#include <morv/chdb.h>
#include <morv/chdb_ctl.h>

#include <mutex>

namespace {

std::mutex g_lock;
host_chdb_chassis g_chassis{};

host_chdb_chassis model() {
  const std::lock_guard<std::mutex> hold(g_lock);
  return g_chassis;
}

int chassis_type(int32_t *type) {
  const host_chdb_chassis c = model();
  if (!type) return -1;
  if (c.status != 0) return c.status;
  *type = c.type;
  return 0;
}

}  // namespace

int chdb_get_pfm_chassis(int32_t *type) { return chassis_type(type); }

int chdb_get_chassis_type(int32_t *type) { return chassis_type(type); }

int chdb_get_max_slot(void) { return model().max_slot; }

int chdb_get_max_slot_fabric(void) { return model().max_slot_fabric; }

int chdb_get_num_ps_from_chassis_type(int32_t type) {
  const host_chdb_chassis c = model();
  return type == c.type ? c.num_ps : 0;
}

int chdb_get_num_fan_from_chassis_type(int32_t type) {
  const host_chdb_chassis c = model();
  return type == c.type ? c.num_fan : 0;
}

void host_chdb_set_chassis(const host_chdb_chassis *chassis) {
  const std::lock_guard<std::mutex> hold(g_lock);
  g_chassis = chassis ? *chassis : host_chdb_chassis{};
}
