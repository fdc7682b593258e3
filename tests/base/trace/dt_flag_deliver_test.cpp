// Delivery of trace calls to the terminals of debug flags, through the
// logging entry with a flag and no buffer: enable, disable and filters as
// the terminals see them.
#include <zil/zil_dt.h>
#include <zil/zil_dt_flag.h>
#include <zil/zil_mem.h>
#include <zil/zil_queue.h>
#include <zil/zil_reg.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The entries return plain errno numbers as unsigned values: on Linux 22 is EINVAL and 12 is
// ENOMEM.
constexpr uint32_t kInval = 22, kNoMem = 12;
constexpr uint32_t kAllTypes = ZIL_DT_FILTER_INT | ZIL_DT_FILTER_PAIR | ZIL_DT_FILTER_STRING;

// Holds copies of both strings, so a delivery can be compared after the callback has returned. The
// defaulted equality lets whole vectors be compared, which checks order and count as well as text.
struct Delivery {
  std::string terminal;
  std::string text;
  bool operator==(const Delivery &) const = default;
};
using Deliveries = std::vector<Delivery>;

// The callback's argument: what it was handed, and what it answers.
struct Recorder {
  // Grows in order of delivery. Tests clear it between steps so that each comparison sees only the
  // latest calls.
  Deliveries got;
  // Zero lets the library go on to the next terminal; a test sets another value to see the
  // delivery stop.
  int32_t answer = 0;
};

// Formats at once, because the argument list is only usable during the call. Formatting also uses
// the list up, so the library has to hand each terminal a fresh one.
int32_t record(void *arg, const char *terminal, const char *format, va_list args) {
  auto *rec = static_cast<Recorder *>(arg);
  char text[256];
  // Cuts the text at 255 characters, which is ample for the messages used here.
  std::vsnprintf(text, sizeof text, format, args);
  rec->got.push_back({terminal, text});
  return rec->answer;
}

// Filter values travel as integers, so a string filter or string call value is passed as its
// address. The characters must stay alive while the library may read them; literals do.
uintptr_t str(const char *s) { return reinterpret_cast<uintptr_t>(s); }

// Declared apart from its definition because GCC does not accept the attribute after the parameter
// list of a definition. The numbers say that the format is parameter 5 and its arguments start at
// 6, so the compiler checks them.
uint32_t deliver(zil_dt_flag *flag, uint32_t type, uintptr_t value1, uint32_t value2,
                 const char *format, ...) __attribute__((format(printf, 5, 6)));
uint32_t deliver(zil_dt_flag *flag, uint32_t type, uintptr_t value1, uint32_t value2,
                 const char *format, ...) {
  va_list args;
  va_start(args, format);
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;  // not read without a buffer
  const uint32_t rc =
      _zil_dt_vlog_filter_adv(flag, nullptr, 0, 0, type, value1, value2, &site, format, args);
  // The result is held in a variable because the list must be ended before the function returns.
  va_end(args);
  return rc;
}

// A family's tree: root "zil-ipc" with children "errors" and "traces" that a
// parent reaches, and "quiet" that it does not; every child supports every
// filter type. Deliveries go to a recording callback.
class DtDeliverTest : public testing::Test {
 protected:
  // The root comes first because each child's creation takes its parent's handle. The callback
  // comes last, with the fixture's own recorder as its argument.
  void SetUp() override {
    ASSERT_EQ(zil_dt_flag_init(&root, "zil-ipc", nullptr, &kAllTypes, 0), 0u);
    ASSERT_EQ(zil_dt_flag_init(&errors, "errors", root, &kAllTypes, 0), 0u);
    ASSERT_EQ(zil_dt_flag_init(&traces, "traces", root, &kAllTypes, 0), 0u);
    ASSERT_EQ(zil_dt_flag_init(&quiet, "quiet", root, &kAllTypes, ZIL_DT_FLAG_OPT_NO_INHERIT), 0u);
    ASSERT_EQ(zil_dt_register_log_callback(record, &rec), 0u);
  }
  // Withdraws any refusal a test left pending, so that it cannot hit a later one, and deregisters
  // the callback before the recorder it points to goes away. The children have no destroy call of
  // their own: they go with the root.
  void TearDown() override {
    host_rqueue_refuse_next(0);
    zil_dt_deregister_log_callback();
    EXPECT_EQ(zil_dt_flag_destroy(&root), 0u);
  }

  // Who gets an unfiltered call "<tag> 1" on each child, in child order.
  Deliveries reached(const char *tag) {
    rec.got.clear();
    // A child without a terminal must still answer 0: having nobody to deliver to is no error.
    // Child order is what lets callers compare the result as a list.
    for (zil_dt_flag *f : {errors, traces, quiet}) EXPECT_EQ(deliver(f, 0, 0, 0, "%s %d", tag, 1), 0u);
    return rec.got;
  }

  Recorder rec;
  zil_dt_flag *root = nullptr, *errors = nullptr, *traces = nullptr, *quiet = nullptr;
};

// Enabling the same terminal twice must leave one request, or the first call would be recorded
// twice.
TEST_F(DtDeliverTest, EnabledChildDeliversOnceAndARootNever) {
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  EXPECT_EQ(deliver(errors, 0, 0, 0, "rc=%d %s", 5, "down"), 0u);
  EXPECT_EQ(rec.got, (Deliveries{{"tty1", "rc=5 down"}}));

  // The root hands the terminal down to its children, so "traces" delivers without being enabled
  // itself. The root refuses a call of its own even now, and that refusal leaves no record.
  ASSERT_EQ(zil_dt_flag_enable(root, "tty1"), 0u);
  rec.got.clear();
  EXPECT_EQ(deliver(root, 0, 0, 0, "group"), kInval);
  EXPECT_EQ(deliver(traces, 0, 0, 0, "traces"), 0u);
  EXPECT_EQ(rec.got, (Deliveries{{"tty1", "traces"}}));
}

// Mixes strings and an integer so that a second terminal starting where the first left off would
// read the wrong arguments or run past them.
TEST_F(DtDeliverTest, EveryTerminalGetsTheArgumentsFromTheStart) {
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty2"), 0u);
  EXPECT_EQ(deliver(errors, 0, 0, 0, "%s-%d-%s", "a", 7, "b"), 0u);
  EXPECT_EQ(rec.got, (Deliveries{{"tty1", "a-7-b"}, {"tty2", "a-7-b"}}));

  // A non-zero answer of the callback stops the delivery and is its result.
  rec.got.clear();
  rec.answer = 5;
  // Both terminals are still enabled, so the single record shows that "tty2" was not tried after
  // "tty1" answered 5.
  EXPECT_EQ(deliver(errors, 0, 0, 0, "x"), 5u);
  EXPECT_EQ(rec.got.size(), 1u);
}

// Enabling respects the no-inherit option while disabling ignores it, so a parent can silence a
// child that it cannot switch on.
TEST_F(DtDeliverTest, EnableReachesInheritingChildrenAndDisableReachesAll) {
  ASSERT_EQ(zil_dt_flag_enable(root, "tty1"), 0u);
  // The two equal entries come from "errors" and "traces"; "quiet" adds none.
  EXPECT_EQ(reached("on"), (Deliveries{{"tty1", "on 1"}, {"tty1", "on 1"}}));
  EXPECT_EQ(zil_dt_flag_enabled(quiet), 0u);

  ASSERT_EQ(zil_dt_flag_enable(quiet, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_enable(traces, "tty2"), 0u);
  // Four deliveries: one from "errors", two from "traces" (tty1 and tty2) and one from "quiet",
  // which was enabled directly.
  EXPECT_EQ(reached("both").size(), 4u);
  // Takes "tty1" from all three children, which leaves only the "tty2" that "traces" was given
  // itself.
  ASSERT_EQ(zil_dt_flag_disable(root, "tty1"), 0u);
  EXPECT_EQ(reached("off"), (Deliveries{{"tty2", "off 1"}}));
  EXPECT_EQ(zil_dt_flag_enabled(root), 0u);
  // Disabling a terminal that the flag does not have succeeds and changes nothing.
  EXPECT_EQ(zil_dt_flag_disable(errors, "nobody"), 0u);
}

TEST_F(DtDeliverTest, FiltersPassOnlyMatchingCalls) {
  // Strings that agree in their first 128 characters, and two that do not.
  const std::string over_x = std::string(128, 'a') + "x", over_y = std::string(128, 'a') + "y";
  // The differing character is number 128 here, the last one compared; in the pair above it is
  // number 129 and goes unseen.
  const std::string at_x = std::string(127, 'a') + "x", at_y = std::string(127, 'a') + "y";
  // Members starting with f describe the filter set on the flag, those starting with c the call
  // made against it.
  struct Case {
    const char *what;
    uint32_t ftype;  // 0: enable unconditionally
    uintptr_t fvalue1;
    uint32_t fvalue2;
    uint32_t ctype;
    uintptr_t cvalue1;
    uint32_t cvalue2;
    uint32_t want_rc;
    size_t want_count;
  };
  // The second value counts only for pairs: the first row matches on 7 although the call carries a
  // 9. A call whose type is not the filter's is quietly passed over with result 0, but an
  // unsupported call type is refused with 22, even where the terminal takes everything.
  const Case cases[] = {
      {"an equal integer", ZIL_DT_FILTER_INT, 7, 0, ZIL_DT_FILTER_INT, 7, 9, 0, 1},
      {"another integer", ZIL_DT_FILTER_INT, 7, 0, ZIL_DT_FILTER_INT, 8, 0, 0, 0},
      {"a call without filter value", ZIL_DT_FILTER_INT, 7, 0, 0, 7, 0, 0, 0},
      {"an equal pair", ZIL_DT_FILTER_PAIR, 1, 2, ZIL_DT_FILTER_PAIR, 1, 2, 0, 1},
      {"a pair with another second", ZIL_DT_FILTER_PAIR, 1, 2, ZIL_DT_FILTER_PAIR, 1, 3, 0, 0},
      {"an integer call on a pair filter", ZIL_DT_FILTER_PAIR, 1, 2, ZIL_DT_FILTER_INT, 1, 2, 0, 0},
      {"an equal string", ZIL_DT_FILTER_STRING, str("eth0"), 0, ZIL_DT_FILTER_STRING,
       str("eth0"), 0, 0, 1},
      {"another string", ZIL_DT_FILTER_STRING, str("eth0"), 0, ZIL_DT_FILTER_STRING,
       str("eth01"), 0, 0, 0},
      {"strings equal over 128 characters", ZIL_DT_FILTER_STRING, str(over_x.c_str()), 0,
       ZIL_DT_FILTER_STRING, str(over_y.c_str()), 0, 0, 1},
      {"strings that differ at character 128", ZIL_DT_FILTER_STRING, str(at_x.c_str()), 0,
       ZIL_DT_FILTER_STRING, str(at_y.c_str()), 0, 0, 0},
      {"a NULL string is the empty string", ZIL_DT_FILTER_STRING, str(""), 0,
       ZIL_DT_FILTER_STRING, 0, 0, 0, 1},
      {"an enabled terminal takes filtered calls", 0, 0, 0, ZIL_DT_FILTER_INT, 3, 0, 0, 1},
      {"a call type the flag does not support", ZIL_DT_FILTER_INT, 7, 0, 0x4, 7, 0, kInval, 0},
      {"call type 64 is refused", 0, 0, 0, 0x40, 0, 0, kInval, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ftype == 0) {
      ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
    } else {
      ASSERT_EQ(zil_dt_flag_set_filter(errors, 1, c.ftype, c.fvalue1, c.fvalue2, "tty1"), 0u);
    }
    rec.got.clear();
    EXPECT_EQ(deliver(errors, c.ctype, c.cvalue1, c.cvalue2, "call"), c.want_rc);
    EXPECT_EQ(rec.got.size(), c.want_count);
    // Disabling removes the terminal whether it was enabled or only filtered, so each case starts
    // from a flag with no terminals.
    ASSERT_EQ(zil_dt_flag_disable(errors, "tty1"), 0u);
  }
}

TEST_F(DtDeliverTest, FilterReplacesOrAddsAndRemoves) {
  // Counts the deliveries of one integer call on "errors". Zero means filtered out, since the call
  // itself must succeed either way.
  auto gets = [&](uint32_t value) {
    rec.got.clear();
    EXPECT_EQ(deliver(errors, ZIL_DT_FILTER_INT, value, 0, "v"), 0u);
    return rec.got.size();
  };
  ASSERT_EQ(zil_dt_flag_set_filter(root, 1, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  // Replaces the 7 set just before, so afterwards only 8 passes. Set on the root, the filter
  // reaches "errors" but not "quiet".
  ASSERT_EQ(zil_dt_flag_set_filter(root, 1, ZIL_DT_FILTER_INT, 8, 0, "tty1"), 0u);
  EXPECT_EQ(gets(7), 0u);
  EXPECT_EQ(gets(8), 1u);
  EXPECT_EQ(zil_dt_flag_enabled(quiet), 0u);

  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  // Adding the same filter again makes no second request: a call with 7 is still delivered once.
  // The inherited 8 stays beside it.
  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  EXPECT_EQ(gets(7), 1u);
  EXPECT_EQ(gets(8), 1u);

  // Removing a filter the terminal lacks changes nothing; removing the last
  // one removes the terminal.
  ASSERT_EQ(zil_dt_flag_set_filter(errors, 0, ZIL_DT_FILTER_INT, 9, 0, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter(errors, 0, ZIL_DT_FILTER_INT, 8, 0, "tty1"), 0u);
  EXPECT_EQ(gets(8), 0u);
  EXPECT_EQ(gets(7), 1u);
  ASSERT_EQ(zil_dt_flag_set_filter(errors, 0, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  EXPECT_EQ(zil_dt_flag_enabled(errors), 0u);

  // An enabled terminal keeps taking every call: filters neither replace
  // nor join its unconditional request.
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter(errors, 1, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter(errors, 0, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  // The value 3 matches no filter used here, so this delivery can only come from the unconditional
  // request.
  EXPECT_EQ(gets(3), 1u);
}

// On a flag without terminals, enabling with no name makes one whose name is empty.
TEST_F(DtDeliverTest, NoTerminalNameMeansTheFirstTerminal) {
  ASSERT_EQ(zil_dt_flag_enable(errors, nullptr), 0u);
  EXPECT_EQ(deliver(errors, 0, 0, 0, "default"), 0u);
  EXPECT_EQ(rec.got, (Deliveries{{"", "default"}}));
  ASSERT_EQ(zil_dt_flag_disable(errors, ""), 0u);

  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_INT, 4, 0, "tty2"), 0u);
  // Removes "tty1", the first in the list, and leaves "tty2" with its filter on 4. Had the unnamed
  // terminal survived the disable above, it would have gone instead and "tty1" would take both
  // calls below.
  ASSERT_EQ(zil_dt_flag_disable(errors, nullptr), 0u);
  rec.got.clear();
  EXPECT_EQ(deliver(errors, ZIL_DT_FILTER_INT, 5, 0, "filtered out"), 0u);
  EXPECT_EQ(deliver(errors, ZIL_DT_FILTER_INT, 4, 0, "left"), 0u);
  EXPECT_EQ(rec.got, (Deliveries{{"tty2", "left"}}));
}

TEST_F(DtDeliverTest, NoMemoryLeavesTheFailingFlagAsItWas) {
  ASSERT_EQ(zil_dt_flag_set_filter(errors, 1, ZIL_DT_FILTER_INT, 7, 0, "tty1"), 0u);
  // Armed again before each attempt, because one refusal serves one failing call.
  host_rqueue_refuse_next(1);
  EXPECT_EQ(zil_dt_flag_enable(errors, "tty1"), kNoMem);
  host_rqueue_refuse_next(1);
  EXPECT_EQ(zil_dt_flag_set_filter(errors, 1, ZIL_DT_FILTER_STRING, str("eth0"), 0, "tty2"), kNoMem);
  host_rqueue_refuse_next(1);
  EXPECT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_INT, 8, 0, "tty1"), kNoMem);
  // Were the failed enable or the failed addition half done, "tty1" would take this 8. The old
  // filter on 7 must still work.
  EXPECT_EQ(deliver(errors, ZIL_DT_FILTER_INT, 8, 0, "eight"), 0u);
  EXPECT_EQ(deliver(errors, ZIL_DT_FILTER_INT, 7, 0, "seven"), 0u);
  EXPECT_EQ(rec.got, (Deliveries{{"tty1", "seven"}}));
}

TEST_F(DtDeliverTest, DeliveryAndChangesOfOtherThreadsAreSerialised) {
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  std::atomic<bool> stop{false};
  // Adds and removes "tty2" and "tty3" but leaves "tty1" alone. That is why the flag must read as
  // enabled at every check and why the count for "tty1" can be exact.
  std::thread changer([&] {
    while (!stop.load()) {
      EXPECT_EQ(zil_dt_flag_enable(root, "tty2"), 0u);
      EXPECT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_STRING, str("eth0"), 0, "tty3"), 0u);
      EXPECT_EQ(zil_dt_flag_enabled(errors), 1u);
      EXPECT_EQ(zil_dt_flag_disable(root, "tty2"), 0u);
      EXPECT_EQ(zil_dt_flag_disable(errors, "tty3"), 0u);
    }
  });
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(deliver(errors, ZIL_DT_FILTER_STRING, str("eth0"), 0, "call %d", i), 0u);
  // The thread is joined before the records are counted, so no change is still running.
  stop.store(true);
  changer.join();
  size_t to_tty1 = 0;
  // How many calls reached "tty2" or "tty3" depends on timing, so only the 2000 for "tty1" are
  // counted.
  for (const Delivery &d : rec.got) to_tty1 += d.terminal == "tty1";
  EXPECT_EQ(to_tty1, 2000u);
}

TEST_F(DtDeliverTest, DefaultCallbackWritesToTheSystemLogWithPriorityTwo) {
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  // Deregistering puts the default callback back, so the recorder must stay empty from here on.
  ASSERT_EQ(zil_dt_deregister_log_callback(), 0u);
  host_syslog_clear();
  EXPECT_EQ(deliver(errors, 0, 0, 0, "ERROR: %s: port %d down", "IPCERROR001", 3), 0u);
  EXPECT_TRUE(rec.got.empty());
  ASSERT_EQ(host_syslog_count(), 1u);
  // Starts at a value the log would not give, so a priority that was never filled in fails the
  // check below.
  int priority = -1;
  char text[64];
  ASSERT_EQ(host_syslog_recent(0, &priority, text, sizeof text), 0);
  EXPECT_EQ(priority, 2);
  EXPECT_STREQ(text, "ERROR: IPCERROR001: port 3 down");
}

}  // namespace
