// The family's one door to the host's managed-timer library and its
// timestamp calls.
#include <morv/mgd_timer.h>
#include <morv/timer.h>

#include <zil/zil_time.h>

#include "mgd_int.h"

namespace zil::mgd::host {
namespace {

// The family's interface passes records as void pointers, which keeps the host's type out of
// mgd_int.h; these casts bring it back.
mgd_timer *m(void *t) { return static_cast<mgd_timer *>(t); }
const mgd_timer *m(const void *t) { return static_cast<const mgd_timer *>(t); }

// Records live in the host storage of elements and trees, so a larger mgd_timer would overrun it;
// the build stops instead.
static_assert(sizeof(mgd_timer) <= sizeof(zil_mgd_timer::host), "the element holds the host record");
static_assert(sizeof(mgd_timer) <= sizeof(zil_mgd_timer_tree::host), "the tree holds the host record");

}  // namespace

void init_parent(void *t, void *parent) { mgd_timer_init_parent(m(t), m(parent)); }
void init_leaf(void *t, void *parent, uint16_t type, uintptr_t context) {
  mgd_timer_init_leaf(m(t), m(parent), type, context, 0);
}
void remove(void *t) { mgd_timer_delete(m(t)); }
void start(void *t, uint32_t ms) { mgd_timer_start(m(t), ms); }
void start_jittered(void *t, uint32_t ms, uint32_t jitter) { mgd_timer_start_jittered(m(t), ms, jitter); }
void update(void *t, uint32_t ms) { mgd_timer_update(m(t), ms); }
void stop(void *t) { mgd_timer_stop(m(t)); }
// Callers hold a timespec while the library takes a sys_timestamp, hence the conversion first.
void set_exptime(void *t, const timespec *monotonic) {
  sys_timestamp at{};
  zil_timespec_to_sys_timestamp(monotonic, &at);
  mgd_timer_set_exptime(m(t), &at);
}
void set_context(void *t, uintptr_t context) { mgd_timer_set_context(m(t), context); }
void set_type(void *t, uint16_t type) { mgd_timer_set_type(m(t), type); }
void *first_expired(void *t) { return mgd_timer_first_expired(m(t)); }
void *first_running(void *t) { return mgd_timer_first_running(m(t)); }
void *next_running(void *t) { return mgd_timer_next_running(m(t)); }
timespec expiry(const void *t) { return m(t)->expiry; }
// Judged from the expiry alone: {0, 0} and nanoseconds outside 0 to 999999999 mean not running. So
// {0, 1} is running, {5, -1} and {5, 1000000000} are not.
bool running(const void *t) {
  const timespec &e = m(t)->expiry;
  return e.tv_nsec >= 0 && e.tv_nsec <= 999999999 && (e.tv_sec != 0 || e.tv_nsec != 0);
}
// Hands over the expiry without the running() test, as left_ms does; a caller that must tell an
// unset expiry from a past one asks running() first.
bool reached(const void *t) { return timestamp_awake(&m(t)->expiry) != 0; }
uint64_t left_ms(const void *t) { return time_left_sleeping64(&m(t)->expiry); }
uintptr_t context(const void *t) { return m(t)->context; }
bool is_leaf(const void *t) { return (m(t)->flags & MGD_TIMER_LEAF) != 0; }
uint16_t type(const void *t) { return m(t)->type; }

}  // namespace zil::mgd::host
