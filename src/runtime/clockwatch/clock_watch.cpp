// The clock-change watch: one dispatch timer of the process checks the
// realtime clock against where it should be, and tells every registration
// on its own instance when the two differ by a second or more.
//
// The check timer is kept with the instance that holds it and the
// registration it was made for, and each timer gets a generation that is
// its context: a check that runs after its timer was replaced (a
// deregistration moved it meanwhile) re-arms nothing, and a timer is
// deregistered only through its own instance.
#include <errno.h>

#include <zil/zil_clockwatch.h>
#include <zil/zil_dm.h>
#include <zil/zil_mem.h>
#include <zil/zil_ppm.h>
#include <zil/zil_queue.h>
#include <zil/zil_time.h>

#include "lock_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_TIMER;
constexpr const char *kIntervalKey = "zil.time.clock-change-check-interval-sec";
constexpr int32_t kIntervalDefault = 61;
constexpr int32_t kIntervalMin = 2;

struct Registration {
  zil_dqueue link;  // first: the list is a ring of these links
  uint32_t id;
  zdmh dm;
  zil_time_clock_change_callback callback;
  void *ctx;
};

// Guarded by g_mutex, which is taken before any instance mutex.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
zil_dqueue *g_head = nullptr;  // newest after the head, oldest before it
uint32_t g_next_id = 0;
zil_dm_timer g_timer = nullptr;
zdmh g_timer_dm = 0;                  // the instance that holds g_timer
Registration *g_timer_owner = nullptr;  // the registration it was made for
uintptr_t g_timer_generation = 0;     // g_timer's context
timespec g_expected{};

Registration *of(zil_dqueue *link) { return reinterpret_cast<Registration *>(link); }

Registration *find(uint32_t id) {
  if (!g_head) return nullptr;
  for (zil_dqueue *at = g_head->next; at != g_head; at = at->next)
    if (of(at)->id == id) return of(at);
  return nullptr;
}

// Unlink and free a registration, and the head with the last one.
void remove(Registration *reg) {
  reg->link.prev->next = reg->link.next;
  reg->link.next->prev = reg->link.prev;
  if (g_timer_owner == reg) g_timer_owner = nullptr;
  zil_named_free(reg);
  if (g_head->next == g_head) {
    zil_named_free(g_head);
    g_head = nullptr;
  }
}

void timer_drop() {
  if (g_timer) zil_dm_timer_register(g_timer_dm, &g_timer, nullptr, nullptr);
  g_timer = nullptr;
  g_timer_dm = 0;
  g_timer_owner = nullptr;
}

void zdm_clock_change_check(zdmh dm, zil_dm_timer timer, void *ctx);

// Arm the check timer for one interval; on failure the watch is left
// without a timer.
int arm() {
  int32_t interval = kIntervalDefault;
  zil_ppm_get_integer(kIntervalKey, kIntervalDefault, &interval);
  if (interval < kIntervalMin) interval = kIntervalMin;
  const timespec delay{interval, 0};
  const int rc = zil_dm_timer_settime(g_timer_dm, g_timer, &delay);
  if (rc != 0) {
    timer_drop();
    return rc;
  }
  zil_time_get_timespec_realtime(&g_expected);
  g_expected.tv_sec += interval;
  return 0;
}

// A new, idle check timer on the registration's instance.
int timer_register(Registration *owner) {
  zil_dm_timer timer = nullptr;
  const uintptr_t generation = ++g_timer_generation;
  const int rc = zil_dm_timer_register(owner->dm, &timer, zdm_clock_change_check,
                                       reinterpret_cast<void *>(generation));
  if (rc != 0) return rc;
  g_timer = timer;
  g_timer_dm = owner->dm;
  g_timer_owner = owner;
  return 0;
}

void zdm_clock_change_deliver(zdmh, void *data, uint64_t) {
  const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  zil::ScopedLock hold(&g_mutex);
  const Registration *reg = find(id);
  if (!reg) return;
  const zil_time_clock_change_callback callback = reg->callback;
  const zdmh dm = reg->dm;
  void *const ctx = reg->ctx;
  hold.unlock();
  callback(id, dm, ctx);
}

void zdm_clock_change_check(zdmh dm, zil_dm_timer timer, void *ctx) {
  // Read the clock first: nothing may use up a pending realtime offset
  // between the expiry and this read.
  timespec now{};
  zil_time_get_timespec_realtime(&now);
  const zil::ScopedLock hold(&g_mutex);
  const bool current = timer == g_timer && dm == g_timer_dm &&
                       reinterpret_cast<uintptr_t>(ctx) == g_timer_generation;
  if (!current) return;
  timespec d{};
  zil_time_diff(&now, &g_expected, &d);
  if (d.tv_sec >= 1 && g_head) {
    for (zil_dqueue *at = g_head->next; at != g_head; at = at->next)
      zil_dm_execute(of(at)->dm, zdm_clock_change_deliver,
                     reinterpret_cast<void *>(static_cast<uintptr_t>(of(at)->id)), 0);
  }
  arm();
}

}  // namespace

int zil_time_clock_change_register(uint32_t *id, zdmh dm, zil_time_clock_change_callback callback,
                                   void *ctx) {
  if (!id || dm == 0 || !callback) return EINVAL;
  const zil::ScopedLock hold(&g_mutex);
  if (!g_head) {
    g_head = static_cast<zil_dqueue *>(_zil_named_tcalloc(1, sizeof(zil_dqueue), kMem));
    if (!g_head) return ENOMEM;
    g_head->next = g_head->prev = g_head;
  }
  auto *reg = static_cast<Registration *>(_zil_named_tcalloc(1, sizeof(Registration), kMem));
  if (!reg) {
    if (g_head->next == g_head) {
      zil_named_free(g_head);
      g_head = nullptr;
    }
    return ENOMEM;
  }
  reg->id = g_next_id++;
  reg->dm = dm;
  reg->callback = callback;
  reg->ctx = ctx;
  reg->link.next = g_head->next;
  reg->link.prev = g_head;
  g_head->next->prev = &reg->link;
  g_head->next = &reg->link;
  // A timer whose instance was destroyed never checks again: it is lost.
  if (g_timer && zil_dm_is_handle(g_timer_dm) == 0) timer_drop();
  if (!g_timer) {
    int rc = timer_register(reg);
    if (rc == 0) rc = arm();
    if (rc != 0) {
      remove(reg);
      return rc;
    }
  }
  *id = reg->id;
  return 0;
}

int zil_time_clock_change_deregister(uint32_t id) {
  const zil::ScopedLock hold(&g_mutex);
  Registration *reg = find(id);
  if (!reg) return 0;
  const bool held_timer = g_timer && g_timer_owner == reg;
  const bool only = reg->link.next == g_head && reg->link.prev == g_head;
  if (only || held_timer) timer_drop();
  remove(reg);
  if (only || !held_timer) return 0;
  // The timer moves to the oldest remaining registration.
  // A registration whose instance cannot take the timer goes too, and the
  // next oldest is tried; when arming fails, the watch goes on without a
  // timer until the next registration makes one.
  while (g_head) {
    Registration *next = of(g_head->prev);
    if (timer_register(next) == 0) {
      arm();
      break;
    }
    remove(next);
  }
  return 0;
}
