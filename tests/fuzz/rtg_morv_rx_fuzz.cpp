// libFuzzer target of the MORV routing shim's receive path: arbitrary
// notification and acknowledgement messages delivered to the shim's queue
// while an IPv4 and an IPv6 client listen for every route of a table with
// routes in it (scripts/fuzz.sh builds and runs it). Each client walks its
// events on the receiving thread, so a message is done with once the
// transport holds no message of it any more; one that stays held is a
// fault.
//
// Input: byte 0 options, the rest the payload.
//   bits 0-1  opcode: 0 kelt, 1 kelt6, 2 and 3 one of neither
//   bit 2     sent from a SAP that is not the routing base's
//   bit 3     the listening client's host id written at payload offset 20
//   bits 4-5  kind at offset 2: 0 as given, 1 notification, 2 acknowledgement
#include <zil/zil_netinfra.h>
#include <zil/zil_ppm.h>
#include <zil/zil_rtg.h>
#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>
#include <morv/kbq.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_run_root.h"

namespace {

constexpr uint32_t kTable = 7;
constexpr size_t kMaxPayload = 4096;

struct Listener {
  uint32_t afi;
  const char *tag;
  zil_rtg_clienth clienth;
  uint32_t host_id;
  int queue;
};
Listener g_clients[2] = {{ZIL_RTG_AFI_IPV4, "fz4", 0, 0, -1},
                         {ZIL_RTG_AFI_IPV6, "fz6", 0, 0, -1}};

uint32_t on_route(const zil_rtg_rte_event_info *) { return 0; }

// Inline clients: the event arrives on the receiving thread and is walked
// (and so acknowledged and dropped) there and then.
int on_event(uint32_t event, void *) {
  zil_rtg_event_walk_result r{};
  int cookie = 0;
  zil_rtg_event_walk(event, &cookie, &r);
  return 0;
}

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

void wait_done(const zil_async_req &, future *f) { check(zil_async_wait(f) == 0, "wait"); }

void listen(Listener &l) {
  zil_rtg_bind_attr a;
  zil_rtg_bind_attr_init(&a);
  a.protocol = 0x400;
  a.tag = l.tag;
  a.afi = l.afi;
  a.safi = ZIL_RTG_SAFI_UNICAST;
  zil_async_req req;
  zil_async_req_init(&req);
  future f{};
  check(zil_rtg_bind_async(&a, nullptr, &req, &l.clienth, &f) == 0, "bind");
  wait_done(req, &f);
  zil_rtg_bind_result br{};
  check(zil_rtg_bind_get_result(&f, &br) == 0 && br.op_status == 0, "bind result");
  uint32_t rtableh = 0;
  check(zil_rtg_bind_rtable_async(l.clienth, kTable, &req, &rtableh, &f) == 0, "table");
  wait_done(req, &f);
  zil_rtg_bind_rtable_result tr{};
  check(zil_rtg_bind_rtable_get_result(&f, &tr) == 0 && tr.op_status == 0, "table result");
  zil_rtg_event_reg_info info;
  zil_rtg_event_reg_info_init(&info);
  info.event_cb = on_event;
  info.rte_event_cb = on_route;
  uint32_t regh = 0;
  check(zil_rtg_register_callbacks(l.clienth, &info, nullptr, &regh) == 0, "callbacks");
  zil_rtg_event_rte_req er;
  zil_rtg_event_rte_req_init(&er);
  er.clienth = l.clienth;
  er.rtableh = rtableh;
  er.protocol = ZIL_RTG_UNSET;
  er.class_id = 1;
  er.attribute = 1;
  check(zil_rtg_event_rte_upd_async(&er, &req, &f) == 0, "filter");
  wait_done(req, &f);
  uint32_t st = 0;
  check(zil_rtg_event_rte_upd_get_result(&f, &st) == 0 && st == 0, "filter result");
  l.host_id = host_kelt_client_find(l.afi, (std::string("ospf-") + l.tag).c_str());
  host_kelt_client_info ci{};
  check(host_kelt_client_get(l.host_id, &ci) == 0, "host client");
  l.queue = ci.queue;
}

// Routes that a notification may name: 10.<i>.0.0/16 and 2001:<i>::/32,
// two next hops each.
void load_routes() {
  host_kelt_nh nhs[2] = {};
  nhs[0].addr = 0xC0000201u;
  inet_pton(AF_INET6, "fe80::1", nhs[0].addr6);
  nhs[0].iod = 1;
  nhs[1] = nhs[0];
  nhs[1].addr = 0xC0000202u;
  const host_kelt_path path{"static", 8, 1, 0, 7, nhs, 2};
  for (uint32_t i = 0; i < 4; ++i) {
    check(host_kelt_add_path(kTable, (10u << 24) | (i << 16), 16, &path) == 0, "route");
    uint8_t a6[16] = {0x20, 0x01, 0, static_cast<uint8_t>(i)};
    check(host_kelt6_add_path(kTable, a6, 32, &path) == 0, "route6");
  }
}

std::string &root() {
  static std::string r = "/zil-fuzz-rx." + std::to_string(getpid()) + ".";
  return r;
}

// Unbind, stop, and remove the run's shared-memory objects (the trace
// buffers and their registry).
void cleanup() {
  for (Listener &l : g_clients)
    if (l.clienth != 0) zil_rtg_unbind(&l.clienth);
  zil_netinfra_fini();
  zil_rtg_deregister_shim_morv_kelt();
  zil::fuzz::remove_run_objects(root());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zil_ppm_set_string("zil.shm.root", root().c_str());
  check(zil_rtg_register_shim_morv_kelt() == 0, "register");
  check(zil_netinfra_init(0) == 0, "init");
  load_routes();
  for (Listener &l : g_clients) listen(l);
  std::atexit(cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  uint8_t payload[kMaxPayload];
  const size_t len = std::min(size - 1, kMaxPayload);
  std::memcpy(payload, data + 1, len);
  const uint32_t op = options & 3u;
  const Listener &l = g_clients[op == 1 ? 1 : 0];
  const uint32_t opcode = op == 0 ? KELT_OPCODE : op == 1 ? KELT6_OPCODE : 0xCC02u + op;
  const uint32_t sap = (options & 4u) != 0 ? 0x1234u : op == 1 ? KELT6_SAP : KELT_SAP;
  if ((options & 8u) != 0 && len >= 24) std::memcpy(payload + 20, &l.host_id, 4);
  const uint32_t kind_option = (options >> 4) & 3u;
  if (kind_option != 0 && len >= 4) {
    const uint16_t kind = kind_option == 1 ? 7 : op == 1 ? KELT6_MSG_MOD_ACK : KELT_MSG_MOD_ACK;
    std::memcpy(payload + 2, &kind, 2);
  }
  const uint32_t live = host_kbq_live_messages();
  if (host_kbq_deliver(l.queue, KBQ_LOCAL_NODE, sap, opcode, payload, static_cast<uint32_t>(len),
                       0) != 0)
    return 0;
  // Done once the shim has dropped the message (an event it made included).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (host_kbq_live_messages() > live) {
    if (std::chrono::steady_clock::now() > until) {
      fprintf(stderr, "a message stayed held by the shim\n");
      std::abort();
    }
    sched_yield();
  }
  return 0;
}
