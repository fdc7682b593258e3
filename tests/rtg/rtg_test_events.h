// The event side of the tests' back end: callback registration, filters
// answered at once or held, and event walks that report routes of their own
// making (route i of an event has the metric data + i), with a hook that
// runs inside the walk and a count of destructor calls per event.
#pragma once

#include <zil/zil_rtg.h>

#include <functional>
#include <map>

#include "rtg_test_shim.h"

namespace rtgtest {

struct EventShim {
  std::mutex m;
  std::condition_variable cv;
  uint32_t table_id = 5;        // the table the walk's route lists are for
  uint32_t reports = 1;         // route reports per walk
  uint32_t routes = 3;          // routes per report
  bool table_event = false;     // the walk reports a table event first
  uint32_t walk_rc = 0;         // what the walk answers
  uint32_t register_rc = 0;
  std::function<void(const zil_rtg_shim_event_record *)> during_walk;
  std::vector<uint32_t> report_rcs;    // the result of each report, in order
  std::vector<std::string> filters;    // "rte at 0x400", "tbl de 0xffffffff"
  std::map<uint32_t, int> dtors;       // destructor calls by event handle
  std::deque<uint32_t> held;           // op ids of held filter requests
  int registrations = 0;

  int dtor_count(uint32_t event) {
    std::lock_guard<std::mutex> hold(m);
    auto it = dtors.find(event);
    return it == dtors.end() ? 0 : it->second;
  }
  int total_dtors() {
    std::lock_guard<std::mutex> hold(m);
    int n = 0;
    for (const auto &d : dtors) n += d.second;
    return n;
  }
  uint32_t take_held() {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, zil::test::kWaitBound, [&] { return !held.empty(); })) {
      ADD_FAILURE() << "no filter request reached the shim";
      return 0;
    }
    const uint32_t op_id = held.front();
    held.pop_front();
    return op_id;
  }
};

inline EventShim &events() {
  static EventShim s;
  return s;
}

inline uint32_t op_register_callbacks(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                      zil_rtg_shim_reg_ctx *) {
  std::lock_guard<std::mutex> hold(events().m);
  if (events().register_rc == 0) ++events().registrations;
  return events().register_rc;
}
inline uint32_t op_deregister_callbacks(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                        zil_rtg_shim_reg_ctx *) {
  std::lock_guard<std::mutex> hold(events().m);
  --events().registrations;
  return 0;
}

inline void note_filter(const char *kind, uint32_t direction, uint32_t protocol) {
  char text[64];
  snprintf(text, sizeof text, "%s %stach 0x%x", kind, direction == 0 ? "at" : "de", protocol);
  std::lock_guard<std::mutex> hold(events().m);
  events().filters.push_back(text);
}
inline uint32_t op_event_rte_upd_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                      zil_rtg_shim_reg_ctx *, zil_rtg_shim_rtable_ctx *,
                                      zil_rtg_shim_event_rte_req *req) {
  note_filter("rte", req->direction, req->protocol);
  return 0;
}
inline uint32_t op_event_tbl_upd_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                      zil_rtg_shim_reg_ctx *, zil_rtg_shim_rtable_ctx *,
                                      zil_rtg_shim_event_tbl_req *req) {
  note_filter("tbl", req->direction, req->protocol);
  return 0;
}
// Held: the test answers with answer_filter.
inline uint32_t op_event_rte_upd_async(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                       zil_rtg_shim_reg_ctx *, zil_rtg_shim_rtable_ctx *,
                                       zil_rtg_shim_event_rte_req *req, uint32_t op_id) {
  note_filter("rte", req->direction, req->protocol);
  std::lock_guard<std::mutex> hold(events().m);
  events().held.push_back(op_id);
  events().cv.notify_all();
  return 0;
}
inline uint32_t answer_filter(uint32_t op_id, uint32_t status) {
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_rtg_shim_op_guard(op_id, &ctx); rc != 0) return rc;
  const uint32_t rc = zil_rtg_shim_provide_event_rte_upd_result(ctx, status);
  zil_rtg_shim_op_yield(ctx);
  return rc;
}

// One report of `routes` routes, metrics from `first`.
inline uint32_t report_routes(const zil_rtg_shim_event_record *record, uint32_t rtableh,
                              uint32_t first, uint32_t routes) {
  zil_rtg_shim_event_rte ev;
  zil_rtg_shim_event_rte_init(&ev);
  ev.clienth = record->clienth;
  ev.event = record->event;
  if (uint32_t rc = zil_rtg_shim_event_rte_create_rlist(rtableh, 0, &ev); rc != 0) return rc;
  for (uint32_t i = 0; i < routes; ++i) {
    zil_rtg_route *route = nullptr;
    EXPECT_EQ(zil_rtg_rlist_append_route(ev.rlist, 0, &route), 0u);
    zil_rtg_route_set_action(route, ZIL_RTG_ROUTE_ADD);
    zil_rtg_downcast_l3_ucast_route(route)->metric = first + i;
  }
  const uint32_t rc = zil_rtg_shim_report_event_rte(&ev);
  EXPECT_EQ(zil_rtg_delete_rlist(&ev.rlist), 0u);
  return rc;
}

inline uint32_t op_event_walk(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                              zil_rtg_shim_reg_ctx *, zil_rtg_shim_event_record *record) {
  EventShim &s = events();
  if (s.during_walk) s.during_walk(record);
  uint32_t rtableh = 0;
  if (zil_rtg_rtable_find_handle(record->clienth, s.table_id, &rtableh) != 0) return s.walk_rc;
  std::vector<uint32_t> rcs;
  if (s.table_event) {
    zil_rtg_shim_event_tbl ev;
    zil_rtg_shim_event_tbl_init(&ev);
    ev.table_id = s.table_id;
    ev.word = 21;
    ev.word2 = 25;
    ev.clienth = record->clienth;
    ev.event = record->event;
    rcs.push_back(zil_rtg_shim_report_event_tbl(&ev));
  }
  const auto data = static_cast<uint32_t>(record->data);
  for (uint32_t r = 0; r < s.reports; ++r)
    rcs.push_back(report_routes(record, rtableh, data + r * s.routes, s.routes));
  std::lock_guard<std::mutex> hold(s.m);
  s.report_rcs.insert(s.report_rcs.end(), rcs.begin(), rcs.end());
  return s.walk_rc;
}

inline uint32_t op_event_dtor(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                              zil_rtg_shim_reg_ctx *, zil_rtg_shim_event_record *record) {
  std::lock_guard<std::mutex> hold(events().m);
  ++events().dtors[record->event];
  events().cv.notify_all();
  return 0;
}

// The tests' back end with its event operations; filters answered at once,
// or held (held_filters).
inline zil_rtg_shim_registration make_event_reg(uint32_t id, bool held_filters = false) {
  zil_rtg_shim_registration r = make_reg(id);
  r.ops.register_callbacks = op_register_callbacks;
  r.ops.deregister_callbacks = op_deregister_callbacks;
  if (held_filters)
    r.ops.event_rte_upd_async = op_event_rte_upd_async;
  else
    r.ops.event_rte_upd_sync = op_event_rte_upd_sync;
  r.ops.event_tbl_upd_sync = op_event_tbl_upd_sync;
  r.ops.event_walk = op_event_walk;
  r.ops.event_dtor = op_event_dtor;
  return r;
}

// Report an event for a client with a data word (the first route's metric).
inline uint32_t report_event(zil_rtg_clienth clienth, uintptr_t data) {
  zil_rtg_shim_event ev;
  zil_rtg_shim_event_init(&ev);
  ev.clienth = clienth;
  ev.data = data;
  return zil_rtg_shim_report_event(&ev);
}

}  // namespace rtgtest
