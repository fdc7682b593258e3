// Route lists: lists of the library's own routes (walked, reset and freed
// with nothing left), the next-hop action rule on a list's routes, and
// lists kept by a back end through its list operations: the pending item
// handed over at the next append, full lists, refused hand-overs and the
// walk of a get-routes list through the list's one route record.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "rtg_test_shim.h"

namespace {

using namespace rtgtest;

constexpr uint32_t kNotSupported = 0xA000005Fu;
constexpr uint32_t kHostFailed = 0xA000000Eu;
constexpr uint32_t kPushRefused = 0xA0000005u;
constexpr uint32_t kListFull = 0x40000069u;

ZIL_TEST_SUITE_KEEPS(RtgRlist, zil::test::mem_bit(ZIL_MEM_ZDT));

// IPv4 routes of type 0 only: the address is read as a sockaddr_in, and the downcast result is
// used without a null check. The const_cast is there because the downcast takes a non-const route;
// nothing is written through it.
std::string prefix_text(const zil_rtg_route *r) {
  auto *v = zil_rtg_downcast_l3_ucast_route(const_cast<zil_rtg_route *>(r));
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&v->prefix.addr)->sin_addr, text,
            sizeof text);
  return std::string(text) + "/" + std::to_string(v->prefix.len);
}

// ---- a back end that keeps lists itself ----

struct StoredRoute {
  std::string prefix;
  uint32_t action;
  // In push order. It stays empty until the library hands over the first next hop of this route.
  std::vector<uint32_t> nh_actions;
};

// State shared by the l_* operations below and the tests. The operations are plain functions with
// no user pointer, so they can reach it only through lists().
struct Lists {
  std::vector<std::string> journal;  // what the list operations saw, in order
  std::vector<StoredRoute> stored;   // what was pushed
  // Each can-append call returns the current value and then lowers it by one. A test sets 0 to
  // make the list full.
  uint32_t room_routes = 100;        // can-append answers while above 0
  uint32_t room_nhs = 100;
  // When this is not 0, a push is written to the journal but not stored, and this value is
  // returned.
  uint32_t push_rc = 0;              // the push answers
  uint32_t create_rc = 0;
  // The last argument of the create operation, kept even when create_rc makes the create fail.
  uint32_t create_word = 0;
  // Borrowed from the library at create. l_delete does not clear it, so it must not be used once
  // the list is gone.
  zil_rtg_shim_rlist_ctx *ctx = nullptr;
  // Index into stored. l_first, l_next and l_last move it, and nh_at reads the next hops of the
  // route it points at.
  size_t walk = 0;                   // get-routes list: the route being read
  // Index into nh_actions of stored[walk]. l_first_nh puts it back to 0, so each route's next hops
  // must be started there before l_next_nh is used.
  size_t walk_nh = 0;
};
// Built at the first call, with one instance for the process. Values a test sets here stay until
// something writes them again.
Lists &lists() {
  static Lists l;
  return l;
}

uint32_t l_create(zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *, zil_rtg_shim_rlist_ctx *c,
                  uint32_t word) {
  lists().journal.push_back("create " + std::to_string(c->usage));
  lists().ctx = c;
  lists().create_word = word;
  return lists().create_rc;
}
uint32_t l_delete(zil_rtg_shim_rlist_ctx *) {
  lists().journal.push_back("delete");
  return 0;
}
// Drops the routes and the walk position only. The room counters and the answer codes keep what
// the test set, so a full list stays full after a reset until the test makes room.
uint32_t l_reset(zil_rtg_shim_rlist_ctx *) {
  lists().journal.push_back("reset");
  lists().stored.clear();
  lists().walk = 0;
  return 0;
}
uint32_t l_count(zil_rtg_shim_rlist_ctx *, uint32_t *n) {
  *n = static_cast<uint32_t>(lists().stored.size());
  return 0;
}
// The journal entry comes before the refusal, so a refused push still shows as an attempt. The
// return code of the action getter is ignored: a route without an action is stored with the value
// the getter writes, 255.
uint32_t l_push_route(zil_rtg_shim_rlist_ctx *, zil_rtg_route *r) {
  uint32_t action = 0;
  zil_rtg_route_get_action(r, &action);
  lists().journal.push_back("push route " + prefix_text(r));
  if (lists().push_rc != 0) return lists().push_rc;
  lists().stored.push_back(StoredRoute{prefix_text(r), action, {}});
  return 0;
}
// Files the next hop under the route pushed last and ignores the route argument. This works
// because a route is pushed before its next hops; with nothing stored, back() would be undefined.
uint32_t l_push_nh(zil_rtg_shim_rlist_ctx *, zil_rtg_route *, zil_rtg_next_hop *n) {
  uint32_t action = 0;
  zil_rtg_next_hop_get_action(n, &action);
  lists().journal.push_back("push nh " + std::to_string(action));
  if (lists().push_rc != 0) return lists().push_rc;
  lists().stored.back().nh_actions.push_back(action);
  return 0;
}
// The word is the next-hop count the client gave to the append, so an append with 2 is journaled
// as "can route 2".
uint32_t l_can_route(zil_rtg_shim_rlist_ctx *, uint32_t word) {
  lists().journal.push_back("can route " + std::to_string(word));
  // The value before the decrement is returned: room 1 answers 1 and leaves 0, and the next call
  // answers 0. Testing for 0 first keeps the unsigned counter from wrapping.
  return lists().room_routes > 0 ? lists().room_routes-- : 0;
}
uint32_t l_can_nh(zil_rtg_shim_rlist_ctx *) {
  return lists().room_nhs > 0 ? lists().room_nhs-- : 0;
}
// The walk answers from what was stored (a get-routes list is preloaded).
void fill(zil_rtg_route *r) {
  const StoredRoute &s = lists().stored[lists().walk];
  zil_rtg_l3_ucast_route *v = zil_rtg_downcast_l3_ucast_route(r);
  const std::string addr = s.prefix.substr(0, s.prefix.find('/'));
  zil_rtg_l3_ucast_prefix_set(1, addr.c_str(),
                              static_cast<uint16_t>(std::stoi(s.prefix.substr(s.prefix.find('/') + 1))),
                              &v->prefix);
  zil_rtg_route_set_action(r, s.action);
  // The count travels with the route, so a client can ask for it before walking the next hops.
  zil_rtg_shim_route_set_num_next_hops(r, static_cast<uint32_t>(s.nh_actions.size()));
}
// Returns 1 when the record was filled and 0 when there is no route; the other walk operations
// answer the same way.
uint32_t l_first(zil_rtg_shim_rlist_ctx *, zil_rtg_route *r) {
  lists().walk = 0;
  if (lists().stored.empty()) return 0;
  fill(r);
  return 1;
}
uint32_t l_next(zil_rtg_shim_rlist_ctx *, zil_rtg_route *r) {
  // The index moves before the test. With three routes stored it goes from 0 to 1 and 2, and at 3
  // the walk ends with the record left as it was.
  if (++lists().walk >= lists().stored.size()) return 0;
  fill(r);
  return 1;
}
// Moves the shared walk position to the end, so next hops read afterwards are those of the last
// route and a walk in progress has nothing left.
uint32_t l_last(zil_rtg_shim_rlist_ctx *, zil_rtg_route *r) {
  if (lists().stored.empty()) return 0;
  lists().walk = lists().stored.size() - 1;
  fill(r);
  return 1;
}
// Reads the next hop at walk and walk_nh. A route with two next hops answers at 0 and 1 and ends
// at 2; only the action is written to the record.
uint32_t nh_at(zil_rtg_next_hop *n) {
  const StoredRoute &s = lists().stored[lists().walk];
  if (lists().walk_nh >= s.nh_actions.size()) return 0;
  zil_rtg_next_hop_set_action(n, s.nh_actions[lists().walk_nh]);
  return 1;
}
uint32_t l_first_nh(zil_rtg_shim_rlist_ctx *, zil_rtg_route *, zil_rtg_next_hop *n) {
  lists().walk_nh = 0;
  return nh_at(n);
}
uint32_t l_next_nh(zil_rtg_shim_rlist_ctx *, zil_rtg_route *, zil_rtg_next_hop *n) {
  ++lists().walk_nh;
  return nh_at(n);
}

// Erases the signature so that operations of different types fit one table. A pointer stored this
// way must be cast back to its real type before the call, because calling through another function
// type is undefined. The compiler can't check that an operation has the right signature for its
// position.
template <class Fn>
zil_rtg_shim_rlist_fn slot(Fn fn) {
  return reinterpret_cast<zil_rtg_shim_rlist_fn>(reinterpret_cast<void (*)()>(fn));
}

// kUpdate and kGet fill different tables of the registration, and a list usage served by one is
// not served by the other.
enum class ListOps { kNone, kUpdate, kGet };

class RtgRlist : public RtgTest {
 protected:
  // Start with one shim, with list operations for one usage or none, and
  // bind an up client with one bound table.
  void start_lists(ListOps ops) {
    // The shim is registered first, then its list operations, and both come before
    // zil_netinfra_init and the binding of the client.
    zil_rtg_shim_registration r = make_reg(1);
    register_shim(r);
    if (ops != ListOps::kNone) {
      zil_rtg_shim_registration_rlist rl;
      zil_rtg_shim_registration_rlist_init(&rl);
      if (ops == ListOps::kUpdate) {
        // The position in the array decides what an operation is used for. All entries have the
        // same type after slot(), so two swapped entries would still compile.
        const zil_rtg_shim_rlist_fn upd[12] = {
            slot(l_create), slot(l_reset), slot(l_delete), slot(l_count),
            slot(l_push_route), slot(l_push_nh), slot(l_can_route), slot(l_can_nh),
            slot(l_first), slot(l_next), slot(l_first_nh), slot(l_next_nh)};
        memcpy(rl.upd, upd, sizeof upd);
      } else {
        // There are no push or can-append entries here, and l_last is added. The later positions
        // therefore differ from those of the update table.
        const zil_rtg_shim_rlist_fn get[9] = {
            slot(l_create), slot(l_reset), slot(l_delete), slot(l_count), slot(l_first),
            slot(l_next), slot(l_last), slot(l_first_nh), slot(l_next_nh)};
        memcpy(rl.get, get, sizeof get);
      }
      // A failed ASSERT leaves only this helper, not the test that called it. client_ is then
      // still 0, and TearDown has no client to unbind.
      ASSERT_EQ(zil_rtg_shim_register_rlist(1, &rl), 0u);
    }
    ASSERT_EQ(zil_netinfra_init(0), 0u);
    client_ = bind_up("lists");
    table_ = bind_table(client_, 9);
  }
  void TearDown() override {
    // The client is unbound before the base class tears down what it was bound to. client_ is 0 if
    // start_lists did not get as far as binding.
    if (client_ != 0) {
      EXPECT_EQ(zil_rtg_unbind(&client_), 0u);
    }
    RtgTest::TearDown();
  }
  // Append a route with a prefix and an action.
  uint32_t append(zil_rtg_rlist *l, const char *addr, uint32_t action, zil_rtg_route **r,
                  uint32_t num_nhs = 1) {
    // A refusal goes back to the caller unchanged, with no prefix or action written. On success
    // both are filled in after the append, which is early enough for a back-end list too, as the
    // route is handed over only at the next append.
    uint32_t rc = zil_rtg_rlist_append_route(l, num_nhs, r);
    if (rc != 0) return rc;
    EXPECT_EQ(zil_rtg_l3_ucast_prefix_set(1, addr, 24, &zil_rtg_downcast_l3_ucast_route(*r)->prefix), 0u);
    // 255 stands for a route left without an action.
    if (action != 255) {
      EXPECT_EQ(zil_rtg_route_set_action(*r, action), 0u);
    }
    return 0;
  }
  zil_rtg_clienth client_ = 0;
  uint32_t table_ = 0;
};

// ---- lists of the library's own routes ----

TEST_F(RtgRlist, OwnRoutesAreDistinctRecordsWalkedInOrder) {
  start_lists(ListOps::kNone);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  uint32_t t = 0;
  EXPECT_EQ(zil_rtg_rlist_get_route_table(l, &t), 0u);
  EXPECT_EQ(t, table_);
  // NULL as the previous route asks for the first one, so an empty list answers NULL at once.
  EXPECT_EQ(zil_rtg_rlist_get_next_route(l, nullptr), nullptr);

  // Next hops take their action from their route's.
  const struct {
    const char *addr;
    uint32_t action;
    // What a new next hop starts with: 10 under add and replace, 12 under delete. Modify gives no
    // single answer, so the next hop stays unset and reads as 255.
    uint32_t nh_action;
  } kRoutes[] = {{"10.0.1.0", ZIL_RTG_ROUTE_ADD, 10},
                 {"10.0.2.0", ZIL_RTG_ROUTE_REPLACE, 10},
                 {"10.0.3.0", ZIL_RTG_ROUTE_DELETE, 12},
                 {"10.0.4.0", ZIL_RTG_ROUTE_MODIFY, 255}};
  std::vector<zil_rtg_route *> made;
  for (const auto &c : kRoutes) {
    zil_rtg_route *r = nullptr;
    ASSERT_EQ(append(l, c.addr, c.action, &r), 0u);
    for (int i = 0; i < 2; ++i) {
      zil_rtg_next_hop *n = nullptr;
      ASSERT_EQ(zil_rtg_route_append_next_hop(r, &n), 0u);
      uint32_t a = 0;
      // The return code is not checked because the modify row has no action to get; the value
      // written, 255, is what the test compares.
      zil_rtg_next_hop_get_action(n, &a);
      EXPECT_EQ(a, c.nh_action) << c.addr;
    }
    made.push_back(r);
  }
  EXPECT_NE(made[0], made[1]);
  uint32_t n = 0;
  EXPECT_EQ(zil_rtg_rlist_get_num_routes(l, &n), 0u);
  EXPECT_EQ(n, 4u);

  size_t i = 0;
  for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(l, nullptr); r != nullptr;
       r = zil_rtg_rlist_get_next_route(l, r), ++i) {
    // Stops the test before made is indexed past its end, should the walk return more routes than
    // were appended.
    ASSERT_LT(i, made.size());
    EXPECT_EQ(r, made[i]);
    EXPECT_EQ(prefix_text(r), std::string(kRoutes[i].addr) + "/24");
    uint32_t count = 0;
    EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, &count), 0u);
    EXPECT_EQ(count, 2u);
    int hops = 0;
    for (zil_rtg_next_hop *h = zil_rtg_route_get_next_hop(r, nullptr); h != nullptr;
         h = zil_rtg_route_get_next_hop(r, h))
      ++hops;
    EXPECT_EQ(hops, 2);
  }
  EXPECT_EQ(i, 4u);

  // A reset empties the list (the balance sees every route and next hop
  // freed); it takes routes again afterwards.
  EXPECT_EQ(zil_rtg_reset_rlist(l), 0u);
  EXPECT_EQ(zil_rtg_rlist_get_num_routes(l, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zil_rtg_rlist_get_next_route(l, nullptr), nullptr);
  zil_rtg_route *r = nullptr;
  ASSERT_EQ(append(l, "10.9.0.0", ZIL_RTG_ROUTE_ADD, &r), 0u);
  zil_rtg_next_hop *h = nullptr;
  ASSERT_EQ(zil_rtg_route_append_next_hop(r, &h), 0u);
  // The list still holds a route with a next hop, so deleting it has to free those as well. The
  // caller's pointer is set to NULL, which makes the second delete a harmless no-op.
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u) << "a NULL list";
}

TEST_F(RtgRlist, ANextHopForARouteWithoutActionIsNotAdded) {
  start_lists(ListOps::kNone);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  zil_rtg_route *r = nullptr;
  ASSERT_EQ(append(l, "10.0.1.0", 255, &r), 0u);
  zil_rtg_next_hop *n = nullptr;
  EXPECT_EQ(zil_rtg_route_append_next_hop(r, &n), kHostFailed);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(zil_rtg_route_get_next_hop(r, nullptr), nullptr) << "nothing was left in the list";
  // Starts at 9 so that the 0 checked below must have been written by the getter.
  uint32_t count = 9;
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, &count), 0u);
  EXPECT_EQ(count, 0u);
  // Once the route has an action the next append works as usual.
  ASSERT_EQ(zil_rtg_route_set_action(r, ZIL_RTG_ROUTE_ADD), 0u);
  ASSERT_EQ(zil_rtg_route_append_next_hop(r, &n), 0u);
  EXPECT_EQ(zil_rtg_route_get_next_hop(r, nullptr), n);
  EXPECT_EQ(zil_rtg_route_get_next_hop(r, n), nullptr);
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

// steps and want have the same length: want[i] is the answer to setting steps[i] on the i-th next
// hop of one route.
struct ActionCase {
  const char *what;
  uint32_t route_action;
  std::vector<uint32_t> steps;  // the action set on each next hop in turn
  std::vector<uint32_t> want;
};

TEST_F(RtgRlist, NextHopActionsFollowTheRoute) {
  start_lists(ListOps::kNone);
  // For a modify route the accepted actions may repeat or rise but not fall. In "modify never goes
  // back" 12 is accepted, 11 and 10 are then refused as lower, and a second 12 is accepted because
  // equal is allowed. The refused attempts do not lower the bar.
  const ActionCase kCases[] = {
      {"add takes only add", 0, {11, 12, 10}, {st::kIncompatible, st::kIncompatible, 0}},
      {"replace takes only add", 2, {12, 10}, {st::kIncompatible, 0}},
      {"delete takes only delete", 3, {10, 11, 12}, {st::kIncompatible, st::kIncompatible, 0}},
      {"modify goes up", 1, {10, 11, 12}, {0, 0, 0}},
      {"modify never goes back", 1, {12, 11, 10, 12},
       {0, st::kIncompatible, st::kIncompatible, 0}},
      {"modify after modify", 1, {11, 10, 11}, {0, st::kIncompatible, 0}},
      {"an action outside 10..12", 1, {9, 13}, {st::kInvalid, st::kInvalid}},
  };
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  for (const ActionCase &c : kCases) {
    SCOPED_TRACE(c.what);
    zil_rtg_route *r = nullptr;
    ASSERT_EQ(append(l, "10.0.0.0", c.route_action, &r), 0u);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      zil_rtg_next_hop *n = nullptr;
      // Each step uses a new next hop and leaves the earlier ones on the route, since under modify
      // their actions decide what the new one may take.
      ASSERT_EQ(zil_rtg_route_append_next_hop(r, &n), 0u);
      EXPECT_EQ(zil_rtg_next_hop_set_action(n, c.steps[i]), c.want[i]) << "step " << i;
    }
  }
  // A route whose action was taken away after its next hops came.
  zil_rtg_route *r = nullptr;
  ASSERT_EQ(append(l, "10.0.0.0", ZIL_RTG_ROUTE_ADD, &r), 0u);
  zil_rtg_next_hop *n = nullptr;
  ASSERT_EQ(zil_rtg_route_append_next_hop(r, &n), 0u);
  // The reset clears the action but leaves the next hop attached. Without a route action to check
  // against, even add is refused, although a next hop that belongs to no route would accept it.
  zil_rtg_reset_route(0, r);
  EXPECT_EQ(zil_rtg_next_hop_set_action(n, ZIL_RTG_NH_ADD), st::kInvalid);
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

TEST_F(RtgRlist, ListRefusalsAndClientWords) {
  start_lists(ListOps::kNone);
  zil_rtg_rlist *l = nullptr;
  // One bad argument at a time: no out pointer, table 0, then a table handle that was not given
  // out.
  EXPECT_EQ(zil_rtg_create_rlist(table_, 0, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_create_rlist(0, 0, &l), st::kInvalid);
  EXPECT_EQ(zil_rtg_create_rlist(table_ + 1, 0, &l), st::kInvalid) << "no such table";
  EXPECT_EQ(zil_create_rlist_internal(ZIL_RTG_RLIST_GET_ROUTES, 0, table_, &l), kNotSupported)
      << "a get-routes list needs the back end's list operations";
  EXPECT_EQ(l, nullptr);
  // Unlike a get-routes list, an event list can be made without list operations from the back end,
  // so the remaining checks have a real list to work on.
  ASSERT_EQ(zil_create_rlist_internal(ZIL_RTG_RLIST_EVENT, 0, table_, &l), 0u);
  zil_rtg_route *r = nullptr;
  EXPECT_EQ(zil_rtg_rlist_append_route(l, 0, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_rlist_append_route(nullptr, 0, &r), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_append_next_hop(nullptr, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_rlist_get_next_route(nullptr, nullptr), nullptr);
  EXPECT_EQ(zil_rtg_route_get_next_hop(nullptr, nullptr), nullptr);
  EXPECT_EQ(zil_rtg_reset_rlist(nullptr), st::kInvalid);
  // A missing address is refused, while the address of a NULL list pointer is accepted as nothing
  // to delete.
  EXPECT_EQ(zil_rtg_delete_rlist(nullptr), st::kInvalid);
  uint32_t n = 0;
  EXPECT_EQ(zil_rtg_rlist_get_num_routes(nullptr, &n), st::kInvalid);
  EXPECT_EQ(zil_rtg_rlist_get_route_table(l, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_rlist_set_last_in_batch(nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_rlist_set_last_in_batch(l), 0u);
  EXPECT_EQ(zil_rtg_shim_rlist_set_last_in_batch(nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_shim_rlist_set_last_in_batch(l), 0u);
  EXPECT_EQ(zil_rtg_shim_rlist_get_last_route(l), nullptr) << "own routes have no batch";
  // Three different values, so that a getter mixing up its out parameters would be noticed.
  EXPECT_EQ(zil_rtg_wbt_rlist_set_pred(l, 0xBEEF, 3, 4), 0u);
  uint16_t w16 = 0;
  uint8_t a = 0, b = 0;
  EXPECT_EQ(zil_rtg_wbt_rlist_get_pred(l, &w16, &a, &b), 0u);
  EXPECT_EQ(w16, 0xBEEF);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
  EXPECT_EQ(zil_rtg_wbt_rlist_get_pred(l, nullptr, &a, &b), st::kInvalid);
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);

  // An unbound table gives no lists.
  uint32_t t = table_;
  EXPECT_EQ(zil_rtg_unbind_rtable(&t), 0u);
  EXPECT_EQ(zil_rtg_create_rlist(table_, 0, &l), st::kInvalid);
}

// ---- lists kept by the back end ----

TEST_F(RtgRlist, TheBackEndGetsEachItemAtTheNextAppend) {
  start_lists(ListOps::kUpdate);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  // The context given to the back end at create points back to the list the client received.
  EXPECT_EQ(lists().ctx->rlist, l);
  EXPECT_EQ(lists().ctx->usage, 0u);
  // Drops the create entry so that the comparison below starts at the first append.
  lists().journal.clear();

  zil_rtg_route *r1 = nullptr;
  ASSERT_EQ(append(l, "10.0.1.0", ZIL_RTG_ROUTE_ADD, &r1, 2), 0u);
  zil_rtg_next_hop *n1 = nullptr, *n2 = nullptr;
  ASSERT_EQ(zil_rtg_route_append_next_hop(r1, &n1), 0u);
  ASSERT_EQ(zil_rtg_route_append_next_hop(r1, &n2), 0u);
  EXPECT_EQ(n1, n2) << "one next-hop record";
  zil_rtg_route *r2 = nullptr;
  ASSERT_EQ(append(l, "10.0.2.0", ZIL_RTG_ROUTE_DELETE, &r2, 0), 0u);
  EXPECT_EQ(r1, r2) << "one route record";
  // The pending item is pushed before room is asked for. The second next hop goes over when the
  // second route is appended, ahead of "can route 0", and that route itself is not in the journal
  // yet.
  EXPECT_EQ(lists().journal,
            (std::vector<std::string>{"can route 2", "push route 10.0.1.0/24", "push nh 10",
                                      "push nh 10", "can route 0"}))
      << "each item went over before its record was reused; the last is still pending";

  // A full list: nothing is added, the record keeps the route before.
  lists().room_routes = 0;
  zil_rtg_route *r3 = nullptr;
  EXPECT_EQ(zil_rtg_rlist_append_route(l, 1, &r3), kListFull);
  EXPECT_EQ(r3, nullptr);
  EXPECT_EQ(prefix_text(r1), "10.0.2.0/24");
  uint32_t stored = 0;
  EXPECT_EQ(zil_rtg_rlist_get_num_routes(l, &stored), 0u);
  EXPECT_EQ(stored, 2u) << "the route before the refusal went over";
  EXPECT_EQ(lists().stored[1].prefix, "10.0.2.0/24");

  // Reset: the back end empties its list; filling starts over.
  lists().room_routes = 100;
  EXPECT_EQ(zil_rtg_reset_rlist(l), 0u);
  ASSERT_EQ(append(l, "10.0.3.0", ZIL_RTG_ROUTE_ADD, &r3), 0u);
  ASSERT_EQ(zil_rtg_route_append_next_hop(r3, &n1), 0u);
  // The route went over with the first next-hop append, so the back end holds one route. Room for
  // next hops is counted apart from room for routes.
  lists().room_nhs = 0;
  EXPECT_EQ(zil_rtg_route_append_next_hop(r3, &n2), kListFull);
  EXPECT_EQ(lists().stored.size(), 1u);
  uint32_t count = 0;
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(r3, &count), 0u);
  EXPECT_EQ(count, 1u) << "the refused next hop is not counted";
  lists().journal.clear();
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
  // The delete is the only call the back end sees; no reset comes before it.
  EXPECT_EQ(lists().journal, (std::vector<std::string>{"delete"}));
}

TEST_F(RtgRlist, ARefusedHandOverIsReported) {
  start_lists(ListOps::kUpdate);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  zil_rtg_route *r = nullptr;
  ASSERT_EQ(append(l, "10.0.1.0", ZIL_RTG_ROUTE_ADD, &r), 0u);
  // From here each push is refused, while the can-append operations still have room.
  lists().push_rc = kShimFailed;
  zil_rtg_next_hop *n = nullptr;
  EXPECT_EQ(zil_rtg_route_append_next_hop(r, &n), kPushRefused);
  zil_rtg_route *r2 = nullptr;
  // The route stays pending after the first refusal, so this append tries to push the same route
  // again and fails the same way.
  EXPECT_EQ(zil_rtg_rlist_append_route(l, 0, &r2), kPushRefused) << "the route still waits";
  lists().push_rc = 0;
  EXPECT_EQ(zil_rtg_route_append_next_hop(r, &n), 0u) << "taken once the back end agrees";
  // Two failed attempts and one success leave a single copy of the route. The new next hop is
  // itself pending and not stored yet.
  EXPECT_EQ(lists().stored.size(), 1u);
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

TEST_F(RtgRlist, ANextHopForARouteWithoutActionLeavesTheBackEndListAsItWas) {
  start_lists(ListOps::kUpdate);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  zil_rtg_route *r = nullptr;
  ASSERT_EQ(append(l, "10.0.1.0", 255, &r), 0u);
  // Removes the create and can-append entries, so any entry seen below comes from the next-hop
  // append.
  lists().journal.clear();
  zil_rtg_next_hop *n = nullptr;
  // The missing action is noticed before the pending route is pushed. Handing it over first would
  // have given the back end a route with action 255.
  EXPECT_EQ(zil_rtg_route_append_next_hop(r, &n), kHostFailed);
  EXPECT_TRUE(lists().journal.empty()) << "nothing was handed over";
  ASSERT_EQ(zil_rtg_route_set_action(r, ZIL_RTG_ROUTE_ADD), 0u);
  ASSERT_EQ(zil_rtg_route_append_next_hop(r, &n), 0u) << "the list is not stuck";
  zil_rtg_route *r2 = nullptr;
  // This append pushes the pending next hop. The new route then waits in turn, which is why only
  // one route is stored.
  ASSERT_EQ(append(l, "10.0.2.0", ZIL_RTG_ROUTE_ADD, &r2), 0u);
  ASSERT_EQ(lists().stored.size(), 1u);
  EXPECT_EQ(lists().stored[0].nh_actions, (std::vector<uint32_t>{10}))
      << "exactly one next hop went over";
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

TEST_F(RtgRlist, AGetRoutesListIsReadThroughOneRecord) {
  start_lists(ListOps::kGet);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_create_rlist_internal(ZIL_RTG_RLIST_GET_ROUTES, 0, table_, &l), 0u);
  EXPECT_EQ(lists().create_word, 0u);
  EXPECT_EQ(zil_rtg_rlist_get_next_route(l, nullptr), nullptr) << "an empty batch";
  EXPECT_EQ(zil_rtg_shim_rlist_get_last_route(l), nullptr);
  // The test plays the back end here and puts a batch straight into the store. The routes have 2,
  // 0 and 1 next hops, so the walk also meets a route with none.
  lists().stored = {{"10.0.1.0/24", 0, {10, 10}}, {"10.0.2.0/24", 0, {}}, {"10.0.3.0/24", 0, {10}}};
  zil_rtg_route *appended = nullptr;
  EXPECT_EQ(zil_rtg_rlist_append_route(l, 1, &appended), kNotSupported);
  std::vector<std::string> seen;
  zil_rtg_route *first = zil_rtg_rlist_get_next_route(l, nullptr);
  for (zil_rtg_route *r = first; r != nullptr; r = zil_rtg_rlist_get_next_route(l, r)) {
    // The same pointer comes back each time with new contents. The position is kept by the back
    // end, so a client that needs an earlier route must copy it before moving on.
    EXPECT_EQ(r, first);
    uint32_t count = 0;
    EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, &count), 0u);
    int hops = 0;
    for (zil_rtg_next_hop *n = zil_rtg_route_get_next_hop(r, nullptr); n != nullptr;
         n = zil_rtg_route_get_next_hop(r, n))
      ++hops;
    // The count was written by fill and the hops come from nh_at; both read the same stored route
    // and must agree.
    EXPECT_EQ(hops, static_cast<int>(count));
    seen.push_back(prefix_text(r));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24"}));
  uint32_t n = 0;
  EXPECT_EQ(zil_rtg_rlist_get_num_routes(l, &n), 0u);
  EXPECT_EQ(n, 3u);
  zil_rtg_route *last = zil_rtg_shim_rlist_get_last_route(l);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(prefix_text(last), "10.0.3.0/24");
  // The record belongs to the list and outlives the reset, so last may still be read afterwards.
  EXPECT_EQ(zil_rtg_reset_rlist(l), 0u);
  uint32_t count = 0;
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(last, &count), 0xA000003Du)
      << "the reset record's count is unset until the back end counts";
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

TEST_F(RtgRlist, AListTheBackEndCannotMakeIsNotMade) {
  start_lists(ListOps::kUpdate);
  // The create operation runs and fails, and its code reaches the client.
  lists().create_rc = kShimFailed;
  zil_rtg_rlist *l = nullptr;
  EXPECT_EQ(zil_rtg_create_rlist(table_, 0, &l), kShimFailed);
  EXPECT_EQ(l, nullptr);  // the balance checks the records went with it
  // The answer is not the create failure set above, so the usage is refused without asking the
  // back end's create operation.
  EXPECT_EQ(zil_create_rlist_internal(ZIL_RTG_RLIST_GET_ROUTES, 0, table_, &l), kNotSupported)
      << "update operations only";
}

}  // namespace
