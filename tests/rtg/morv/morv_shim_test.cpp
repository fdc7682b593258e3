// The MORV routing shim: registration and start-up through the network
// service, client registration with kelt/kelt6 under its pib name, the
// host's failures, progress of the threads once the process is
// non-preemptive, and a stop while the queue's handler is busy.
#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>
#include <morv/kbq.h>
#include <morv/kelt.h>
#include <morv/nrt.h>

#include <cstring>
#include <string>
#include <thread>

#include "../rtg_test_shim.h"
#include "zil_trace_texts.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(MorvShim, zil::test::mem_bit(ZIL_MEM_ZDT));

// One error trace "ERROR: <tag>: <text>" in the library's error buffer.
bool has_error(const std::string &tag, const std::string &text) {
  // The search is by substring over the whole error buffer, so the text may be just the start of a
  // longer message, and a hit does not tell when the trace was written. Callers therefore look for
  // a tag and wording that no earlier step of the same test has already produced.
  for (const std::string &t : zil::test::trace_texts("zil.gen.buffer.errors"))
    if (t.find("ERROR: " + tag + ": " + text) != std::string::npos) return true;
  return false;
}

// Bringing the shim up is split in two stages so that a test can read the host's counters or arm a
// failure after the registration and before the service starts. An ASSERT_ that fails in a void
// helper leaves that helper only; the test calling it goes on.
class MorvShim : public RtgTest {
 protected:
  void register_morv() {
    ASSERT_EQ(zil_rtg_register_shim_morv_kelt(), 0u);
    registered_.push_back(0);
  }
  void start_morv() {
    register_morv();
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
  // Bind a client and wait for its result: the bind's status.
  uint32_t bind(zil_proto protocol, const char *tag, uint32_t afi, uint32_t options,
                zil_rtg_clienth *h, zdmh zdm = 0) {
    zil_rtg_bind_attr a = make_attr(tag, zdm);
    a.protocol = protocol;
    a.afi = afi;
    a.options = options;
    zil_async_req req = make_req(nullptr);
    future f{};
    // A bind can fail in two places: the call itself, which returns here without waiting on the
    // future, or the finished operation, whose op_status is returned below. Both reach the caller
    // as one status. The checks in between are EXPECT_ because ASSERT_ cannot be used in a
    // function that returns a value.
    if (uint32_t rc = zil_rtg_bind_async(&a, nullptr, &req, h, &f); rc != 0) return rc;
    EXPECT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_result r{};
    EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
    return r.op_status;
  }
};

TEST_F(MorvShim, PibNamesAndClientTypes) {
  struct Case {
    uint32_t protocol;
    const char *tag;
    uint32_t aro;
    const char *want;
  };
  const std::string long_tag(40, 'x');
  // The last case overflows the 33-byte buffer: "bgp-" and 40 x make 44 characters, of which 32
  // fit before the terminator, so 28 x remain.
  const Case cases[] = {
      {0x400, "t1", 0, "ospf-t1"},
      {0x400, "t1", 1, "aro-t1"},
      {0x1000, nullptr, 0, "bgp"},
      {0xFFFFFFFFu, nullptr, 0, "all"},
      {0x1000, long_tag.c_str(), 0, "bgp-xxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const Case &c : cases) {
    char name[33];
    // With no zero byte left in the buffer, the string comparison passes only if the function
    // writes the terminator itself.
    memset(name, 0x55, sizeof name);
    const int n = morv_rtg_shim_construct_pibname(c.protocol, c.tag, c.aro, name);
    EXPECT_STREQ(name, c.want) << c.want;
    // The result is the full length before cutting, as with snprintf: 32 kept plus 12 lost gives
    // 44 for the long tag. That case is recognised by its pointer, so long_tag must not be changed
    // while the table is in use.
    EXPECT_EQ(n, static_cast<int>(strlen(c.want)) + (c.tag == long_tag.c_str() ? 12 : 0));
  }
  EXPECT_LT(morv_rtg_shim_construct_pibname(0x400, "t", 0, nullptr), 1);

  // Each pair is a protocol value and the client type expected for it. Several protocols may share
  // a type, as 0x40 and 0x80 do with 7. The last pair sets two bits at once: 0x3 gives 18,
  // although 0x2 alone gives 20.
  const uint32_t types[][2] = {{0x200000, 0}, {0x4, 0},   {0x8, 2},    {0x40000, 3},
                               {0x1000, 5},   {0x20, 6},  {0x40, 7},   {0x80, 7},
                               {0x400, 8},    {0x800, 8}, {0x100, 9},  {0x200, 9},
                               {0x10, 10},    {0x2000, 15}, {0x2, 20}, {0x1, 18},
                               {0x4000, 18},  {0x3, 18}};
  for (const auto &t : types)
    EXPECT_EQ(morv_rtg_shim_proto_to_client_type(t[0]), t[1]) << std::hex << t[0];
}

TEST_F(MorvShim, StartsAndStopsWithTheNetworkService) {
  // These two totals are compared with their value at the start of the test, while the API init
  // and close counts below are expected to begin at zero.
  const uint64_t binds = host_kbq_bind_total();
  const uint32_t pelm_closes = host_pelm_closes();
  register_morv();
  EXPECT_EQ(nrt_is_proc_init(), 1) << "registration joins the host's scheduling service";
  EXPECT_EQ(host_kelt_api_inits(), 0u) << "nothing starts before the service";
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  EXPECT_EQ(host_kelt_api_inits(), 1u);
  EXPECT_EQ(host_kelt6_api_inits(), 1u);
  EXPECT_EQ(host_pelm_inits(), 1u);
  EXPECT_EQ(host_kbq_bind_total(), binds + 1) << "the shim's queue";
  // Stopping here rather than leaving it to the teardown lets the test read the close counts
  // afterwards.
  zil_netinfra_fini();
  EXPECT_EQ(host_kelt_api_closes(), 1u);
  EXPECT_EQ(host_kelt6_api_closes(), 1u);
  EXPECT_EQ(host_pelm_closes(), pelm_closes) << "pelm stays open";
  EXPECT_EQ(host_kbq_bound_count(), 0u) << "the queue is unbound at fini";
}

TEST_F(MorvShim, ASecondRegistrationLeavesTheFirst) {
  register_morv();
  EXPECT_EQ(zil_rtg_register_shim_morv_kelt(), st::kExists);
  EXPECT_EQ(zil_rtg_get_num_reg_shims(), 1u);
  // The gets-only variant is refused in both directions, even while the full shim is registered,
  // with the code that the update tests call kNotSupported.
  EXPECT_EQ(zil_rtg_register_shim_morv_kelt_gets_only(), 0xA000005Fu);
  EXPECT_EQ(zil_rtg_deregister_shim_morv_kelt_gets_only(), 0xA000005Fu);
  uint32_t arg = 0;
  EXPECT_EQ(zil_rtg_shim_morv_kelt_arg_init(&arg), 0u);
  EXPECT_EQ(arg, 0x8F3C8765u);
  EXPECT_EQ(zil_rtg_shim_morv_kelt_arg_init(nullptr), st::kInvalid);
}

TEST_F(MorvShim, ClientsRegisterWithTheHostUnderTheirPibName) {
  start_morv();
  struct Case {
    zil_proto protocol;
    const char *tag;
    uint32_t afi, options;
    const char *name;
    uint32_t type;
  };
  // The first two cases share protocol and tag. Option 1 changes the name's prefix from "ospf" to
  // "aro", but the client type stays 8, so the type follows the protocol and not the name.
  const Case cases[] = {
      {0x400, "t1", ZIL_RTG_AFI_IPV4, 0, "ospf-t1", 8},
      {0x400, "t1", ZIL_RTG_AFI_IPV6, 1, "aro-t1", 8},
      {0x4000, "h", ZIL_RTG_AFI_IPV4, 0, "hsrp-h", 18},
  };
  for (const Case &c : cases) {
    zil_rtg_clienth h = 0;
    ASSERT_EQ(bind(c.protocol, c.tag, c.afi, c.options, &h), 0u) << c.name;
    // The host looks clients up by family number and name together, 1 for IPv4 and 2 for IPv6.
    const uint32_t family = c.afi == ZIL_RTG_AFI_IPV4 ? 1 : 2;
    const uint32_t id = host_kelt_client_find(family, c.name);
    ASSERT_NE(id, 0u) << c.name;
    host_kelt_client_info info{};
    ASSERT_EQ(host_kelt_client_get(id, &info), 0);
    EXPECT_EQ(info.client_type, c.type) << c.name;
    EXPECT_GE(info.queue, 0) << "notifications reach the shim's queue";
    ASSERT_EQ(zil_rtg_unbind(&h), 0u);
    // The host's entry may outlast the return of the unbind call, so its removal is polled for.
    EXPECT_TRUE(zil::test::eventually([&] { return host_kelt_client_find(family, c.name) == 0; }))
        << c.name << " is deregistered at unbind";
  }
}

TEST_F(MorvShim, AHostRefusalFailsTheBind) {
  start_morv();
  zil_rtg_clienth h = 0;
  // The armed failure covers one call only, which is why the IPv4 bind at the end succeeds without
  // anything being disarmed.
  host_kelt_fail_next(HOST_KELT_REGISTER, 1);
  EXPECT_EQ(bind(0x400, "t1", ZIL_RTG_AFI_IPV4, 0, &h), st::kInvalid);
  EXPECT_TRUE(has_error("RTGMORV007", "kelt register failed, name: ospf-t1"));
  // A refused registration must leave no client behind at the host.
  EXPECT_EQ(host_kelt_client_count(1), 0u);
  host_kelt6_fail_next(HOST_KELT_REGISTER, 1);
  EXPECT_EQ(bind(0x400, "t1", ZIL_RTG_AFI_IPV6, 0, &h), st::kInvalid);
  EXPECT_TRUE(has_error("RTGMORV008", "kelt6 register failed, name: ospf-t1"));
  // The same name is free again for the next bind.
  zil_rtg_clienth h2 = 0;
  EXPECT_EQ(bind(0x400, "t1", ZIL_RTG_AFI_IPV4, 0, &h2), 0u);
  zil_rtg_unbind(&h2);
}

TEST_F(MorvShim, StartUpFailuresFailTheService) {
  // The shim is registered once and the service is then started five times. Each of the first four
  // attempts has one step fail, and each later attempt depends on the failed one having left the
  // service able to start again.
  register_morv();
  host_kelt_fail_next(HOST_KELT_API_INIT, 1);
  EXPECT_EQ(zil_netinfra_init(0), st::kInvalid);
  EXPECT_TRUE(has_error("RTGMORV001", "kelt_api_init() failed!"));
  host_kelt6_fail_next(HOST_KELT_API_INIT, 1);
  EXPECT_EQ(zil_netinfra_init(0), st::kInvalid);
  EXPECT_TRUE(has_error("RTGMORV002", "kelt6_api_init() failed!"));
  host_pelm_fail_next(HOST_PELM_API_INIT, 1);
  EXPECT_EQ(zil_netinfra_init(0), st::kInvalid);
  EXPECT_TRUE(has_error("RTGMORV003", "pelm_api_init() failed!"));
  const uint32_t bound = host_kbq_bound_count();
  // A failed queue bind has a status of its own, unlike the three API failures above, which all
  // give kInvalid. The ENOMEM handed to the host is not what the caller gets.
  host_kbq_fail_next(HOST_KBQ_BIND, 1, ENOMEM);
  EXPECT_EQ(zil_netinfra_init(0), 0xA000004Au);
  EXPECT_TRUE(has_error("RTGMORV004", "kbq bind failed!"));
  EXPECT_EQ(host_kbq_bound_count(), bound);
  // And then it starts.
  ASSERT_EQ(zil_netinfra_init(0), 0u);
}

// A table binds at once (the host needs no registration of it); its ID is
// found by VRF and topology name through pelm, its names read back from
// pelm; what pelm does not know fails with its code and tag.
TEST_F(MorvShim, TablesBindAndAreFoundAndDescribedThroughPelm) {
  ASSERT_EQ(host_pelm_add_vrf("red", 5), 0);
  // Both tables carry the same VRF and topology name and differ only in family, so a lookup that
  // ignored the client's family could not return 17 for one client and 18 for the other.
  ASSERT_EQ(host_pelm_add_table("red", 1, "base", 17), 0);
  ASSERT_EQ(host_pelm_add_table("red", 2, "base", 18), 0);
  start_morv();
  zil_rtg_clienth h4 = 0, h6 = 0;
  ASSERT_EQ(bind(0x400, "t1", ZIL_RTG_AFI_IPV4, 0, &h4), 0u);
  ASSERT_EQ(bind(0x400, "t1", ZIL_RTG_AFI_IPV6, 0, &h6), 0u);

  zil_rtg_l3_ucast_rtable_info info;
  // Only the VRF is filled in below; the topology comes from this initialisation, and the trace of
  // the failed lookup shows it as "base".
  ASSERT_EQ(zil_rtg_l3_ucast_rtable_info_init(&info), 0u);
  info.vrf = "red";
  uint32_t id = 0;
  ASSERT_EQ(zil_rtg_l3_ucast_rtable_find_id(h4, &info, &id), 0u);
  EXPECT_EQ(id, 17u);
  ASSERT_EQ(zil_rtg_l3_ucast_rtable_find_id(h6, &info, &id), 0u);
  EXPECT_EQ(id, 18u) << "the client's family picks the table";
  info.vrf = "blue";
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h4, &info, &id), st::kInvalid);
  EXPECT_TRUE(has_error("RTGMORV009", "failed to get table_id from pelm: vrf: blue topo: base tag: t1"));
  info.vrf = "red";
  // This is the lookup that worked before, so the failure comes from the host call alone. It gives
  // the same code as an unknown VRF, and a caller cannot tell the two apart.
  host_pelm_fail_next(HOST_PELM_CONTEXT_GET_TABLE_ID, 1);
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h4, &info, &id), st::kInvalid);

  zil_rtg_l3_ucast_rtable_attr attr{};
  ASSERT_EQ(zil_rtg_l3_ucast_rtable_get_attr(h6, 18, &attr), 0u);
  EXPECT_EQ(attr.afi, 2u);
  EXPECT_EQ(attr.scheme, 1u);
  EXPECT_EQ(attr.safi, 1u);
  EXPECT_STREQ(attr.vrf, "red");
  EXPECT_STREQ(attr.topology, "base");
  // The names belong to the caller after a successful call and must be freed before the same attr
  // is filled again.
  zil_rtg_l3_ucast_rtable_free_attr(&attr);
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_get_attr(h4, 99, &attr), st::kNotFound);
  EXPECT_TRUE(has_error("RTGMORV013", "failed to get table name and vrf name for table id 99"));
  // Table 17 exists, so this covers a failing host call, where 99 above covers an unknown ID; both
  // end in kNotFound.
  host_pelm_fail_next(HOST_PELM_GET_VRF_NAME_TABLE_NAME, 1);
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_get_attr(h4, 17, &attr), st::kNotFound);
  EXPECT_EQ(attr.vrf, nullptr) << "nothing is left to free after a failure";

  const uint32_t t = bind_table(h4, 17);
  ASSERT_NE(t, 0u);
  uint32_t table_id = 0;
  ASSERT_EQ(zil_rtg_rtable_get_id(t, &table_id), 0u);
  EXPECT_EQ(table_id, 17u);
  // Unbinding takes the handle by address, hence the copy of the const one.
  uint32_t t2 = t;
  EXPECT_EQ(zil_rtg_unbind_rtable(&t2), 0u);
  ASSERT_EQ(zil_rtg_unbind(&h4), 0u);
  ASSERT_EQ(zil_rtg_unbind(&h6), 0u);
}

// Once the process is non-preemptive, the machinery's threads and a client's
// dispatch thread share the scheduling lock: each must give it up while it
// waits, or the bind below never completes and the queue is never drained.
TEST_F(MorvShim, ThreadsMakeProgressUnderTheSchedulingLock) {
  start_morv();
  zil_rtg_clienth h = 0;
  // Waiting for this bind is the first check: its result has to get through while the threads
  // contend for the lock.
  ASSERT_EQ(bind(0x400, "t1", ZIL_RTG_AFI_IPV4, 0, &h, client_zdm()), 0u);
  host_kelt_client_info info{};
  ASSERT_EQ(host_kelt_client_get(host_kelt_client_find(1, "ospf-t1"), &info), 0);
  for (int i = 0; i < 50; ++i) {
    // The payload is a bare counter. What is checked is that the messages leave the queue, not
    // what the handler makes of them.
    const uint32_t word = static_cast<uint32_t>(i);
    ASSERT_EQ(host_kbq_deliver(info.queue, KBQ_LOCAL_NODE, KELT_SAP, KELT_OPCODE, &word,
                               sizeof word, 0),
              0);
  }
  EXPECT_TRUE(zil::test::eventually([&] { return host_kbq_waiting(info.queue) == 0; }))
      << "the receive handler on \"ZIL Async ZDM\" drains the queue";
  // A deferred call on the client's own dispatch manager runs as well.
  std::atomic<bool> ran{false};
  // The lambda captures nothing and gets the flag through the data pointer. The flag lives on this
  // stack, so the test has to wait for the call before it returns.
  ASSERT_EQ(zil_dm_execute(
                client_zdm(),
                [](zdmh, void *data, uint64_t) { static_cast<std::atomic<bool> *>(data)->store(true); },
                &ran, 0),
            0);
  EXPECT_TRUE(zil::test::eventually([&] { return ran.load(); }));
  host_nrt_lock_info lock{};
  // The lock's counters are read last, after the bind, the drained queue and the deferred call
  // have given the threads reasons to wait.
  host_nrt_lock_state(&lock);
  EXPECT_GE(lock.threads, 2u) << "the machinery's threads are non-preemptive";
  EXPECT_GT(lock.releases, 0u) << "and they gave the lock up while waiting";
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
}

// fini stops the queue's handler before unbinding the queue: messages keep
// arriving from another thread while the service stops, and nothing is
// re-armed on a queue that is gone.
TEST_F(MorvShim, StopsWhileTheQueueIsBusy) {
  start_morv();
  zil_rtg_clienth h = 0;
  ASSERT_EQ(bind(0x400, "t1", ZIL_RTG_AFI_IPV4, 0, &h), 0u);
  host_kelt_client_info info{};
  // The queue number is fetched while the client is still bound, since the sender goes on using it
  // after the unbind, when the client can no longer be looked up.
  ASSERT_EQ(host_kelt_client_get(host_kelt_client_find(1, "ospf-t1"), &info), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    const uint32_t word = 1;
    // The sender ends when told to or at the first delivery the host refuses, so a queue that
    // disappears under it is not an error.
    while (!stop.load() && host_kbq_deliver(info.queue, KBQ_LOCAL_NODE, KELT_SAP, KELT_OPCODE,
                                            &word, sizeof word, 0) == 0)
      sent.fetch_add(1);
  });
  // The stop begins only once traffic is flowing, otherwise the service could be gone before a
  // message had arrived.
  EXPECT_TRUE(zil::test::eventually([&] { return sent.load() > 100; }));
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
  zil_netinfra_fini();
  // The flag is raised only after fini has returned, so the sender is not told to stop at any
  // point of the shutdown. Joining before the counts are read rules out a late delivery changing
  // them, and keeps the captured locals alive for the thread.
  stop = true;
  sender.join();
  EXPECT_EQ(host_kbq_bound_count(), 0u);
  EXPECT_EQ(host_kbq_live_messages(), 0u) << "the unbound queue's messages are dropped";
}

}  // namespace
