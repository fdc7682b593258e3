// The command shell stand-in: files run line by line through the command
// table, the fail code, what the control header reads back.
#include <fcntl.h>
#include <unistd.h>

#include <morv/host_ctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A temporary file holding text; removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string &text) {
    // mkstemp replaces the X characters in path_ itself, so the member holds the real name from
    // here on and the destructor can remove that file.
    const int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_); }
  const char *path() const { return path_; }
  // Returns at most 511 bytes. A file that cannot be opened and an empty one both come back as an
  // empty string.
  std::string read_back() const {
    char buf[512] = {};
    const int fd = open(path_, O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  // Has to be a writable array that ends in the six X characters, as mkstemp edits it in place.
  char path_[32] = "/tmp/tysh_test.XXXXXX";
};

// Builds the request as raw bytes at the header's offsets. It starts zeroed, so a path, option or
// word that is not set reads as empty or 0.
struct Request {
  uint8_t bytes[TYSH_REQUEST_SIZE] = {};
  Request(const char *path, const char *log = nullptr) {
    std::strcpy(reinterpret_cast<char *>(bytes + TYSH_REQUEST_PATH), path);
    if (log) std::strcpy(reinterpret_cast<char *>(bytes + TYSH_REQUEST_LOG_PATH), log);
  }
  // Word 2, for example, is written 8 bytes past the start of the words; copying it needs no
  // alignment of the byte array.
  void word(uint32_t index, uint32_t value) { std::memcpy(bytes + TYSH_REQUEST_WORDS + 4 * index, &value, 4); }
};

class Tysh : public ::testing::Test {
 protected:
  // The command table and the fail code outlive a test. The reset on both sides also drops
  // commands whose argument points to ran_, which dies with the fixture.
  void SetUp() override { host_tysh_reset(); }
  void TearDown() override { host_tysh_reset(); }
  // Static, so that it can be passed as a plain callback; the vector to fill arrives through arg.
  // Returning 0 lets the script go on.
  static int record(const char *line, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->emplace_back(line);
    return 0;
  }
  std::vector<std::string> ran_;
};

TEST_F(Tysh, ScriptLinesRunInOrderThroughTheTable) {
  ASSERT_EQ(host_tysh_add_command("show clock", record, &ran_), 0);
  ASSERT_EQ(host_tysh_add_command("show version *", record, &ran_), 0);
  // A command without an action succeeds and counts as run, which is why four lines run but only
  // three are recorded. The line exit does not end the script either.
  ASSERT_EQ(host_tysh_add_command("exit", nullptr, nullptr), 0);
  TempFile script("show clock\n\n   show version brief\nexit\nshow clock");
  Request req(script.path());
  req.word(0, 2);
  req.word(1, 2);
  req.word(2, 0xC0FFEE);
  EXPECT_EQ(tysh_execute_script_file2(req.bytes), 0u);
  EXPECT_EQ(ran_, (std::vector<std::string>{"show clock", "show version brief", "show clock"}))
      << "blank lines skipped, leading blanks dropped, a last line without new line run";
  host_tysh_request last;
  ASSERT_EQ(host_tysh_last_request(&last), 0);
  EXPECT_EQ(last.calls, 1u);
  EXPECT_EQ(last.cfg, 0u);
  EXPECT_STREQ(last.path, script.path());
  EXPECT_EQ(last.words[0], 2u);
  EXPECT_EQ(last.words[2], 0xC0FFEEu);
  EXPECT_EQ(last.lines_run, 4u);
  EXPECT_EQ(last.result, 0u);
  char content[64];
  // The 49 bytes are the file as written, skipped blank line and leading blanks included: 12 + 22
  // + 5 + 10.
  EXPECT_EQ(host_tysh_last_content(content, sizeof content), 49u);
  EXPECT_STREQ(content, "show clock\n\n   show version brief\nexit\nshow clock");
  // The full length is returned even when the buffer takes only four characters and the NUL, so a
  // caller can tell that the text was cut.
  EXPECT_EQ(host_tysh_last_content(content, 5), 49u);
  EXPECT_STREQ(content, "show") << "cut to the buffer";
}

TEST_F(Tysh, AFailingLineEndsTheFileWithTheFailCode) {
  ASSERT_EQ(host_tysh_add_command("ok", record, &ran_), 0);
  ASSERT_EQ(host_tysh_add_command("refused", [](const char *, void *) { return 1; }, nullptr), 0);
  struct Case {
    const char *what;
    const char *text;
    uint32_t code;  // set before the call; 0 keeps the default
    uint32_t want;
    // Counts the lines that succeeded before the failing one, so ok, ok, refused gives 2.
    uint32_t lines_run;
  } cases[] = {
      {"an unknown line", "ok\nunknown\nok\n", 0, HOST_TYSH_FAIL_DEFAULT, 1},
      {"an action that fails, with a code set", "ok\nok\nrefused\nok\n", 0x4054001Eu, 0x4054001Eu, 2},
      {"a prefix of a command is not the command", "o\n", 0, HOST_TYSH_FAIL_DEFAULT, 0},
  };
  for (const Case &c : cases) {
    // The code stays set until it is changed, so the 0 in the last row is what brings the default
    // back for that row and for the two calls after the loop.
    host_tysh_set_fail_code(c.code);
    TempFile script(c.text);
    Request req(script.path());
    EXPECT_EQ(tysh_execute_script_file2(req.bytes), c.want) << c.what;
    host_tysh_request last;
    ASSERT_EQ(host_tysh_last_request(&last), 0);
    EXPECT_EQ(last.lines_run, c.lines_run) << c.what;
  }
  Request missing("/tmp/tysh_test.none");
  EXPECT_EQ(tysh_execute_script_file2(missing.bytes), HOST_TYSH_FAIL_DEFAULT) << "a file that cannot be read";
  EXPECT_EQ(tysh_execute_script_file2(nullptr), HOST_TYSH_FAIL_DEFAULT);
}

TEST_F(Tysh, ConfigurationFailuresAreLoggedAndTheContentIsAsAtTheCall) {
  ASSERT_EQ(host_tysh_add_command("interface *", nullptr, nullptr), 0);
  TempFile log("");
  // The action rewrites the command file: the content read back is the one the shell read.
  TempFile cfg("interface eth0\n mtu 9000\n");
  // The action must be a plain function pointer and cannot capture cfg, so the path reaches it
  // through a static variable.
  static const char *path;
  path = cfg.path();
  ASSERT_EQ(host_tysh_add_command("mtu *",
                                  [](const char *, void *) {
                                    // Opening with O_TRUNC is enough to empty the file. Content
                                    // read from disk after the run would be empty, so the text
                                    // checked below must have been kept from the call.
                                    const int fd = open(path, O_WRONLY | O_TRUNC);
                                    close(fd);
                                    return 0;
                                  },
                                  nullptr),
            0);
  Request req(cfg.path(), log.path());
  std::strcpy(reinterpret_cast<char *>(req.bytes + TYSH_REQUEST_OPTIONS), "-b /tmp/zillib_dummy");
  EXPECT_EQ(tysh_execute_cfg_file2(req.bytes), 0u);
  host_tysh_request last;
  ASSERT_EQ(host_tysh_last_request(&last), 0);
  EXPECT_EQ(last.cfg, 1u);
  EXPECT_STREQ(last.log_path, log.path());
  EXPECT_STREQ(last.options, "-b /tmp/zillib_dummy");
  char content[64];
  host_tysh_last_content(content, sizeof content);
  EXPECT_STREQ(content, "interface eth0\n mtu 9000\n");
  // A run that succeeds writes nothing to the log, which also leaves it empty for the failing run
  // below.
  EXPECT_EQ(log.read_back(), "");

  TempFile bad("interface eth0\n shutdown now\n");
  // Uses the same log file, so the exact text expected at the end also proves that only the
  // failing line was logged, without its leading blank.
  Request again(bad.path(), log.path());
  EXPECT_EQ(tysh_execute_cfg_file2(again.bytes), HOST_TYSH_FAIL_DEFAULT);
  EXPECT_EQ(log.read_back(), "% Invalid command: shutdown now\n");
}

}  // namespace
