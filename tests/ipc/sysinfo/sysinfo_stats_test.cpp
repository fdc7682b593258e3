// CPU utilisation and memory from the statistics request, and the request
// itself: every transport failure gives 14 with its trace and leaves no
// queue, message or copy behind; responses are read within what came.
#include <cerrno>
#include <climits>

#include "sysinfo_host.h"

namespace zil::test::sysinfo {
namespace {

ZIL_TEST_SUITE_KEEPS(SysinfoStats, mem_bit(ZIL_MEM_ZDT));

class SysinfoStats : public SysinfoTest {
 protected:
  void SetUp() override {
    SysinfoTest::SetUp();
    // 8 GiB total and 3 GiB free, in kilobytes; the three CPU figures differ so that a wrong pick
    // shows.
    host_.stats = Stats{8u << 20, 3u << 20, 11, 22, 33};
  }
};

TEST_F(SysinfoStats, TheIntervalPicksTheFigureAndIsReported) {
  struct Case {
    int32_t interval;
    uint64_t utilization;
    uint32_t used;
  };
  // Both sides of each limit: below 0 gives 0 and reports 0, 0 to 59 uses the 5-second figure, 60
  // to 299 the 60-second one, and 300 upward the last.
  const Case cases[] = {{-1, 0, 0},   {INT32_MIN, 0, 0}, {0, 11, 5},       {59, 11, 5},
                        {60, 22, 60}, {299, 22, 60},     {300, 33, 300},   {INT32_MAX, 33, 300}};
  for (const Case &c : cases) {
    uint64_t util = 99;
    uint32_t used = 99;
    EXPECT_EQ(zil_sysinfo_get_system_cpu_utilization(0, c.interval, &util, &used), 0u);
    EXPECT_EQ(util, c.utilization) << c.interval;
    EXPECT_EQ(used, c.used) << c.interval;
  }
  const std::vector<Bytes> reqs = host_.stats_requests();
  // Negative intervals send a request too, although their figure is 0 whatever the answer says.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0], Bytes([] {  // operation 1, no payload
              Bytes h(kHeader);
              put32(h, 0, 1);
              return h;
            }()));
}

TEST_F(SysinfoStats, MemoryIsKilobytesTimes1024In64Bits) {
  host_.stats.total_kb = 0xFFFFFFFFu;  // about 4 TiB
  host_.stats.free_kb = 5u << 20;      // 5 GiB
  uint64_t total = 0, free_bytes = 0;
  EXPECT_EQ(zil_sysinfo_get_total_system_memory(0, &total), 0u);
  EXPECT_EQ(zil_sysinfo_get_free_system_memory(0, &free_bytes), 0u);
  // The product needs 42 bits; in 32 bits it would come out as 0xFFFFFC00, and the 5 GiB below as
  // 1 GiB.
  EXPECT_EQ(total, uint64_t{0xFFFFFFFFu} * 1024u);
  EXPECT_EQ(free_bytes, uint64_t{5} << 30);
}

TEST_F(SysinfoStats, ANullOutputIsRefusedBeforeTheHostIsAsked) {
  uint64_t v = 0;
  uint32_t used = 0;
  EXPECT_EQ(zil_sysinfo_get_system_cpu_utilization(0, 5, nullptr, &used), 22u);
  EXPECT_EQ(zil_sysinfo_get_system_cpu_utilization(0, 5, &v, nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_get_free_system_memory(0, nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_get_total_system_memory(0, nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_get_total_system_memory_od(0, nullptr), 22u);
  EXPECT_EQ(binds(), 0u);
}

// One failure of the transport: how to cause it and the trace it leaves.
struct Switch {
  const char *name;
  std::function<void(Host &)> arm;
  const char *trace;
};

TEST_F(SysinfoStats, EachTransportFailureGives14WithItsTraceAndLeavesNothing) {
  const Switch switches[] = {
      {"bind", [](Host &) { host_kbq_fail_next(HOST_KBQ_BIND, 1, ENOSPC); },
       "ERROR: KBQ_BIND: KBQ Bind Failed"},
      {"send", [](Host &) { host_kbq_fail_next(HOST_KBQ_SEND, 1, ENOBUFS); },
       "ERROR: KBQ_SEND: KBQ Send Failed"},
      {"token 0", [](Host &) { host_kbq_zero_token_next(1); },
       "ERROR: KBQ_SEND_INVALID_TOKEN_1: KBQ Send Failed"},
      {"receive", [](Host &) { host_kbq_fail_next(HOST_KBQ_RECV, 1, EIO); },
       "ERROR: KBQ_RECEIVE_1: KBQ Receive Failed"},
      {"no answer",
       [](Host &h) { h.script_stats([](const Bytes &, Bytes *) { return false; }); },
       "ERROR: KBQ_RECEIVE_1: KBQ Receive Failed"},
      {"no payload",
       [](Host &h) {
         h.script_stats([](const Bytes &, Bytes *r) {
           r->clear();
           return true;
         });
       },
       "ERROR: KBQ_RECEIVE_PAYLOAD: KBQ Payload Failed"},
      {"status",
       [](Host &h) {
         h.script_stats([&h](const Bytes &, Bytes *r) {
           *r = response(stats_data(h.stats), 5);
           return true;
         });
       },
       "ERROR: KBQ_RECEIVE_PAYLOAD: KBQ Payload Failed"},
  };
  for (const Switch &s : switches) {
    SCOPED_TRACE(s.name);
    s.arm(host_);
    const uint32_t live = host_kbq_live_messages();
    uint64_t v = 7;
    EXPECT_EQ(zil_sysinfo_get_free_system_memory(0, &v), 14u);
    // The output keeps its old value on failure.
    EXPECT_EQ(v, 7u);
    EXPECT_TRUE(traced(s.trace));
    EXPECT_EQ(host_kbq_live_messages(), live);
    host_.script_stats([this](const Bytes &, Bytes *r) {
      *r = response(stats_data(host_.stats));
      return true;
    });
  }
}

// The response's copy is freed when the unbind fails; the queue stays bound
// (the one thing a failed unbind leaves), and the test unbinds it.
TEST_F(SysinfoStats, AFailedUnbindGives14AndFreesTheCopy) {
  int queue = -1;
  // Takes the place of the host's own responder, to learn the queue from the request's source
  // address; Host's destructor clears it.
  host_kbq_set_op_responder(
      kSystemNode, 91, kStatsOpcode,
      [](const kbq_msg_handle *request, void *ctx) {
        kbq_addr src{};
        ASSERT_EQ(kbq_saddr_get(request, &src), 0);
        *static_cast<int *>(ctx) = static_cast<int>(src.sap);
        const Bytes r = response(stats_data(Stats{1, 1, 1, 1, 1}));
        host_kbq_reply(request, kStatsOpcode + 1, r.data(), static_cast<uint32_t>(r.size()));
      },
      &queue);
  host_kbq_fail_next(HOST_KBQ_UNBIND, 1, EIO);
  uint64_t v = 0;
  EXPECT_EQ(zil_sysinfo_get_total_system_memory(0, &v), 14u);
  EXPECT_TRUE(traced("ERROR: KBQ_UNBIND: KBQ Unbind Failed"));
  ASSERT_GE(queue, 0);
  // Without this the base TearDown would find a queue still bound.
  EXPECT_EQ(kbq_unbind(queue, 0), 0);
}

TEST_F(SysinfoStats, AnAnswerAfterFourInterruptedReceivesIsUsedAfterFiveItFails) {
  uint64_t v = 0;
  // The fifth receive gets the answer, 3 GiB. Five interruptions in a row use up the attempts, and
  // the call fails with the trace of a receive error.
  host_kbq_fail_next(HOST_KBQ_RECV, 4, EINTR);
  EXPECT_EQ(zil_sysinfo_get_free_system_memory(0, &v), 0u);
  EXPECT_EQ(v, uint64_t{3} << 30);
  host_kbq_fail_next(HOST_KBQ_RECV, 5, EINTR);
  EXPECT_EQ(zil_sysinfo_get_free_system_memory(0, &v), 14u);
  EXPECT_TRUE(traced("ERROR: KBQ_RECEIVE_1: KBQ Receive Failed"));
  // Clears what may still be armed, so it cannot fail a later test's receive.
  host_kbq_fail_next(HOST_KBQ_RECV, 0, 0);
}

TEST_F(SysinfoStats, ResponsesAreReadWithinWhatWasDelivered) {
  struct Case {
    const char *name;
    size_t delivered_data;  // bytes after the header
    uint32_t stated;        // the header's length
    uint32_t result;
  };
  // The usable data is the smaller of the stated and the delivered length, and it has to hold all
  // 144 bytes. A stated 0xFFFFFFFF with 144 delivered gives 144 and passes; 144 stated with 143
  // delivered gives 143 and fails.
  const Case cases[] = {
      {"whole", kStatsSize, kStatsSize, 0},
      {"header only", 0, kStatsSize, 14},
      {"stated 0", kStatsSize, 0, 14},
      {"stated short", kStatsSize, kStatsSize - 1, 14},
      {"delivered short", kStatsSize - 1, kStatsSize, 14},
      {"stated beyond delivered", kStatsSize, 0xFFFFFFFFu, 0},
      {"more delivered than stated", kStatsSize + 4000, kStatsSize, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host_.script_stats([&](const Bytes &, Bytes *r) {
      Bytes data = stats_data(host_.stats);
      data.resize(c.delivered_data);
      *r = response(data);
      // response() stated the delivered size; this puts the case's own length over it.
      put32(*r, 4, c.stated);
      return true;
    });
    uint64_t v = 0;
    EXPECT_EQ(zil_sysinfo_get_total_system_memory(0, &v), c.result);
    if (c.result == 0) {
      EXPECT_EQ(v, uint64_t{8} << 30);
    }
  }
  // Shorter than a header.
  host_.script_stats([](const Bytes &, Bytes *r) {
    *r = Bytes(kHeader - 1);
    return true;
  });
  uint64_t v = 0;
  EXPECT_EQ(zil_sysinfo_get_total_system_memory(0, &v), 14u);
}

}  // namespace
}  // namespace zil::test::sysinfo
