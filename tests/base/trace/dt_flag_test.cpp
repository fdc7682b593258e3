// Debug flags through the library's exported entries: creation and its
// refusals, refusals of invalid flags, the printed state of a tree, and the
// system-log output. Delivery to terminals is in dt_flag_deliver_test.cpp.
#include <zil/zil_dt_flag.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Errno numbers as on Linux: EINVAL, ENOMEM, EEXIST and EOPNOTSUPP.
constexpr uint32_t kInval = 22, kNoMem = 12, kExists = 17, kNotSup = 95;
// The bits 0x1, 0x2 and 0x10, together 0x13, which is how the printed state shows them.
constexpr uint32_t kAllTypes = ZIL_DT_FILTER_INT | ZIL_DT_FILTER_PAIR | ZIL_DT_FILTER_STRING;

// A record that is no flag: its magic word (and everything else) is zero.
zil_dt_flag *not_a_flag() {
  // Static storage starts as zeros and keeps one address, so tests can also use the pointer as a
  // marker and compare against it later.
  alignas(8) static unsigned char bytes[512];
  return reinterpret_cast<zil_dt_flag *>(bytes);
}

// Uses the C library's own pointer format, so that expected output can be built for addresses that
// change from run to run.
std::string ptr_text(const void *p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// A root flag "zil-ipc" with one child "errors" that supports every filter type.
class DtFlagTest : public testing::Test {
 protected:
  // The root is given no supported filter types, while the child gets all three.
  void SetUp() override {
    ASSERT_EQ(zil_dt_flag_init(&root, "zil-ipc", nullptr, nullptr, 0), 0u);
    ASSERT_EQ(zil_dt_flag_init(&errors, "errors", root, &kAllTypes, 0), 0u);
  }
  void TearDown() override {
    host_rqueue_refuse_next(0);
    // GoogleTest runs this even if the set-up failed, in which case there may be no root to
    // destroy.
    if (root) {
      EXPECT_EQ(zil_dt_flag_destroy(&root), 0u);
    }
  }

  zil_dt_flag *root = nullptr;
  // Belongs to the tree and is destroyed with the root unless a test destroys it first.
  zil_dt_flag *errors = nullptr;
};

TEST_F(DtFlagTest, InitChecksArgumentsTypesAndSiblingNames) {
  const std::string long_name(70, 'n');
  // Kept in an array because creation takes the mask by address. The last entry, 0x13, is the full
  // supported set; the others each hold one bit outside it.
  const uint32_t types[] = {0x4, 0x8, 0x20, 0x40, 0x80, 0x13};
  struct Case {
    const char *what;
    // Passes a null out pointer in place of the address of the local variable.
    bool out_null;
    const char *name;
    zil_dt_flag *parent;
    const uint32_t *supported;
    uint32_t options;
    uint32_t want;
  };
  // Names must differ only among children of one parent, so a root called "errors" is accepted
  // beside the fixture's child. Bit 0 is the only option accepted: 1 passes and 2 is refused.
  const Case cases[] = {
      {"no out pointer", true, "x", nullptr, nullptr, 0, kInval},
      {"no name", false, nullptr, nullptr, nullptr, 0, kInval},
      {"empty name", false, "", nullptr, nullptr, 0, kInval},
      {"option bits above bit 0", false, "x", nullptr, nullptr, 2, kInval},
      {"a parent that is no flag", false, "x", not_a_flag(), nullptr, 0, kInval},
      {"filter type 4", false, "x", nullptr, &types[0], 0, kNotSup},
      {"filter type 8", false, "x", nullptr, &types[1], 0, kNotSup},
      {"filter type 32", false, "x", nullptr, &types[2], 0, kNotSup},
      {"filter type 64", false, "x", nullptr, &types[3], 0, kNotSup},
      {"an unknown filter bit", false, "x", nullptr, &types[4], 0, kNotSup},
      {"a sibling of the same name", false, "errors", root, nullptr, 0, kExists},
      {"a root may share a child's name", false, "errors", nullptr, &types[5], 1, 0},
      {"a new child name", false, "traces", root, &types[5], 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the marker address, so that a refusal which wrote to the out pointer would show.
    zil_dt_flag *made = not_a_flag();
    EXPECT_EQ(zil_dt_flag_init(c.out_null ? nullptr : &made, c.name, c.parent, c.supported,
                               c.options),
              c.want);
    if (c.want == 0) {
      EXPECT_EQ(zil_dt_flag_enabled(made), 0u);
      // A new root belongs to no tree and has to be destroyed here; a new child is left to its
      // parent.
      if (!c.parent) {
        EXPECT_EQ(zil_dt_flag_destroy(&made), 0u);
      }
    } else {
      EXPECT_EQ(made, not_a_flag());
    }
  }

  // Names are kept to 63 characters and compared as kept.
  zil_dt_flag *first = nullptr, *second = nullptr;
  EXPECT_EQ(zil_dt_flag_init(&first, long_name.c_str(), root, nullptr, 0), 0u);
  // Both names are cut to the same 63 letters, 70 and 74 characters long as given, so the second
  // collides with the first.
  EXPECT_EQ(zil_dt_flag_init(&second, (long_name + "tail").c_str(), root, nullptr, 0), kExists);
}

// Covers a null pointer and a record with the wrong magic word, which must be refused before
// anything else in it is used.
TEST_F(DtFlagTest, EveryEntryRefusesAnInvalidFlag) {
  // The cast gives both list elements the same type, without which the loop's list would not
  // compile.
  for (zil_dt_flag *bad : {static_cast<zil_dt_flag *>(nullptr), not_a_flag()}) {
    SCOPED_TRACE(bad ? "a record that is no flag" : "NULL");
    EXPECT_EQ(zil_dt_flag_enable(bad, "tty1"), kInval);
    EXPECT_EQ(zil_dt_flag_disable(bad, "tty1"), kInval);
    EXPECT_EQ(zil_dt_flag_set_filter(bad, 1, ZIL_DT_FILTER_INT, 7, 0, "tty1"), kInval);
    EXPECT_EQ(zil_dt_flag_set_filter_or(bad, ZIL_DT_FILTER_INT, 7, 0, "tty1"), kInval);
    // This entry answers yes or no rather than an error number, so an invalid flag simply reads as
    // not enabled.
    EXPECT_EQ(zil_dt_flag_enabled(bad), 0u);
    zil_dt_flag *held = bad;
    EXPECT_EQ(zil_dt_flag_destroy(&held), kInval);
    // A failed destroy leaves the caller's pointer alone; a successful one clears it.
    EXPECT_EQ(held, bad);
  }
  EXPECT_EQ(zil_dt_flag_destroy(nullptr), kInval);
  EXPECT_EQ(zil_dt_flag_print_state(nullptr), kInval);
}

TEST_F(DtFlagTest, FiltersRefuseTypesTheFlagDoesNotSupport) {
  const uint32_t int_only = ZIL_DT_FILTER_INT;
  zil_dt_flag *narrow = nullptr;
  ASSERT_EQ(zil_dt_flag_init(&narrow, "narrow", root, &int_only, 0), 0u);
  struct Case {
    const char *what;
    zil_dt_flag *flag;
    uint32_t type;
    uint32_t want;
  };
  // A filter type must be exactly one supported bit: zero and two supported bits together are both
  // refused. The accepted case stands last because it leaves "narrow" enabled, and the refusals
  // before it expect that flag to have no terminal.
  const Case cases[] = {
      {"a type the flag leaves out", narrow, ZIL_DT_FILTER_PAIR, kInval},
      {"a string on an integer-only flag", narrow, ZIL_DT_FILTER_STRING, kInval},
      {"type 0 is no filter", errors, 0, kInval},
      {"two types at once", errors, ZIL_DT_FILTER_INT | ZIL_DT_FILTER_PAIR, kInval},
      {"type 64", errors, 0x40, kInval},
      {"a supported type", narrow, ZIL_DT_FILTER_INT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_dt_flag_set_filter(c.flag, 1, c.type, 7, 0, "tty1"), c.want);
    // Uses a second terminal name so that this entry has to create its own terminal rather than
    // find the one just made.
    EXPECT_EQ(zil_dt_flag_set_filter_or(c.flag, c.type, 7, 0, "tty2"), c.want);
    // A refused filter must not leave an empty terminal behind, which would make the flag read as
    // enabled.
    EXPECT_EQ(zil_dt_flag_enabled(c.flag), c.want == 0 ? 1u : 0u);
  }
}

TEST_F(DtFlagTest, PrintStateShowsTerminalsAndRequests) {
  ASSERT_EQ(zil_dt_flag_enable(errors, "tty1"), 0u);
  // An enabled terminal takes every call: filters add nothing to it.
  ASSERT_EQ(zil_dt_flag_set_filter(errors, 1, ZIL_DT_FILTER_INT, 9, 0, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_INT, 9, 0, "tty1"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_INT, 7, 0, "tty2"), 0u);
  // A pair is printed as one 64-bit number with the second value in the upper half: 2 * 4294967296
  // + 1 = 8589934593.
  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_PAIR, 1, 2, "tty2"), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter_or(errors, ZIL_DT_FILTER_STRING,
                                      reinterpret_cast<uintptr_t>("eth0"), 0, "tty2"),
            0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_dt_flag_print_state(errors), 0u);
  // Terminals and requests appear in the order they were added. The count of 1 for "tty1" shows
  // that the two filters on 9 were not stored.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Flag: " + ptr_text(errors) +
                "\n"
                "  - Name: errors, Magic: 0xabababab (good)\n"
                "  - Parent: " + ptr_text(root) +
                ", Child Count: 0, Options: 0x0, Supported Filters: 0x13\n"
                "  - Active TTY Count: 2\n"
                "    * TTY [1/2] Name: tty1, Requests: 1\n"
                "      ~ Req [1/1] Uncond: 1 Type: 0x0\n"
                "    * TTY [2/2] Name: tty2, Requests: 3\n"
                "      ~ Req [1/3] Uncond: 0 Type: 0x1, Value: 7\n"
                "      ~ Req [2/3] Uncond: 0 Type: 0x2, Value: 8589934593\n"
                "      ~ Req [3/3] Uncond: 0 Type: 0x10, Value: eth0\n");

  // A damaged record shows its magic and nothing that it would point to.
  testing::internal::CaptureStdout();
  // A bad record is still printed and answers 0, whereas a null flag is refused.
  EXPECT_EQ(zil_dt_flag_print_state(not_a_flag()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Flag: " + ptr_text(not_a_flag()) + "\n  - Name: , Magic: 0x0 (BAD!)\n");
}

// Uses three levels, so that both a sibling and a grandchild of the root are present when the
// middle flag goes.
TEST_F(DtFlagTest, DestroyUnlinksTheFlagFromItsParent) {
  zil_dt_flag *traces = nullptr, *deep = nullptr;
  ASSERT_EQ(zil_dt_flag_init(&traces, "traces", root, nullptr, 0), 0u);
  ASSERT_EQ(zil_dt_flag_init(&deep, "deep", errors, nullptr, 0), 0u);
  ASSERT_EQ(zil_dt_flag_enable(root, "tty1"), 0u);
  // Enabling the root reaches past its direct children: "deep" hangs below "errors".
  EXPECT_EQ(zil_dt_flag_enabled(deep), 1u);

  // Takes a flag that still has a child; "deep" must not be used after this.
  EXPECT_EQ(zil_dt_flag_destroy(&errors), 0u);
  EXPECT_EQ(errors, nullptr);
  // The name is free again under the parent; the rest of the tree goes with
  // the root in TearDown (the sanitizer builds report anything left).
  EXPECT_EQ(zil_dt_flag_init(&errors, "errors", root, nullptr, 0), 0u);
  // The sibling keeps the terminal it got from the root.
  EXPECT_EQ(zil_dt_flag_enabled(traces), 1u);
}

TEST_F(DtFlagTest, InitReportsNoMemoryWhenTheChildCannotBeLinked) {
  zil_dt_flag *traces = not_a_flag();
  host_rqueue_refuse_next(1);
  EXPECT_EQ(zil_dt_flag_init(&traces, "traces", root, nullptr, 0), kNoMem);
  // Unlike a refused argument, which leaves the out pointer untouched, this failure clears it.
  EXPECT_EQ(traces, nullptr);
  // The same name works at once, so the failed child did not stay linked; otherwise the answer
  // would be 17.
  EXPECT_EQ(zil_dt_flag_init(&traces, "traces", root, nullptr, 0), 0u);
}

TEST(DtLogCallback, RegistrationRefusesNoFunction) {
  EXPECT_EQ(zil_dt_register_log_callback(nullptr, nullptr), kInval);
  // Deregistering succeeds even though the refused registration left nothing to remove.
  EXPECT_EQ(zil_dt_deregister_log_callback(), 0u);
}

// Not marked as a printf function, so that a NULL format can be passed on.
int32_t os_vlog(const char *terminal, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t rc = zdt_os_vlog(terminal, format, args);
  va_end(args);
  return rc;
}

TEST(DtLogCallback, OsVlogWritesTheTextWithPriorityTwo) {
  host_syslog_clear();
  // Echoes log entries to standard error, where the test can capture them with their priority. The
  // echo ends the line itself: the stored text checked below has no newline.
  host_syslog_to_stderr(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_vlog("tty1", "link %s is %d", "eth0", 3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "syslog<2>: link eth0 is 3\n");
  // Switched off again so that later tests do not write to standard error.
  host_syslog_to_stderr(0);

  // A null format is accepted and writes nothing, which is why the log still holds a single entry.
  EXPECT_EQ(os_vlog("tty1", nullptr), 0);
  ASSERT_EQ(host_syslog_count(), 1u);
  int priority = -1;
  char text[64];
  ASSERT_EQ(host_syslog_recent(0, &priority, text, sizeof text), 0);
  EXPECT_EQ(priority, 2);
  EXPECT_STREQ(text, "link eth0 is 3");
  // Index 0 was the only entry, so asking for one more answers -1.
  EXPECT_EQ(host_syslog_recent(1, &priority, text, sizeof text), -1);
}

}  // namespace
