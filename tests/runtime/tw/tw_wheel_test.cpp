// The timer wheel ticked by hand: its geometry, delays rounded to ticks,
// exact expiry across the level boundaries, a reference model of random
// starts, stops and restarts, typed wheels and their handler tables, and
// the refusals with their codes and texts.
#include <zil/zil_dt.h>
#include <zil/zil_tw.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "trace_formats.h"
#include "tw_int.h"
#include "zil_testing.h"

namespace {

using zil::test::kErrors;
using zil::test::traced;

// Each timer of the tests knows the tick it must fire at.
struct Probe {
  zil_tw_timer timer{};
  uint64_t want = 0;   // expected expiry, in ticks since the wheel was made
  uint64_t fired = 0;  // tick it fired at, 0 for never
  int fires = 0;
};

// Owns one wheel and a tick counter that stands in for time. Tests call make, start probes, then
// tick by hand, and note compares nothing itself: it records the tick so the test body can check
// it against want.
class TwWheel : public zil::test::FamilyMemoryBalance {
 protected:
  // The wheel goes before the base TearDown because the memory balance is checked once the fixture
  // is gone. Destroying sets wheel_ to null, so a test that destroyed it already skips this.
  void TearDown() override {
    if (wheel_) zil_tw_destroy_wheel(&wheel_);
    FamilyMemoryBalance::TearDown();
  }
  // wheel_ must be null here, since init refuses an out pointer that already holds a wheel.
  void make(uint32_t granularity, uint32_t range) {
    ASSERT_EQ(zil_tw_init_wheel(&wheel_, granularity, range, 0, ZIL_TW_MODE_CALLBACK, nullptr, 0),
              0);
  }
  void tick() {
    // The counter moves before the wheel does, so a callback run by this tick reads the number of
    // the tick it fires on. Tests that call zil_tw_tick directly leave now_ behind and must not
    // compare against it.
    ++now_;
    zil_tw_tick(wheel_);
  }
  // A plain function pointer serves as the callback, so the probe comes in through arg and now_
  // has to be static.
  static void note(zil_tw_wheel *, zil_tw_timer *, void *arg) {
    auto *p = static_cast<Probe *>(arg);
    p->fired = now_;
    ++p->fires;
  }
  // want_ticks is given separately from delay_ms, so the rounding is stated by the test and not
  // computed by the helper. A failed ASSERT leaves only this helper, not the calling test.
  void start(Probe &p, uint32_t delay_ms, uint64_t want_ticks) {
    p.want = now_ + want_ticks;
    p.fired = 0;
    ASSERT_EQ(zil_tw_timer_start(wheel_, &p.timer, delay_ms, note, &p), 0);
  }

  zil_tw_wheel *wheel_ = nullptr;
  static uint64_t now_;
};

uint64_t TwWheel::now_ = 0;

struct GeometryCase {
  const char *what;
  uint32_t granularity, range;
  uint32_t slots, levels;
};

// The slots are the smallest listed size above range / granularity, up to 2048: 1000 / 16 gives 62
// and fits 64, while 64 / 1 needs 128. The levels are as many as it takes to cover 32 bits: 64
// slots use 6 bits each, so 6 levels; 128 use 7, so 5; 2048 use 11, so 3.
constexpr GeometryCase kGeometry[] = {
    {"62 ticks fit the smallest wheel", 16, 1000, 64, 6},
    {"63 ticks still fit 64 slots", 1, 63, 64, 6},
    {"64 ticks need 128 slots", 1, 64, 128, 5},
    {"255 ticks fit 256 slots", 4, 1020, 256, 4},
    {"1023 ticks fit 1024 slots", 1, 1023, 1024, 4},
    {"1024 ticks take the largest wheel", 1, 1024, 2048, 3},
    {"more ticks than that keep the largest wheel", 1, 1u << 30, 2048, 3},
};

TEST_F(TwWheel, SlotsAndLevelsFollowTheRange) {
  for (const GeometryCase &c : kGeometry) {
    SCOPED_TRACE(c.what);
    zil_tw_wheel *w = nullptr;
    ASSERT_EQ(zil_tw_init_wheel(&w, c.granularity, c.range, 0, ZIL_TW_MODE_CALLBACK, nullptr, 0), 0);
    EXPECT_EQ(w->slots, c.slots);
    EXPECT_EQ(w->levels, c.levels);
    EXPECT_EQ(zil_tw_granularity(w), c.granularity);
    zil_tw_destroy_wheel(&w);
    EXPECT_EQ(w, nullptr);
  }
}

struct InitRefusal {
  const char *what;
  bool null_out, set_out;
  uint32_t granularity, range;
  uint8_t max_types;
  int32_t mode;
  const char *text;
};

// Each row breaks one rule and keeps the rest valid, so the refusal can be pinned to that rule.
// For instance 128 is a power of two and fails only against the range of 100.
const InitRefusal kInitRefusals[] = {
    {"no out", true, false, 8, 100, 0, 0, "%s invalid argument \"%s\""},
    {"out already holds a wheel", false, true, 8, 100, 0, 0, "%s invalid argument \"%s\""},
    {"granularity 0", false, false, 0, 100, 0, 0, "%s invalid argument \"%s\""},
    {"granularity 3 is no power of two", false, false, 3, 100, 0, 0, "%s invalid argument \"%s\""},
    {"granularity above the range", false, false, 128, 100, 0, 0, "%s invalid argument \"%s\""},
    {"typed with max types 0", false, false, 8, 100, 0, 1, "%s invalid argument \"%s\""},
    {"typed with more types than granularity", false, false, 8, 100, 9, 1,
     "%s invalid argument \"%s\""},
    {"unknown mode", false, false, 8, 100, 1, 2, "%s invalid argument \"%s\""},
};

TEST_F(TwWheel, InitRefusesBadArgumentsAndMakesNothing) {
  zil_tw_wheel *probe = nullptr;
  ASSERT_EQ(zil_tw_init_wheel(&probe, 8, 100, 0, 0, nullptr, 0), 0);  // makes the buffers
  // Counted after the first wheel exists, so what that first init made is in the baseline and only
  // blocks kept by a refused init would show.
  const auto before = zil::test::library_blocks();
  for (const InitRefusal &c : kInitRefusals) {
    SCOPED_TRACE(c.what);
    zil_dt_buffer_clear(zil_gen_error_buffer);
    // w is a copy of the probe pointer, so the row with an occupied out can show that the refusal
    // leaves it pointing at the same wheel.
    zil_tw_wheel *w = c.set_out ? probe : nullptr;
    EXPECT_EQ(zil_tw_init_wheel(c.null_out ? nullptr : &w, c.granularity, c.range, c.max_types,
                                c.mode, nullptr, 0),
              EINVAL);
    EXPECT_EQ(w, c.set_out ? probe : nullptr);
    EXPECT_TRUE(traced(kErrors, c.text));
  }
  EXPECT_EQ(zil::test::library_blocks(), before);
  // A callback wheel takes any max types; a typed one up to the granularity.
  zil_tw_wheel *w = nullptr;
  ASSERT_EQ(zil_tw_init_wheel(&w, 8, 100, 200, ZIL_TW_MODE_CALLBACK, nullptr, 0), 0);
  zil_tw_destroy_wheel(&w);
  ASSERT_EQ(zil_tw_init_wheel(&w, 8, 100, 8, ZIL_TW_MODE_TYPED, nullptr, 0), 0);
  zil_tw_destroy_wheel(&w);
  zil_tw_destroy_wheel(&probe);
  // The destroy above has set probe to null, so the next call passes a valid address holding no
  // wheel. Clearing first makes the trace below belong to that call.
  zil_dt_buffer_clear(zil_gen_error_buffer);
  zil_tw_destroy_wheel(&probe);
  EXPECT_TRUE(traced(kErrors, "%s invalid argument \"%s\"")) << "destroying NULL is refused";
}

struct DelayCase {
  const char *what;
  uint32_t delay_ms;
  uint64_t ticks;
};

// With a granularity of 8 the ticks are (delay + 7) / 8: 17 gives 24 / 8 = 3, while 16 gives 23 /
// 8 = 2. Zero does not mean the next tick but all 64 slots of level 0.
constexpr DelayCase kDelays[] = {
    {"1 ms: the next tick", 1, 1},
    {"a whole granularity: the next tick", 8, 1},
    {"16 ms: the second tick", 16, 2},
    {"17 ms rounds up to the third tick", 17, 3},
    {"0: a full turn of level 0", 0, 64},
};

TEST_F(TwWheel, DelaysRoundUpToWholeTicks) {
  // 400 / 8 is 50 ticks, which gives the 64 slots that the last row of kDelays relies on.
  make(8, 400);
  Probe p[std::size(kDelays)];
  for (size_t i = 0; i < std::size(kDelays); ++i) start(p[i], kDelays[i].delay_ms, kDelays[i].ticks);
  // The remaining time counts whole ticks, so a 17 ms timer reports 24 and not 17.
  EXPECT_EQ(zil_tw_timer_remaining(wheel_, &p[3].timer), 24u) << "3 ticks of 8 ms";
  // Runs past the longest delay of 64 ticks, so a timer that fired twice or late would show in the
  // checks below.
  for (int i = 0; i < 70; ++i) tick();
  for (size_t i = 0; i < std::size(kDelays); ++i) {
    SCOPED_TRACE(kDelays[i].what);
    EXPECT_EQ(p[i].fired, p[i].want);
    EXPECT_EQ(p[i].fires, 1);
    EXPECT_FALSE(zil_tw_timer_running(&p[i].timer));
    EXPECT_EQ(zil_tw_timer_remaining(wheel_, &p[i].timer), 0u);
  }
}

// Timers started at every phase of the level-1 turn, with delays on both
// sides of the level boundaries (64 and 4096 ticks): each fires exactly at
// its tick. A timer exactly one boundary away is the case that fired a
// whole lower-level turn early when it stayed a level too low.
TEST_F(TwWheel, ExpiryIsExactAcrossLevelBoundariesAtEveryPhase) {
  make(1, 63);
  // Values lie at, just below and just above 64 and 4096, with 4159 and 4160 adding nearly one and
  // exactly one level-0 turn to the second boundary, and 8192 doubling it.
  const uint32_t delays[] = {1, 63, 64, 65, 127, 128, 4095, 4096, 4097, 4159, 4160, 8192};
  // Level 1 turns once in 64 * 64 = 4096 ticks; the extra 64 phases go on starting timers after
  // that turn has wrapped.
  constexpr uint64_t kPhases = 4096 + 64;
  // Each probe has its own allocation because the vector grows while timers are running, and a
  // running timer must not change its address.
  std::vector<std::unique_ptr<Probe>> probes;
  for (uint64_t phase = 0; phase < kPhases; ++phase) {
    for (uint32_t d : delays) {
      probes.push_back(std::make_unique<Probe>());
      start(*probes.back(), d, d);
    }
    tick();
  }
  // The last timers start one tick before the phase loop ends, so the longest needs 8191 more
  // ticks; this loop runs two past that.
  for (uint64_t i = 0; i < 8192 + 1; ++i) tick();
  size_t wrong = 0;
  for (const auto &p : probes) {
    if (p->fired != p->want || p->fires != 1) {
      // All the mismatches are counted but only the first five are printed, as nearly 50000 timers
      // could fail at once.
      if (++wrong <= 5)
        ADD_FAILURE() << "timer due at tick " << p->want << " fired at " << p->fired << " ("
                      << p->fires << " times)";
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Started at tick 10, the timer is due at tick 4169. After 63 more ticks the wheel is at 73,
// exactly 4096 ticks earlier, and so at the same position in both lower levels. A timer placed a
// level too low would fire there.
TEST_F(TwWheel, DelayOfFourThousandFromTickTenFiresOnTime) {
  make(1, 63);
  for (int i = 0; i < 10; ++i) tick();
  Probe p;
  start(p, 4159, 4159);
  for (int i = 0; i < 63; ++i) tick();
  EXPECT_EQ(p.fires, 0) << "not after 63 ticks";
  EXPECT_EQ(zil_tw_timer_remaining(wheel_, &p.timer), 4159u - 63u);
  while (now_ < p.want) tick();
  EXPECT_EQ(p.fires, 1);
}

// The model: which timers run and the tick each is due at. Callbacks
// restart or stop timers (their own too) while the wheel expires others.
class TwModel : public TwWheel {
 protected:
  static constexpr size_t kTimers = 2000;
  // Lets the static callback find both the model and the timer's index from its single argument.
  struct Slot {
    TwModel *model;
    size_t index;
    zil_tw_timer timer{};
  };
  // Sized once before the first start and never resized after it, since the wheel works on the
  // timers inside these elements.
  std::vector<Slot> slots_;
  // A timer has an entry here exactly while the model holds it to be running; start_model,
  // stop_model and fire keep it so.
  std::map<size_t, uint64_t> due_;  // index -> due tick
  // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
  std::mt19937 random_{11};
  uint64_t fired_ = 0;
  uint64_t wrong_ = 0;

  // The figures are in ms for a granularity of 4: the first case stays within 64 ticks, the second
  // reaches 8192 ticks, twice the second boundary, and the rest stay at or below 750.
  uint32_t random_delay() {
    switch (random_() % 4) {
      case 0:
        return random_() % (4 * 64);          // level 0 and the first boundary
      case 1:
        return random_() % (4 * 64 * 64 * 2);  // around the second boundary
      default:
        return random_() % 3000;
    }
  }
  void start_model(size_t i, uint32_t delay_ms) {
    const uint32_t g = zil_tw_granularity(wheel_);
    // Repeats the wheel's rule independently: round up to whole ticks, and take 0 as a full
    // level-0 turn of 64.
    uint64_t ticks = (delay_ms + g - 1) / g;
    if (ticks == 0) ticks = 64;
    ASSERT_EQ(zil_tw_timer_start(wheel_, &slots_[i].timer, delay_ms, fire, &slots_[i]), 0);
    // Overwrites the entry when the timer is already running, because a start on a running timer
    // moves it and leaves one expiry.
    due_[i] = now_ + ticks;
  }
  // The timer is picked at random and may be idle; erasing an absent index then changes nothing in
  // the model.
  void stop_model(size_t i) {
    zil_tw_timer_stop_r(wheel_, &slots_[i].timer);
    due_.erase(i);
  }
  static void fire(zil_tw_wheel *, zil_tw_timer *, void *arg) {
    auto *s = static_cast<Slot *>(arg);
    TwModel *m = s->model;
    // No entry means the wheel fired a timer the model holds as stopped; another due tick means it
    // fired early or late. Both are counted in wrong_ and asserted once at the end.
    auto it = m->due_.find(s->index);
    if (it == m->due_.end() || it->second != now_) ++m->wrong_;
    // The entry must go before the switch below, because a periodic restart writes a new one under
    // the same index and a later erase would drop it.
    if (it != m->due_.end()) m->due_.erase(it);
    ++m->fired_;
    switch (m->random_() % 8) {
      case 0:  // periodic: starts itself again
        m->start_model(s->index, m->random_delay());
        break;
      case 1: {  // stops another timer, which may be due at this very tick
        m->stop_model(m->random_() % kTimers);
        break;
      }
      default:
        break;
    }
  }
};

TEST_F(TwModel, RandomStartsStopsAndRestartsMatchTheModel) {
  make(4, 250);
  slots_.resize(kTimers);
  for (size_t i = 0; i < kTimers; ++i) slots_[i] = {this, i, {}};
  // About two steps in ten stop a timer, three start one and five tick, so the wheel moves roughly
  // 20000 ticks with starts and stops in between.
  for (int step = 0; step < 40000; ++step) {
    const size_t i = random_() % kTimers;
    switch (random_() % 10) {
      case 0:
      case 1:
        stop_model(i);
        break;
      case 2:
      case 3:
      case 4:
        start_model(i, random_delay());
        break;
      default:
        tick();
    }
    // Comparing all running timers at every step would be slow, so it happens at 41 of the 40000
    // steps. The factor 4 turns ticks into ms.
    if (step % 997 == 0) {
      for (const auto &[index, due] : due_) {
        ASSERT_TRUE(zil_tw_timer_running(&slots_[index].timer));
        ASSERT_EQ(zil_tw_timer_remaining(wheel_, &slots_[index].timer), (due - now_) * 4);
      }
    }
  }
  while (!due_.empty()) tick();
  EXPECT_EQ(wrong_, 0u);
  // Guards against a run that passes only because hardly any timer expired.
  EXPECT_GT(fired_, 1000u);
  for (auto &s : slots_) zil_tw_timer_stop(&s.timer);
}

// A typed wheel: the type stays in the low bits of the word across starts.
std::vector<std::pair<zil_tw_basic_timer *, int>> g_typed_calls;

// Each N is a function of its own, so the recorded number tells which handler ran and not merely
// which type the timer carried.
template <int N>
void typed(zil_tw_basic_timer *t) {
  g_typed_calls.push_back({t, N});
}

TEST_F(TwWheel, TypedWheelCallsTheHandlerOfEachType) {
  g_typed_calls.clear();
  ASSERT_EQ(zil_tw_init_wheel(&wheel_, 8, 400, 8, ZIL_TW_MODE_TYPED, nullptr, 0), 0);
  // The row with type 0 and no handler ends the table. Type 9 is 8 above type 1 in a wheel of 8
  // types; the load still returns 0 and type 1 must keep its own handler.
  const zil_tw_handler_entry table[] = {{1, typed<1>}, {2, typed<2>}, {9, typed<9>}, {0, nullptr}};
  ASSERT_EQ(zil_tw_load_table(wheel_, table), 0);
  EXPECT_EQ(zil_tw_get_handler(wheel_, 1), &typed<1>);
  EXPECT_EQ(zil_tw_get_handler(wheel_, 3), nullptr) << "never set";
  ASSERT_EQ(zil_tw_set_handler(wheel_, 3, typed<3>), 0);

  zil_tw_basic_timer a{}, b{}, c{};
  zil_tw_timer_basic_set_type(wheel_, &a, 1);
  zil_tw_timer_basic_set_type(wheel_, &b, 3);
  zil_tw_timer_basic_set_type(wheel_, &c, 5);  // no handler: expires silently
  // 9000 ms is 1125 ticks of 8 ms with nothing to round, so the remaining time reads back as
  // exactly 9000.
  ASSERT_EQ(zil_tw_timer_basic_start(wheel_, &a, 9000), 0);
  ASSERT_EQ(zil_tw_timer_basic_start(wheel_, &b, 16), 0);
  ASSERT_EQ(zil_tw_timer_basic_start_jittered(wheel_, &c, 8, 50), 0);
  EXPECT_EQ(zil_tw_timer_basic_get_type(wheel_, &a), 1);
  EXPECT_EQ(zil_tw_timer_basic_get_type(wheel_, &b), 3);
  EXPECT_TRUE(zil_tw_timer_basic_running(&a));
  EXPECT_EQ(zil_tw_timer_basic_remaining(wheel_, &a), 9000u);
  for (int i = 0; i < 9000 / 8; ++i) zil_tw_tick(wheel_);
  // b is due at tick 2 and a at tick 1125, hence this order although a was started first. c
  // expires as well but has no handler to record it.
  const std::vector<std::pair<zil_tw_basic_timer *, int>> want = {{&b, 3}, {&a, 1}};
  EXPECT_EQ(g_typed_calls, want);
  EXPECT_EQ(zil_tw_timer_basic_get_type(wheel_, &a), 1) << "the type survives expiry";
}

// The handler given to init takes the place of the table: the timer's type is never set, typed<7>
// still runs, and every later attempt to load or set handlers is refused.
TEST_F(TwWheel, TypedWheelWithAGlobalHandlerCallsOnlyIt) {
  g_typed_calls.clear();
  ASSERT_EQ(zil_tw_init_wheel(&wheel_, 1, 100, 1, ZIL_TW_MODE_TYPED, typed<7>, 0), 0);
  zil_tw_basic_timer t{};
  ASSERT_EQ(zil_tw_timer_basic_start(wheel_, &t, 5), 0);
  for (int i = 0; i < 5; ++i) zil_tw_tick(wheel_);
  EXPECT_EQ(g_typed_calls, (std::vector<std::pair<zil_tw_basic_timer *, int>>{{&t, 7}}));
  const zil_tw_handler_entry table[] = {{0, nullptr}};
  zil_dt_buffer_clear(zil_gen_error_buffer);
  EXPECT_EQ(zil_tw_load_table(wheel_, table), EINVAL);
  EXPECT_TRUE(traced(kErrors, "%s global wheel handler is set"));
  EXPECT_EQ(zil_tw_set_handler(wheel_, 1, typed<1>), EINVAL);
  EXPECT_EQ(zil_tw_get_handler(wheel_, 1), nullptr);
}

TEST_F(TwWheel, HandlerTableCollisionsAndRemovals) {
  ASSERT_EQ(zil_tw_init_wheel(&wheel_, 8, 400, 8, ZIL_TW_MODE_TYPED, nullptr, 0), 0);
  zil_dt_buffer_clear(zil_gen_error_buffer);
  EXPECT_EQ(zil_tw_set_handler(wheel_, 3, typed<3>), EINVAL) << "no table loaded yet";
  // A table of nothing but its end row is enough for zil_tw_set_handler to be accepted afterwards.
  const zil_tw_handler_entry empty[] = {{0, nullptr}};
  ASSERT_EQ(zil_tw_load_table(wheel_, empty), 0);
  ASSERT_EQ(zil_tw_set_handler(wheel_, 3, typed<3>), 0);
  zil_dt_buffer_clear(zil_gen_error_buffer);
  // Type 11 falls on the same entry as type 3 in a table of 8, since 11 - 8 = 3, and the entry is
  // taken.
  EXPECT_EQ(zil_tw_set_handler(wheel_, 3 + 8, typed<1>), EEXIST);
  EXPECT_TRUE(traced(kErrors, "%s hash table collision"));
  EXPECT_EQ(zil_tw_get_handler(wheel_, 3), &typed<3>) << "the collision changed nothing";
  ASSERT_EQ(zil_tw_set_handler(wheel_, 3, nullptr), 0);
  zil_dt_buffer_clear(zil_gen_error_buffer);
  EXPECT_EQ(zil_tw_get_handler(wheel_, 3), nullptr);
  EXPECT_TRUE(traced(kErrors, "TW handler for type %u is NULL"));
  zil_dt_buffer_clear(zil_gen_error_buffer);
  // Types 0 and 8 never had a handler, and this is traced with another text than type 3, whose
  // handler was removed.
  EXPECT_EQ(zil_tw_get_handler(wheel_, 0), nullptr);
  EXPECT_EQ(zil_tw_get_handler(wheel_, 8), nullptr);
  EXPECT_TRUE(traced(kErrors, "TW handler type is not set for the wheel %p"));
  ASSERT_EQ(zil_tw_set_handler(wheel_, 11, typed<1>), 0) << "the removed entry is free again";
}

TEST_F(TwWheel, CallsInTheWrongModeOrWithoutArgumentsAreRefused) {
  make(8, 400);
  zil_tw_wheel *typed_wheel = nullptr;
  ASSERT_EQ(zil_tw_init_wheel(&typed_wheel, 8, 400, 4, ZIL_TW_MODE_TYPED, nullptr, 0), 0);
  zil_tw_timer t{};
  zil_tw_basic_timer b{};
  auto cb = [](zil_tw_wheel *, zil_tw_timer *, void *) {};
  const zil_tw_handler_entry empty[] = {{0, nullptr}};
  struct Row {
    const char *what;
    int rc;
    const char *text;
  };
  zil_dt_buffer_clear(zil_gen_error_buffer);
  // The calls run in order while the array is built, after the buffer was cleared; the loop below
  // only compares results already gathered.
  const Row rows[] = {
      {"callback start on a typed wheel", zil_tw_timer_start(typed_wheel, &t, 5, cb, nullptr),
       "%s wheel in wrong mode for operation"},
      {"jittered callback start on a typed wheel",
       zil_tw_timer_start_jittered(typed_wheel, &t, 5, 10, cb, nullptr),
       "%s wheel in wrong mode for operation"},
      {"basic start on a callback wheel", zil_tw_timer_basic_start(wheel_, &b, 5),
       "%s wheel in wrong mode for operation"},
      {"table on a callback wheel", zil_tw_load_table(wheel_, empty),
       "%s wheel in wrong mode for operation"},
      {"set handler on a callback wheel", zil_tw_set_handler(wheel_, 1, typed<1>),
       "%s wheel in wrong mode for operation"},
      {"no wheel", zil_tw_timer_start(nullptr, &t, 5, cb, nullptr), "%s invalid argument \"%s\""},
      {"no timer", zil_tw_timer_start(wheel_, nullptr, 5, cb, nullptr),
       "%s invalid argument \"%s\""},
      {"no callback", zil_tw_timer_start(wheel_, &t, 5, nullptr, nullptr),
       "%s invalid argument \"%s\""},
      {"no basic timer", zil_tw_timer_basic_start(typed_wheel, nullptr, 5),
       "%s invalid argument \"%s\""},
      {"no table", zil_tw_load_table(typed_wheel, nullptr), "%s invalid argument \"%s\""},
      {"no wheel to attach", zil_tw_attach_zdm(nullptr, 1), "%s invalid argument \"%s\""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.rc, EINVAL);
    EXPECT_TRUE(traced(kErrors, r.text));
  }
  // A refused start must leave the timer idle, or it would still be linked to a wheel when this
  // function returns.
  EXPECT_FALSE(zil_tw_timer_running(&t));
  EXPECT_FALSE(zil_tw_timer_basic_running(&b));
  zil_dt_buffer_clear(zil_gen_error_buffer);
  zil_tw_timer_stop(nullptr);
  EXPECT_TRUE(traced(kErrors, "TW tmr is NULL when attempting to stop it"));
  zil_tw_timer_stop_r(nullptr, &t);
  EXPECT_TRUE(traced(kErrors, "TW wheel is NULL when attempting stop"));
  // The fixture knows only wheel_, so the second wheel has to be destroyed here for the memory
  // balance to hold.
  zil_tw_destroy_wheel(&typed_wheel);
}

TEST_F(TwWheel, StartsStopsAndExpiriesAreTracedAtLevelSix) {
  make(8, 400);
  ASSERT_EQ(zil_dt_buffer_set_level(zil_time_event_buffer, 6), 0u);
  // The first wheel was made before the level was raised, so its init left no trace at level 6. It
  // is made again to get the init event.
  zil_tw_destroy_wheel(&wheel_);
  make(8, 400);
  Probe p;
  start(p, 8, 1);
  tick();
  // The first start ends in an expiry and this one in a stop, so the two together produce each of
  // the events looked for below.
  start(p, 8, 1);
  zil_tw_timer_stop(&p.timer);
  const char *events = "zil.time.buffer.events";
  for (const char *text :
       {"TW wheel init successful %p granularity %u", "TW timer start tmr %p wheel %p delay %u ticks %u",
        "TW timer expired tmr %p wheel %p", "TW timer calling user callback %p tmr %p",
        "TW timer stop tmr %p ticks remaining %u"}) {
    EXPECT_TRUE(traced(events, text)) << text;
  }
}

// Stopping a timer that the same tick expires after the running callback
// keeps it from firing; starting a running timer moves it.
TEST_F(TwWheel, CallbacksMayStopTimersDueAtTheSameTick) {
  make(1, 63);
  // Static, so that the lambda can reach b without a capture and still convert to a plain callback
  // pointer.
  static Probe a, b;
  a = {};
  b = {};
  auto stop_b = [](zil_tw_wheel *, zil_tw_timer *, void *) { zil_tw_timer_stop(&b.timer); };
  // a is started before b for the same tick, so that its callback runs while b is still waiting to
  // expire.
  ASSERT_EQ(zil_tw_timer_start(wheel_, &a.timer, 3, stop_b, nullptr), 0);
  start(b, 3, 3);
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(b.fires, 0);
  start(b, 5, 5);
  // Moves b from 5 ticks ahead to 2. The ten ticks below pass both, so a single fire shows that
  // the earlier start left nothing behind.
  start(b, 2, 2);
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(b.fires, 1);
  EXPECT_EQ(b.fired, b.want);
}

}  // namespace
