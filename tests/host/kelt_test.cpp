// The IPv4 routing information base stand-in: what the routing shim relies
// on (the host's order and the walk from a prefix, route and next-hop reads
// past 32 next hops, owner match, a read lock a reader takes again and a
// writer waits for, client registration, notifications and their
// acknowledgement, redistribution reads) and the controls the tests use.
#include <morv/kbq.h>
#include <morv/kbq_ctl.h>
#include <morv/kelt.h>
#include <morv/kelt6.h>
#include <morv/kelt6_ctl.h>
#include <morv/kelt_ctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zil_wait.h"

namespace {

constexpr uint32_t kTable = 1;
constexpr kbq_bind_attr kAttr = {{1, 0, 0x400, 0, 0, 15}};

// The first octet lands in the top byte, so comparing two results as integers gives address order:
// ip(10, 1, 0, 0) is 0x0A010000, above ip(10, 0, 0, 0) at 0x0A000000.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The record starts zeroed and at most size - 1 characters are copied, so the name ends in a NUL
// even when it is cut. A test that wants an unterminated name has to overwrite the array
// afterwards.
kelt_reg_info reg(const char *name, int q, uint32_t type) {
  kelt_reg_info r{};
  std::strncpy(r.pib_name, name, sizeof r.pib_name - 1);
  r.queue = q;
  r.flags = 0x40;
  r.client_type = type;
  return r;
}

// A path of owner with n next hops 192.0.2.i, word A 100+i, table 7, descriptor 50+i, tag 900+i.
struct TestPath {
  // Owns the next hops that path.nhs points to. Keep the object alive while path is in use, and do
  // not copy it: the copy's path would still point into the first object's vector.
  std::vector<host_kelt_nh> nhs;
  host_kelt_path path{};
  TestPath(const char *owner, uint32_t type, uint32_t n, uint8_t metric = 10) {
    for (uint32_t i = 0; i < n; ++i) {
      host_kelt_nh nh{};
      nh.addr = ip(192, 0, 2, i + 1);
      nh.word_a = 100 + i;
      nh.table_id = 7;
      nh.iod = 50 + i;
      nh.tag = 900 + i;
      nhs.push_back(nh);
    }
    path.owner = owner;
    path.client_type = type;
    path.metric = metric;
    // The second metric and the route type are the same for every path built here, and the read
    // and redistribution tests check against 77 and 8.
    path.metric2 = 77;
    path.route_type = 8;
    // Taken only after the loop, because push_back may move the vector's storage and leave an
    // earlier pointer dangling.
    path.nhs = nhs.data();
    path.nh_count = n;
  }
};

int add(uint32_t addr, uint32_t len, const char *owner = "ospf", uint32_t type = 8,
        uint32_t nhs = 1) {
  // The path and its next hops live only until this function returns, yet later reads expect the
  // route, so the base must not keep pointers into them.
  TestPath p(owner, type, nhs);
  return host_kelt_add_path(kTable, addr, len, &p.path);
}

using Prefix = std::pair<uint32_t, uint32_t>;

// Every route after {addr, len}, one walk call per route as the routing shim reads them.
std::vector<Prefix> read_after(uint32_t client, uint32_t addr, uint32_t len) {
  std::vector<Prefix> out;
  // The last route taken is also the key for the next call, so the reader holds no other position
  // and sees changes made between calls.
  Prefix last{addr, len};
  for (;;) {
    bool taken = false;
    // The callback is a plain function pointer and can capture nothing, so the key to move and the
    // flag to set travel together through arg.
    auto take = [](const kelt_route *, uint32_t a, uint32_t l, void *arg) {
      auto *ctx = static_cast<std::pair<Prefix *, bool *> *>(arg);
      *ctx->first = {a, l};
      *ctx->second = true;
      // Non-zero takes the route and ends this call, which makes it one route per call.
      return 1;
    };
    std::pair<Prefix *, bool *> ctx{&last, &taken};
    // Zero means that no route follows the key, which is the only way out of the loop.
    if (kelt_get_next_route(client, kTable, 0, last.first, last.second, take, &ctx) == 0) break;
    // A non-zero answer has to mean that the callback moved the key on; otherwise the next call
    // would start from the same place.
    EXPECT_TRUE(taken);
    out.push_back(last);
  }
  return out;
}

// A kelt client on a bound queue, and what its queue receives.
class Kelt : public testing::Test {
 protected:
  void SetUp() override {
    // The queue comes first because registration names it, and a client on a queue that does not
    // exist is refused.
    q_ = kbq_bind(4, -1, &kAttr, "kelt test");
    ASSERT_GE(q_, 0);
    client_ = kelt_register(reg("bgp-65000", q_, 5));
    ASSERT_NE(client_, 0u);
  }
  void TearDown() override {
    drain();
    EXPECT_EQ(kbq_unbind(q_, 0), 0);
    // A test must give back every hold on the read lock that it takes; one left over shows up
    // here.
    EXPECT_EQ(host_kelt_readers(), 0u);
  }

  // The next message on the queue: its payload, or empty when none waits.
  std::vector<unsigned char> next_message(uint32_t *opcode = nullptr) {
    kbq_msg_handle h{};
    kbq_recv_opts opts{};
    opts.words[0] = 1;
    opts.words[1] = 1;
    // A failed receive is reported as an empty vector, which the callers' loops take as the end of
    // the queue.
    if (kbq_recv(q_, &h, &opts) != 0) return {};
    if (opcode) *opcode = kbq_opc_get(&h);
    const auto *p = static_cast<const unsigned char *>(kbq_payload_get(&h));
    // The payload is copied out before kbq_drop gives the message back, so the result stays valid
    // after the handle is gone.
    std::vector<unsigned char> out(p, p + kbq_payload_len_get(&h));
    kbq_drop(q_, &h);
    return out;
  }
  void drain() {
    while (!next_message().empty()) {
    }
  }

  int q_ = -1;
  uint32_t client_ = 0;
};

// Copying bytes puts no alignment demand on the offset. A field that would run past the end reads
// as zero, so a short payload fails the caller's check instead of being read out of bounds: a
// 4-byte field at 28 needs at least 32 bytes.
template <class T>
T field(const std::vector<unsigned char> &p, size_t at) {
  T v{};
  if (at + sizeof v <= p.size()) std::memcpy(&v, p.data() + at, sizeof v);
  return v;
}

// The prefixes a notification payload names, as read by offset.
std::vector<Prefix> entries_of(const std::vector<unsigned char> &p) {
  std::vector<Prefix> out;
  // The entries are found through the offset the message carries, not at a fixed place, so the
  // header may grow without breaking this reader.
  const auto offset = field<uint32_t>(p, 24);
  const auto count = field<uint32_t>(p, 28);
  for (uint32_t i = 0; i < count; ++i) {
    // With 16-byte entries and an offset of 32, say, entry 1 starts at 48. Inside an entry the
    // table is at 0, the address at 4 and the prefix length at 8.
    const size_t at = offset + size_t{i} * sizeof(kelt_notify_entry);
    EXPECT_EQ(field<uint32_t>(p, at), kTable);
    out.emplace_back(field<uint32_t>(p, at + 4), field<uint8_t>(p, at + 8));
  }
  return out;
}

TEST_F(Kelt, RoutesComeInTheHostsOrderAfterTheGivenPrefix) {
  // Loaded out of order; read back in address order, shorter prefix first.
  for (const Prefix &p : std::vector<Prefix>{{ip(11, 0, 0, 0), 8},
                                             {ip(10, 0, 0, 0), 16},
                                             {ip(10, 1, 0, 0), 16},
                                             {ip(9, 0, 0, 0), 8},
                                             {ip(10, 0, 0, 0), 24},
                                             {ip(10, 0, 0, 0), 8},
                                             {ip(0, 0, 0, 0), 0}})
    ASSERT_EQ(add(p.first, p.second), 0);
  EXPECT_EQ(host_kelt_route_count(kTable), 7u);
  const std::vector<Prefix> all = {{ip(9, 0, 0, 0), 8},  {ip(10, 0, 0, 0), 8},
                                   {ip(10, 0, 0, 0), 16}, {ip(10, 0, 0, 0), 24},
                                   {ip(10, 1, 0, 0), 16}, {ip(11, 0, 0, 0), 8}};
  EXPECT_EQ(read_after(client_, 0, 0), all);  // 0/0 itself is not after 0/0
  // A start key's host bits do not count: after 10.1.2.3/8 come 10/8's more-specifics.
  EXPECT_EQ(read_after(client_, ip(10, 1, 2, 3), 8),
            std::vector<Prefix>(all.begin() + 2, all.end()));
  // Routes added and removed between reads are seen from the resume key on.
  ASSERT_EQ(host_kelt_del_route(kTable, ip(10, 0, 0, 0), 24), 0);
  ASSERT_EQ(add(ip(10, 0, 128, 0), 17), 0);
  EXPECT_EQ(read_after(client_, ip(10, 0, 0, 0), 16),
            (std::vector<Prefix>{{ip(10, 0, 128, 0), 17}, {ip(10, 1, 0, 0), 16},
                                 {ip(11, 0, 0, 0), 8}}));
  // The exact lookup masks its address too.
  EXPECT_NE(kelt_get_route(kTable, ip(10, 9, 9, 9), 8), nullptr);
  // 10/8 covers this address, but the lookup is for the exact prefix and does not fall back to a
  // shorter one.
  EXPECT_EQ(kelt_get_route(kTable, ip(10, 9, 0, 0), 16), nullptr);
  EXPECT_EQ(kelt_get_route(kTable, ip(10, 0, 0, 0), 33), nullptr);
  EXPECT_EQ(kelt_get_route(kTable + 1, ip(10, 0, 0, 0), 8), nullptr);
}

TEST_F(Kelt, AWalkOffersRoutesUntilTheCallbackTakesOne) {
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(add(ip(10, i, 0, 0), 16), 0);
  std::vector<uint32_t> offered;
  auto refuse_until_third = [](const kelt_route *, uint32_t a, uint32_t, void *arg) {
    auto *seen = static_cast<std::vector<uint32_t> *>(arg);
    seen->push_back(a);
    // The vector's size doubles as the call counter: 10.1 and 10.2 are refused, 10.3 is taken, and
    // 10.4 must never be offered.
    return seen->size() == 3 ? 1 : 0;
  };
  EXPECT_NE(kelt_get_next_route(client_, kTable, 0, 0, 0, refuse_until_third, &offered), 0u);
  EXPECT_EQ(offered, (std::vector<uint32_t>{ip(10, 1, 0, 0), ip(10, 2, 0, 0), ip(10, 3, 0, 0)}));
  // Refused to the end: routes were offered, so non-zero; then none is left.
  offered.clear();
  auto refuse = [](const kelt_route *, uint32_t a, uint32_t, void *arg) {
    static_cast<std::vector<uint32_t> *>(arg)->push_back(a);
    return 0;
  };
  EXPECT_NE(kelt_get_next_route(client_, kTable, 0, ip(10, 2, 0, 0), 16, refuse, &offered), 0u);
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(kelt_get_next_route(client_, kTable, 0, ip(10, 4, 0, 0), 16, refuse, &offered), 0u);
  // Only registered clients read.
  EXPECT_EQ(kelt_get_next_route(client_ + 1000, kTable, 0, 0, 0, refuse, &offered), 0u);
  EXPECT_EQ(offered.size(), 2u);
}

TEST_F(Kelt, ReadsAnswerFromTheBestPathWithAllItsNextHops) {
  // The path expected to be best is both the first one added and the one with the lower metric, 20
  // against 110.
  TestPath bgp("bgp-65000", 5, 40, 20);
  TestPath ospf("ospf-1", 8, 2, 110);
  ASSERT_EQ(host_kelt_add_path(kTable, ip(10, 0, 0, 0), 8, &bgp.path), 0);
  ASSERT_EQ(host_kelt_add_path(kTable, ip(10, 0, 0, 0), 8, &ospf.path), 0);
  // The lock is held from the lookup to the last use of r and its next hops, since both point into
  // the shared base and a writer could change it in between.
  ASSERT_EQ(kelt_acquire_shm_rdlock(), 1u);
  const kelt_route *r = kelt_get_route(kTable, ip(10, 0, 0, 0), 8);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(kelt_get_best_count(r), 40u);
  uint32_t type = 0, metric2 = 0;
  uint8_t metric = 0, route_type = 0;
  char name[KELT_PIB_NAME_SIZE] = {};
  ASSERT_EQ(kelt_get_client_type(r, &type), 1u);
  ASSERT_EQ(kelt_get_pib_name(r, name), 1u);
  ASSERT_EQ(kelt_get_metric(r, &metric, &metric2), 1u);
  ASSERT_EQ(kelt_get_route_type(r, &route_type), 1u);
  EXPECT_EQ(type, 5u);
  EXPECT_STREQ(name, "bgp-65000");
  EXPECT_EQ(metric, 20);
  EXPECT_EQ(metric2, 77u);
  EXPECT_EQ(route_type, 8);
  // A null iterator starts the walk; each call then moves it on and fills in one next hop.
  const kelt_nh *it = nullptr;
  uint32_t n = 0, addr, a, b, iod, tag;
  while (kelt_get_each_nh_data(kTable, r, &it, &addr, &a, &b, &iod)) {
    ASSERT_EQ(kelt_nh_get_tag(it, &tag), 1u);
    EXPECT_EQ(addr, ip(192, 0, 2, n + 1));
    EXPECT_EQ(a, 100 + n);
    EXPECT_EQ(b, 7u);
    EXPECT_EQ(iod, 50 + n);
    EXPECT_EQ(tag, 900 + n);
    ++n;
  }
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(kelt_get_each_nh_data(kTable, r, &it, &addr, &a, &b, &iod), 0u);  // stays at the end
  // Reads of what is not a route or next hop of the host answer nothing.
  EXPECT_EQ(kelt_get_best_count(nullptr), 0u);
  // The address of a local array stands for a pointer that is no next hop of this route. The call
  // has to recognise that and answer 0.
  const kelt_nh *bad = reinterpret_cast<const kelt_nh *>(&name);
  EXPECT_EQ(kelt_get_each_nh_data(kTable, r, &bad, &addr, &a, &b, &iod), 0u);
  EXPECT_EQ(kelt_release_rdlock(), 1u);
  // Owners: each path's, "" and "all" for any.
  for (const char *owner : {"bgp-65000", "ospf-1", "", "all"})
    EXPECT_EQ(kelt_match_route_owner(kTable, ip(10, 0, 0, 0), 8, owner), 1u) << owner;
  // Owners match on the whole name, so a leading part of bgp-65000 is not enough.
  EXPECT_EQ(kelt_match_route_owner(kTable, ip(10, 0, 0, 0), 8, "bgp"), 0u);
  // Even the owner that matches any path needs a route to exist at the prefix.
  EXPECT_EQ(kelt_match_route_owner(kTable, ip(11, 0, 0, 0), 8, ""), 0u);
  // The best path gone, the next one answers.
  ASSERT_EQ(host_kelt_del_path(kTable, ip(10, 0, 0, 0), 8, "bgp-65000"), 0);
  EXPECT_EQ(kelt_match_route_owner(kTable, ip(10, 0, 0, 0), 8, "bgp-65000"), 0u);
  ASSERT_EQ(kelt_acquire_shm_rdlock(), 1u);
  // The route is looked up afresh under the new hold. The pointer from before the release must not
  // be used again, as the route was changed in between.
  r = kelt_get_route(kTable, ip(10, 0, 0, 0), 8);
  EXPECT_EQ(kelt_get_best_count(r), 2u);
  ASSERT_EQ(kelt_get_pib_name(r, name), 1u);
  EXPECT_STREQ(name, "ospf-1");
  EXPECT_EQ(kelt_release_rdlock(), 1u);
  // A replaced path keeps its place.
  TestPath again("ospf-1", 8, 3);
  ASSERT_EQ(host_kelt_add_path(kTable, ip(10, 0, 0, 0), 8, &again.path), 0);
  ASSERT_EQ(kelt_acquire_shm_rdlock(), 1u);
  EXPECT_EQ(kelt_get_best_count(kelt_get_route(kTable, ip(10, 0, 0, 0), 8)), 3u);
  EXPECT_EQ(kelt_release_rdlock(), 1u);
}

TEST_F(Kelt, AReaderTakesTheLockAgainAndAWriterWaitsForTheLastRelease) {
  ASSERT_EQ(add(ip(10, 0, 0, 0), 8), 0);
  EXPECT_EQ(kelt_release_rdlock(), 0u);  // not held
  ASSERT_EQ(kelt_acquire_shm_rdlock(), 1u);
  ASSERT_EQ(kelt_acquire_shm_rdlock(), 1u);
  // Readers are counted by holder, not by hold: this thread has acquired twice and still counts
  // once.
  EXPECT_EQ(host_kelt_readers(), 1u);
  // Inside a walk, under the lock, the callback reads and takes it again.
  auto nested = [](const kelt_route *r, uint32_t a, uint32_t l, void *) {
    const uint32_t ok = kelt_acquire_shm_rdlock();
    const uint32_t owned = kelt_match_route_owner(kTable, a, l, "ospf");
    kelt_release_rdlock();
    // The callback's own hold is already given back when r is read here; the two holds taken
    // before the walk still protect it.
    return ok && owned && kelt_get_best_count(r) == 1 ? 1 : 0;
  };
  EXPECT_EQ(kelt_get_next_route(client_, kTable, 0, 0, 0, nested, nullptr), 1u);
  // The holder may not change routes (that would wait for itself).
  errno = 0;
  // The write fails at once instead of blocking, because the lock it would wait for is held by the
  // calling thread.
  EXPECT_EQ(add(ip(11, 0, 0, 0), 8), -1);
  EXPECT_EQ(errno, EDEADLK);
  // Set just before the last release, so a writer that got in while a hold remained would find it
  // still false.
  std::atomic<bool> released{false};
  // The writer needs a thread of its own, since the same call from the holder is refused and never
  // waits.
  std::thread writer([&] {
    EXPECT_EQ(add(ip(12, 0, 0, 0), 8), 0);
    EXPECT_TRUE(released.load());
  });
  // Wait until the writer is known to be blocked. Without this, the count below could still be 1
  // merely because the thread had not started.
  ASSERT_TRUE(zil::test::eventually([] { return host_kelt_writers_waiting() == 1; }));
  EXPECT_EQ(host_kelt_route_count(kTable), 1u);
  EXPECT_EQ(kelt_release_rdlock(), 1u);
  EXPECT_EQ(host_kelt_readers(), 1u);  // one hold left
  // The store has to come before the release; in the other order the writer could run and read
  // false.
  released = true;
  EXPECT_EQ(kelt_release_rdlock(), 1u);
  writer.join();
  // 10/8 and 12/8 are there; 11/8 was refused with EDEADLK and left nothing.
  EXPECT_EQ(host_kelt_route_count(kTable), 2u);
  // kelt6 has a lock of its own.
  ASSERT_EQ(kelt_acquire_shm_rdlock(), 1u);
  EXPECT_EQ(host_kelt6_readers(), 0u);
  EXPECT_EQ(kelt_release_rdlock(), 1u);
}

TEST_F(Kelt, RegistrationRefusesASecondNameAndWhatCannotBeReached) {
  host_kelt_client_info info{};
  ASSERT_EQ(host_kelt_client_get(client_, &info), 0);
  // The control header tells the two clients apart by family: 1 here, and 2 where the kelt6 client
  // is looked up below.
  EXPECT_EQ(info.family, 1u);
  EXPECT_STREQ(info.pib_name, "bgp-65000");
  EXPECT_EQ(info.queue, q_);
  EXPECT_EQ(info.flags, 0x40u);
  EXPECT_EQ(info.client_type, 5u);
  EXPECT_EQ(kelt_register(reg("bgp-65000", q_, 5)), 0u);
  EXPECT_EQ(kelt_register(reg("", q_, 5)), 0u);
  EXPECT_EQ(kelt_register(reg("rip", q_ + 1000, 10)), 0u);  // no such queue
  kelt_reg_info unterminated = reg("x", q_, 1);
  // Fills the whole array, last byte included, which reg() would never do.
  std::memset(unterminated.pib_name, 'x', sizeof unterminated.pib_name);
  EXPECT_EQ(kelt_register(unterminated), 0u);
  // The four refused registrations left no client behind.
  EXPECT_EQ(host_kelt_client_count(1), 1u);
  // The same name on kelt6 is another client, with an id of its own.
  kelt6_reg_info r6{};
  std::strcpy(r6.pib_name, "bgp-65000");
  r6.queue = q_;
  const uint32_t id6 = kelt6_register(r6);
  ASSERT_NE(id6, 0u);
  EXPECT_NE(id6, client_);
  EXPECT_EQ(host_kelt_client_find(2, "bgp-65000"), id6);
  EXPECT_EQ(kelt6_deregister("bgp-65000"), 1u);
  // Deregistered, the name is free again; its requests are gone.
  ASSERT_EQ(kelt_notify_request(client_, kTable, "all", 0), 1u);
  EXPECT_EQ(kelt_deregister("bgp-65000"), 1u);
  EXPECT_EQ(kelt_deregister("bgp-65000"), 0u);
  EXPECT_EQ(host_kelt_subscribed(client_, kTable, ""), 0);
  // Registering the name again gives a new id, so client_ is replaced and the old value must not
  // be used.
  client_ = kelt_register(reg("bgp-65000", q_, 5));
  EXPECT_NE(client_, 0u);
}

TEST_F(Kelt, ChangesNotifyTheClientsWhoseRequestsNameThem) {
  // A second queue keeps the two clients' messages apart, so each can be counted separately.
  const int q2 = kbq_bind(4, -1, &kAttr, "all");
  ASSERT_GE(q2, 0);
  const uint32_t all = kelt_register(reg("all-watcher", q2, 18));
  ASSERT_NE(all, 0u);
  ASSERT_EQ(kelt_notify_request(client_, kTable, "ospf", 0), 1u);
  // Were both requests kept, each ospf change would arrive twice and the list of prefixes below
  // would not match.
  ASSERT_EQ(kelt_notify_request(client_, kTable, "ospf", 0), 1u);  // one request kept
  ASSERT_EQ(kelt_notify_request(all, kTable, "all", 0), 1u);
  EXPECT_EQ(host_kelt_subscribed(all, kTable, ""), 1);
  EXPECT_EQ(kelt_notify_request(client_ + 1000, kTable, "", 0), 0u);

  // Table 1 sees four changes: 10/8, 11/8 and 12/8 added, then 12/8 removed. The ospf request
  // matches three of them, all but 11/8, while the request for any owner matches all four.
  ASSERT_EQ(add(ip(10, 0, 0, 0), 8, "ospf"), 0);
  ASSERT_EQ(add(ip(11, 0, 0, 0), 8, "rip"), 0);
  ASSERT_EQ(add(ip(12, 0, 0, 0), 8, "ospf", 8), 0);
  const TestPath other_table("ospf", 8, 1);
  ASSERT_EQ(host_kelt_add_path(kTable + 1, ip(13, 0, 0, 0), 8, &other_table.path), 0);
  ASSERT_EQ(host_kelt_del_path(kTable, ip(12, 0, 0, 0), 8, "ospf"), 0);  // owned before

  uint32_t opcode = 0;
  std::vector<Prefix> ospf_seen;
  for (auto p = next_message(&opcode); !p.empty(); p = next_message(&opcode)) {
    EXPECT_EQ(opcode, KELT_OPCODE);
    EXPECT_EQ(field<uint16_t>(p, 2), KELT_MSG_NOTIFY);
    EXPECT_EQ(field<uint32_t>(p, 20), client_);
    // The entries run right up to the end of the payload: one 16-byte entry at offset 32, for
    // example, makes 48 bytes.
    EXPECT_EQ(p.size(), field<uint32_t>(p, 24) + field<uint32_t>(p, 28) * 16u);
    for (const Prefix &e : entries_of(p)) ospf_seen.push_back(e);
  }
  EXPECT_EQ(ospf_seen, (std::vector<Prefix>{{ip(10, 0, 0, 0), 8}, {ip(12, 0, 0, 0), 8},
                                            {ip(12, 0, 0, 0), 8}}));
  uint32_t all_seen = 0;
  kbq_msg_handle h{};
  kbq_recv_opts opts{};
  opts.words[0] = opts.words[1] = 1;
  std::vector<unsigned char> first;
  while (kbq_recv(q2, &h, &opts) == 0) {
    const auto *p = static_cast<const unsigned char *>(kbq_payload_get(&h));
    // The first message is copied because its buffer is dropped below, while the acknowledgement
    // needs its bytes later.
    if (all_seen == 0) first.assign(p, p + kbq_payload_len_get(&h));
    ++all_seen;
    kbq_drop(q2, &h);
  }
  EXPECT_EQ(all_seen, 4u);  // every change of table 1, none of table 2
  // The acknowledgement: once, and only on the family that sent it.
  const uint32_t id = field<uint32_t>(first, 4);
  EXPECT_EQ(kelt6_send_notify_ack(first.data(), 1), 0u);
  EXPECT_EQ(kelt_send_notify_ack(first.data(), 1), 1u);
  EXPECT_EQ(kelt_send_notify_ack(first.data(), 1), 0u);
  // The count is 2 although only one acknowledgement was accepted, so it takes in a refused one as
  // well.
  EXPECT_EQ(host_kelt_notify_acks(id), 2u);
  EXPECT_EQ(kelt_send_notify_ack(nullptr, 1), 0u);
  // Withdrawn, the request ends; withdrawing what was never asked succeeds.
  EXPECT_EQ(kelt_denotify_request(client_, kTable, "ospf"), 1u);
  EXPECT_EQ(kelt_denotify_request(client_, kTable, "bgp"), 1u);
  EXPECT_EQ(kelt_denotify_request(client_ + 1000, kTable, "bgp"), 0u);
  ASSERT_EQ(add(ip(14, 0, 0, 0), 8, "ospf"), 0);
  // A single withdrawal was enough after asking twice, so the new ospf route sends this client
  // nothing.
  EXPECT_TRUE(next_message().empty());
  // The client goes before the queue it was registered on.
  EXPECT_EQ(kelt_deregister("all-watcher"), 1u);
  EXPECT_EQ(kbq_unbind(q2, 0), 0);
}

TEST_F(Kelt, ANotificationOnTheControlsWordMayNameNothing) {
  const host_kelt_prefix two[2] = {{kTable, ip(10, 0, 0, 0), {}, 8}, {kTable, ip(10, 1, 0, 0), {}, 16}};
  // The client has asked for nothing in this test, so the control sends without looking for a
  // matching request. It returns the id that the message carries at offset 4.
  const uint32_t id = host_kelt_notify(client_, two, 2);
  ASSERT_NE(id, 0u);
  auto p = next_message();
  EXPECT_EQ(field<uint32_t>(p, 4), id);
  EXPECT_EQ(entries_of(p), (std::vector<Prefix>{{ip(10, 0, 0, 0), 8}, {ip(10, 1, 0, 0), 16}}));
  ASSERT_NE(host_kelt_notify(client_, nullptr, 0), 0u);
  p = next_message();
  // A message with no entries still has its header, so it is not mistaken for an empty queue and
  // can be acknowledged like the others.
  EXPECT_EQ(field<uint32_t>(p, 28), 0u);
  EXPECT_EQ(kelt_send_notify_ack(p.data(), 1), 1u);
  EXPECT_EQ(host_kelt_notify(client_ + 1000, nullptr, 0), 0u);
  EXPECT_EQ(host_kelt6_notify(client_, nullptr, 0), 0u);  // not a kelt6 client
}

TEST_F(Kelt, RedistributionReadsTheBestPathAndTheStaleMark) {
  TestPath bgp("bgp-65000", 5, 2, 20);
  ASSERT_EQ(host_kelt_add_path(kTable, ip(10, 0, 0, 0), 8, &bgp.path), 0);
  kelt_redist_info rec{};
  // Starts at a value the call should not leave, so the 0 checked below must have been written by
  // it.
  uint32_t stale = 9;
  EXPECT_NE(kelt_do_redist_route(client_, kTable, ip(10, 0, 0, 0), 8, &rec, &stale), nullptr);
  EXPECT_EQ(stale, 0u);
  EXPECT_EQ(rec.metric, 20);
  EXPECT_EQ(rec.route_type, 8);
  // The record describes the first next hop of the best path, here 100, 7 and 900, even though the
  // path has two.
  EXPECT_EQ(rec.nh_word_a, 100u);
  EXPECT_EQ(rec.nh_table_id, 7u);
  EXPECT_EQ(rec.nh_tag, 900u);
  char name[KELT_PIB_NAME_SIZE] = {};
  // The record holds a reference to the owner, not its name; this call turns one into the other.
  // Reference 0 names nobody.
  ASSERT_EQ(kelt_pib_name_get(rec.pib_ref, name), 1u);
  EXPECT_STREQ(name, "bgp-65000");
  EXPECT_EQ(kelt_pib_name_get(0, name), 0u);
  ASSERT_EQ(host_kelt_set_stale(kTable, ip(10, 0, 0, 0), 8, 1), 0);
  EXPECT_NE(kelt_do_redist_route(client_, kTable, ip(10, 0, 0, 0), 8, &rec, &stale), nullptr);
  EXPECT_EQ(stale, 1u);
  // Gone: no route, record and mark cleared.
  EXPECT_EQ(kelt_do_redist_route(client_, kTable, ip(11, 0, 0, 0), 8, &rec, &stale), nullptr);
  // The calls before left a live reference and a mark of 1 in these variables, so zeros prove that
  // the miss cleared them.
  EXPECT_EQ(rec.pib_ref, 0u);
  EXPECT_EQ(stale, 0u);
  // The next-hop walk gives each next hop of the best path.
  std::vector<std::vector<uint32_t>> seen;
  auto each = [](uint32_t t, uint32_t a, uint32_t b, uint32_t tag, uint32_t addr, uint32_t iod,
                 void *arg) {
    // The arguments come in another order than in kelt_get_each_nh_data. The first is the route's
    // table, 1, and the third is the next hop's own table, 7.
    static_cast<std::vector<std::vector<uint32_t>> *>(arg)->push_back({t, a, b, tag, addr, iod});
    return 0;
  };
  EXPECT_EQ(kelt_rt_nh_walk(0, kTable, ip(10, 0, 0, 0), 8, each, &seen), 1u);
  EXPECT_EQ(seen, (std::vector<std::vector<uint32_t>>{{kTable, 100, 7, 900, ip(192, 0, 2, 1), 50},
                                                      {kTable, 101, 7, 901, ip(192, 0, 2, 2), 51}}));
  EXPECT_EQ(kelt_rt_nh_walk(0, kTable, ip(11, 0, 0, 0), 8, each, &seen), 0u);
}

TEST_F(Kelt, InjectedFailuresAnswerTheirFailureOnceEach) {
  ASSERT_EQ(add(ip(10, 0, 0, 0), 8), 0);
  // Each row reduces a call to zero for failure and non-zero for success, so one loop can check
  // calls with different results. The route added above lets the reading rows succeed on their
  // second run.
  struct Case {
    host_kelt_call call;
    uint32_t (*run)(uint32_t client);
  };
  const Case cases[] = {
      {HOST_KELT_API_INIT, [](uint32_t) { return kelt_api_init(); }},
      {HOST_KELT_NOTIFY_REQUEST, [](uint32_t c) { return kelt_notify_request(c, kTable, "", 0); }},
      {HOST_KELT_DENOTIFY_REQUEST, [](uint32_t c) { return kelt_denotify_request(c, kTable, ""); }},
      {HOST_KELT_GET_ROUTE,
       [](uint32_t) { return kelt_get_route(kTable, ip(10, 0, 0, 0), 8) ? 1u : 0u; }},
      {HOST_KELT_GET_NEXT_ROUTE,
       [](uint32_t c) {
         return kelt_get_next_route(c, kTable, 0, 0, 0,
                                    [](const kelt_route *, uint32_t, uint32_t, void *) { return 1; },
                                    nullptr);
       }},
      {HOST_KELT_MATCH_ROUTE_OWNER,
       [](uint32_t) { return kelt_match_route_owner(kTable, ip(10, 0, 0, 0), 8, "ospf"); }},
      {HOST_KELT_GET_PIB_NAME,
       [](uint32_t) {
         char name[KELT_PIB_NAME_SIZE];
         kelt_acquire_shm_rdlock();
         // The lookup is evaluated inside the hold, so the route stays valid while its name is
         // copied.
         const uint32_t rc = kelt_get_pib_name(kelt_get_route(kTable, ip(10, 0, 0, 0), 8), name);
         kelt_release_rdlock();
         return rc;
       }},
      {HOST_KELT_GET_EACH_NH_DATA,
       [](uint32_t) {
         const kelt_nh *it = nullptr;
         kelt_acquire_shm_rdlock();
         // The output pointers are null on purpose: the call has to succeed for a caller that
         // wants none of the fields.
         const uint32_t rc = kelt_get_each_nh_data(
             kTable, kelt_get_route(kTable, ip(10, 0, 0, 0), 8), &it, nullptr, nullptr, nullptr,
             nullptr);
         kelt_release_rdlock();
         return rc;
       }},
      {HOST_KELT_DO_REDIST_ROUTE,
       [](uint32_t c) {
         return kelt_do_redist_route(c, kTable, ip(10, 0, 0, 0), 8, nullptr, nullptr) ? 1u : 0u;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    // One failure is armed and the call is run twice. The second run has to succeed, which proves
    // the failure was used up.
    host_kelt_fail_next(c.call, 1);
    EXPECT_EQ(c.run(client_), 0u);
    EXPECT_NE(c.run(client_), 0u);
  }
  host_kelt_fail_next(HOST_KELT_REGISTER, 1);
  // Registration stays out of the table because what matters is that the failed attempt leaves no
  // client named rip.
  EXPECT_EQ(kelt_register(reg("rip", q_, 10)), 0u);
  EXPECT_EQ(host_kelt_client_find(1, "rip"), 0u);
  // Both runs of the first row count as opens, the one that failed included.
  EXPECT_EQ(host_kelt_api_inits(), 2u);
  kelt_api_close();
  EXPECT_EQ(host_kelt_api_closes(), 1u);
}

TEST_F(Kelt, ASequenceLoadsQuicklyAndReadsBackInOrder) {
  TestPath p("static", 2, 1);
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(10, 0, 0, 0), 24, 5000, &p.path), 0);
  EXPECT_EQ(host_kelt_route_count(kTable), 5000u);
  uint32_t n = 0;
  // The counter is also the index of the route expected next, so a gap, a repeat or a swap shows
  // at once. Returning 0 refuses each route and lets one call walk the whole table.
  auto count = [](const kelt_route *, uint32_t a, uint32_t l, void *arg) {
    auto *seen = static_cast<uint32_t *>(arg);
    EXPECT_EQ(a, ip(10, 0, 0, 0) + (*seen << 8));
    EXPECT_EQ(l, 24u);
    ++*seen;
    return 0;
  };
  EXPECT_EQ(kelt_get_next_route(client_, kTable, 0, 0, 0, count, &n), 1u);
  EXPECT_EQ(n, 5000u);
  errno = 0;
  EXPECT_EQ(host_kelt_load_seq(kTable, ip(255, 255, 255, 0), 24, 2, &p.path), -1);  // past 2^32
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(host_kelt_load_seq(kTable, 0, 33, 1, &p.path), -1);
}

}  // namespace
