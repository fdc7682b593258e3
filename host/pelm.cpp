// VRF manager client stand-in. Choices made where the host's contract
// leaves them open:
// - VRFs by name and context identifier; each has tables keyed by family
//   and topology, with table IDs unique across families so that a table ID
//   alone answers its VRF and table name (the topology name).
// - The host starts with "default" (context 1) and its "base" tables,
//   PELM_DEFAULT_TABLE_ID_V4 and _V6.
// - pelm_api_init and pelm_api_close only count; nothing needs an open
//   client. The routing shim opens once and never closes; the VRF family
//   opens per bind and closes per freed context, so the counts show both.
// - An interface put in no VRF answers 0 (the default VRF), also when it
//   is unknown to the interface manager.
#include <errno.h>

#include <morv/pelm.h>
#include <morv/pelm_ctl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "fail_countdown.h"

static_assert(sizeof(pelm_context_info) == 40);
static_assert(offsetof(pelm_context_info, context_id) == 0);
static_assert(offsetof(pelm_context_info, name) == 4);

namespace {

struct Table {
  std::string vrf;
  uint32_t family;
  std::string topology;
};

struct State {
  std::mutex mutex;
  std::map<std::string, uint32_t> vrfs;  // name -> context id
  std::map<uint32_t, Table> tables;      // table id -> where
  std::map<uint32_t, std::string> ifs;   // descriptor -> VRF name
  std::atomic<uint32_t> inits{0};
  std::atomic<uint32_t> closes{0};
  morv_host::FailCountdown fail[HOST_PELM_CALL_COUNT];

  State() {
    vrfs.emplace("default", PELM_DEFAULT_CONTEXT_ID);
    tables.emplace(PELM_DEFAULT_TABLE_ID_V4, Table{"default", 1, "base"});
    tables.emplace(PELM_DEFAULT_TABLE_ID_V6, Table{"default", 2, "base"});
  }
};

State &state() {
  static State *s = new State();  // never destroyed: calls may come from exiting threads
  return *s;
}

bool failing(host_pelm_call call) { return state().fail[call].take(); }

bool name_ok(const char *name) {
  return name && *name && strnlen(name, PELM_NAME_SIZE) < PELM_NAME_SIZE;
}

int fail(int err) {
  errno = err;
  return -1;
}

void copy_name(char *out, const std::string &name) {
  std::memcpy(out, name.c_str(), name.size() + 1);
}

}  // namespace

uint32_t pelm_api_init(void) {
  state().inits.fetch_add(1);
  return failing(HOST_PELM_API_INIT) ? 0 : 1;
}

void pelm_api_close(void) { state().closes.fetch_add(1); }

uint32_t pelm_context_get_table_id(const char *vrf_name, uint32_t family, const char *topology) {
  if (!vrf_name || !topology || failing(HOST_PELM_CONTEXT_GET_TABLE_ID)) return 0;
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  for (const auto &[id, t] : s.tables)
    if (t.family == family && t.vrf == vrf_name && t.topology == topology) return id;
  return 0;
}

uint32_t pelm_get_vrf_name_table_name(uint32_t table_id, char vrf_name[33], char table_name[33]) {
  if (!vrf_name || !table_name || failing(HOST_PELM_GET_VRF_NAME_TABLE_NAME)) return 0;
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.tables.find(table_id);
  if (it == s.tables.end()) return 0;
  copy_name(vrf_name, it->second.vrf);
  copy_name(table_name, it->second.topology);
  return 1;
}

uint32_t pelm_get_context_id(const char *name) {
  if (!name || failing(HOST_PELM_GET_CONTEXT_ID)) return 0;
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.vrfs.find(name);
  return it == s.vrfs.end() ? 0 : it->second;
}

uint32_t pelm_get_context_name(uint32_t context_id, char name[PELM_NAME_SIZE]) {
  if (!name) return 0;
  std::memset(name, 0, PELM_NAME_SIZE);
  if (!failing(HOST_PELM_GET_CONTEXT_NAME)) {
    State &s = state();
    const std::lock_guard<std::mutex> hold(s.mutex);
    for (const auto &[vrf, id] : s.vrfs) {
      if (id != context_id || context_id == 0) continue;
      copy_name(name, vrf);
      return 1;
    }
  }
  std::strcpy(name, "<unknown>");
  return 0;
}

uint32_t pelm_if_get_context_info(uint32_t iod, pelm_context_info *out) {
  if (!out) return 0;
  *out = pelm_context_info{};
  if (failing(HOST_PELM_IF_GET_CONTEXT_INFO)) return 0;
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.ifs.find(iod);
  if (it == s.ifs.end()) return 0;
  out->context_id = s.vrfs.at(it->second);
  copy_name(out->name, it->second);
  return 1;
}

// ---- control

int host_pelm_add_vrf(const char *name, uint32_t context_id) {
  if (!name_ok(name) || context_id == 0) return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  for (const auto &[vrf, id] : s.vrfs)
    if (vrf == name || id == context_id) return fail(EEXIST);
  s.vrfs.emplace(name, context_id);
  return 0;
}

int host_pelm_remove_vrf(const char *name) {
  if (!name) return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (s.vrfs.erase(name) == 0) return fail(ENOENT);
  for (auto it = s.tables.begin(); it != s.tables.end();)
    it = it->second.vrf == name ? s.tables.erase(it) : std::next(it);
  for (auto it = s.ifs.begin(); it != s.ifs.end();)
    it = it->second == name ? s.ifs.erase(it) : std::next(it);
  return 0;
}

int host_pelm_add_table(const char *vrf_name, uint32_t family, const char *topology,
                        uint32_t table_id) {
  if (!name_ok(vrf_name) || !name_ok(topology) || (family != 1 && family != 2) || table_id == 0)
    return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (!s.vrfs.count(vrf_name)) return fail(ENOENT);
  if (s.tables.count(table_id)) return fail(EEXIST);
  for (const auto &[id, t] : s.tables)
    if (t.family == family && t.vrf == vrf_name && t.topology == topology) return fail(EEXIST);
  s.tables.emplace(table_id, Table{vrf_name, family, topology});
  return 0;
}

int host_pelm_set_if_vrf(uint32_t iod, const char *vrf_name) {
  if (iod == 0) return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (!vrf_name) {
    s.ifs.erase(iod);
    return 0;
  }
  if (!s.vrfs.count(vrf_name)) return fail(ENOENT);
  s.ifs[iod] = vrf_name;
  return 0;
}

uint32_t host_pelm_inits(void) { return state().inits.load(); }
uint32_t host_pelm_closes(void) { return state().closes.load(); }

void host_pelm_fail_next(host_pelm_call call, uint32_t count) {
  if (call >= 0 && call < HOST_PELM_CALL_COUNT) state().fail[call].arm(count);
}
