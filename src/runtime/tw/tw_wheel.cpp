// The wheel itself: creation and destruction, insertion, the tick with its
// cascade and expiries, and the calls on single timers.
//
// Level L holds the timers whose remaining ticks T, at insertion, satisfy
// slots^L <= T < slots^(L+1) (level 0: T < slots), in the slot of digit L of
// their expiry. Such a slot is next visited at the tick that has the
// expiry's digits from L up and zeros below, which is after now and before
// any later tick with the same digit L: the cascade then moves the timer to
// the slot of its highest non-zero lower digit, and it expires exactly when
// the tick count reaches its expiry.
#include <cstddef>

#include <zil/zil_mem.h>
#include <zil/zil_time.h>
#include <zil/zil_tw.h>

#include "lock_int.h"
#include "tw_int.h"

zil_dt_buffer_hdl *zil_time_event_buffer = nullptr;

namespace {

using namespace zil::tw;

constexpr auto kMem = ZIL_MEM_TIMER;

// The caller's timer records: next, prev, word (and callback, arg).
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_tw_basic_timer) == 12 && sizeof(zil_tw_timer) == 20);
#endif
static_assert(offsetof(zil_tw_timer, base) == 0, "a callback timer is linked as its basic timer");

constexpr uint32_t kMinSlots = 64;
constexpr uint32_t kMaxSlots = 2048;

bool is_empty(const TwLink *head) { return head->next == head; }

void make_empty(TwLink *head) { head->next = head->prev = head; }

void append(TwLink *head, TwLink *t) {
  t->next = head;
  t->prev = head->prev;
  head->prev->next = t;
  head->prev = t;
}

void unlink(TwLink *t) {
  t->prev->next = t->next;
  t->next->prev = t->prev;
  t->next = t->prev = nullptr;
}

// Move every timer of from onto the empty head to (keeping their order).
void take_all(TwLink *from, TwLink *to) {
  if (is_empty(from)) {
    make_empty(to);
    return;
  }
  to->next = from->next;
  to->prev = from->prev;
  to->next->prev = to;
  to->prev->next = to;
  make_empty(from);
}

uint32_t log2_of(uint32_t power_of_two) { return static_cast<uint32_t>(__builtin_ctz(power_of_two)); }

uint32_t digit(const zil_tw_wheel *w, uint32_t value, uint32_t level) {
  const uint32_t shift = level * w->slot_bits;
  return shift < 32 ? (value >> shift) & w->slot_mask : 0;
}

uint32_t expiry_of(const zil_tw_wheel *w, const TwLink *t) { return t->word >> w->expiry_shift; }

uint32_t load_tick(const zil_tw_wheel *w) { return __atomic_load_n(&w->tick, __ATOMIC_RELAXED); }

void release(zil_tw_wheel *w, uint32_t levels_made) {
  for (uint32_t i = 0; i < levels_made; ++i) zil_named_free(w->level_table[i]);
  zil_named_free(w->level_table);
  zil::tw::table_free(w);
  zil_named_free(w);
}

// The wheel lock is held.
void insert_locked(zil_tw_wheel *w, TwLink *t, uint32_t delay_ms, uint32_t *level_ticks,
                   uint32_t *level_expiry) {
  if (t->next) unlink(t);
  const uint32_t s = w->granularity_shift;
  uint32_t ticks = (delay_ms >> s) + ((delay_ms & (w->granularity - 1)) != 0 ? 1 : 0);
  // A delay of 0 lands in the slot just expired and comes round after a
  // full turn of level 0; counting it as that many ticks keeps its word,
  // and so its remaining time, true.
  if (ticks == 0) ticks = w->slots;
  // Only a delay just under 2^32 ms reaches the whole tick space.
  if (ticks > w->tick_mask) ticks = w->tick_mask;
  const uint32_t expiry = (w->tick + ticks) & w->tick_mask;
  t->word = (expiry << w->expiry_shift) | (t->word & w->type_mask);
  uint32_t level = 0;
  uint32_t rest = ticks;
  uint32_t e = expiry;
  // ">=": a timer exactly slots^(L+1) ticks away belongs to level L + 1;
  // left on level L it would come round a whole level-L turn early.
  while (rest >= w->slots) {
    rest >>= w->slot_bits;
    e >>= w->slot_bits;
    ++level;
  }
  append(&w->level_table[level][e & w->slot_mask], t);
  *level_ticks = rest;
  *level_expiry = e;
}

// Insert under the wheel lock; a callback timer's callback and arg are
// stored under the same lock (a tick on another thread may read them).
int insert(zil_tw_wheel *w, TwLink *t, uint32_t delay_ms, zil_tw_callback cb = nullptr,
           void *arg = nullptr) {
  uint32_t rest = 0, e = 0;
  {
    zil::ScopedLock hold(&w->mutex);
    if (cb) {
      auto *timer = reinterpret_cast<zil_tw_timer *>(t);
      timer->callback = cb;
      timer->arg = arg;
    }
    insert_locked(w, t, delay_ms, &rest, &e);
  }
  TW_EVENT(ZIL_DT_LEVEL_INFO, "TW timer start tmr %p wheel %p delay %u ticks %u",
           static_cast<void *>(t), static_cast<void *>(w), rest, e);
  return 0;
}

// The delay to use for a jittered start: only longer, and only when the
// jitter can exceed one tick (a smaller one would be lost in the rounding).
uint32_t jittered(const zil_tw_wheel *w, uint32_t delay_ms, uint32_t percent) {
  if (uint64_t{delay_ms} * percent / 100 <= w->granularity) return delay_ms;
  timespec t{};
  zil_time_msec_to_timespec(delay_ms, &t);
  zil_time_calculate_jitter(&t, percent, 3);
  uint64_t ms = 0;
  zil_time_timespec_to_msec64(&t, &ms);
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

int check_callback_start(zil_tw_wheel *w, zil_tw_timer *t, zil_tw_callback cb) {
  if (!w) {
    TW_INVALID("TW010", "wheel");
    return EINVAL;
  }
  if (!t) {
    TW_INVALID("TW011", "timer");
    return EINVAL;
  }
  if (!cb) {
    TW_INVALID("TW012", "handler");
    return EINVAL;
  }
  if (!(w->flags & kCallback)) {
    TW_WRONG_MODE("TW013");
    return EINVAL;
  }
  return 0;
}

int check_basic_start(zil_tw_wheel *w, zil_tw_basic_timer *t) {
  if (!w) {
    TW_INVALID("TW020", "wheel");
    return EINVAL;
  }
  if (!t) {
    TW_INVALID("TW021", "timer");
    return EINVAL;
  }
  if (!(w->flags & kTyped)) {
    TW_WRONG_MODE("TW022");
    return EINVAL;
  }
  return 0;
}

void stop(TwLink *t) {
  if (!t) {
    TW_ERROR("TW tmr is NULL when attempting to stop it");
    return;
  }
  if (t->next) unlink(t);
  TW_EVENT(ZIL_DT_LEVEL_INFO, "TW timer stop tmr %p ticks remaining %u", static_cast<void *>(t),
           t->word);
}

void stop_r(zil_tw_wheel *w, TwLink *t) {
  if (!w) {
    TW_ERROR("TW wheel is NULL when attempting stop");
    return;
  }
  if (!t) {
    TW_ERROR("TW tmr is NULL when attempting to stop it");
    return;
  }
  uint32_t word = 0;
  {
    zil::ScopedLock hold(&w->mutex);
    if (t->next) unlink(t);
    word = t->word;
  }
  TW_EVENT(ZIL_DT_LEVEL_INFO, "TW timer stop tmr %p ticks remaining %u", static_cast<void *>(t),
           word);
}

uint32_t remaining(const zil_tw_wheel *w, const TwLink *t) {
  if (!w || !t || !t->next) return 0;
  return ((expiry_of(w, t) - load_tick(w)) & w->tick_mask) << w->granularity_shift;
}

// Move the timers of slot i of level L to the lower levels (tick step 2).
void cascade_slot(zil_tw_wheel *w, uint32_t level, uint32_t index) {
  TwLink moving;
  take_all(&w->level_table[level][index], &moving);
  while (!is_empty(&moving)) {
    TwLink *t = moving.next;
    unlink(t);
    const uint32_t e = expiry_of(w, t);
    uint32_t to = level - 1;
    uint32_t d = digit(w, e, to);
    while (d == 0 && to > 0) {
      --to;
      d = digit(w, e, to);
    }
    append(&w->level_table[to][d], t);
  }
}

}  // namespace

int zil_tw_init_wheel(zil_tw_wheel **out, uint32_t granularity, uint32_t range, uint8_t max_types,
                      int32_t mode, zil_tw_type_handler global, int32_t catch_up) {
  zil::dt::buffer_get(&zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY,
                      ZIL_DT_ERROR_SIZE);
  zil::dt::buffer_get(&zil_time_event_buffer, kEventBuffer, kEventSizeKey, kEventSize);
  if (!out || *out) {
    TW_INVALID("TW001", "wheel");
    return EINVAL;
  }
  if (granularity == 0 || granularity > range || (granularity & (granularity - 1)) != 0) {
    TW_INVALID("TW002", "granularity");
    return EINVAL;
  }
  if (mode == ZIL_TW_MODE_TYPED && (max_types == 0 || max_types > granularity)) {
    TW_INVALID("TW003", "max_types");
    return EINVAL;
  }
  if (mode != ZIL_TW_MODE_TYPED && mode != ZIL_TW_MODE_CALLBACK) {
    TW_INVALID("TW004", "mode");
    return EINVAL;
  }
  auto *w = static_cast<zil_tw_wheel *>(_zil_named_tcalloc(1, sizeof(zil_tw_wheel), kMem));
  if (!w) {
    TW_ERROR("%s out of memory", "TW005");
    return ENOMEM;
  }
  w->granularity = granularity;
  w->granularity_shift = log2_of(granularity);
  if (int rc = pthread_mutex_init(&w->mutex, nullptr); rc != 0) {
    TW_ERROR("%s mutex init failed", "TW006");
    zil_named_free(w);
    return rc;
  }
  w->global_handler = global;
  const uint32_t ticks = range / granularity;
  uint32_t slots = kMinSlots;
  while (slots <= ticks && slots < kMaxSlots) slots <<= 1;
  w->slots = slots;
  w->slot_bits = log2_of(slots);
  w->slot_mask = slots - 1;
  w->levels = (32 + w->slot_bits - 1) / w->slot_bits;
  w->expiry_shift = w->granularity_shift;
  w->max_types = max_types;
  if (mode == ZIL_TW_MODE_TYPED) {
    w->flags = kTyped;
    w->type_mask = granularity - 1;
  } else {
    w->flags = kCallback;
  }
  w->tick_mask = UINT32_MAX >> w->granularity_shift;
  w->level_table = static_cast<TwLink **>(_zil_named_tcalloc(w->levels, sizeof(TwLink *), kMem));
  uint32_t made = 0;
  if (w->level_table) {
    for (; made < w->levels; ++made) {
      w->level_table[made] = static_cast<TwLink *>(_zil_named_tcalloc(slots, sizeof(TwLink), kMem));
      if (!w->level_table[made]) break;
    }
  }
  if (made < w->levels) {
    TW_ERROR("%s out of memory", "TW007");
    pthread_mutex_destroy(&w->mutex);
    release(w, made);
    return ENOMEM;
  }
  if (catch_up) w->flags |= kCatchUp;
  for (uint32_t l = 0; l < w->levels; ++l)
    for (uint32_t i = 0; i < slots; ++i) make_empty(&w->level_table[l][i]);
  w->guard_key = zil::hguard::enroll(&w->guard, w);
  w->flags |= kInitialised;
  *out = w;
  TW_EVENT(ZIL_DT_LEVEL_INFO, "TW wheel init successful %p granularity %u", static_cast<void *>(w),
           granularity);
  return 0;
}

void zil_tw_destroy_wheel(zil_tw_wheel **w) {
  if (!w || !*w || !(*w)->level_table) {
    TW_INVALID("TW008", "wheel");
    return;
  }
  zil_tw_wheel *wheel = *w;
  bool attached = false;
  {
    zil::ScopedLock hold(&wheel->mutex);
    attached = wheel->zdm != 0;
  }
  if (attached) zil_tw_attach_zdm(wheel, 0);
  // A handler that took the dispatch timer before it was deregistered may
  // still run; it must be done with the wheel before the memory goes.
  zil::hguard::withdraw(&wheel->guard);
  pthread_mutex_destroy(&wheel->mutex);
  release(wheel, wheel->levels);
  *w = nullptr;
}

void zil_tw_tick(zil_tw_wheel *w) {
  if (!w) return;
  zil::ScopedLock hold(&w->mutex);
  const uint32_t tick = (w->tick + 1) & w->tick_mask;
  __atomic_store_n(&w->tick, tick, __ATOMIC_RELAXED);
  const uint32_t i0 = tick & w->slot_mask;
  if (i0 == 0) {
    for (uint32_t level = 1; level < w->levels; ++level) {
      const uint32_t index = digit(w, tick, level);
      cascade_slot(w, level, index);
      if (index != 0) break;
    }
  }
  TwLink expired;
  take_all(&w->level_table[0][i0], &expired);
  while (!is_empty(&expired)) {
    TwLink *t = expired.next;
    unlink(t);
    if (w->flags & kCallback) {
      auto *timer = reinterpret_cast<zil_tw_timer *>(t);
      const zil_tw_callback cb = timer->callback;
      void *arg = timer->arg;
      hold.unlock();
      TW_EVENT(ZIL_DT_LEVEL_INFO, "TW timer expired tmr %p wheel %p", static_cast<void *>(t),
               static_cast<void *>(w));
      TW_EVENT(ZIL_DT_LEVEL_INFO, "TW timer calling user callback %p tmr %p",
               reinterpret_cast<void *>(cb), static_cast<void *>(t));
      cb(w, timer, arg);
    } else {
      const zil_tw_type_handler handler =
          w->global_handler ? w->global_handler
                            : handler_locked(w, static_cast<uint8_t>(t->word & w->type_mask));
      hold.unlock();
      TW_EVENT(ZIL_DT_LEVEL_INFO, "TW timer expired tmr %p wheel %p", static_cast<void *>(t),
               static_cast<void *>(w));
      if (handler) handler(t);
    }
    hold.lock();
  }
}

int zil_tw_timer_start(zil_tw_wheel *w, zil_tw_timer *t, uint32_t delay_ms, zil_tw_callback cb,
                       void *arg) {
  if (int rc = check_callback_start(w, t, cb); rc != 0) return rc;
  return insert(w, &t->base, delay_ms, cb, arg);
}

int zil_tw_timer_start_jittered(zil_tw_wheel *w, zil_tw_timer *t, uint32_t delay_ms,
                                uint32_t percent, zil_tw_callback cb, void *arg) {
  if (int rc = check_callback_start(w, t, cb); rc != 0) return rc;
  return insert(w, &t->base, jittered(w, delay_ms, percent), cb, arg);
}

int zil_tw_timer_basic_start(zil_tw_wheel *w, zil_tw_basic_timer *t, uint32_t delay_ms) {
  if (int rc = check_basic_start(w, t); rc != 0) return rc;
  return insert(w, t, delay_ms);
}

int zil_tw_timer_basic_start_jittered(zil_tw_wheel *w, zil_tw_basic_timer *t, uint32_t delay_ms,
                                      uint32_t percent) {
  if (int rc = check_basic_start(w, t); rc != 0) return rc;
  return insert(w, t, jittered(w, delay_ms, percent));
}

void zil_tw_timer_basic_stop(zil_tw_basic_timer *t) { stop(t); }

void zil_tw_timer_stop(zil_tw_timer *t) { stop(t ? &t->base : nullptr); }

void zil_tw_timer_basic_stop_r(zil_tw_wheel *w, zil_tw_basic_timer *t) { stop_r(w, t); }

void zil_tw_timer_stop_r(zil_tw_wheel *w, zil_tw_timer *t) { stop_r(w, t ? &t->base : nullptr); }

int zil_tw_timer_basic_running(const zil_tw_basic_timer *t) { return t && t->next ? 1 : 0; }

int zil_tw_timer_running(const zil_tw_timer *t) { return t && t->base.next ? 1 : 0; }

uint32_t zil_tw_timer_basic_remaining(const zil_tw_wheel *w, const zil_tw_basic_timer *t) {
  return remaining(w, t);
}

uint32_t zil_tw_timer_remaining(const zil_tw_wheel *w, const zil_tw_timer *t) {
  return remaining(w, t ? &t->base : nullptr);
}

uint32_t zil_tw_granularity(const zil_tw_wheel *w) { return w ? w->granularity : 0; }

uint8_t zil_tw_timer_basic_get_type(const zil_tw_wheel *w, const zil_tw_basic_timer *t) {
  if (!w || !t) return 0;
  return static_cast<uint8_t>(t->word & (w->type_mask & 0xFF));
}

void zil_tw_timer_basic_set_type(const zil_tw_wheel *w, zil_tw_basic_timer *t, uint8_t type) {
  if (!w || !t) return;
  t->word = (type & w->type_mask) | (t->word & ~w->type_mask);
}
