// Trace sites against a shared segment that a creator left empty (it died
// before sizing the object): the dispatch manager's calls, whose sites trace
// errors and events, go on, and no call after the first tries again to make
// the buffer that cannot be made.
//
// shm_open below takes the C library's place for libzil too: it opens the
// object as the C library does, and counts the opens of the one object a
// test watches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zil/zil_dm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "zil_testing.h"

namespace {

std::atomic<const char *> g_watched{nullptr};  // object name without the root
std::atomic<int> g_opens{0};

bool ends_with(const char *text, const char *tail) {
  const size_t n = std::strlen(text), m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

}  // namespace

extern "C" int shm_open(const char *name, int oflag, mode_t mode) {
  while (*name == '/') ++name;
  if (const char *watched = g_watched.load(); watched && ends_with(name, watched)) ++g_opens;
  const std::string path = std::string("/dev/shm/") + name;
  return open(path.c_str(), oflag | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

struct EmptyCase {
  const char *id;  // the test's name
  const char *what;
  const char *object;
};

void PrintTo(const EmptyCase &c, std::ostream *os) { *os << c.what; }

const EmptyCase kEmptyCases[] = {
    {"TracepointList", "the tracepoint list", "zil_trace.tpl"},
    {"BufferRegistry", "the buffer registry", "zdt_buffers"},
    {"DmEventBuffer", "the dispatch manager's event buffer", "zil.dm.buffer.events.zdt"},
};

ZIL_TEST_SUITE_KEEPS(DtSiteEmptySegment, zil::test::mem_bit(ZIL_MEM_ZDT) | zil::test::mem_bit(ZIL_MEM_UTILS));

class DtSiteEmptySegment : public testing::TestWithParam<EmptyCase> {};

void nothing(zdmh, void *, uint64_t) {}

// What a client of the dispatch manager does: create, queue calls (and one
// refused call, whose site traces an error), destroy.
void client_round() {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, "sites", 0), 0);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(zil_dm_execute(dm, nothing, nullptr, i), 0);
  EXPECT_EQ(zil_dm_execute(dm, nullptr, nullptr, 0), EINVAL);
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

TEST_P(DtSiteEmptySegment, CallsTryToMakeTheBufferOnlyOnce) {
  const std::string object = zil::test::shm_root() + GetParam().object;
  const int fd = shm_open(object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  g_watched.store(GetParam().object);

  // The first round may try once per buffer its sites write: the dispatch
  // manager's events and the error buffer.
  client_round();
  const int first = g_opens.load();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 2);
  // Later rounds do not try again.
  client_round();
  client_round();
  EXPECT_EQ(g_opens.load(), first);
  g_watched.store(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Objects, DtSiteEmptySegment, testing::ValuesIn(kEmptyCases),
                         [](const testing::TestParamInfo<EmptyCase> &row) {
                           return std::string(row.param.id);
                         });

}  // namespace
