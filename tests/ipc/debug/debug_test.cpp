// zil_ipc_debug and the channel dumps: a channel of another process
// inspected while it keeps working, every mode's codes, the trace buffers,
// damaged control blocks, and the dumps of a context of this process.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zil/zil_hash.h>
#include <zil/zil_dt.h>
#include <zil/zil_ipc.h>
#include <zil/zil_ppm.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../conn/conn_testing.h"
#include "ipc_int.h"
#include "ring_int.h"
#include "zil_trace_texts.h"

namespace {

using namespace zil::test;
using namespace zil::status;

// Checks what zil_ipc_debug and the dump calls print and return, by capturing standard output and
// comparing it with text built here. Two tests inspect a channel that channel_child runs in
// another process: a byte on the ready pipe says the messages are queued, the parent then dumps,
// and a byte on the done pipe lets the child receive them and end with an exit code. Others lay
// out a control block of their own with Segment, or use the open channel of IpcDebugChannel. The
// trace tests work on buffers shared by the whole process, so their order of open, dump and reset
// matters.
constexpr uint32_t kNotSupported = 0xA000005Fu;

// The dispatch handle pool, the trace buffers, the context and heap tables live as long as the process.
ZIL_TEST_SUITE_KEEPS(IpcDebug, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf. A result is cut at 255 characters; the pool rows built with it take about 90.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return line;
}

// Two lowercase digits a byte and no separator, so the bytes de ad come out as "dead", the form in
// which the ring dumps show message data.
std::string hex(const uint8_t *bytes, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += format("%02x", bytes[i]);
  return s;
}

// What a call prints on standard output.
template <class Call>
std::string printed(Call call) {
  // GoogleTest allows one capture of standard output at a time, so the call passed in must not
  // start another. A return code leaves through the lambda's captures, as rc does in the tests.
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

std::string general_block(const char *name, uint32_t trace, uint32_t audit, uint32_t core) {
  // The hash runs over all kNameMax bytes, so the name has to be followed by zeros up to that
  // length; hashing just the three characters of "dbg" would give another trace ID. The strcpy
  // needs a name shorter than kNameMax.
  char padded[zil::ipc::kNameMax] = {};
  std::strcpy(padded, name);
  // The two context sizes come from sizeof, so a changed structure does not make this text wrong.
  // The 48 is written out and has to follow the library's limit by hand.
  return "\n---  ZIL IPC GENERAL INFORNATION\n"
         "     max IPC=48\n" +
         format("     ipc in process context size=%d\n", static_cast<int>(sizeof(zil_ipc_proc_ctx))) +
         format("     ipc shm context size=%d\n", static_cast<int>(sizeof(zil_ipc_shm_ctx))) +
         format("     ipc zdt buffer trace ID=0x%x\n", zil_hash_calculate(padded, zil::ipc::kNameMax)) +
         format("     trace level=%u audit level=%u core dump=%u\n", trace, audit, core);
}

// The row format in the first test repeats these column widths, so a changed column has to be
// changed in both places.
const char kPoolsHeader[] =
    "     EP#     PID       ST ALLOC RSRVD RESTR    SENT   RECV     LW    HW MSGINPUT  APPID\n";

// Pipe bytes between the test and a child.
struct Pipe {
  // The -1 lets the destructor skip ends that were never opened. A Pipe is made before spawn, so
  // that parent and child hold the same two ends.
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  bool put() const { return write(fd[1], "x", 1) == 1; }
  // Blocks until a byte comes, which is what holds the child still during a dump. The value of the
  // byte is not looked at.
  bool get() const {
    char c;
    return read(fd[0], &c, 1) == 1;
  }
};

// Counts handler calls that carried a message bit, not messages: two messages announced by one
// call count once. That is why channel_child waits for the count to rise before it sends the next
// message.
size_t messages_seen(const Recorder &r) {
  size_t n = 0;
  for (uint32_t e : r.events) n += (e & ZIL_IPC_EV_MESSAGES) != 0;
  return n;
}

const uint8_t kSmall[4] = {0xde, 0xad, 0xbe, 0xef};

// Values wrap at 256: pattern(100, 0xa0) runs from a0 to ff over 96 bytes and then from 00 to 03.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// The channel of the child below: one server and one client (application
// id 0x51), 16 slots of 32 bytes inline, a heap; the client has sent three
// messages (4 and 20 bytes inline, 100 in the heap) that nobody received.
int channel_child(const Pipe &ready, const Pipe &done) {
  // Locals are destroyed in reverse order, so the dispatch instance goes before the recorders its
  // handlers write to. The failing steps return different codes, 1 to 16, which the parent reads
  // through verdict.
  Recorder server, client;
  Dispatch dispatch;
  zil_ipc_attr sa = server_attr(), ca = client_attr(0x51);
  sa.max_msg_count = 16;
  sa.inline_size = 32;
  sa.heap_size = 64 * 1024;
  ipch s = 0, c = 0;
  if (zil_ipc_open(&s, "dbg", &sa, dispatch.dm(), record_events, &server) != 0) return 1;
  if (zil_ipc_open(&c, "dbg", &ca, dispatch.dm(), record_events, &client) != 0) return 2;
  if (!client.wait_bits(ZIL_IPC_EV_READY)) return 3;
  const std::vector<std::vector<uint8_t>> sent = {{kSmall, kSmall + 4}, pattern(20, 0), pattern(100, 0xa0)};
  for (size_t i = 0; i < sent.size(); ++i) {
    zil_ipc_msg m;
    void *data;
    if (zil_ipc_msg_alloc(c, static_cast<uint32_t>(sent[i].size()), &m, &data) != 0) return 4;
    std::memcpy(data, sent[i].data(), sent[i].size());
    if (zil_ipc_async_send(c, nullptr, m) != 0) return 5;
    // One signal at a time, so the server counts one message-input event per message.
    if (!server.wait([&](const Recorder &r) { return messages_seen(r) == i + 1; })) return 6;
  }
  // Between these two calls the child neither sends nor receives, so the three messages stay
  // queued while the parent dumps or damages the control block.
  if (!ready.put() || !done.get()) return 7;
  // The dump changed nothing: the messages arrive whole, the heap still gives blocks.
  for (const auto &want : sent) {
    zil_ipc_msg m;
    void *data;
    uint32_t len;
    if (zil_ipc_receive(s, nullptr, &m, nullptr) != 0) return 8;
    // The length is compared before the bytes, so memcmp stays inside the wanted vector, and after
    // a failed zil_ipc_msg_get_buffer the unset len is not read.
    if (zil_ipc_msg_get_buffer(m, &data, &len) != 0 || len != want.size()) return 9;
    if (std::memcmp(data, want.data(), len) != 0) return 10;
    if (zil_ipc_msg_free(&m) != 0) return 11;
  }
  zil_ipc_msg big;
  void *data;
  // 200 bytes do not fit the 32 inline, so this message needs a heap block. The receives above
  // needed no retry, since the server had already been told of those messages; this one has just
  // been sent and is polled for.
  if (zil_ipc_msg_alloc(c, 200, &big, &data) != 0) return 12;
  if (zil_ipc_async_send(c, nullptr, big) != 0) return 13;
  if (!eventually([&] { return zil_ipc_receive(s, nullptr, &big, nullptr) == 0; })) return 14;
  if (zil_ipc_msg_free(&big) != 0) return 15;
  if (zil_ipc_close(&c) != 0 || zil_ipc_close(&s) != 0) return 16;
  return 0;
}

TEST(IpcDebug, InformationOnAChannelOfAnotherProcessThatKeepsWorking) {
  Pipe ready, done;
  const pid_t child = spawn([&] { return channel_child(ready, done); });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(ready.get()) << "child verdict " << verdict(child);
  uint32_t rc = 1;
  const std::string out = printed([&] { rc = zil_ipc_debug(ZIL_IPC_DEBUG_INFO, "dbg", 2); });
  // The child is let go before the text is checked, so a mismatch in the output cannot leave it
  // waiting on the pipe.
  ASSERT_TRUE(done.put());
  EXPECT_EQ(verdict(child), 0) << "the channel works on after the dump";
  EXPECT_EQ(rc, 0u);

  const auto small = pattern(20, 0), large = pattern(100, 0xa0);
  // The figures follow from the three sends: the client's row has 3 allocated and 13 reserved,
  // together the quota of 16, and the server's row has 3 message inputs. The marks 11 and 4 fit 70
  // and 30 percent of 16, rounded down. The last message shows its full length of 100 but 16 bytes
  // of data. In the handles 10000, 20001 and 30002 the last digit repeats the row number.
  const std::string want =
      general_block("dbg", 0, 0, 0) + "\n---  ZIL IPC POOLS AND FLOW CONTROL\n" +
      "     total_msg=16 ofp_pool=0 hw=11 lw=4\n"
      "     prod count=1 quota=16\n" +
      kPoolsHeader + "     OFP             0     0\n" +
      format("     %-5d %-7d %5x %5d %5d %5d %7llu %7llu %5d %5d %7llu %8llx\n", 0, child, 1, 0, 0, 0, 0ULL, 0ULL,
             0, 0, 3ULL, 0ULL) +
      format("     %-5d %-7d %5x %5d %5d %5d %7llu %7llu %5d %5d %7llu %8llx\n", 1, child, 1, 3, 13, 0, 3ULL, 0ULL,
             0, 0, 0ULL, 0x51ULL) +
      // Ring 0 holds every slot; the three messages wait in it, their first 16 bytes shown.
      "\n---  End Point # 0 \n" +
      format("     ring in-process context size=%d\n", static_cast<int>(sizeof(zil_ring_ctx))) +
      format("     ring shm context size=%d\n", static_cast<int>(sizeof(zil_ring_shm_ctx))) +
      "     ring msg shm control block size=40\n"
      "     F=3 (13), P=3 (3), C=0 (0), R=0\n"
      "---- CONSUMED and PRODUCED messages (oldest to newest)\n"
      "000: owner=1, H=10000 S=Produced T=AsyncReq L=4 deadbeef\n"
      "001: owner=1, H=20001 S=Produced T=AsyncReq L=20 " +
      hex(small.data(), 16) +
      "\n"
      "002: owner=1, H=30002 S=Produced T=AsyncReq L=100 " +
      hex(large.data(), 16) +
      "\n"
      "\n---  End Point # 1 \n"
      "     F=0 (0), P=0 (0), C=0 (0), R=0\n"
      "---- CONSUMED and PRODUCED messages (oldest to newest)\n";
  EXPECT_EQ(out, want);
}

// A segment of the test's own, holding bytes that stand for a control block.
class Segment {
 public:
  // The pointer to the name is kept, not a copy, so the name must outlive the object; the tests
  // pass literals. A fresh shared memory object reads as zeros, and the tests count on that for
  // the fields they leave unset.
  Segment(const char *name, uint32_t size) : name_(name) {
    uint32_t existed;
    EXPECT_EQ(zil_shm_open(name, size, &shm_, &existed), 0u);
  }
  ~Segment() {
    zil_shm_close(&shm_);
    zil_shm_unlink(name_);
  }
  // For a segment shorter than the structure, such as "short", just the fields inside its size may
  // be touched through this pointer.
  zil_ipc_shm_ctx *cb() { return static_cast<zil_ipc_shm_ctx *>(shm_.addr); }
  uint8_t *bytes() { return static_cast<uint8_t *>(shm_.addr); }

 private:
  const char *name_;
  zil_shm_hdl shm_{};
};

TEST(IpcDebug, ModesAndTheirCodes) {
  Segment ready("ready", sizeof(zil_ipc_shm_ctx));
  ready.cb()->magic = zil::ipc::kMagicReady;
  std::strcpy(ready.cb()->name, "ready");
  // Same input as in general_block: the zero bytes after the name take part in the hash.
  ready.cb()->name_hash = zil_hash_calculate(ready.cb()->name, zil::ipc::kNameMax);
  Segment wrong("wrong", sizeof(zil_ipc_shm_ctx));
  wrong.cb()->magic = 0x1234;
  Segment shorter("short", sizeof(zil_ipc_shm_ctx) - 1);
  // The magic set below is the ready one and a single byte is lacking at the end, so the size
  // alone can be the reason for the refusal. The 0x5A fill gives the other fields values that a
  // dump reading them would print, which fails the case.
  std::memset(shorter.bytes(), 0x5A, sizeof(zil_ipc_shm_ctx) - 1);
  shorter.cb()->magic = zil::ipc::kMagicReady;
  // An object of size 0 is shorter than a control block too.
  Segment empty("empty", 1);
  // The segment was created with one byte and is cut to 0 here, through its file under /dev/shm.
  ASSERT_EQ(truncate(("/dev/shm" + shm_root() + "empty").c_str(), 0), 0);
  // 32 characters fill the name field of a control block and leave no room for the terminating
  // zero.
  const std::string long_name(32, 'n');

  // Some rows fix the order of the checks. Mode 5 on "absent" gives kNotFound, so the lookup comes
  // before the mode; mode 5 on "wrong" prints the magic, so the magic comes before it too. On
  // "ready" both pass and mode 5 gets kNotSupported.
  struct Case {
    const char *what;
    uint32_t mode;
    const char *name;
    uint32_t level;
    uint32_t want;
    std::string printed;
  } cases[] = {
      {"no control block of that name", ZIL_IPC_DEBUG_INFO, "absent", 2, kNotFound, ""},
      {"no name", ZIL_IPC_DEBUG_INFO, nullptr, 2, kInvalid, ""},
      {"an empty name", ZIL_IPC_DEBUG_INFO, "", 2, kInvalid, ""},
      {"a name longer than a channel's", ZIL_IPC_DEBUG_INFO, long_name.c_str(), 2, kInvalid, ""},
      {"a segment shorter than a control block is not read", ZIL_IPC_DEBUG_INFO, "short", 2, kInvalid, ""},
      {"an empty segment", ZIL_IPC_DEBUG_INFO, "empty", 2, kInvalid, ""},
      {"a wrong magic", ZIL_IPC_DEBUG_INFO, "wrong", 2, kInvalid, "Invalid magic number = 1234\n"},
      {"an unknown mode, after the magic", 5, "wrong", 0, kInvalid, "Invalid magic number = 1234\n"},
      {"an unknown mode", 5, "ready", 0, kNotSupported, ""},
      {"an unknown mode without control block", 5, "absent", 0, kNotFound, ""},
      {"no producers: the four summary lines and no endpoint line", ZIL_IPC_DEBUG_INFO, "ready", 3, 0,
       general_block("ready", 0, 0, 0) + "\n---  ZIL IPC POOLS AND FLOW CONTROL\n" +
           "     total_msg=0 ofp_pool=0 hw=0 lw=0\n     prod count=0 quota=0\n" + kPoolsHeader +
           "     OFP             0     0\n"},
  };
  for (const Case &c : cases) {
    uint32_t rc = 0;
    EXPECT_EQ(printed([&] { rc = zil_ipc_debug(c.mode, c.name, c.level); }), c.printed) << c.what;
    EXPECT_EQ(rc, c.want) << c.what;
  }
  // The switches: single bytes of the control block.
  struct Switch {
    // The rows run in order on one control block, so fields a row does not set must keep their
    // earlier values. The stored level is the low two bits: 6 gives 2, 0x83 gives 3, 5 gives 1 and
    // 0xFF gives 3. Bit 0x80 of an audit level goes to core_dump, set by 0x83 and cleared by 5;
    // the trace level 0xFF leaves it alone.
    uint32_t mode, level;
    uint8_t trace, audit, core;
  } switches[] = {
      {ZIL_IPC_DEBUG_TRACE_LEVEL, 6, 2, 0, 0},
      {ZIL_IPC_DEBUG_AUDIT_LEVEL, 0x83, 2, 3, 1},
      {ZIL_IPC_DEBUG_AUDIT_LEVEL, 0x05, 2, 1, 0},
      {ZIL_IPC_DEBUG_TRACE_LEVEL, 0xFF, 3, 1, 0},
  };
  for (const Switch &s : switches) {
    EXPECT_EQ(zil_ipc_debug(s.mode, "ready", s.level), 0u);
    EXPECT_EQ(ready.cb()->trace_level, s.trace) << s.mode << "/" << s.level;
    EXPECT_EQ(ready.cb()->audit_level, s.audit) << s.mode << "/" << s.level;
    EXPECT_EQ(ready.cb()->core_dump, s.core) << s.mode << "/" << s.level;
  }
  // With position 0, rfind matches at the start of the text alone, so this tests a prefix. The
  // levels 3, 1 and 0 are those the last switch left behind.
  EXPECT_EQ(printed([] { zil_ipc_debug(ZIL_IPC_DEBUG_INFO, "ready", 0); }).rfind(general_block("ready", 3, 1, 0), 0), 0u);
}

// A heap whose maker died before making it ready: an open would wait for
// it for ever, holding the channel's ipc_mutex. The dump runs in a child,
// so that a wait shows as a failure here.
TEST(IpcDebug, AHeapNeverMadeReadyIsNotWaitedFor) {
  constexpr uint32_t kHeapSize = 4096;
  Segment control("stuck", sizeof(zil_ipc_shm_ctx));
  // The ready magic and a heap_size other than 0 take the dump past its first checks and on to the
  // heap, which goes by the channel's name with ".heap" added.
  control.cb()->magic = zil::ipc::kMagicReady;
  control.cb()->inline_size = 16;
  control.cb()->heap_size = kHeapSize;
  Segment heap("stuck.heap", sizeof(zil_shm_safe_hdr) + kHeapSize);
  // Nobody moves the state on from here, so a dump that waited for the heap to become ready would
  // never return.
  reinterpret_cast<zil_shm_safe_hdr *>(heap.bytes())->state = ZIL_SHM_STATE_INITIALISING;
  const pid_t child = spawn([] {
    // The child's text is thrown away; its exit code carries the result, 0 for ETIMEDOUT and 1 for
    // anything else.
    std::freopen("/dev/null", "w", stdout);
    return zil_ipc_debug(ZIL_IPC_DEBUG_INFO, "stuck", 2) == ETIMEDOUT ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  int status = 0;
  // With WNOHANG waitpid returns at once while the child runs, so eventually can poll and give up.
  // When it returns the child's id, the child is reaped and status is filled, and no second wait
  // is needed.
  const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    // A child that still waits is killed and reaped, so a failed run leaves no process behind on
    // these segments.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the dump waited for the heap";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "110, the rings not dumped";
}

// Open a server of the channel and close it again, on a dispatch instance
// of its own.
void open_and_close_server(const char *name) {
  // A failed ASSERT returns from this function alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  Recorder rec;
  Dispatch dispatch;
  zil_ipc_attr sa = server_attr();
  ipch s = 0;
  ASSERT_EQ(zil_ipc_open(&s, name, &sa, dispatch.dm(), record_events, &rec), 0u);
  ASSERT_EQ(zil_ipc_close(&s), 0u);
}

class IpcDebugBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A channel open and close leave records in the channels' trace buffer.
    ASSERT_NO_FATAL_FAILURE(open_and_close_server("traced"));
  }
};
ZIL_TEST_SUITE_KEEPS(IpcDebugBuffers, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

// F_OK asks whether the file exists, whatever its permissions. shm_root() brings the slash between
// the directory and the prefix.
bool segment_exists(const std::string &name) { return access(("/dev/shm" + shm_root() + name).c_str(), F_OK) == 0; }

// The level works as a set of bits: 1 for the errors, 2 for the traces, so 7 takes both; for a
// reset, 0 stands for both as well. The steps build on each other: the dumps come first, because
// the reset at level 2 removes the traces segment and the last reset then finds neither buffer.
TEST_F(IpcDebugBuffers, DumpAndResetByLevel) {
  ASSERT_FALSE(trace_texts("zil_ipc_traces").empty());
  uint32_t rc = 1;
  std::string out = printed([&] { rc = zil_ipc_debug(ZIL_IPC_DEBUG_DUMP_BUFFERS, nullptr, 2); });
  EXPECT_EQ(rc, 0u) << "level 2: the traces alone";
  EXPECT_EQ(out.rfind("\n--- ZIL IPC TRACES ---\n", 0), 0u) << out;
  EXPECT_NE(out.find("zil_ipc_open name=traced role=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERRORS"), std::string::npos) << out;
  EXPECT_NE(out.find(" entries printed\n"), std::string::npos) << out;

  // "zil_ipc_errors" is only read here: its failure comes first at level 7.
  out = printed([&] { rc = zil_ipc_debug(ZIL_IPC_DEBUG_DUMP_BUFFERS, nullptr, 7); });
  // The traces heading follows although the errors buffer failed, so the call goes on after a
  // failure and returns that code at the end.
  EXPECT_EQ(rc, static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(out.rfind("\n--- ZIL IPC ERRORS ---\n\n--- ZIL IPC TRACES ---\n", 0), 0u) << out;
  out = printed([&] { rc = zil_ipc_debug(ZIL_IPC_DEBUG_DUMP_BUFFERS, nullptr, 1); });
  EXPECT_EQ(out, "\n--- ZIL IPC ERRORS ---\n");
  EXPECT_EQ(rc, static_cast<uint32_t>(ENOENT));

  EXPECT_EQ(printed([&] { rc = zil_ipc_debug(ZIL_IPC_DEBUG_RESET_BUFFERS, nullptr, 1); }),
            "---  Resetting errors trace buffer ---\n");
  EXPECT_EQ(rc, static_cast<uint32_t>(ENOENT));
  // Checked before the reset, so that a missing segment afterwards is the reset's doing.
  ASSERT_TRUE(segment_exists("zil_ipc_traces.zdt"));
  EXPECT_EQ(printed([&] { rc = zil_ipc_debug(ZIL_IPC_DEBUG_RESET_BUFFERS, nullptr, 2); }),
            "---  Resetting traces trace buffer ---\n");
  EXPECT_EQ(rc, 0u);
  EXPECT_FALSE(segment_exists("zil_ipc_traces.zdt"));
  EXPECT_EQ(printed([&] { rc = zil_ipc_debug(ZIL_IPC_DEBUG_RESET_BUFFERS, nullptr, 0); }),
            "---  Resetting errors trace buffer ---\n---  Resetting traces trace buffer ---\n");
  EXPECT_EQ(rc, static_cast<uint32_t>(ENOENT)) << "both gone now";
}

class IpcDebugChannel : public ChannelPairTest {
 protected:
  void SetUp() override {
    zil_ipc_attr sa = server_attr(), ca = client_attr(0x77);
    // With 16 bytes inline, a reply of 4 bytes stays in the ring and one of 40 goes to the heap.
    // max_msg_count is left at its default, which the dumps show as 128 slots.
    sa.max_clients = 3;
    sa.inline_size = 16;
    sa.heap_size = 16 * 1024;
    ASSERT_NO_FATAL_FAILURE(open("own", sa, ca));
  }
  // A request of len bytes from the client, received by the server.
  zil_ipc_msg request(uint32_t len, uint8_t first) {
    // EXPECT is used because ASSERT cannot leave a function that returns a value; data starts as
    // null so that a failed allocation skips the copy. The caller takes over the received message
    // and has to free it or reply to it.
    zil_ipc_msg m{};
    void *data = nullptr;
    EXPECT_EQ(zil_ipc_msg_alloc(c_, len, &m, &data), 0u);
    const auto bytes = pattern(len, first);
    if (data) std::memcpy(data, bytes.data(), len);
    EXPECT_EQ(zil_ipc_async_send(c_, nullptr, m), 0u);
    zil_ipc_msg in{};
    EXPECT_TRUE(eventually([&] { return zil_ipc_receive(s_, nullptr, &in, nullptr) == 0; }));
    return in;
  }
};
ZIL_TEST_SUITE_KEEPS(IpcDebugChannel, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

// Text after the last newline is dropped and an empty line is kept: "\nab\n" gives "" and "ab".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST_F(IpcDebugChannel, ContextDumpsShowRepliesAndTheFlowBlock) {
  // A received request, and two replies waiting in the client's ring:
  // one inline, one in the heap.
  zil_ipc_msg held = request(8, 0x10);
  for (uint32_t len : {4u, 40u}) {
    zil_ipc_msg in = request(2, 0);
    void *data;
    ASSERT_EQ(zil_ipc_msg_alloc_reply_buffer(in, len, &data), 0u);
    std::memcpy(data, pattern(len, 0x60).data(), len);
    // Nothing receives these replies, so both are still in state Produced when the dump runs.
    ASSERT_EQ(zil_ipc_reply(s_, nullptr, in, 9), 0u);
  }
  const std::string out = printed([&] { zil_ipc_dump(s_, 2); });
  const auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "--- ZIL IPC POOLS AND FLOW CONTROL ---");
  EXPECT_EQ(lines[2], "     total_msg=128 ofp_pool=0 hw=89 lw=38");
  EXPECT_EQ(lines[3], "     prod count=1 quota=128");
  const auto has = [&](const std::string &text) { return out.find(text) != std::string::npos; };
  EXPECT_TRUE(has("S=Consumed T=AsyncReq L=8 " + hex(pattern(8, 0x10).data(), 8) + "\n")) << out;
  // Reply lines read L=0 even though data follows, so the two replies are told apart by their
  // bytes: 4 of them here and the first 16 of 40 below. The newline in the wanted text keeps the
  // short one from matching the long one.
  EXPECT_TRUE(has("S=Produced T=Reply L=0 " + hex(pattern(4, 0x60).data(), 4) + "\n")) << out;
  EXPECT_TRUE(has("S=Produced T=Reply L=0 " + hex(pattern(40, 0x60).data(), 16) + "\n")) << out;
  EXPECT_TRUE(has("\n---  End Point # 1 \n")) << out;
  EXPECT_EQ(printed([&] { zil_ipc_dump(s_, 0); }).find("End Point"), std::string::npos) << "level 0: no rings";

  // Flipping bit 16 keeps the low word of the handle and changes the part above it.
  EXPECT_EQ(printed([&] { zil_ipc_dump(s_ ^ 0x10000, 2); }), "") << "a stale handle prints nothing";

  // The lock serves to turn the handle into a context pointer and is given back at once, before
  // the dump. The pointer stays good because c_ is open until TearDown.
  zil_ipc_proc_ctx *ctx = zil_lock_ipc_from_handle(c_);
  ASSERT_NE(ctx, nullptr);
  zil_ipc_unlock(ctx);
  const auto fc = lines_of(printed([&] { zil_ipc_fc_dump("after replies", ctx); }));
  // Seven lines: the heading, two summary lines, the column titles, the OFP line and the rows of
  // endpoints 0 and 1. The first 11 characters of a row are five spaces, the number padded to five
  // and a space, which stops short of the process id.
  ASSERT_EQ(fc.size(), 7u);
  EXPECT_EQ(fc[0], ">>> [EP#1] after replies");
  EXPECT_EQ(fc[1], "     total_msg=128 ofp_pool=0 hw=89 lw=38");
  EXPECT_EQ(fc[4], "     OFP             0     0");
  EXPECT_EQ(fc[5].substr(0, 11), "     0     ");
  EXPECT_EQ(fc[6].substr(0, 11), "     1     ");
  EXPECT_EQ(printed([] { zil_ipc_fc_dump(nullptr, nullptr); }), "");
  zil_ipc_wb_test();
  // Freed last, because this held request is the one the dump has to show as Consumed.
  EXPECT_EQ(zil_ipc_msg_free(&held), 0u);
}

// Names under this process's prefix.
std::set<std::string> shm_objects() {
  std::set<std::string> names;
  // Directory entries have no leading slash, so the one of shm_root() is cut off. The set makes
  // two listings comparable in whatever order readdir gives the names.
  const std::string prefix = shm_root().substr(1);
  if (DIR *d = opendir("/dev/shm")) {
    while (dirent *e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The channel lives in a child whose threads the damage cannot race with
// in this process; the figures go back before it carries on.
TEST(IpcDebug, DamagedControlBlockFiguresNeitherCrashNorCreateSegments) {
  Pipe ready, done;
  const pid_t child = spawn([&] { return channel_child(ready, done); });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(ready.get()) << "child verdict " << verdict(child);
  zil_shm_hdl shm{};
  uint32_t existed;
  ASSERT_EQ(zil_shm_open("dbg", 0, &shm, &existed), 0u);
  auto *bytes = static_cast<uint8_t *>(shm.addr);
  // The figures the dump sizes and indexes by; mutexes and signal blocks are left alone.
  struct Field {
    size_t offset, size;
  };
  std::vector<Field> fields = {
      {offsetof(zil_ipc_shm_ctx, state), 4},          {offsetof(zil_ipc_shm_ctx, inline_size), 4},
      {offsetof(zil_ipc_shm_ctx, heap_size), 4},      {offsetof(zil_ipc_shm_ctx, endpoint_count), 2},
      {offsetof(zil_ipc_shm_ctx, total_msgs), 2},     {offsetof(zil_ipc_shm_ctx, overflow_size), 2},
      {offsetof(zil_ipc_shm_ctx, producer_count), 2}, {offsetof(zil_ipc_shm_ctx, ofp_used), 4},
      {offsetof(zil_ipc_shm_ctx, name), 32},          {offsetof(zil_ipc_shm_ctx, name_hash), 4},
  };
  for (uint32_t u = 0; u < zil::ipc::kEndpointMax; ++u) {
    const size_t ep = offsetof(zil_ipc_shm_ctx, ep) + u * sizeof(zil_ipc_ep_shm);
    fields.push_back({ep + offsetof(zil_ipc_ep_shm, state), 4});
    fields.push_back({ep + offsetof(zil_ipc_ep_shm, alloc), 4});
  }
  // Copied while the child waits on the done pipe, so the figures are at rest and can be put back
  // from here after a round.
  std::vector<uint8_t> saved(bytes, bytes + sizeof(zil_ipc_shm_ctx));
  const auto before = shm_objects();
  std::mt19937 random(25);
  // The edges lie around 32, around the sign bit of a 16-bit value and at the largest 16-bit and
  // 32-bit values. The fixed seed above draws the same numbers on another run.
  const uint32_t kEdges[] = {0, 1, 2, 31, 32, 33, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0xFFFFFFFFu};
  testing::internal::CaptureStdout();
  for (int round = 0; round < 300; ++round) {
    std::vector<const Field *> changed;
    for (int k = 0; k < 4; ++k) {
      const Field &f = fields[random() % fields.size()];
      changed.push_back(&f);
      // A field is written in words of 4 bytes, the last one cut to what is left: a 2-byte count
      // takes two bytes of v, the 32-byte name takes eight words.
      for (size_t b = 0; b < f.size; b += 4) {
        const uint32_t v = random() % 2 ? kEdges[random() % std::size(kEdges)] : random();
        std::memcpy(bytes + f.offset + b, &v, f.size - b < 4 ? f.size - b : 4);
      }
    }
    zil_ipc_debug(ZIL_IPC_DEBUG_INFO, "dbg", 3);
    // Just the changed fields are put back; copying the whole block would also write over its
    // mutexes and signal blocks. A field drawn twice is restored twice from the same saved bytes,
    // which does no harm.
    for (const Field *f : changed) std::memcpy(bytes + f->offset, saved.data() + f->offset, f->size);
  }
  testing::internal::GetCapturedStdout();
  zil_shm_close(&shm);
  EXPECT_EQ(shm_objects(), before) << "no ring or heap segment was made";
  ASSERT_TRUE(done.put());
  EXPECT_EQ(verdict(child), 0) << "the channel works on";
}

TEST(IpcTracing, FirstOpenMakesTheFlagsAndASizedTraceBuffer) {
  // This holds if no channel was opened earlier in the process, since the first open sets the
  // flags. The size parameter has to be in place before that open too, as the buffer is made then.
  ASSERT_EQ(zil_ipc_err_df, nullptr);
  ASSERT_EQ(zil_ppm_set_integer("zil.ipc.trace.size", 0x8000), 0u);
  ASSERT_NO_FATAL_FAILURE(open_and_close_server("tracing"));
  EXPECT_NE(zil_ipc_err_df, nullptr);
  EXPECT_NE(zil_ipc_trace_df, nullptr);
  zil_dt_buffer_hdl *traces = nullptr;
  ASSERT_EQ(zil_dt_buffer_open(&traces, "zil_ipc_traces"), 0u);
  zil_dt_buffer_attr attr{};
  ASSERT_EQ(zil_dt_buffer_get_attr(traces, &attr), 0u);
  EXPECT_EQ(attr.first_size, 0x8000u) << "zil.ipc.trace.size";
  EXPECT_EQ(zil_dt_buffer_close(&traces), 0u);
  zil_ipc_init_tracing();  // once per process: nothing new
  zil_ppm_remove("zil.ipc.trace.size");
}
ZIL_TEST_SUITE_KEEPS(IpcTracing, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

TEST(IpcDebugCore, CoreDumpPrintsAndAborts) {
  // Without this flush the child would inherit a copy of any unwritten output and could send it
  // into the pipe ahead of the expected text.
  fflush(stdout);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // A core size limit of 0 keeps the abort from leaving a core file.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    dup2(out[1], STDOUT_FILENO);
    zil_core_dump();
  }
  // The parent gives up its write end, so that read reports end of file once the child has died;
  // with it open the loop below would wait for ever.
  close(out[1]);
  char text[64] = {};
  size_t got = 0;
  // The text may come in pieces, so reads add up until end of file, an error or 63 bytes. The 64th
  // byte stays zero and ends the string.
  for (ssize_t n; got < sizeof text - 1 && (n = read(out[0], text + got, sizeof text - 1 - got)) > 0;) got += n;
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_STREQ(text, "zil core dump....\n");
}

}  // namespace
