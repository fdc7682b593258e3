// The show-command handlers: token walks with their exact output, and show
// tech's script, its temporary file and the shell's answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <morv/host_ctl.h>
#include <zil/zil_dt.h>
#include <zil/zil_ipc.h>
#include <zil/zil_show.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zil_testing.h"

namespace {

using namespace zil::test;

// A token of a parse record.
struct Tok {
  uint32_t id;
  // Only the pointer is kept, so the text must outlive the walk; the tests pass string literals.
  // Left out, it is null, as in {101}, which makes info print nothing.
  const char *arg = nullptr;
};

// A parse record as the shell builds it: pointer-sized words, the token
// count in byte 0, the context word in word 4, token i's record in word 225 + i.
class Parse {
 public:
  // Works in two passes: records_ is filled completely before the second loop takes addresses from
  // it. A push_back may move the vector's elements, so an address taken during the first loop
  // could dangle.
  explicit Parse(const std::vector<Tok> &tokens, uintptr_t context = 0) : words_(ZIL_SHOW_PARSE_WORDS) {
    for (const Tok &t : tokens) {
      std::array<uintptr_t, ZIL_SHOW_TOKEN_WORDS> rec{};
      rec[ZIL_SHOW_TOKEN_ID] = t.id;
      rec[ZIL_SHOW_TOKEN_ARG] = reinterpret_cast<uintptr_t>(t.arg);
      records_.push_back(rec);
    }
    // The whole word is written, so a count above 255 would spill into byte 1; the longest list
    // here has ten tokens.
    words_[0] = tokens.size();  // byte 0 on this little-endian machine
    words_[ZIL_SHOW_PARSE_CONTEXT] = context;
    // The first token goes one word past ZIL_SHOW_PARSE_TOKENS, which fits the handlers' messages:
    // they count from 1, so the second token is reported as "index 2".
    for (size_t i = 0; i < records_.size(); ++i)
      words_[ZIL_SHOW_PARSE_TOKENS + 1 + i] = reinterpret_cast<uintptr_t>(records_[i].data());
  }
  // The pointer is good only while this object lives. The words point into this object's own
  // records_, so a copied Parse would still refer to the original's records; hand it on by
  // reference, as run() does.
  void *get() { return words_.data(); }

 private:
  std::vector<uintptr_t> words_;
  std::vector<std::array<uintptr_t, ZIL_SHOW_TOKEN_WORDS>> records_;
};

// Tokens of a parse record: tokens({{210}, {101, "name"}}).
std::vector<Tok> tokens(std::vector<Tok> list) { return list; }

using Handler = int (*)(void *);

// The rows of kWalks fill these fields by position, so keep their order. The printed text is
// compared whole, and includes what earlier tokens printed before a later one was refused.
struct WalkCase {
  const char *what;
  Handler handler;
  std::vector<Tok> tokens;
  const char *printed;
  int want;
};

// In a fresh process none of the trace buffers exists: the dumps print nothing.
const WalkCase kWalks[] = {
    {"no tokens: nothing", libzil_cli_show_traces, {}, "", 0},
    {"a known token, then an unknown one at index 2", libzil_cli_show_traces, {{210}, {999}},
     "Zilcore Routing Events:\nlibzil_cli_show_traces: Unknown token_id 999 for index 2.\n", 1},
    {"every traces token, in the order given",
     libzil_cli_show_traces,
     {{211}, {202}, {203}, {204}, {205}, {206}, {207}, {208}, {209}, {210}},
     "Zilcore Policy Events:\n"
     "Zilcore IPC Event Traces:\n\n--- ZIL IPC TRACES ---\n"
     "Zilcore Managed Timer Events:\n"
     "Zilcore Time Events:\n"
     "Zilcore Event Traces for Utilities/Timers/ZDM:\n"
     "Zilcore ZDM Information:\n"
     "Zilcore Interface Events:\n"
     "Zilcore Address Events:\n"
     "Zilcore Packet Events:\n"
     "Zilcore Routing Events:\n",
     0},
    {"an unknown token first stops before anything", libzil_cli_show_traces, {{301}, {202}},
     "libzil_cli_show_traces: Unknown token_id 301 for index 1.\n", 1},
    {"errors, twice", libzil_cli_show_errors, {{301}, {301}},
     "Zilcore Error Traces for Utilities/Timers/ZDM:\nZilcore Error Traces for Utilities/Timers/ZDM:\n", 0},
    {"errors refuses a traces token", libzil_cli_show_errors, {{301}, {202}},
     "Zilcore Error Traces for Utilities/Timers/ZDM:\nlibzil_cli_show_errors: Unknown token_id 202 for index 2.\n", 1},
    {"info: 100 prints nothing, 101 without a name nothing, 102 its heading",
     libzil_cli_show_info,
     {{100}, {101}, {102}},
     "Zilcore ZDM Information:\n",
     0},
    {"info of a channel that does not exist", libzil_cli_show_info, {{101, "nochan"}},
     "ZIL IPC Info:\nZIL IPC Channel name [nochan]\n", 0},
    {"info refuses 103", libzil_cli_show_info, {{102}, {103}},
     "Zilcore ZDM Information:\nlibzil_cli_show_info: Unknown token_id 103 for index 2.\n", 1},
};

// Each row gets a fresh parse record. A handler acts on a token before it looks at the next: with
// {210}, {999} the routing heading is already out when 999 is refused with 1.
TEST(ShowWalk, TokensInOrderWithExactOutput) {
  for (const WalkCase &c : kWalks) {
    Parse parse(c.tokens);
    testing::internal::CaptureStdout();
    // The result is kept and checked after the capture has ended; a failure message printed during
    // the capture would end up in the captured text.
    const int rc = c.handler(parse.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
    EXPECT_EQ(rc, c.want) << c.what;
  }
  for (Handler h : {libzil_cli_show_traces, libzil_cli_show_errors, libzil_cli_show_info, libzil_cli_show_tech})
    EXPECT_EQ(h(nullptr), 1) << "a NULL parse record";
}
ZIL_TEST_SUITE_KEEPS(ShowWalk, mem_bit(ZIL_MEM_ZDT));

TEST(ShowWalk, ABufferThatHasRecordsIsDumped) {
  zil_dt_buffer_hdl *events = nullptr;
  // The handler is never handed this pointer; it gets only token 210 and has to find the buffer by
  // itself.
  ASSERT_EQ(zil_dt_buffer_init(&events, "zil.rtg.buffer.events", 0, 8192), 0u);
  static zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(_zil_dt_log_filter_adv(nullptr, events, 0, 0, 0, 0, 0, &site, "route %d added", 7), 0u);
  Parse parse(tokens({{210}}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(libzil_cli_show_traces(parse.get()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // A search that may only match at position 0 is a prefix test. It stops after "[" and the next
  // check resumes at "]", so whatever the dump prints between the brackets is not compared.
  EXPECT_EQ(out.rfind("Zilcore Routing Events:\n[", 0), 0u) << out;
  EXPECT_NE(out.find("] route 7 added\n1 entries printed\n"), std::string::npos) << out;
  // Takes the buffer away again: the kWalks rows with token 210 expect a bare heading, whichever
  // test runs first.
  EXPECT_EQ(zil_dt_buffer_destroy(&events), 0u);
}

// ---- show tech ----

constexpr char kAlways[] =
    "show system internal zil errors\nshow system internal zil info ipc\nshow system internal zil info zdm\n";
// These ten lines are 383 bytes and the three in kAlways are 100, which gives the 483 bytes and 13
// lines expected of a full script.
constexpr char kTraces[] =
    "show system internal zil traces policy\nshow system internal zil traces routing\n"
    "show system internal zil traces address\nshow system internal zil traces interface\n"
    "show system internal zil traces ipc\nshow system internal zil traces mgd\n"
    "show system internal zil traces packet\nshow system internal zil traces time\n"
    "show system internal zil traces utils\nshow system internal zil traces zdm\n";

// What the shell saw of the script file while it ran.
struct Seen {
  std::vector<std::string> lines;
  mode_t mode = 0;
  bool regular = false;
};

// Runs as the shell's command for each script line. The file's type and mode have to be taken
// here, because show tech removes the file before it returns.
int see(const char *line, void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  host_tysh_request r;
  struct stat st;
  // An empty list marks the first line of a run, so the line is recorded only after this check.
  // lstat does not follow links, so a symbolic link at the path would show up as not regular.
  if (seen->lines.empty() && host_tysh_last_request(&r) == 0 && lstat(r.path, &st) == 0) {
    // The mask drops the file type bits, so that the mode compares equal to plain 0600.
    seen->mode = st.st_mode & 07777;
    seen->regular = S_ISREG(st.st_mode);
  }
  seen->lines.emplace_back(line);
  return 0;
}

class ShowTech : public ::testing::Test {
 protected:
  void SetUp() override {
    host_tysh_reset();
    // Every script line starts with this prefix, so one pattern catches all 13. The shell holds
    // the address of seen_, which is why TearDown resets it before the fixture goes away.
    ASSERT_EQ(host_tysh_add_command("show system internal zil *", see, &seen_), 0);
  }
  void TearDown() override { host_tysh_reset(); }

  // Run show tech; the request the shell got, and its script.
  int run(Parse &parse) {
    const int rc = libzil_cli_show_tech(parse.get());
    // If the shell was not called, request_ and script_ keep their former values. The script comes
    // from the shell's own copy, as the file is gone by now; 1024 bytes leave ample room for 483.
    if (host_tysh_last_request(&request_) == 0) {
      char buf[1024];
      script_.assign(buf, host_tysh_last_content(buf, sizeof buf));
    }
    return rc;
  }
  // errno is read only after access has failed, and ENOENT tells a missing file from one that
  // merely cannot be reached.
  static bool gone(const char *path) { return access(path, F_OK) != 0 && errno == ENOENT; }

  Seen seen_;
  host_tysh_request request_{};
  std::string script_;
};

TEST_F(ShowTech, ScriptsByteForByteInAFileOfTheirOwn) {
  // A nonzero context, so that passing it on can be told from the default 0.
  Parse all(tokens({}), 0x1234567);
  ASSERT_EQ(run(all), 0);
  EXPECT_EQ(script_, std::string(kAlways) + kTraces);
  EXPECT_EQ(script_.size(), 483u);
  EXPECT_EQ(seen_.lines.size(), 13u) << "every line of the script ran";
  EXPECT_EQ(seen_.lines.front(), "show system internal zil errors");
  EXPECT_EQ(seen_.lines.back(), "show system internal zil traces zdm");
  EXPECT_TRUE(seen_.regular);
  EXPECT_EQ(seen_.mode, 0600u);
  EXPECT_EQ(request_.cfg, 0u);
  EXPECT_EQ(request_.words[0], 2u);
  EXPECT_EQ(request_.words[1], 2u);
  EXPECT_EQ(request_.words[2], 0x1234567u) << "the shell's context word";
  // Copied now, because the second run overwrites request_ and the two names are compared at the
  // end.
  const std::string path = request_.path;
  EXPECT_EQ(path.size(), std::strlen("/tmp/tech_zil.XXXXXX"));
  EXPECT_EQ(path.rfind("/tmp/tech_zil.", 0), 0u);
  EXPECT_NE(path, "/tmp/tech_zil." + std::to_string(getpid()));
  EXPECT_TRUE(gone(path.c_str())) << "removed after the shell ran";

  // Without this the second run would count 16 lines instead of 3, and see() would not look at the
  // new file. Token 401 is then given twice, which is accepted and acts like once.
  seen_.lines.clear();
  Parse brief(tokens({{401}, {401}}));
  ASSERT_EQ(run(brief), 0);
  EXPECT_EQ(script_, kAlways) << "token 401 leaves the traces out";
  EXPECT_EQ(script_.size(), 100u);
  EXPECT_EQ(seen_.lines.size(), 3u);
  EXPECT_NE(std::string(request_.path), path) << "a new name each call";
  EXPECT_TRUE(gone(request_.path));
}

TEST_F(ShowTech, FileGoneWhenTheShellFails) {
  host_tysh_reset();  // no command known: the first line fails
  host_tysh_set_fail_code(0x40540002u);
  Parse parse(tokens({}));
  // The handler returns a plain 1; the shell's own code is found only in the request. The script
  // was complete, 483 bytes, although no line of it ran.
  EXPECT_EQ(run(parse), 1);
  EXPECT_EQ(request_.result, 0x40540002u);
  EXPECT_EQ(request_.lines_run, 0u);
  EXPECT_EQ(script_.size(), 483u);
  EXPECT_TRUE(gone(request_.path));
}

TEST_F(ShowTech, ANamePlantedBeforehandDoesNotStopIt) {
  // Another user's file and link at the name a fixed pattern would use.
  const std::string fixed = "/tmp/tech_zil." + std::to_string(getpid());
  // A writable array, since mkstemp puts the real name over the X's.
  char victim[] = "/tmp/tech_zil_victim.XXXXXX";
  const int fd = mkstemp(victim);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  for (bool link : {false, true}) {
    // Clears the first round's plain file, without which symlink would fail on the existing name.
    // In the first round there is normally nothing to remove, so the result is ignored.
    unlink(fixed.c_str());
    if (link) {
      ASSERT_EQ(symlink(victim, fixed.c_str()), 0);
    } else {
      const int planted = open(fixed.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(planted, 0);
      close(planted);
    }
    Parse parse(tokens({}));
    EXPECT_EQ(run(parse), 0) << link;
    EXPECT_EQ(script_.size(), 483u) << link;
    struct stat st;
    // The four bytes of "keep" must still be the whole file. The fixed name is checked with lstat
    // instead, which sees the link itself and not its target.
    ASSERT_EQ(stat(victim, &st), 0);
    EXPECT_EQ(st.st_size, 4) << "nothing written through the link";
    EXPECT_EQ(lstat(fixed.c_str(), &st), 0) << "the planted name is left alone";
  }
  unlink(fixed.c_str());
  unlink(victim);
}

// Token 401 is valid and comes first, yet nothing reaches the shell: all tokens are checked before
// the script is run. Unlike the other handlers' messages, this one goes to stderr.
TEST_F(ShowTech, UnknownTokenRefusedBeforeAnythingIsWritten) {
  Parse parse(tokens({{401}, {402}}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(parse), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "libzil_cli_show_tech: Unknown token_id 402 for index 2.\n");
  EXPECT_EQ(host_tysh_last_request(&request_), -1) << "the shell was not called";
}

// The script really runs: its commands reach the handlers the shell binds them to.
TEST_F(ShowTech, ScriptLinesRunTheShowHandlers) {
  // Drops the catch-all pattern from SetUp, so that the lines reach the handlers and not see().
  host_tysh_reset();
  struct Bound {
    const char *line;
    uint32_t token;
    Handler handler;
  };
  // Static, because the shell keeps pointers to these rows until TearDown, after this function's
  // locals are gone.
  static const Bound kBound[] = {
      {"show system internal zil errors", 301, libzil_cli_show_errors},
      {"show system internal zil info ipc", 101, libzil_cli_show_info},
      {"show system internal zil info zdm", 102, libzil_cli_show_info},
  };
  // By reference, so that &b is the address of the row in kBound and not of a loop copy.
  for (const Bound &b : kBound)
    host_tysh_add_command(
        b.line,
        [](const char *, void *arg) {
          const auto *bound = static_cast<const Bound *>(arg);
          Parse parse(tokens({{bound->token}}));
          return bound->handler(parse.get());
        },
        const_cast<Bound *>(&b));
  // Token 401 keeps the script to the three lines bound above; the traces lines have no command
  // here.
  Parse parse(tokens({{401}}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(run(parse), 0);
  // Three lines run but only two headings appear: the ipc line passes token 101 without a name,
  // which prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Zilcore Error Traces for Utilities/Timers/ZDM:\nZilcore ZDM Information:\n");
}

}  // namespace
