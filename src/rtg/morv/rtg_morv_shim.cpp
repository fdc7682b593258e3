// The MORV routing shim: its registration with the shim layer, its start
// and stop on the network service's "ZIL Async ZDM", client registration
// with kelt/kelt6 under a pib name, and the table lookups through pelm.
// The family's one file that calls the host's routing services.
#include <zil/zil_dm.h>
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>
#include <zil/zil_rtg_morv.h>
#include <zil/zil_thread.h>

#include <morv/kbq.h>
#include <morv/pelm.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lock_int.h"
#include "rtg_int.h"
#include "rtg_morv_int.h"
#include "thread_int.h"

namespace {

using namespace zil::rtg;
using zil::rtg::morv::QueueHolder;

constexpr auto kMem = ZIL_MEM_RTG;
constexpr uint32_t kShimId = 0;
constexpr const char *kShimName = "zil_morv_kelt_shim";
constexpr uint32_t kNotInitialised = zil::status::from_errno(EFAULT);  // 0xA000000E
constexpr uint32_t kBindFailed = kBadMagic;                            // 0xA000004A
constexpr uint32_t kNoEntry = zil::status::from_errno(ENOENT);         // 0xA0000002
constexpr uint32_t kArgMagic = 0x8F3C8765u;
constexpr uint32_t kAllProtocols = 0xFFFFFFFFu;
constexpr uint32_t kOtherClientType = 18;

using zil::rtg::morv::kAfiIpv4;
using zil::rtg::morv::kAfiIpv6;
using zil::rtg::morv::kPibNameSize;

// ---- the queue and its receive handler ----

QueueHolder *holder_of(const zil_rtg_shim_info *info) {
  return reinterpret_cast<QueueHolder *>(info->shim_word);
}

// The receive handler's state, process-wide (the shim is registered once):
// a handler that the dispatch manager started just before fini may still
// run after the queue holder is gone, so nothing it touches is freed.
// generation tells a late handler of an earlier start from the current one.
struct RxState {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // running dropped to 0
  uint32_t running = 0;                 // handlers past their check (mutex)
  std::atomic<bool> stopping{false};    // set by fini (mutex)
  uintptr_t generation = 0;             // of the current start (mutex)
  const zil_rtg_shim_info *info = nullptr;  // of the current start (mutex)
};
RxState g_rx;

// Take every message that waits and hand it to the receive path, which
// keeps a notification for its event and lets everything else be dropped.
void receive_all(zdmh dm, int fd, const zil_rtg_shim_info *info) {
  kbq_msg_handle msg;
  kbq_recv_opts opts{};
  opts.words[0] = 1;
  opts.words[1] = 1;  // take what waits, never wait
  int processed = 0;
  // Stop early when fini is waiting: a peer that keeps sending would
  // otherwise keep this call here for ever.
  while (!g_rx.stopping.load(std::memory_order_relaxed) && kbq_recv(fd, &msg, &opts) == 0) {
    ++processed;
    kbq_addr src{}, dst{};
    kbq_saddr_get(&msg, &src);
    kbq_daddr_get(&msg, &dst);
    const uint32_t opcode = kbq_opc_get(&msg);
    RTG_EVENT(__func__, "RX shim %s zdm %p kbqq %d opc %d SAP: src %d dst %d", info->name,
              reinterpret_cast<void *>(dm), fd, static_cast<int>(opcode),
              static_cast<int>(src.sap), static_cast<int>(dst.sap));
    morv::HeldMessage held{};
    static_assert(sizeof held.handle == sizeof msg.bytes);
    memcpy(held.handle, msg.bytes, sizeof held.handle);
    held.queue = fd;
    if (!morv::rx_message(info, held, opcode, morv::MsgSource{src.node, src.sap}))
      kbq_drop(fd, &msg);
  }
  const int err = errno;
  if (g_rx.stopping.load(std::memory_order_relaxed)) return;
  if (err == ENOMSG)
    RTG_EVENT(__func__, "RX shim %s zdm %p kbqq %d processed messages %d", info->name,
              reinterpret_cast<void *>(dm), fd, processed);
  else
    RTG_ERROR("RTGMORV021", "RX shim %s zdm %p kbqq %d processed messages %d: %s", info->name,
              reinterpret_cast<void *>(dm), fd, processed, errno_text(err));
}

// Drop what waits on the queue. One-shot registration: re-arm first, unless
// fini is stopping the queue (it waits for this call to leave).
void kbq_rx(zdmh dm, int fd, void *ctx) {
  const zil_rtg_shim_info *info = nullptr;
  {
    zil::ScopedLock lock(&g_rx.mutex);
    if (g_rx.stopping.load(std::memory_order_relaxed) ||
        reinterpret_cast<uintptr_t>(ctx) != g_rx.generation)
      return;
    ++g_rx.running;
    info = g_rx.info;
    if (uint32_t rc = zil_dm_register_kbq_q(dm, fd, kbq_rx, ctx); rc != 0)
      RTG_ERROR("RTGMORV020", "re-arming our kbq queue failed! %s", code_text(rc));
  }
  receive_all(dm, fd, info);
  zil::ScopedLock lock(&g_rx.mutex);
  if (--g_rx.running == 0) pthread_cond_broadcast(&g_rx.idle);
}

// Start watching the queue under a new generation.
uint32_t start_rx(zil_rtg_shim_info *info, int32_t queue) {
  zil::ScopedLock lock(&g_rx.mutex);
  ++g_rx.generation;
  g_rx.info = info;
  g_rx.stopping.store(false, std::memory_order_relaxed);
  return zil_dm_register_kbq_q(info->zdm, queue, kbq_rx,
                               reinterpret_cast<void *>(g_rx.generation));
}

// Stop the receive handler: no re-arming once stopping is set, the watch
// withdrawn, and a call already inside the handler waited for.
void stop_rx(zil_rtg_shim_info *info, int32_t queue) {
  zil::ScopedLock lock(&g_rx.mutex);
  g_rx.stopping.store(true, std::memory_order_relaxed);
  zil_dm_deregister_kbq_q(info->zdm, queue);
  // The handler may run on a non-preemptive thread: give the scheduling
  // lock up while waiting for it.
  zil_thread_before_deschedule();
  while (g_rx.running != 0) pthread_cond_wait(&g_rx.idle, &g_rx.mutex);
  zil_thread_after_reschedule();
}

// ---- shim operations ----

uint32_t shim_init_op(zil_rtg_shim_info *info) {
  if (zil::rtg::morv::rib_api_init() != 0) return kInvalid;
  if (pelm_api_init() == 0) {
    RTG_ERROR("RTGMORV003", "pelm_api_init() failed!");
    return kInvalid;
  }
  auto *h = static_cast<QueueHolder *>(_zil_named_tcalloc(1, sizeof(QueueHolder), kMem));
  if (h == nullptr) return kNoMemory;
  const uint32_t attr[6] = {1, 0, 0x400, 0, 0, 15};
  h->queue = kbq_bind(4, -1, attr, "zil_kelt_shim");
  if (h->queue == -1) {
    zil_named_free(h);
    RTG_ERROR("RTGMORV004", "kbq bind failed!");
    return kBindFailed;
  }
  if (uint32_t rc = start_rx(info, h->queue); rc != 0) {
    RTG_ERROR("RTGMORV005", "registering our kbq queue failed! %s", code_text(rc));
    kbq_unbind(h->queue, 0);
    zil_named_free(h);
    return rc;
  }
  RTG_EVENT(__func__, "Created shim %s zdmh=%p kbqq %d SAP %d", info->name,
            reinterpret_cast<void *>(info->zdm), h->queue, kbq_sap_get(h->queue));
  info->shim_word = reinterpret_cast<uintptr_t>(h);
  return 0;
}

uint32_t shim_fini_op(zil_rtg_shim_info *info) {
  zil::rtg::morv::rib_api_close();
  // pelm stays open: the host keeps one session per process.
  if (QueueHolder *h = holder_of(info); h != nullptr) {
    stop_rx(info, h->queue);
    kbq_unbind(h->queue, 0);
    info->shim_word = 0;
    zil_named_free(h);
  }
  return 0;
}

int bind_pibname(const zil_rtg_shim_bind_ctx *bind, char name[kPibNameSize]) {
  return morv_rtg_shim_construct_pibname(bind->protocol, bind->tag, bind->options & 1u, name);
}

uint32_t shim_bind_op(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind) {
  char name[kPibNameSize];
  if (bind_pibname(bind, name) < 1) {
    RTG_ERROR("RTGMORV006", "unable to determine name for pib");
    return kInvalid;
  }
  const QueueHolder *h = holder_of(info);
  const int32_t queue = h != nullptr ? h->queue : -1;
  const uint32_t type = morv_rtg_shim_proto_to_client_type(bind->protocol);
  const bool v4 = bind->afi == kAfiIpv4;
  const uint32_t id = zil::rtg::morv::rib_register(bind->afi, name, queue, type);
  if (id == 0) {
    if (v4)
      RTG_ERROR("RTGMORV007", "kelt register failed, name: %s", name);
    else
      RTG_ERROR("RTGMORV008", "kelt6 register failed, name: %s", name);
    return kInvalid;
  }
  bind->shim_word = id;
  RTG_EVENT(__func__, "invoked %s() for client %s", v4 ? "kelt_register" : "kelt6_register",
            name);
  return 0;
}

uint32_t shim_unbind_op(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind) {
  char name[kPibNameSize];
  if (bind_pibname(bind, name) < 1) {
    RTG_ERROR("RTGMORV006", "unable to determine name for pib");
    return kInvalid;
  }
  if (bind->afi != kAfiIpv4 && bind->afi != kAfiIpv6) return kInvalid;
  // The client's filters go whatever the host answers: it is gone for us.
  rtg_shim_event_filter_purge(static_cast<uint32_t>(bind->shim_word));
  if (zil::rtg::morv::rib_deregister(bind->afi, name) == 0) return kNotInitialised;
  bind->shim_word = 0;
  return 0;
}

uint32_t shim_bind_rtable_op(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                             zil_rtg_shim_rtable_ctx *, uint32_t op_id) {
  zil_async_ctx *op = nullptr;
  if (zil_rtg_shim_op_guard(op_id, &op) == 0) {
    zil_rtg_shim_provide_bind_rtable_result(op, 0);
    zil_rtg_shim_op_yield(op);
  }
  return 0;
}

uint32_t shim_rtable_find_id_op(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind,
                                const void *request, void *result) {
  const auto *req = static_cast<const zil_rtg_l3_ucast_rtable_info *>(request);
  auto *table_id = static_cast<uint32_t *>(result);
  if (req == nullptr || table_id == nullptr) return kInvalid;
  if (bind->afi != kAfiIpv4 && bind->afi != kAfiIpv6) return kInvalid;
  const uint32_t id = pelm_context_get_table_id(req->vrf, bind->afi, req->topology);
  if (id == 0) {
    RTG_ERROR("RTGMORV009", "failed to get table_id from pelm: vrf: %s topo: %s tag: %s",
              req->vrf ? req->vrf : "", req->topology ? req->topology : "",
              bind->tag ? bind->tag : "");
    return kInvalid;
  }
  *table_id = id;
  return 0;
}

uint32_t shim_rtable_get_attr_op(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind,
                                 uint32_t table_id, void *result) {
  auto *attr = static_cast<zil_rtg_l3_ucast_rtable_attr *>(result);
  if (attr == nullptr) return kInvalid;
  auto *vrf = static_cast<char *>(zil_rtg_shim_malloc(kPibNameSize));
  auto *table = static_cast<char *>(zil_rtg_shim_malloc(kPibNameSize));
  if (vrf == nullptr || table == nullptr) {
    zil_rtg_shim_free(vrf);
    zil_rtg_shim_free(table);
    RTG_ERROR("RTGMORV010", "failed to allocate memory for VRF and Table-name");
    return kNoMemory;
  }
  if (bind->afi != kAfiIpv4 && bind->afi != kAfiIpv6) {
    zil_rtg_shim_free(vrf);
    zil_rtg_shim_free(table);
    RTG_ERROR("RTGMORV011", "Invalid AFI");
    RTG_ERROR("RTGMORV012", "Failed to get attributes for table id %d", table_id);
    return kNoEntry;
  }
  if (pelm_get_vrf_name_table_name(table_id, vrf, table) == 0) {
    zil_rtg_shim_free(vrf);
    zil_rtg_shim_free(table);
    RTG_ERROR("RTGMORV013", "failed to get table name and vrf name for table id %d", table_id);
    return kNoEntry;
  }
  // The host fills at most 32 characters; bound them whatever it wrote.
  vrf[kPibNameSize - 1] = '\0';
  table[kPibNameSize - 1] = '\0';
  *attr = zil_rtg_l3_ucast_rtable_attr{bind->afi, 1, 1, vrf, table};
  return 0;
}

uint32_t const_op_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *) {
  return 0;
}
uint32_t const_op_reg(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_reg_ctx *) {
  return 0;
}

}  // namespace

// ---- exported entries ----

int morv_rtg_shim_construct_pibname(uint32_t protocol, const char *tag, uint32_t aro, char *out) {
  if (out == nullptr) return -1;
  if (tag != nullptr && aro != 0) return snprintf(out, kPibNameSize, "aro-%s", tag);
  if (tag != nullptr)
    return snprintf(out, kPibNameSize, "%s-%s", zil_proto_to_string(protocol), tag);
  if (protocol != kAllProtocols)
    return snprintf(out, kPibNameSize, "%s", zil_proto_to_string(protocol));
  return snprintf(out, kPibNameSize, "all");
}

uint32_t morv_rtg_shim_proto_to_client_type(uint32_t protocol) {
  struct Row {
    uint32_t protocol;
    uint32_t type;
  };
  static constexpr Row kTypes[] = {
      {0x200000, 0}, {0x4, 0},     {0x8, 2},    {0x40000, 3}, {0x1000, 5},
      {0x20, 6},     {0x40, 7},    {0x80, 7},   {0x400, 8},   {0x800, 8},
      {0x100, 9},    {0x200, 9},   {0x10, 10},  {0x2000, 15}, {0x2, 20}};
  for (const Row &r : kTypes)
    if (r.protocol == protocol) return r.type;
  return kOtherClientType;
}

uint32_t zil_rtg_register_shim_morv_kelt(void) {
  if (!zil::thread::join_nrt_process()) {
    RTG_ERROR("RTGMORV014", "failed to initialize nrt");
    return kNotInitialised;
  }
  zil_rtg_shim_registration reg;
  if (uint32_t rc = zil_rtg_shim_registration_init(&reg); rc != 0) {
    RTG_ERROR("RTGMORV015", "failed to initialize shim reg structure %s", code_text(rc));
    return rc;
  }
  reg.shim_id = kShimId;
  reg.name = kShimName;
  reg.afi_mask = 3;
  reg.safi_mask = 1;
  reg.options = 0;
  zil_rtg_shim_ops &ops = reg.ops;
  ops.init = shim_init_op;
  ops.fini = shim_fini_op;
  ops.bind_sync = shim_bind_op;
  ops.unbind = shim_unbind_op;
  ops.bind_rtable_async = shim_bind_rtable_op;
  ops.unbind_rtable = const_op_rtable;
  ops.rtable_find_id = shim_rtable_find_id_op;
  ops.rtable_get_attr = shim_rtable_get_attr_op;
  ops.rtable_upd_async = zil::rtg::morv::rtable_upd;
  ops.get_routes_sync = morv::get_routes_op;
  ops.register_callbacks = const_op_reg;
  ops.deregister_callbacks = const_op_reg;
  ops.event_rte_upd_sync = rtg_shim_event_rte_upd_handler_sync;
  ops.event_walk = rtg_shim_event_walk_handler;
  ops.event_dtor = rtg_shim_event_dtor_handler;
  if (uint32_t rc = zil_rtg_shim_register(&reg); rc != 0) {
    RTG_ERROR("RTGMORV016", "morv kelt shim registration failed! %s", code_text(rc));
    return rc;
  }
  zil_rtg_shim_registration_rlist rlist;
  if (uint32_t rc = zil_rtg_shim_registration_rlist_init(&rlist); rc != 0) {
    RTG_ERROR("RTGMORV017", "failed to init shim rlist reg struct %s", code_text(rc));
    zil_rtg_deregister_shim_morv_kelt();
    return rc;
  }
  morv::fill_rlist_registration(&rlist);
  if (uint32_t rc = zil_rtg_shim_register_rlist(kShimId, &rlist); rc != 0) {
    RTG_ERROR("RTGMORV018", "morv kelt shim rlist register failed %s", code_text(rc));
    zil_rtg_deregister_shim_morv_kelt();
    return rc;
  }
  return 0;
}

uint32_t zil_rtg_deregister_shim_morv_kelt(void) { return zil_rtg_shim_deregister(kShimId); }

uint32_t zil_rtg_register_shim_morv_kelt_gets_only(void) {
  RTG_ERROR("RTGMORV019", "morv kelt shim gets only rlist register failed");
  return kNotSupported;
}

uint32_t zil_rtg_deregister_shim_morv_kelt_gets_only(void) {
  RTG_ERROR("RTGMORV019", "morv kelt shim gets only rlist deregister failed");
  return kNotSupported;
}

// ---- held messages, for the receive path and the events ----

namespace zil::rtg::morv {
namespace {

kbq_msg_handle handle_of(const HeldMessage &m) {
  kbq_msg_handle h;
  memcpy(h.bytes, m.handle, sizeof h.bytes);
  return h;
}

}  // namespace

uint32_t held_opcode(const HeldMessage &m) {
  const kbq_msg_handle h = handle_of(m);
  return kbq_opc_get(&h);
}

const uint8_t *held_payload(const HeldMessage &m, uint32_t *len) {
  const kbq_msg_handle h = handle_of(m);
  const auto *p = static_cast<const uint8_t *>(kbq_payload_get(&h));
  *len = p != nullptr ? kbq_payload_len_get(&h) : 0;
  return p;
}

void held_drop(HeldMessage &m) {
  kbq_msg_handle h = handle_of(m);
  kbq_drop(m.queue, &h);
  memset(m.handle, 0, sizeof m.handle);
}

uint32_t local_node() { return KBQ_LOCAL_NODE; }

}  // namespace zil::rtg::morv

uint32_t zil_rtg_shim_morv_kelt_arg_init(uint32_t *arg) {
  if (arg == nullptr) return kInvalid;
  *arg = kArgMagic;
  return 0;
}
