// Interface manager stand-in: the two-way map between interface indexes
// and the manager's descriptors. Choices left open by the host: a failure
// answers -1; the tests and the demo choose both numbers of an interface.
#include <errno.h>

#include <morv/qm.h>
#include <morv/qm_ctl.h>

#include <atomic>
#include <map>
#include <mutex>

#include "fail_countdown.h"

namespace {

struct State {
  std::mutex mutex;
  std::map<uint32_t, uint32_t> iod_of;    // ifindex -> descriptor
  std::map<uint32_t, uint32_t> index_of;  // descriptor -> ifindex
  morv_host::FailCountdown fail[HOST_QM_CALL_COUNT];
};

State &state() {
  static State *s = new State();  // never destroyed: calls may come from exiting threads
  return *s;
}

bool failing(host_qm_call call) { return state().fail[call].take(); }

int look_up(host_qm_call call, const std::map<uint32_t, uint32_t> State::*map, uint32_t key,
            uint32_t *out) {
  if (!out || failing(call)) return -1;
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = (s.*map).find(key);
  if (it == (s.*map).end()) return -1;
  *out = it->second;
  return 0;
}

}  // namespace

int qm_get_ifindex_frm_iod(uint32_t iod, uint32_t *ifindex) {
  return look_up(HOST_QM_GET_IFINDEX_FRM_IOD, &State::index_of, iod, ifindex);
}

int qm_get_iod_frm_ifindex(uint32_t ifindex, uint32_t *iod) {
  return look_up(HOST_QM_GET_IOD_FRM_IFINDEX, &State::iod_of, ifindex, iod);
}

int host_qm_add_if(uint32_t ifindex, uint32_t iod) {
  if (ifindex == 0 || iod == 0) {
    errno = EINVAL;
    return -1;
  }
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (s.iod_of.count(ifindex) || s.index_of.count(iod)) {
    errno = EEXIST;
    return -1;
  }
  s.iod_of.emplace(ifindex, iod);
  s.index_of.emplace(iod, ifindex);
  return 0;
}

int host_qm_remove_if(uint32_t ifindex) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.iod_of.find(ifindex);
  if (it == s.iod_of.end()) {
    errno = ENOENT;
    return -1;
  }
  s.index_of.erase(it->second);
  s.iod_of.erase(it);
  return 0;
}

void host_qm_fail_next(host_qm_call call, uint32_t count) {
  if (call >= 0 && call < HOST_QM_CALL_COUNT) state().fail[call].arm(count);
}
