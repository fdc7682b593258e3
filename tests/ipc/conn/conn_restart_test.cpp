// A channel outliving a crash: a server that dies without closing and
// opens the channel again (restart), a client that dies and whose
// application id comes back (adoption). Every participant is a process of
// its own, driven one step at a time by the test; the one that dies is
// killed while its signal thread waits on its endpoint's condition.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zil/zil_ipc.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn_testing.h"
#include "ipc_int.h"
#include "zil_child.h"

namespace {

using namespace zil::test;

ZIL_TEST_SUITE_KEEPS(IpcRestart, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

constexpr uint32_t kSlots = 32;
constexpr uint32_t kInline = 128;
constexpr uint32_t kBig = 20000;  // two of them fill the heap below
constexpr uint32_t kRoundTrips = 20;

// What a step answers: its result and up to six words.
struct Answer {
  uint32_t rc = 0;
  std::array<uint32_t, 6> w{};
};

// One process on a channel. The child runs steps the parent names, one at
// a time, and answers each, until the parent ends it. Reads on both sides
// are bounded (a hang shows as a failed step): the child's waits by the
// kit's bound, the parent's by twice that.
constexpr uint32_t kEnd = 0xFFFFFFFFu;
class Peer {
 public:
  using Steps = std::function<Answer(uint32_t step)>;

  // make() runs in the child, after the fork, and returns its steps.
  explicit Peer(std::function<Steps()> make) {
    signal(SIGPIPE, SIG_IGN);  // a dead child fails the step, not the test process
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      _exit(serve(down[0], up[1], make));
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Run a step; nothing when the child died or did not answer in time.
  std::optional<Answer> ask(uint32_t step) {
    if (write(to_, &step, sizeof step) != sizeof step) return std::nullopt;
    Answer a;
    if (!read_within(from_, &a, sizeof a, 2 * bound_ms())) return std::nullopt;
    return a;
  }

  // Stop the child, with its threads where they are.
  void stop() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }
  // Kill it (it closes nothing) and reap it.
  void crash() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // End it: its exit status (its own verdict).
  int finish() {
    if (write(to_, &kEnd, sizeof kEnd) != sizeof kEnd) return -1;
    bool exited = eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; });
    if (!exited) return -1;
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  static int bound_ms() { return static_cast<int>(std::chrono::milliseconds(kWaitBound).count()); }

  static bool read_within(int fd, void *buf, size_t len, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    return read(fd, buf, len) == static_cast<ssize_t>(len);
  }

  static int serve(int in, int out, const std::function<Steps()> &make) {
    Steps steps = make();
    for (;;) {
      uint32_t step;
      if (!read_within(in, &step, sizeof step, 2 * bound_ms())) return 90;
      if (step == kEnd) return 0;
      const Answer a = steps(step);
      if (write(out, &a, sizeof a) != sizeof a) return 91;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = 0;
};

zil_ipc_attr channel_attr(uint32_t role, uint64_t app_id) {
  zil_ipc_attr a;
  zil_ipc_attr_init(&a, role);
  a.app_id = app_id;
  if (role == ZIL_IPC_ROLE_SERVER) {
    a.ext_cs = 1;
    a.max_clients = 2;
    a.max_msg_count = kSlots;
    a.inline_size = kInline;
    a.heap_size = 64 * 1024;
  }
  return a;
}

// One side of the channel in its process: a dispatch instance, a recorder
// and the messages it holds.
struct Side {
  Recorder rec;       // outlives the instance whose threads call it
  Dispatch dispatch;
  ipch h = 0;
  std::vector<zil_ipc_msg> held;
  std::atomic<bool> echo{false};  // reply to every message, status = its value + 1

  Answer open(const char *name, const zil_ipc_attr &a) {
    rec.on = [this](ipch ch, uint32_t events) {
      if (!(events & ZIL_IPC_EV_MESSAGES) || !echo.load()) return;
      zil_ipc_msg in;
      while (zil_ipc_receive(ch, nullptr, &in, nullptr) == 0) zil_ipc_reply(ch, nullptr, in, value(in) + 1);
    };
    Answer r;
    r.rc = zil_ipc_open(&h, name, &a, dispatch.dm(), record_events, &rec);
    if (r.rc != 0) return r;
    if (!rec.wait_bits(ZIL_IPC_EV_READY)) return {1};
    r.w[0] = ready_event();
    return r;
  }
  uint32_t ready_event() {
    uint32_t ev = 0;
    rec.wait([&](const Recorder &x) {
      for (uint32_t e : x.events)
        if (e & ZIL_IPC_EV_READY) return ev = e, true;
      return false;
    });
    return ev;
  }
  static uint32_t value(zil_ipc_msg m) {
    void *data;
    uint32_t len, v = 0xFFFFFFFFu;
    if (zil_ipc_msg_get_buffer(m, &data, &len) == 0 && len >= 4) std::memcpy(&v, data, 4);
    return v;
  }
  // Allocate a message of len bytes that starts with v; 0 when none.
  zil_ipc_msg make(uint32_t len, uint32_t v) {
    zil_ipc_msg m{};
    void *data;
    if (zil_ipc_msg_alloc(h, len, &m, &data) == 0) std::memcpy(data, &v, 4);
    return m;
  }
  uint32_t send(zil_ipc_msg m, uint32_t dest = 0) {
    zil_ipc_send_attr to;
    zil_ipc_send_attr_init(&to);
    to.dest = dest;
    return zil_ipc_async_send(h, dest ? &to : nullptr, m);
  }
  bool receive(zil_ipc_msg *m) {
    return eventually([&] { return zil_ipc_receive(h, nullptr, m, nullptr) == 0; });
  }
  // Handler calls with ZIL_IPC_EV_MESSAGES (the recorder's lock held).
  static size_t message_events(const Recorder &x) {
    size_t n = 0;
    for (uint32_t e : x.events) n += (e & ZIL_IPC_EV_MESSAGES) != 0;
    return n;
  }
  // Round trips with an echoing peer, each reply taken once this side's
  // handler was told of it: every send and every reply must wake the
  // signal thread of the other side.
  uint32_t ping(uint32_t dest = 0) {
    for (uint32_t i = 0; i < kRoundTrips; ++i) {
      size_t seen = 0;
      rec.wait([&](const Recorder &x) { return seen = message_events(x), true; });
      zil_ipc_msg m = make(4, i), r;
      if (m.msgh == 0 || send(m, dest) != 0) return 100 + i;
      if (!rec.wait([&](const Recorder &x) { return message_events(x) > seen; })) return 200 + i;
      if (!receive(&r)) return 250 + i;
      uint32_t status = 0;
      if (zil_ipc_msg_get_status(r, &status) != 0 || status != i + 1) return 300 + i;
      if (zil_ipc_msg_free(&r) != 0) return 400 + i;
    }
    return 0;
  }
  Answer stats() {
    zil_ipc_stats st;
    Answer r;
    r.rc = zil_ipc_get_stats(h, &st);
    r.w = {st.alloc, st.rsv, st.producers, st.quota};
    return r;
  }
  // The connection events so far, two words each.
  Answer conns(size_t want) {
    Answer r;
    if (!rec.wait([&](const Recorder &x) { return x.conns.size() >= want; })) return {1};
    r.rc = static_cast<uint32_t>(rec.conns.size());
    for (size_t i = 0; i < rec.conns.size() && 2 * i + 1 < r.w.size(); ++i)
      r.w[2 * i] = rec.conns[i].first, r.w[2 * i + 1] = rec.conns[i].second;
    return r;
  }
  // Take the next message and, as a replier does between taking a slot out
  // of its ring and producing it back, reallocate it for the reply: the
  // slot is then held by this side but was allocated by the peer.
  Answer take_for_reply(const char *name, uint32_t own) {
    zil_ipc_msg m;
    if (!receive(&m)) return {1};
    char ring_name[40];
    std::snprintf(ring_name, sizeof ring_name, "%s.%u", name, own);
    zil_ring_ctx *r0 = nullptr, *mine = nullptr;
    zil_ring_msg_cb *slot;
    Answer r;
    r.rc = zil_ring_open((std::string(name) + ".0").c_str(), 0, kSlots, kInline, nullptr, &r0);
    if (r.rc == 0 && own != 0) r.rc = zil_ring_open(ring_name, static_cast<uint16_t>(own), kSlots, kInline, r0, &mine);
    if (r.rc == 0) r.rc = zil_ring_msg_handle_to_addr(r0, m.msgh, &slot);
    if (r.rc == 0) r.rc = zil_ring_msg_realloc(own ? mine : r0, slot);
    zil_ring_close(&mine);
    zil_ring_close(&r0);
    held.push_back(m);
    r.w[0] = m.msgh;
    if (r.rc == 0) r.rc = zil_ipc_msg_get_sender_ep(m, &r.w[1]);
    return r;
  }
  uint32_t free_held() {
    for (zil_ipc_msg &m : held)
      if (uint32_t rc = zil_ipc_msg_free(&m)) return rc;
    held.clear();
    return 0;
  }
  uint32_t close() { return zil_ipc_close(&h); }
};

// The test's own view of the channel: its control block and ring 0.
class Observer {
 public:
  explicit Observer(const char *name) : name_(name) {}
  ~Observer() {
    zil_ring_close(&r0_);
    if (cb_) zil_shm_close(&shm_);
  }
  bool attach() {
    uint32_t existed = 0;
    if (zil_shm_open(name_, sizeof(zil_ipc_shm_ctx), &shm_, &existed) != 0 || !existed) return false;
    cb_ = static_cast<zil_ipc_shm_ctx *>(shm_.addr);
    return zil_ring_open((std::string(name_) + ".0").c_str(), 0, kSlots, kInline, nullptr, &r0_) == 0;
  }
  zil_ipc_shm_ctx *cb() const { return cb_; }
  uint32_t free_slots() const { return zil_ring_get_free_count(r0_); }
  uint32_t alloc(uint32_t ep) const { return std::atomic_ref<uint32_t>(cb_->ep[ep].alloc).load(); }
  // The slot a msgh names, when it still carries that allocation.
  zil_ring_msg_cb *slot(uint32_t msgh) const {
    zil_ring_msg_cb *s = nullptr;
    return zil_ring_msg_handle_to_addr(r0_, msgh, &s) == 0 ? s : nullptr;
  }

  // Kill a peer while the signal thread of its endpoint waits on the
  // endpoint's condition: with the process stopped, the block's mutex is
  // free (the thread is inside its wait, which released it) and the
  // condition counts a waiter. A stop that catches the thread elsewhere
  // is let go and tried again.
  bool crash_while_waiting(Peer &peer, uint32_t ep) {
    zil_sep_shm &sep = cb_->ep[ep].sep;
    const bool caught = eventually([&] {
      peer.stop();
      int st = 0;
      if (waitpid(peer.pid(), &st, WUNTRACED) != peer.pid() || !WIFSTOPPED(st)) return false;
      const bool free_mutex = pthread_mutex_trylock(&sep.mutex) == 0;
      if (free_mutex) pthread_mutex_unlock(&sep.mutex);
      // glibc counts the waiters of a condition in __wrefs, from bit 3 up.
      const bool waiting = (std::atomic_ref<unsigned>(sep.cond.__data.__wrefs).load() >> 3) != 0;
      if (free_mutex && waiting) return true;
      peer.resume();
      return false;
    });
    if (!caught) return false;
    peer.crash();
    return true;
  }

 private:
  const char *name_;
  zil_shm_hdl shm_{};
  zil_ipc_shm_ctx *cb_ = nullptr;
  zil_ring_ctx *r0_ = nullptr;
};

// A peer whose steps are the members of a Side, by number.
using Script = std::map<uint32_t, std::function<Answer(Side &)>>;
Peer start(Script script) {
  return Peer([script] {
    auto side = std::make_shared<Side>();
    return Peer::Steps([side, script](uint32_t step) {
      auto it = script.find(step);
      return it == script.end() ? Answer{0xDEADu} : it->second(*side);
    });
  });
}

// A step's answer; a failure (and an answer no step gives) when there is none.
Answer ask(Peer &peer, uint32_t step) {
  std::optional<Answer> a = peer.ask(step);
  if (!a) ADD_FAILURE() << "no answer to step " << step << " of pid " << peer.pid();
  return a.value_or(Answer{0xFFFFu});
}

constexpr uint32_t kReadyReplay = ZIL_IPC_EV_READY | ZIL_IPC_EV_MESSAGES;

// Steps of the sides (each script uses some).
enum : uint32_t {
  kOpen = 1,
  kConns1,       // wait for one connection event (two, three: the next steps)
  kConns2,
  kConns3,
  kHoldBig,      // allocate two heap messages and keep them
  kSendThree,    // values 0, 1, 2 to the peer (a server: to the client it met)
  kTakeOne,      // receive one message and keep it
  kSendRequest,  // value 9 to the server
  kTakeForReply, // receive one and reallocate it for a reply
  kDrainTwo,     // receive two, answer their values, free them
  kHeapRoom,     // two heap messages fit again
  kFreeHeld,
  kEcho,         // from now on reply to every message
  kPing,
  kStats,
  kEpList,
  kClose,
};

Script common(const char *name, uint32_t role, uint64_t app_id) {
  return {
      {kOpen, [=](Side &s) { return s.open(name, channel_attr(role, app_id)); }},
      {kConns1, [](Side &s) { return s.conns(1); }},
      {kConns2, [](Side &s) { return s.conns(2); }},
      {kConns3, [](Side &s) { return s.conns(3); }},
      {kHoldBig,
       [](Side &s) {
         for (int i = 0; i < 2; ++i) {
           zil_ipc_msg m = s.make(kBig, 50 + i);
           if (m.msgh == 0) return Answer{1};
           s.held.push_back(m);
         }
         return Answer{};
       }},
      {kSendThree,
       [](Side &s) {
         const uint32_t dest = s.rec.conns.empty() ? 0 : s.rec.conns[0].second;
         for (uint32_t v = 0; v < 3; ++v)
           if (uint32_t rc = s.send(s.make(4, v), dest)) return Answer{rc};
         return Answer{};
       }},
      {kTakeOne,
       [](Side &s) {
         zil_ipc_msg m;
         if (!s.receive(&m)) return Answer{1};
         s.held.push_back(m);
         return Answer{0, {Side::value(m)}};
       }},
      {kSendRequest, [](Side &s) { return Answer{s.send(s.make(4, 9))}; }},
      {kTakeForReply, [=](Side &s) { return s.take_for_reply(name, role == ZIL_IPC_ROLE_SERVER ? 0 : 1); }},
      {kDrainTwo,
       [](Side &s) {
         Answer a;
         for (int i = 0; i < 2; ++i) {
           zil_ipc_msg m;
           if (!s.receive(&m)) return Answer{1};
           a.w[i] = Side::value(m);
           if ((a.rc = zil_ipc_msg_free(&m)) != 0) return a;
         }
         return a;
       }},
      {kHeapRoom,
       [](Side &s) {
         zil_ipc_msg a = s.make(kBig, 0), b = s.make(kBig, 1);
         const bool fit = a.msgh != 0 && b.msgh != 0;
         if (a.msgh) zil_ipc_msg_free(&a);
         if (b.msgh) zil_ipc_msg_free(&b);
         return Answer{fit ? 0u : 1u};
       }},
      {kFreeHeld, [](Side &s) { return Answer{s.free_held()}; }},
      {kEcho,
       [](Side &s) {
         s.echo.store(true);
         return Answer{};
       }},
      {kPing, [](Side &s) { return Answer{s.ping()}; }},
      {kStats, [](Side &s) { return s.stats(); }},
      {kEpList,
       [](Side &s) {
         Answer a;
         uint32_t n = 0;
         a.rc = zil_ipc_ep_get_list(s.h, &a.w[1], 4, &n);
         a.w[0] = n;
         return a;
       }},
      {kClose, [](Side &s) { return Answer{s.close()}; }},
  };
}

// Connection events as the answer of a conns step gives them.
std::vector<std::pair<uint32_t, uint32_t>> conns_of(const Answer &a) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (uint32_t i = 0; i < a.rc && 2 * i + 1 < a.w.size(); ++i) v.emplace_back(a.w[2 * i], a.w[2 * i + 1]);
  return v;
}

// The slot the survivor (`whose`) builds its reply in, still its own after
// the crash: allocated from the dead side's ring `alloc_ring`, on `ring`.
void expect_reply_slot_kept(const Observer &obs, const char *whose, uint32_t msgh, uint32_t ring,
                            uint32_t alloc_ring) {
  const zil_ring_msg_cb *slot = obs.slot(msgh);
  ASSERT_NE(slot, nullptr) << whose << " reply slot was given to the pool";
  EXPECT_EQ(slot->state, ZIL_RING_ALLOCATED);
  EXPECT_EQ(slot->ring, ring);
  EXPECT_EQ(slot->alloc_ring, alloc_ring);
}

// The two replayed messages come to `p` in order.
void expect_replay_drained(Peer &p) {
  const Answer drained = ask(p, kDrainTwo);
  ASSERT_EQ(drained.rc, 0u);
  EXPECT_EQ(drained.w[0], 1u);
  EXPECT_EQ(drained.w[1], 2u);
}

// The survivor frees what it held: every slot and credit is back.
void expect_all_back(const Observer &obs, Peer &survivor) {
  ASSERT_EQ(ask(survivor, kFreeHeld).rc, 0u);
  EXPECT_EQ(obs.free_slots(), kSlots);
  EXPECT_EQ(obs.alloc(0), 0u);
  EXPECT_EQ(obs.alloc(1), 0u);
}

// Every send of `sender` must wake the signal thread of `echoer` (the
// process that came back, or its peer); then both hold nothing, close and
// end cleanly.
void expect_ping_then_close(Peer &sender, Peer &echoer) {
  ASSERT_EQ(ask(echoer, kEcho).rc, 0u);
  EXPECT_EQ(ask(sender, kPing).rc, 0u);
  for (Peer *p : {&sender, &echoer}) {
    const Answer st = ask(*p, kStats);
    EXPECT_EQ(st.rc, 0u);
    EXPECT_EQ(st.w[0], 0u) << "nothing held";
  }
  EXPECT_EQ(ask(sender, kClose).rc, 0u);
  EXPECT_EQ(ask(echoer, kClose).rc, 0u);
  EXPECT_EQ(sender.finish(), 0);
  EXPECT_EQ(echoer.finish(), 0);
}

// The server dies holding two unsent heap messages and one message of its
// client, with two more of the client's queued for it; the client holds
// the server's three messages, one of them taken for a reply it builds in
// the server's slot. The server opens the channel again.
TEST(IpcRestart, ServerThatDiesAndOpensAgainReclaimsWhatItHeldAndReplays) {
  const char *name = "restart";
  Observer obs(name);
  Peer first(start(common(name, ZIL_IPC_ROLE_SERVER, 0)));
  ASSERT_EQ(ask(first, kOpen).rc, 0u);
  ASSERT_TRUE(obs.attach());
  Peer client(start(common(name, ZIL_IPC_ROLE_CLIENT, 0xC1)));
  ASSERT_EQ(ask(client, kOpen).rc, 0u);
  ASSERT_EQ(ask(first, kConns1).rc, 1u);
  ASSERT_EQ(ask(first, kHoldBig).rc, 0u);
  ASSERT_EQ(ask(first, kSendThree).rc, 0u);
  ASSERT_EQ(ask(client, kSendThree).rc, 0u);
  const Answer taken = ask(first, kTakeOne);
  ASSERT_EQ(taken.rc, 0u);
  EXPECT_EQ(taken.w[0], 0u);
  const Answer reply = ask(client, kTakeForReply);
  ASSERT_EQ(reply.rc, 0u);
  const uint32_t reply_msgh = reply.w[0], server_ep = reply.w[1];
  EXPECT_EQ(server_ep & 0xFFFF, 0u);
  EXPECT_EQ(obs.alloc(0), 5u) << "two held, three sent";
  EXPECT_EQ(obs.alloc(1), 3u);

  ASSERT_TRUE(obs.crash_while_waiting(first, 0));
  Peer again(start(common(name, ZIL_IPC_ROLE_SERVER, 0)));
  const Answer open = ask(again, kOpen);
  ASSERT_EQ(open.rc, 0u);
  EXPECT_EQ(open.w[0], kReadyReplay) << "ready, with the client's two messages to replay";
  EXPECT_EQ(obs.cb()->ep[0].restart_count, 1u);
  // Its heap messages and the client's message it had taken went back with
  // their credits; its messages at the client, the client's two queued
  // ones and the slot the client builds its reply in did not.
  EXPECT_EQ(obs.alloc(0), 3u);
  EXPECT_EQ(obs.alloc(1), 2u);
  EXPECT_EQ(obs.free_slots(), kSlots - 5);
  ASSERT_NO_FATAL_FAILURE(expect_reply_slot_kept(obs, "the client's", reply_msgh, 1, 0));
  EXPECT_EQ(ask(again, kHeapRoom).rc, 0u) << "the dead server's heap blocks were released";

  // The client hears of the restart: the old endpoint, then the restarted
  // one, under the handle it had.
  const Answer conns = ask(client, kConns2);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{ZIL_IPC_CONN_RESTARTED, server_ep},
                                                           {ZIL_IPC_CONN_RESTARTED_OPEN, server_ep}};
  EXPECT_EQ(conns_of(conns), want);
  // The replayed messages come in order; then everything goes back.
  for (Peer *p : {&again, &client}) ASSERT_NO_FATAL_FAILURE(expect_replay_drained(*p));
  ASSERT_NO_FATAL_FAILURE(expect_all_back(obs, client));

  // Every send of the client must wake the new server's signal thread.
  expect_ping_then_close(client, again);
}

// A client dies holding two unsent heap messages and one message of the
// server, with two more queued for it, while the server builds a reply in
// a slot the client allocated; a process with the same application id
// opens the channel and adopts the endpoint.
TEST(IpcRestart, ClientWithTheAppIdOfADeadOneAdoptsItsEndpoint) {
  const char *name = "adopt";
  Observer obs(name);
  Peer server(start(common(name, ZIL_IPC_ROLE_SERVER, 0)));
  ASSERT_EQ(ask(server, kOpen).rc, 0u);
  ASSERT_TRUE(obs.attach());
  Peer first(start(common(name, ZIL_IPC_ROLE_CLIENT, 0xA1)));
  ASSERT_EQ(ask(first, kOpen).rc, 0u);
  const Answer met = ask(server, kConns1);
  ASSERT_EQ(met.rc, 1u);
  ASSERT_EQ(met.w[0], ZIL_IPC_CONN_OPEN);
  const uint32_t client_ep = met.w[1];
  ASSERT_EQ(ask(first, kHoldBig).rc, 0u);
  ASSERT_EQ(ask(server, kSendThree).rc, 0u);
  const Answer taken = ask(first, kTakeOne);
  ASSERT_EQ(taken.rc, 0u);
  EXPECT_EQ(taken.w[0], 0u);
  ASSERT_EQ(ask(first, kSendRequest).rc, 0u);
  const Answer reply = ask(server, kTakeForReply);
  ASSERT_EQ(reply.rc, 0u);
  const uint32_t reply_msgh = reply.w[0];
  EXPECT_EQ(reply.w[1], client_ep);
  EXPECT_EQ(obs.alloc(1), 3u) << "two held, one sent";
  EXPECT_EQ(obs.alloc(0), 3u);

  ASSERT_TRUE(obs.crash_while_waiting(first, 1));
  Peer again(start(common(name, ZIL_IPC_ROLE_CLIENT, 0xA1)));
  const Answer open = ask(again, kOpen);
  ASSERT_EQ(open.rc, 0u);
  EXPECT_EQ(open.w[0], kReadyReplay) << "ready, with the server's two messages to replay";
  EXPECT_EQ(obs.cb()->ep[1].restart_count, 1u);
  EXPECT_EQ(obs.alloc(1), 1u) << "only the request the server replies in";
  EXPECT_EQ(obs.alloc(0), 2u) << "only the two queued to the client";
  EXPECT_EQ(obs.free_slots(), kSlots - 3);
  ASSERT_NO_FATAL_FAILURE(expect_reply_slot_kept(obs, "the server's", reply_msgh, 0, 1));
  EXPECT_EQ(ask(again, kHeapRoom).rc, 0u) << "the dead client's heap blocks were released";

  // The server sees the endpoint open, restarted, reopened: one handle throughout.
  const Answer conns = ask(server, kConns3);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{ZIL_IPC_CONN_OPEN, client_ep},
                                                           {ZIL_IPC_CONN_RESTARTED, client_ep},
                                                           {ZIL_IPC_CONN_RESTARTED_OPEN, client_ep}};
  EXPECT_EQ(conns_of(conns), want);
  const Answer list = ask(server, kEpList);
  EXPECT_EQ(list.w[0], 1u);
  EXPECT_EQ(list.w[1], client_ep);

  ASSERT_NO_FATAL_FAILURE(expect_replay_drained(again));
  ASSERT_NO_FATAL_FAILURE(expect_all_back(obs, server));

  // Every reply of the server must wake the new client's signal thread.
  expect_ping_then_close(again, server);
}

}  // namespace
