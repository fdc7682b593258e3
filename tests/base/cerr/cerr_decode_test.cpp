/*
 * Checks how 32-bit error codes become texts, first on one thread and then on eight at once. Codes
 * are given in hex or put together from their fields, and the results are compared with sentences
 * built here, whose errno part comes from strerror. Decoded texts live in a buffer owned by the
 * calling thread and reused by its next decode, so a text needed for longer is copied into a
 * std::string.
 */
#include <zil/zil_cerr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "zil_testing.h"

namespace {

// The main thread's decode buffer lives as long as the thread.
ZIL_TEST_SUITE_KEEPS(CerrDecode, zil::test::mem_bit(ZIL_MEM_UTILS));

// Severity takes bits 29 to 31, subsystem 15 to 27, index 9 to 14 and errno 0 to 8. For example
// (5, 2, 1, 22) gives 0xA0000000 | 0x10000 | 0x200 | 0x16 = 0xA0010216. Nothing is masked, so a
// value too wide for its field spills into the next one.
uint32_t make_code(uint32_t severity, uint32_t subsystem, uint32_t index, uint32_t error) {
  return severity << 29 | subsystem << 15 | index << 9 | error;
}

// Fits only codes with a non-zero errno. With errno 0 the colon and the errno text are left out,
// so those cases spell out their text.
std::string long_form(const std::string &subsystem, const std::string &severity,
                      const std::string &condition, int error) {
  return "'" + subsystem + "' detected the '" + severity + "' condition '" + condition +
         "': " + strerror(error);
}

struct TextCase {
  const char *what;
  uint32_t code;
  std::string text;
};

// The codes the library itself reports, and the edges of the layout.
std::vector<TextCase> text_cases() {
  // The name of subsystem 2. The hex codes below split like those of make_code: 0xC001060C is
  // severity 6, subsystem 2, index 3, errno 12.
  const std::string infra = "ZIL Cerrno Infra";
  return {
      {"success is errno 0's text", 0, strerror(0)},
      {"plain family code is its errno's text", 0xA0000016, strerror(22)},
      {"plain family code, another errno", 0xA000000C, strerror(12)},
      {"invalid args", 0xA0010216, long_form(infra, "fatal", "Invalid args", 22)},
      {"corrupt data structure", 0xA0010416, long_form(infra, "fatal", "Corrupt data structure", 22)},
      {"corrupt shared memory", 0xA0010816,
       long_form(infra, "fatal", "Corrupt data structure in shared memory", 22)},
      {"no heap", 0xC001060C,
       long_form(infra, "resource not available", "Could not allocate from heap", 12)},
      {"shared-memory call failed", 0xC0010A00 | 2,
       long_form(infra, "resource not available", "Could not allocate from shared memory", 2)},
      {"lock failed", 0xC0010C00 | 16,
       long_form(infra, "resource not available", "Could not lock or unlock mutex", 16)},
      {"errno 0 gives the short form", 0xA0010200,
       "'ZIL Cerrno Infra' detected the 'fatal' condition 'Invalid args'"},
      {"code index 0 is the errno's text alone", make_code(5, 2, 0, 22), strerror(22)},
      {"index missing from the table", make_code(5, 2, 31, 22),
       long_form(infra, "fatal", "Unknown Code(31)", 22)},
      {"subsystem without a table", make_code(5, 500, 6, 22),
       long_form("Unknown Subsystem(500)", "fatal", "Unknown Code(6)", 22)},
      {"subsystem without a table, errno 0", make_code(2, 8191, 63, 0),
       "'Unknown Subsystem(8191)' detected the 'warning' condition 'Unknown Code(63)'"},
      {"subsystem 0 with a code index", make_code(5, 0, 1, 22),
       long_form("Unknown Subsystem(0)", "fatal", "Unknown Code(1)", 22)},
      {"errno without a name", make_code(5, 2, 1, 300), long_form(infra, "fatal", "Invalid args", 300)},
  };
}

}  // namespace

// Nothing is initialised explicitly here, so decoding alone has to make the library's own table
// available.
TEST(CerrDecode, CodesDecodeToTheirTexts) {
  for (const TextCase &c : text_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(cerr_strerror(c.code)), c.text);
  }
}

TEST(CerrDecode, SeverityClassesHaveTheirNames) {
  // Indexed by the three severity bits. Values 3 and 7 have no class of their own and share one
  // name.
  const char *names[8] = {"success", "informational", "warning",
                          "unknown", "try again",     "fatal",
                          "resource not available",   "unknown"};
  for (uint32_t severity = 0; severity < 8; ++severity) {
    SCOPED_TRACE(names[severity]);
    cerr_strings *strings = nullptr;
    ASSERT_EQ(cerr_getstrings(make_code(severity, 2, 1, 22), &strings), 0u);
    EXPECT_STREQ(strings->severity, names[severity]);
  }
  // Bit 28 lies outside every field.
  EXPECT_EQ(std::string(cerr_strerror(0xB0010216)), std::string(cerr_strerror(0xA0010216)));
}

TEST(CerrDecode, GetStringsFillsTheThreadsRecord) {
  // Fetched first so that its address can be compared: cerr_getstrings hands out the record inside
  // this buffer, not one the caller has to free.
  cerr_thread_buffer *buffer = cerr_threadspecific();
  ASSERT_NE(buffer, nullptr);

  cerr_strings *strings = nullptr;
  // Only a code without bits above the errno has no other texts.
  ASSERT_EQ(cerr_getstrings(22, &strings), 0u);
  EXPECT_EQ(strings, &buffer->strings);
  // Parts that a code does not have are null rather than empty, so a caller must test them before
  // using them as strings.
  EXPECT_EQ(strings->severity, nullptr);
  EXPECT_EQ(strings->subsystem, nullptr);
  EXPECT_EQ(strings->code, nullptr);
  EXPECT_STREQ(strings->errno_text, strerror(22));

  // The fields left null by the plain errno must be filled by the next code on the same thread.
  ASSERT_EQ(cerr_getstrings(0xC001060C, &strings), 0u);
  EXPECT_EQ(strings->decoded, 1u);
  EXPECT_STREQ(strings->severity, "resource not available");
  EXPECT_STREQ(strings->subsystem, "ZIL Cerrno Infra");
  EXPECT_STREQ(strings->code, "Could not allocate from heap");
  EXPECT_STREQ(strings->errno_text, strerror(12));

  // Without a place for the result the call returns the library's own "Invalid args" code: index 1
  // with errno 22.
  EXPECT_EQ(cerr_getstrings(0xA0010216, nullptr), 0xA0010216u);

  // Subsystem 0 is refused, but the record is filled for the caller.
  struct Case {
    const char *what;
    uint32_t code;
    const char *severity, *condition, *error;
  };
  // 0xA0000016 is severity 5 and errno 22 with subsystem and index both 0. cerr_strerror gives
  // just the errno text for it, while the record names the unknown parts.
  const Case cases[] = {
      {"a family's plain code", 0xA0000016, "fatal", "Unknown Code(0)", strerror(22)},
      {"a code index without a subsystem", make_code(4, 0, 3, 11), "try again", "Unknown Code(3)",
       strerror(11)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that the check on strings proves this call set the pointer although it returned
    // an error.
    strings = nullptr;
    EXPECT_EQ(cerr_getstrings(c.code, &strings), 0xA0010216u);
    ASSERT_EQ(strings, &buffer->strings);
    EXPECT_EQ(strings->decoded, 1u);
    EXPECT_STREQ(strings->severity, c.severity);
    EXPECT_STREQ(strings->subsystem, "Unknown Subsystem(0)");
    EXPECT_STREQ(strings->code, c.condition);
    EXPECT_STREQ(strings->errno_text, c.error);
  }
}

TEST(CerrDecode, LongerTextsGrowTheMessageBuffer) {
  // Errno 0 gives the short form. The growth check below holds only if this thread has not already
  // decoded a text as long as the second one.
  const char *short_text = cerr_strerror(0xA0010200);
  cerr_thread_buffer *buffer = cerr_threadspecific();
  // Compares addresses, not characters. The pointer must not be used after the next decode, which
  // may move the buffer.
  EXPECT_EQ(short_text, buffer->message);
  const uint32_t small = buffer->message_size;
  const std::string longer = cerr_strerror(0xC0010A00 | 2);
  EXPECT_GT(buffer->message_size, small);
  EXPECT_EQ(longer, long_form("ZIL Cerrno Infra", "resource not available",
                              "Could not allocate from shared memory", 2));
  // Shorter texts reuse the grown buffer.
  const uint32_t grown = buffer->message_size;
  EXPECT_STREQ(cerr_strerror(0xA0010200),
               "'ZIL Cerrno Infra' detected the 'fatal' condition 'Invalid args'");
  EXPECT_EQ(buffer->message_size, grown);
}

// No thread decodes before they all start, so the first publication and
// the first mapping of the header race as well.
TEST(CerrDecode, ThreadsDecodeAtOnceEachInItsOwnBuffer) {
  // Built before the threads start and only read afterwards, so they can share it without a lock.
  const std::vector<TextCase> cases = text_cases();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<cerr_thread_buffer *> buffers(kThreads, nullptr);
  // Buffers are freed as their threads end; all stay alive until compared.
  std::latch all_done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < cases.size(); ++i) {
          // Thread t begins at case t, so the threads work on different codes and a text taken
          // from another thread's buffer would count as a mismatch.
          const TextCase &c = cases[(i + static_cast<size_t>(t)) % cases.size()];
          if (c.text != cerr_strerror(c.code)) ++mismatches;
        }
      // Each thread writes its own element, and arriving at the latch makes that write visible to
      // the main thread once its wait returns.
      buffers[static_cast<size_t>(t)] = cerr_threadspecific();
      all_done.arrive_and_wait();
    });
  // The main thread only waits. It is not among the kThreads arrivals the latch counts.
  all_done.wait();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(buffers[static_cast<size_t>(t)], nullptr);
    for (int u = 0; u < t; ++u) EXPECT_NE(buffers[static_cast<size_t>(t)], buffers[static_cast<size_t>(u)]);
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
