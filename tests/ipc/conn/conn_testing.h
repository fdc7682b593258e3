// Channels under test: a dispatch instance with its pool, a handler that
// records events and connection events, and open helpers.
#pragma once

#include <zil/zil_dm.h>
#include <zil/zil_ipc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zil_testing.h"

namespace zil::test {

constexpr uint32_t kGone = 0xA0000020u;
constexpr uint32_t kBusyNow = 0x8000000Bu;
constexpr uint32_t kTimedOut = 0xA000006Eu;

// What a channel's handler saw.
struct Recorder {
  Signal signal;
  uint32_t all = 0;                                  // every event bit so far
  std::vector<uint32_t> events;                      // one entry per call
  std::vector<std::pair<uint32_t, uint32_t>> conns;  // {connection event, endpoint handle}
  std::vector<uint32_t> app_ids;                     // low word of each connection's application id
  std::function<void(ipch, uint32_t)> on;            // run inside the handler, when set

  template <class Pred>
  bool wait(Pred pred) {
    return signal.wait([&] { return pred(*this); });
  }
  bool wait_bits(uint32_t bits) {
    return wait([bits](const Recorder &r) { return (r.all & bits) == bits; });
  }
};

inline void record_events(ipch h, uint32_t events, void *arg) {
  auto *r = static_cast<Recorder *>(arg);
  std::vector<std::pair<uint32_t, uint32_t>> conns;
  std::vector<uint32_t> ids;
  uint32_t ev, ep;
  while (zil_ipc_get_connection_event(h, &ev, &ep) == 0) {
    conns.emplace_back(ev, ep);
    uint32_t record[4] = {};
    ids.push_back(zil_ipc_ep_get_app_id(h, ep, record) == 0 ? record[2] : 0xFFFFFFFFu);
  }
  if (r->on) r->on(h, events);
  r->signal.update([&] {
    r->all |= events;
    r->events.push_back(events);
    r->conns.insert(r->conns.end(), conns.begin(), conns.end());
    r->app_ids.insert(r->app_ids.end(), ids.begin(), ids.end());
  });
}

inline zil_ipc_attr server_attr() {
  zil_ipc_attr a;
  zil_ipc_attr_init(&a, ZIL_IPC_ROLE_SERVER);
  return a;
}
inline zil_ipc_attr client_attr(uint64_t app_id) {
  zil_ipc_attr a;
  zil_ipc_attr_init(&a, ZIL_IPC_ROLE_CLIENT);
  a.app_id = app_id;
  return a;
}

// A dispatch instance served by its own pool.
class Dispatch {
 public:
  Dispatch() {
    if (zil_dm_create(&dm_, "conn test", ZIL_DM_FLAG_PRIVATE) == 0) zil_dm_threadpool_create(dm_, 0, nullptr, nullptr);
  }
  ~Dispatch() {
    if (dm_) zil_dm_destroy(&dm_);
  }
  zdmh dm() const { return dm_; }

 private:
  zdmh dm_ = 0;
};

// A server (s_) and a client (c_) of one channel on one dispatch instance,
// both closed at the end. The recorders (again_ for a further endpoint a
// test opens) are declared before the dispatch instance: its handlers may
// still run until it is gone, so it goes first.
class ChannelPairTest : public ::testing::Test {
 protected:
  void open(const char *name, zil_ipc_attr sa, zil_ipc_attr ca) {
    ASSERT_EQ(zil_ipc_open(&s_, name, &sa, dispatch_.dm(), record_events, &server_), 0u);
    ASSERT_EQ(zil_ipc_open(&c_, name, &ca, dispatch_.dm(), record_events, &client_), 0u);
    ASSERT_TRUE(client_.wait_bits(ZIL_IPC_EV_READY));
  }
  void TearDown() override {
    if (c_) {
      EXPECT_EQ(zil_ipc_close(&c_), 0u);
    }
    if (s_) {
      EXPECT_EQ(zil_ipc_close(&s_), 0u);
    }
  }

  Recorder server_, client_, again_;
  Dispatch dispatch_;
  ipch s_ = 0, c_ = 0;
};

}  // namespace zil::test
