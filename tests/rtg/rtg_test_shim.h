// A routing back end of the tests' own, registered through the registration
// record like any shim: its bind answers at once, later from another
// thread, twice, or never, as the test plans; and a journal of what the
// client's callbacks saw, in order, with the thread each ran on. Below it,
// a back end with a real ordered route table that getters read in batches
// and updates change (Table).
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <zil/zil_async.h>
#include <zil/zil_dm.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_rtg.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zil_testing.h"
#include "zil_zdm.h"

namespace rtgtest {

namespace st = zil::test::status;
constexpr uint32_t kNotReady = st::kNotReady;
constexpr uint32_t kShimFailed = st::kIoFailed;
constexpr uint32_t kShimPending = 0x4000006Fu;
constexpr uint32_t kUnsupported = 0xA0000061u;
constexpr uint32_t kNotUp = 0xA000006Bu;
constexpr uint32_t kNoSuchTable = 0xA000006Fu;

// How the shim answers a bind.
enum class Answer {
  kOk,       // status 0
  kFail,     // kShimFailed
  kPending,  // 0x4000006F: the bind status comes later
  kTwice,    // provides twice (asynchronous bind)
  kLayer,    // the layer's own failure (provide_error_result, asynchronous bind)
  kHold,     // keeps the op id; the test answers, or never does
};

// What the shim saw and what the client's callbacks saw.
struct Shim {
  std::mutex m;
  std::condition_variable cv;
  Answer answer = Answer::kOk;
  uint32_t init_rc = 0;
  uint32_t second_provide_rc = 0;
  std::deque<uint32_t> held;            // op ids of held binds
  std::vector<std::string> calls;       // "init 3", "fini 3", "unbind"
  std::vector<std::string> delivered;   // what the callbacks saw, in order
  std::vector<pthread_t> threads;       // the thread of each delivery
  zdmh init_zdm = 0;                    // the dispatch manager init was given
  std::atomic<int> running{0};          // callbacks running now
  std::atomic<int> most_running{0};     // the most ever at once

  void log_call(const std::string &s) {
    std::lock_guard<std::mutex> hold(m);
    calls.push_back(s);
    cv.notify_all();
  }
  void deliver(const std::string &s) {
    const int now = running.fetch_add(1) + 1;
    int most = most_running.load();
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    // Give another dispatcher of the same client the chance to overlap.
    for (int i = 0; i < 50; ++i) sched_yield();
    {
      std::lock_guard<std::mutex> hold(m);
      delivered.push_back(s);
      threads.push_back(pthread_self());
      cv.notify_all();
    }
    running.fetch_sub(1);
  }
  std::vector<std::string> wait_delivered(size_t n) {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, zil::test::kWaitBound, [&] { return delivered.size() >= n; }))
      ADD_FAILURE() << "waited in vain for delivery " << n;
    return delivered;
  }
  std::vector<std::string> get_calls() {
    std::lock_guard<std::mutex> hold(m);
    return calls;
  }
  uint32_t take_held() {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, zil::test::kWaitBound, [&] { return !held.empty(); })) {
      ADD_FAILURE() << "no bind reached the shim";
      return 0;
    }
    const uint32_t op_id = held.front();
    held.pop_front();
    return op_id;
  }
};

inline Shim &shim() {
  static Shim s;
  return s;
}

// The shim's road for an answer: guard by op id, provide, yield.
inline uint32_t answer_bind(uint32_t op_id, uint32_t status) {
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_rtg_shim_op_guard(op_id, &ctx); rc != 0) return rc;
  const uint32_t rc = zil_rtg_shim_provide_bind_result(ctx, status);
  zil_rtg_shim_op_yield(ctx);
  return rc;
}

inline uint32_t op_init(zil_rtg_shim_info *info) {
  shim().init_zdm = info->zdm;
  shim().log_call("init " + std::to_string(info->shim_id));
  return shim().init_rc != 0 && info->shim_id == 3 ? shim().init_rc : 0;
}
inline uint32_t op_fini(zil_rtg_shim_info *info) {
  shim().log_call("fini " + std::to_string(info->shim_id));
  return 0;
}
inline uint32_t op_unbind(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *b) {
  shim().log_call("unbind " + std::string(b->tag != nullptr ? b->tag : ""));
  return 0;
}
inline uint32_t op_unbind_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                 zil_rtg_shim_rtable_ctx *) {
  return 0;
}
inline uint32_t op_bind_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                               zil_rtg_shim_rtable_ctx *) {
  return 0;
}
inline uint32_t op_rtable_upd(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                              zil_rtg_shim_rtable_ctx *, void *, const zil_rtg_rtable_upd_option *) {
  return 0;
}
inline uint32_t op_get_routes(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                              zil_rtg_shim_rtable_ctx *, void *, void *, uint32_t) {
  return 0;
}

inline uint32_t status_of(Answer a) {
  switch (a) {
    case Answer::kFail: return kShimFailed;
    case Answer::kPending: return kShimPending;
    default: return 0;
  }
}

inline uint32_t op_bind_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *) {
  return status_of(shim().answer);
}

inline uint32_t op_bind_async(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, uint32_t op_id) {
  const Answer a = shim().answer;
  if (a == Answer::kHold) {
    std::lock_guard<std::mutex> hold(shim().m);
    shim().held.push_back(op_id);
    shim().cv.notify_all();
    return 0;
  }
  if (a == Answer::kPending) return kShimPending;
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_rtg_shim_op_guard(op_id, &ctx); rc != 0) return rc;
  if (a == Answer::kLayer) {
    zil_rtg_shim_provide_error_result(ctx, st::kNotFound);
  } else {
    zil_rtg_shim_provide_bind_result(ctx, status_of(a));
    if (a == Answer::kTwice) shim().second_provide_rc = zil_rtg_shim_provide_bind_result(ctx, 0);
  }
  zil_rtg_shim_op_yield(ctx);
  return 0;
}

// A valid registration: id, masks, synchronous or asynchronous bind.
inline zil_rtg_shim_registration make_reg(uint32_t id, bool async_bind = false,
                                          uint32_t afi_mask = 0x3, uint32_t options = 0) {
  zil_rtg_shim_registration r;
  zil_rtg_shim_registration_init(&r);
  r.shim_id = id;
  r.name = "test shim";
  r.afi_mask = afi_mask;
  r.safi_mask = 0x1;
  r.options = options;
  r.ops.init = op_init;
  r.ops.fini = op_fini;
  if (async_bind)
    r.ops.bind_async = op_bind_async;
  else
    r.ops.bind_sync = op_bind_sync;
  r.ops.unbind = op_unbind;
  r.ops.bind_rtable_sync = op_bind_rtable;
  r.ops.unbind_rtable = op_unbind_rtable;
  r.ops.rtable_upd_sync = op_rtable_upd;
  r.ops.get_routes_sync = op_get_routes;
  return r;
}

// ---- the client's side ----

inline int note_result(const future *f) {
  zil_rtg_bind_result r{};
  const uint32_t rc = zil_rtg_bind_get_result(f, &r);
  shim().deliver("result " + std::to_string(rc) + " " + std::to_string(r.op_status));
  return 0;
}
inline int note_bind_status(const zil_rtg_bind_status_info *i) {
  shim().deliver("status " + std::to_string(i->status) + " " + std::to_string(i->info));
  return 0;
}
inline int note_flow_control(const zil_rtg_flow_control_info *i) {
  shim().deliver("flow " + std::to_string(reinterpret_cast<uintptr_t>(i->ctx)));
  return 0;
}
inline int note_repopulate(const zil_rtg_repopulate_info *i) {
  shim().deliver("repopulate " + std::to_string(i->table_id) + " " + std::to_string(i->word2) +
                 " " + std::to_string(i->word3));
  return 0;
}

inline zil_rtg_bind_attr make_attr(const char *tag, zdmh zdm = 0) {
  zil_rtg_bind_attr a;
  zil_rtg_bind_attr_init(&a);
  a.protocol = 0x400;
  a.tag = tag;
  a.afi = ZIL_RTG_AFI_IPV4;
  a.safi = ZIL_RTG_SAFI_UNICAST;
  a.zdm = zdm;
  a.flow_control_cb = note_flow_control;
  a.repopulate_cb = note_repopulate;
  a.cb_ctx = reinterpret_cast<void *>(uintptr_t{7});
  return a;
}

inline zil_async_req make_req(zil_async_callback cb = note_result) {
  zil_async_req r;
  zil_async_req_init(&r);
  r.callback = cb;
  return r;
}

// A dispatch manager served by one thread of its own.
inline zdmh make_client_zdm() { return zil::test::make_one_thread_zdm("rtg test client"); }

inline size_t thread_count() {
  size_t n = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

inline uint32_t requests_in_use() {
  zil_async_stats s{};
  zil_async_get_stats(&s);
  return s.in_use;
}

// Registers the shims a test names, starts the service, and stops it and
// deregisters them at the end; memory balanced once the threads of the
// dispatch managers have ended.
class RtgTest : public zil::test::FamilyMemoryBalance {
 protected:
  static void SetUpTestSuite() {
    std::thread([] {}).join();
    size_t fewest = thread_count();
    for (int i = 0; i < 1000; ++i) {
      sched_yield();
      fewest = std::min(fewest, thread_count());
    }
    baseline() = fewest;
    zdmh h = make_client_zdm();
    zil_dm_destroy(&h);
  }
  void SetUp() override {
    settle();
    FamilyMemoryBalance::SetUp();
  }
  void TearDown() override {
    if (client_zdm_ != 0) zil_dm_destroy(&client_zdm_);
    zil_netinfra_fini();
    for (uint32_t id : registered_) zil_rtg_shim_deregister(id);
    settle();
    FamilyMemoryBalance::TearDown();
  }
  void register_shim(const zil_rtg_shim_registration &r) {
    ASSERT_EQ(zil_rtg_shim_register(&r), 0u);
    registered_.push_back(r.shim_id);
  }
  void start(bool async_bind = false) {
    register_shim(make_reg(1, async_bind));
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
  zdmh client_zdm() {
    if (client_zdm_ == 0) client_zdm_ = make_client_zdm();
    return client_zdm_;
  }
  // Bind and collect (inline client): the handle of an up client.
  zil_rtg_clienth bind_up(const char *tag, const zil_rtg_bind_status_watch *watch = nullptr,
                          zdmh zdm = 0) {
    return bind_with(make_attr(tag, zdm), watch);
  }
  // Bind a client of these attributes and collect the result (inline
  // client): its handle.
  zil_rtg_clienth bind_with(zil_rtg_bind_attr a, const zil_rtg_bind_status_watch *watch = nullptr) {
    zil_async_req req = make_req(nullptr);
    zil_rtg_clienth h = 0;
    future f{};
    EXPECT_EQ(zil_rtg_bind_async(&a, watch, &req, &h, &f), 0u);
    EXPECT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_result r{};
    EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
    EXPECT_EQ(r.clienth, h);
    return h;
  }
  // Bind a table of an up client and collect the result: its handle.
  uint32_t bind_table(zil_rtg_clienth h, uint32_t table_id) {
    zil_async_req req = make_req(nullptr);
    uint32_t t = 0;
    future f{};
    EXPECT_EQ(zil_rtg_bind_rtable_async(h, table_id, &req, &t, &f), 0u);
    EXPECT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_rtable_result r{};
    EXPECT_EQ(zil_rtg_bind_rtable_get_result(&f, &r), 0u);
    EXPECT_EQ(r.rtableh, t);
    EXPECT_EQ(r.op_status, 0u);
    return t;
  }
  static size_t &baseline() {
    static size_t n = 0;
    return n;
  }
  static void settle() {
    zil::test::eventually([] { return thread_count() <= baseline(); }, std::chrono::seconds(5));
  }
  std::vector<uint32_t> registered_;
  zdmh client_zdm_ = 0;
};

// ---- a back end with a real route table ----
//
// IPv4 routes in one ordered table (address, then length), behind the
// table's mutex. A getter's list is read lazily while the client walks it,
// from where the batch starts, through the getter's filter, up to its batch
// size; updates apply their routes' actions to the table and set each
// route's status. Both operations answer synchronously (on "ZIL Sync ZDM"),
// inline on the caller's thread, from a thread of the back end's own, or
// when the test says so.

enum class Reply { kSync, kInline, kThread, kHold };

inline const char *reply_name(Reply r) {
  switch (r) {
    case Reply::kSync: return "sync";
    case Reply::kInline: return "inline";
    case Reply::kThread: return "thread";
    default: return "hold";
  }
}

using Key = std::pair<uint32_t, uint32_t>;  // host-order address, prefix length

struct TableRoute {
  zil_proto owner = 0x4;
  std::string tag;
  uint32_t metric = 1;
  std::vector<uint32_t> nhs;  // next-hop addresses, host order
};

// A route's status after an update that named a route the table lacks.
constexpr uint32_t kUpdMissing = 7;

inline uint32_t addr_of(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}
inline std::string text_of(const Key &k) {
  in_addr a{htonl(k.first)};
  char t[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, t, sizeof t);
  return std::string(t) + "/" + std::to_string(k.second);
}
inline Key key_of(const zil_rtg_l3_ucast_prefix &p) {
  if (p.addr.ss_family != AF_INET) return Key{0, 0};
  return Key{ntohl(reinterpret_cast<const sockaddr_in *>(&p.addr)->sin_addr.s_addr), p.len};
}
inline void set_prefix(zil_rtg_l3_ucast_prefix *p, const Key &k) {
  memset(p, 0, sizeof *p);
  auto *sin = reinterpret_cast<sockaddr_in *>(&p->addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(k.first);
  p->len = static_cast<uint16_t>(k.second);
}

// One getter list's batch, in the list's shim word.
struct ReadList {
  Key start{0, 0};
  bool after = false;        // the batch begins strictly after start
  uint32_t max = 0;
  bool has_filter = false;
  Key filter_prefix{0, 0};
  zil_proto filter_owner = 0;
  std::string filter_tag;
  bool filter_has_tag = false;
  uint32_t taken = 0;        // routes handed out in this batch
  Key last{0, 0};            // the last one handed out
  bool exhausted = false;    // the walk saw the table's end
  std::string cur_tag;       // the current route's owner tag
  std::vector<uint32_t> cur_nhs;
  size_t nh_at = 0;
};

struct Table {
  std::mutex m;  // the table and every field below
  std::condition_variable cv;
  std::map<Key, TableRoute> routes;
  Reply reply = Reply::kSync;
  uint32_t get_status = 0;                // the op status of every get
  uint32_t upd_status = 0;                // of every update
  uint32_t get_refusal = 0;               // what the next get's start answers
  std::vector<uint32_t> prefix_matches;   // the flag of each get, in order
  std::vector<std::string> updates;       // "add 10.0.0.0/24 nhs 2", in order
  std::vector<uint32_t> upd_tables;       // the table id of each update
  std::vector<std::string> options;       // "none" or "word N", per update
  std::deque<uint32_t> held;              // op ids the test answers
  std::vector<std::thread> workers;

  void put(const char *addr, uint32_t len, TableRoute r = {}) {
    std::lock_guard<std::mutex> hold(m);
    if (r.nhs.empty()) r.nhs.push_back(addr_of("192.0.2.1"));
    routes[Key{addr_of(addr), len}] = r;
  }
  void erase(const char *addr, uint32_t len) {
    std::lock_guard<std::mutex> hold(m);
    routes.erase(Key{addr_of(addr), len});
  }
  std::vector<std::string> keys() {
    std::lock_guard<std::mutex> hold(m);
    std::vector<std::string> out;
    for (const auto &[k, r] : routes) out.push_back(text_of(k));
    return out;
  }
  uint32_t take_held() {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, zil::test::kWaitBound, [&] { return !held.empty(); })) {
      ADD_FAILURE() << "no request reached the table's back end";
      return 0;
    }
    const uint32_t op_id = held.front();
    held.pop_front();
    return op_id;
  }
  void join_workers() {
    std::vector<std::thread> w;
    {
      std::lock_guard<std::mutex> hold(m);
      w.swap(workers);
    }
    for (std::thread &t : w) t.join();
  }
};

inline Table &table() {
  static Table t;
  return t;
}

// The table's match of a route against a batch's filter (m held).
inline bool table_matches(const ReadList &l, const Key &k, const TableRoute &r) {
  if (!l.has_filter) return true;
  if (l.filter_owner != 0 && r.owner != l.filter_owner) return false;
  if (l.filter_has_tag && r.tag != l.filter_tag) return false;
  const uint32_t len = l.filter_prefix.second;
  if (len == 0) return true;
  const uint32_t mask = len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len);
  return (k.first & mask) == (l.filter_prefix.first & mask) && k.second >= len;
}

// The next route of a batch after `from` (or from `from` itself), or none;
// fills the route record.
inline uint32_t table_read(ReadList *l, const Key &from, bool inclusive, zil_rtg_route *route) {
  if (l->taken >= l->max) return 0;
  std::lock_guard<std::mutex> hold(table().m);
  auto &routes = table().routes;
  for (auto it = inclusive ? routes.lower_bound(from) : routes.upper_bound(from);
       it != routes.end(); ++it) {
    if (!table_matches(*l, it->first, it->second)) continue;
    ++l->taken;
    l->last = it->first;
    l->cur_tag = it->second.tag;
    l->cur_nhs = it->second.nhs;
    zil_rtg_l3_ucast_route *v = zil_rtg_downcast_l3_ucast_route(route);
    set_prefix(&v->prefix, it->first);
    v->metric = it->second.metric;
    zil_rtg_route_owner owner{it->second.owner, l->cur_tag.empty() ? nullptr : l->cur_tag.c_str()};
    zil_rtg_route_set_owner(route, &owner);
    zil_rtg_shim_route_set_num_next_hops(route, static_cast<uint32_t>(l->cur_nhs.size()));
    return 1;
  }
  l->exhausted = true;
  return 0;
}

inline ReadList *read_list(zil_rtg_shim_rlist_ctx *c) {
  return reinterpret_cast<ReadList *>(c->shim_word);
}

inline uint32_t tl_create(zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *,
                          zil_rtg_shim_rlist_ctx *c, uint32_t) {
  c->shim_word = reinterpret_cast<uintptr_t>(new ReadList);
  return 0;
}
inline uint32_t tl_delete(zil_rtg_shim_rlist_ctx *c) {
  delete read_list(c);
  c->shim_word = 0;
  return 0;
}
inline uint32_t tl_reset(zil_rtg_shim_rlist_ctx *c) {
  *read_list(c) = ReadList{};
  return 0;
}
inline uint32_t tl_count(zil_rtg_shim_rlist_ctx *c, uint32_t *n) {
  *n = read_list(c)->taken;
  return 0;
}
inline uint32_t tl_first(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *r) {
  ReadList *l = read_list(c);
  l->taken = 0;
  l->exhausted = false;
  return table_read(l, l->start, !l->after, r);
}
inline uint32_t tl_next(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *r) {
  ReadList *l = read_list(c);
  return table_read(l, l->last, false, r);
}
// Where the next batch starts: the last route handed out; none once the
// walk saw the table's end (or handed out nothing).
inline uint32_t tl_last(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *r) {
  ReadList *l = read_list(c);
  if (l->exhausted || l->taken == 0) return 0;
  set_prefix(&zil_rtg_downcast_l3_ucast_route(r)->prefix, l->last);
  return 1;
}
inline uint32_t tl_nh(ReadList *l, zil_rtg_next_hop *n) {
  if (l->nh_at >= l->cur_nhs.size()) return 0;
  auto *sin = reinterpret_cast<sockaddr_in *>(&zil_rtg_downcast_l3_ucast_next_hop(n)->addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(l->cur_nhs[l->nh_at]);
  return 1;
}
inline uint32_t tl_first_nh(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *, zil_rtg_next_hop *n) {
  read_list(c)->nh_at = 0;
  return tl_nh(read_list(c), n);
}
inline uint32_t tl_next_nh(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *, zil_rtg_next_hop *n) {
  ++read_list(c)->nh_at;
  return tl_nh(read_list(c), n);
}

// Prepare a batch from the getter: where it starts, its size and filter.
inline uint32_t table_prepare(void *rlist_ctx, void *getter_word, uint32_t prefix_match) {
  auto *c = static_cast<zil_rtg_shim_rlist_ctx *>(rlist_ctx);
  auto *g = static_cast<zil_rtg_getter *>(getter_word);
  zil_rtg_l3_ucast_getter *view = zil_rtg_downcast_l3_ucast_getter(g);
  if (c == nullptr || view == nullptr) return st::kInvalid;
  ReadList *l = read_list(c);
  *l = ReadList{};
  l->start = key_of(view->prefix);
  l->after = prefix_match != 0;
  zil_rtg_getter_get_max_routes(g, &l->max);
  if (l->max == 0 || l->max > 1000000) l->max = 1000000;
  zil_rtg_filter *f = nullptr;
  zil_rtg_getter_get_filter(g, &f);
  if (zil_rtg_l3_ucast_filter *fv = zil_rtg_downcast_l3_ucast_filter(f)) {
    l->has_filter = true;
    l->filter_prefix = key_of(fv->prefix);
    l->filter_owner = fv->owner_protocol;
    l->filter_has_tag = fv->owner_tag != nullptr;
    if (l->filter_has_tag) l->filter_tag = fv->owner_tag;
  }
  std::lock_guard<std::mutex> hold(table().m);
  table().prefix_matches.push_back(prefix_match);
  return 0;
}

// Apply an update list of the library's own routes to the table.
inline uint32_t table_apply(void *rlist_ctx, const zil_rtg_shim_rtable_ctx *rtable,
                            const zil_rtg_rtable_upd_option *option) {
  auto *c = static_cast<zil_rtg_shim_rlist_ctx *>(rlist_ctx);
  std::lock_guard<std::mutex> hold(table().m);
  Table &t = table();
  t.upd_tables.push_back(rtable->table_id);
  t.options.push_back(option != nullptr ? "word " + std::to_string(option->word) : "none");
  for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(c->rlist, nullptr); r != nullptr;
       r = zil_rtg_rlist_get_next_route(c->rlist, r)) {
    const Key k = key_of(zil_rtg_downcast_l3_ucast_route(r)->prefix);
    uint32_t action = 0;
    zil_rtg_route_get_action(r, &action);
    TableRoute tr;
    for (zil_rtg_next_hop *n = zil_rtg_route_get_next_hop(r, nullptr); n != nullptr;
         n = zil_rtg_route_get_next_hop(r, n))
      tr.nhs.push_back(ntohl(reinterpret_cast<const sockaddr_in *>(
                                 &zil_rtg_downcast_l3_ucast_next_hop(n)->addr)
                                 ->sin_addr.s_addr));
    static const char *const kNames[] = {"add", "modify", "replace", "delete"};
    t.updates.push_back(std::string(action < 4 ? kNames[action] : "?") + " " + text_of(k) +
                        " nhs " + std::to_string(tr.nhs.size()));
    const bool known = t.routes.count(k) != 0;
    zil_rtg_route_status status{0, 0};
    if (action == ZIL_RTG_ROUTE_DELETE) {
      if (!known) status = {kUpdMissing, st::kNotFound};
      t.routes.erase(k);
    } else if (action == ZIL_RTG_ROUTE_MODIFY && !known) {
      status = {kUpdMissing, st::kNotFound};
    } else {
      t.routes[k] = tr;
    }
    zil_rtg_route_set_status(r, &status);
  }
  return 0;
}

// An asynchronous operation's answer: now, from a worker thread, or later.
template <class Provide>
uint32_t table_answer(uint32_t op_id, uint32_t status, Provide provide) {
  auto answer = [op_id, status, provide] {
    zil_async_ctx *ctx = nullptr;
    if (zil_rtg_shim_op_guard(op_id, &ctx) != 0) return;
    provide(ctx, status);
    zil_rtg_shim_op_yield(ctx);
  };
  Reply reply = Reply::kInline;
  {
    std::lock_guard<std::mutex> hold(table().m);
    reply = table().reply;
    if (reply == Reply::kHold) {
      table().held.push_back(op_id);
      table().cv.notify_all();
    }
  }
  if (reply == Reply::kThread) {
    std::thread worker(answer);
    std::lock_guard<std::mutex> hold(table().m);
    table().workers.push_back(std::move(worker));
  } else if (reply != Reply::kHold) {
    answer();
  }
  return 0;
}

inline uint32_t table_status(bool get) {
  std::lock_guard<std::mutex> hold(table().m);
  return get ? table().get_status : table().upd_status;
}

inline uint32_t top_get_routes_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                    zil_rtg_shim_rtable_ctx *, void *rlist, void *getter,
                                    uint32_t prefix_match) {
  if (uint32_t rc = table_prepare(rlist, getter, prefix_match); rc != 0) return rc;
  return table_status(true);
}
inline uint32_t top_get_routes_async(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                     zil_rtg_shim_rtable_ctx *, void *rlist, void *getter,
                                     uint32_t prefix_match, uint32_t op_id) {
  {
    std::lock_guard<std::mutex> hold(table().m);
    if (uint32_t refusal = std::exchange(table().get_refusal, 0u); refusal != 0) return refusal;
  }
  if (uint32_t rc = table_prepare(rlist, getter, prefix_match); rc != 0) return rc;
  return table_answer(op_id, table_status(true), zil_rtg_shim_provide_get_routes_result);
}
inline uint32_t top_rtable_upd_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                    zil_rtg_shim_rtable_ctx *rtable, void *rlist,
                                    const zil_rtg_rtable_upd_option *option) {
  table_apply(rlist, rtable, option);
  return table_status(false);
}
inline uint32_t top_rtable_upd_async(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                     zil_rtg_shim_rtable_ctx *rtable, void *rlist,
                                     const zil_rtg_rtable_upd_option *option, uint32_t op_id) {
  // Read before the answer: once provided, the list is the client's again.
  table_apply(rlist, rtable, option);
  return table_answer(op_id, table_status(false), zil_rtg_shim_provide_rtable_upd_result);
}

template <class Fn>
zil_rtg_shim_rlist_fn list_slot(Fn fn) {
  return reinterpret_cast<zil_rtg_shim_rlist_fn>(reinterpret_cast<void (*)()>(fn));
}

// The table's back end as shim 1: synchronous operations for Reply::kSync,
// asynchronous ones otherwise; get-routes lists from the table.
class RtgTableTest : public RtgTest {
 protected:
  void start_table(Reply reply, uint32_t options = 0) {
    {
      std::lock_guard<std::mutex> hold(table().m);
      table().reply = reply;
    }
    zil_rtg_shim_registration r = make_reg(1);
    r.options = options;
    if (reply != Reply::kSync) {
      r.ops.get_routes_sync = nullptr;
      r.ops.get_routes_async = top_get_routes_async;
      r.ops.rtable_upd_sync = nullptr;
      r.ops.rtable_upd_async = top_rtable_upd_async;
    } else {
      r.ops.get_routes_sync = top_get_routes_sync;
      r.ops.rtable_upd_sync = top_rtable_upd_sync;
    }
    register_shim(r);
    zil_rtg_shim_registration_rlist rl;
    zil_rtg_shim_registration_rlist_init(&rl);
    const zil_rtg_shim_rlist_fn get[9] = {
        list_slot(tl_create), list_slot(tl_reset), list_slot(tl_delete),
        list_slot(tl_count), list_slot(tl_first), list_slot(tl_next),
        list_slot(tl_last), list_slot(tl_first_nh), list_slot(tl_next_nh)};
    memcpy(rl.get, get, sizeof get);
    ASSERT_EQ(zil_rtg_shim_register_rlist(1, &rl), 0u);
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
  void TearDown() override {
    table().join_workers();
    RtgTest::TearDown();
    std::lock_guard<std::mutex> hold(table().m);
    table().routes.clear();
  }
  // Load n routes 10.0.i.0/24 (i from 0).
  static void load(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const std::string a = "10.0." + std::to_string(i) + ".0";
      table().put(a.c_str(), 24);
    }
  }
};

// Walk a getter's batch: the prefixes in order.
inline std::vector<std::string> walk(zil_rtg_getter *g) {
  zil_rtg_rlist *l = nullptr;
  zil_rtg_getter_get_rlist(g, &l);
  std::vector<std::string> out;
  for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(l, nullptr); r != nullptr;
       r = zil_rtg_rlist_get_next_route(l, r))
    out.push_back(text_of(key_of(zil_rtg_downcast_l3_ucast_route(r)->prefix)));
  return out;
}

// One batch through zil_async_wait: its op status, or a failure's code in rc.
inline uint32_t get_batch(zil_rtg_getter *g, uint32_t *op_status = nullptr) {
  zil_async_req req = make_req(nullptr);
  future f{};
  if (uint32_t rc = zil_rtg_get_routes_async(g, &req, &f); rc != 0) return rc;
  if (uint32_t rc = zil_async_wait(&f); rc != 0) return rc;
  zil_rtg_get_routes_result res{};
  const uint32_t rc = zil_rtg_get_routes_get_result(&f, &res);
  EXPECT_TRUE(rc != 0 || res.getter == g);
  if (op_status != nullptr) *op_status = res.op_status;
  return rc;
}

// Read a getter to its end: the batches, each as its prefixes.
inline std::vector<std::vector<std::string>> read_all(zil_rtg_getter *g, size_t most = 100000) {
  std::vector<std::vector<std::string>> batches;
  for (size_t i = 0; i < most; ++i) {
    uint32_t op = 0;
    EXPECT_EQ(get_batch(g, &op), 0u);
    EXPECT_EQ(op, 0u);
    batches.push_back(walk(g));
    if (zil_rtg_getter_next(g) != 1) break;
  }
  return batches;
}


// A route-event filter attached (direction 0) or detached (1) with class and
// attribute 1, waited for with zil_async_wait.
struct FilterChange {
  uint32_t start;      // the start's code; nothing else is set when it failed
  uint32_t result;     // zil_rtg_event_rte_upd_get_result's code
  uint32_t op_status;  // the shim's status
};
inline FilterChange change_rte_filter(zil_rtg_clienth h, uint32_t rtableh, uint32_t direction,
                                      uint32_t protocol, const char *mask = nullptr) {
  zil_rtg_event_rte_req req;
  zil_rtg_event_rte_req_init(&req);
  req.clienth = h;
  req.rtableh = rtableh;
  req.direction = direction;
  req.protocol = protocol;
  req.mask = mask;
  req.class_id = 1;
  req.attribute = 1;
  zil_async_req areq = make_req(nullptr);
  future f{};
  FilterChange c{zil_rtg_event_rte_upd_async(&req, &areq, &f), 0, 9};
  if (c.start != 0) return c;
  EXPECT_EQ(zil_async_wait(&f), 0u);
  c.result = zil_rtg_event_rte_upd_get_result(&f, &c.op_status);
  return c;
}

}  // namespace rtgtest
