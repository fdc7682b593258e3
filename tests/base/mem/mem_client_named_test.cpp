// Allocation under memory-type names of the application's own.
#include <zil/zil_mem.h>

#include <gtest/gtest.h>
#include <morv/host_ctl.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zil_testing.h"

namespace {

constexpr uint32_t kService = 4711;

// A failed lookup becomes a readable text, so the tests can compare strings directly and a failure
// message shows what happened.
std::string component_name(uint32_t id) {
  char name[64];
  return host_quillo_component_name(id, name, sizeof name) == 0 ? name : "<not registered>";
}

// A slot that exists but has no name yet gives "", which differs from the text for a slot that
// does not exist.
std::string type_name(uint32_t type) {
  char name[64];
  return host_quillo_type_name(kService, type, name, sizeof name) == 0 ? name : "<no such type>";
}

// Uses no fixture, because ClientNamed would register kService beforehand. The refused call must
// leave nothing registered, so that the same service can still be set up with 128 afterwards; slot
// 127 is then the last one and has no name.
TEST(ClientNamedInit, CapacityAbove128IsRefused) {
  EXPECT_EQ(morv_named_init(kService, 129), zil::test::status::kInvalid);
  EXPECT_EQ(component_name(kService), "<not registered>");
  EXPECT_EQ(morv_named_init(kService, 128), 0u);
  EXPECT_EQ(host_quillo_type_count(kService), 128u);
  EXPECT_EQ(type_name(127), "");
}

TEST(ClientNamedInit, ComponentTakesTheServiceNameCutTo31Characters) {
  struct Case {
    const char *what;
    const char *service_name;  // NULL: not known to the system manager
    const char *component;
  };
  // The third name has 26 letters and 5 digits, 31 in all, and passes whole. The fourth has 36 and
  // loses its last five.
  const Case cases[] = {
      {"known service", "routing-daemon", "routing-daemon"},
      {"unknown service", nullptr, "zillib"},
      {"31 characters", "abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234"},
      {"long name", "abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"},
  };
  uint32_t service = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new service number for each row, 101 to 104, keeps the registrations apart.
    ++service;
    ASSERT_EQ(host_vesp_set_service_name(service, c.service_name), 0);
    ASSERT_EQ(morv_named_init(service, 4), 0u);
    EXPECT_EQ(component_name(service), c.component);
    EXPECT_EQ(host_quillo_type_count(service), 4u);
  }
}

// Registers 8 slots before each test, more than any test using this fixture fills.
class ClientNamed : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    ASSERT_EQ(morv_named_init(kService, 8), 0u);
  }
};

TEST_F(ClientNamed, NamesTakeSlotsInOrderAndTheCallSiteKeepsItsSlot) {
  // A call site's word starts as unset and receives the slot of its name on the first successful
  // allocation. Three separate words stand for three call sites.
  uint32_t table_site = ZIL_NAMED_TYPE_UNSET;
  uint32_t prefix_site = ZIL_NAMED_TYPE_UNSET;
  uint32_t other_table_site = ZIL_NAMED_TYPE_UNSET;

  void *a = zil_named_malloc_(40, "peer table", &table_site);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(table_site, 0u);
  // A name that is the beginning of another is a name of its own.
  void *b = zil_named_malloc_(8, "peer", &prefix_site);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(prefix_site, 1u);
  // Another call site of a known name finds its slot.
  void *c = zil_named_calloc_(4, 6, "peer table", &other_table_site);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(other_table_site, 0u);
  void *d = zil_named_malloc_(2, "peer table", &table_site);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(table_site, 0u);

  EXPECT_EQ(type_name(0), "peer table");
  EXPECT_EQ(type_name(1), "peer");
  EXPECT_EQ(type_name(2), "");
  // Slot 0 holds a, c and d: 40 + 4 * 6 + 2 = 66 bytes, although they came from two call sites. b
  // is alone in slot 1.
  EXPECT_EQ(host_quillo_blocks(kService, 0), 3);
  EXPECT_EQ(host_quillo_bytes(kService, 0), 40 + 24 + 2);
  EXPECT_EQ(host_quillo_blocks(kService, 1), 1);
  for (void *p : {a, b, c, d}) zil_named_free(p);
  EXPECT_EQ(host_quillo_blocks(kService, 0), 0);
  EXPECT_EQ(host_quillo_blocks(kService, 1), 0);
}

TEST_F(ClientNamed, RefusalsTakeNoSlot) {
  const std::string longest(63, 'n');
  const std::string too_long(64, 'n');
  uint32_t word = ZIL_NAMED_TYPE_UNSET;
  struct Case {
    const char *what;
    void *block;
  };
  // The calls run while this table is being built and share one word, so a single check afterwards
  // shows that none of them stored a slot. 0x10000 * 0x10000 is 2^32 and wraps to 0; 0x10001 *
  // 0x10000 wraps to 65536, which would yield a block far smaller than requested.
  const Case cases[] = {
      {"size 0", zil_named_malloc_(0, "x", &word)},
      {"NULL name", zil_named_malloc_(8, nullptr, &word)},
      {"NULL word", zil_named_malloc_(8, "x", nullptr)},
      {"name of 64 characters", zil_named_malloc_(8, too_long.c_str(), &word)},
      {"calloc of count 0", zil_named_calloc_(0, 8, "x", &word)},
      {"calloc of size 0", zil_named_calloc_(8, 0, "x", &word)},
      {"calloc wrapping 32 bits to 0", zil_named_calloc_(0x10000, 0x10000, "x", &word)},
      {"calloc wrapping 32 bits", zil_named_calloc_(0x10001, 0x10000, "x", &word)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.block, nullptr);
    // Gives back a block granted by mistake, so that the balance check does not report the same
    // failure again.
    zil_named_free(c.block);
  }
  EXPECT_EQ(word, ZIL_NAMED_TYPE_UNSET);
  EXPECT_EQ(type_name(0), "");

  // 63 characters is the longest accepted name and fits the 64-byte buffer of type_name with its
  // terminator. It gets slot 0, which shows that the refused calls used none.
  void *p = zil_named_malloc_(8, longest.c_str(), &word);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(type_name(0), longest);
  zil_named_free(p);
}

TEST_F(ClientNamed, CallocZeroFills) {
  uint32_t word = ZIL_NAMED_TYPE_UNSET;
  // Dirties and frees 1024 bytes so that the calloc of 32 * 32, the same size, is likely to get
  // that memory back.
  auto *dirty = static_cast<unsigned char *>(zil_named_malloc_(1024, "buffers", &word));
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0x5A, 1024);
  zil_named_free(dirty);
  auto *clean = static_cast<unsigned char *>(zil_named_calloc_(32, 32, "buffers", &word));
  ASSERT_NE(clean, nullptr);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(clean[i], 0) << "byte " << i;
  // 1024 and not 2048: the charge for the dirty block ended with its free.
  EXPECT_EQ(host_quillo_bytes(kService, word), 1024);
  zil_named_free(clean);
}

TEST(ClientNamedCapacity, NewNamesBeyondTheCapacityFailAndKnownNamesGoOn) {
  ASSERT_EQ(morv_named_init(kService, 2), 0u);
  uint32_t a = ZIL_NAMED_TYPE_UNSET, b = ZIL_NAMED_TYPE_UNSET, c = ZIL_NAMED_TYPE_UNSET;
  uint32_t a_again = ZIL_NAMED_TYPE_UNSET;
  // The braces evaluate from left to right, so "a" takes slot 0 before "b" takes slot 1 and the
  // table is full.
  std::vector<void *> blocks{zil_named_malloc_(8, "a", &a), zil_named_malloc_(8, "b", &b)};
  EXPECT_EQ(zil_named_malloc_(8, "c", &c), nullptr);
  // A failed call leaves the word unset, so the site is not tied to a slot it never got.
  EXPECT_EQ(c, ZIL_NAMED_TYPE_UNSET);
  // A full table still serves a known name from a new call site; the second "b" below goes through
  // a word that already has its slot.
  blocks.push_back(zil_named_malloc_(8, "a", &a_again));
  EXPECT_EQ(a_again, 0u);
  blocks.push_back(zil_named_malloc_(8, "b", &b));
  for (void *p : blocks) {
    EXPECT_NE(p, nullptr);
    zil_named_free(p);
  }
}

// A capacity of 0 is accepted at registration; the refusal comes with the first name.
TEST(ClientNamedCapacity, CapacityZeroRefusesEveryName) {
  ASSERT_EQ(morv_named_init(kService, 0), 0u);
  uint32_t word = ZIL_NAMED_TYPE_UNSET;
  EXPECT_EQ(zil_named_malloc_(8, "a", &word), nullptr);
  EXPECT_EQ(word, ZIL_NAMED_TYPE_UNSET);
}

// Call sites shared by eight threads: each name gets exactly one slot, and
// every block is counted under it.
TEST_F(ClientNamed, EightThreadsShareCallSites) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  const char *const names[] = {"alpha", "beta", "gamma", "delta"};
  // The four words are shared by the threads, so first uses of a name can race for its slot.
  uint32_t sites[4] = {ZIL_NAMED_TYPE_UNSET, ZIL_NAMED_TYPE_UNSET, ZIL_NAMED_TYPE_UNSET,
                       ZIL_NAMED_TYPE_UNSET};
  std::vector<std::vector<void *>> held(kThreads);
  // The extra participant is the main thread, which counts between the two barriers while the
  // blocks are held.
  std::barrier all_allocated(kThreads + 1), all_checked(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Threads start on different names. In 500 rounds a thread uses each name 125 times, so
        // eight threads make 1000 blocks per name; both kinds of allocation are 16 bytes, giving
        // 16000 bytes.
        const int n = (t + i) % 4;
        held[t].push_back((i & 1) ? zil_named_calloc_(2, 8, names[n], &sites[n])
                                  : zil_named_malloc_(16, names[n], &sites[n]));
      }
      all_allocated.arrive_and_wait();
      all_checked.arrive_and_wait();
      // Frees blocks that another thread allocated. The lists no longer change after the first
      // barrier, so reading a neighbour's needs no lock.
      for (void *p : held[(t + 3) % kThreads]) zil_named_free(p);
    });
  all_allocated.arrive_and_wait();
  uint32_t seen = 0;
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(names[n]);
    ASSERT_LT(sites[n], 4u);
    // One bit per slot: four names in four different slots below 4 give 0xF, while two names
    // sharing a slot would leave a bit clear.
    seen |= 1u << sites[n];
    EXPECT_EQ(type_name(sites[n]), names[n]);
    EXPECT_EQ(host_quillo_blocks(kService, sites[n]), kThreads * kPerThread / 4);
    EXPECT_EQ(host_quillo_bytes(kService, sites[n]), kThreads * kPerThread / 4 * 16);
  }
  EXPECT_EQ(seen, 0xFu);
  EXPECT_EQ(type_name(4), "");
  all_checked.arrive_and_wait();
  for (std::thread &thread : threads) thread.join();
  for (int n = 0; n < 4; ++n) EXPECT_EQ(host_quillo_blocks(kService, sites[n]), 0);
  for (const auto &blocks : held)
    for (void *p : blocks) EXPECT_NE(p, nullptr);
}

}  // namespace
