// Private to the routing family (src/rtg/): its contexts, the shim
// registry's records, the client job queue and the helpers its files share.
// Never installed.
#pragma once

#include <zil/zil_async.h>
#include <zil/zil_dm.h>
#include <zil/zil_idm.h>
#include <zil/zil_queue.h>
#include <zil/zil_rtg.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "dt_log_int.h"
#include "status_int.h"

namespace zil::rtg {

using status::kBusy;
using status::kExists;
using status::kInvalid;
using status::kNoMemory;
using status::kNoRoom;
using status::kNotFound;
constexpr uint32_t kBadMagic = status::from_errno(EBADMSG);        // 0xA000004A
constexpr uint32_t kWrongOpcode = status::from_errno(ENOMSG);      // 0xA000002A
constexpr uint32_t kNotSupported = status::from_errno(EOPNOTSUPP); // 0xA000005F
constexpr uint32_t kUnsupportedAfi = status::from_errno(EAFNOSUPPORT); // 0xA0000061
constexpr uint32_t kNotUp = status::from_errno(ENOTCONN);          // 0xA000006B
constexpr uint32_t kNoSuchTable = status::from_errno(ECONNREFUSED); // 0xA000006F
constexpr uint32_t kStopped = status::from_errno(EINTR);           // 0xA0000004
constexpr uint32_t kNotReady = 0x40000000u | EAGAIN;               // 0x4000000B
// A shim's asynchronous bind that will report the bind status later.
constexpr uint32_t kShimBindPending = 0x4000006Fu;
static_assert(kBadMagic == 0xA000004Au && kWrongOpcode == 0xA000002Au &&
              kNotSupported == 0xA000005Fu && kUnsupportedAfi == 0xA0000061u &&
              kNotUp == 0xA000006Bu && kNoSuchTable == 0xA000006Fu && kStopped == 0xA0000004u);

// Magic words of the library's contexts.
constexpr uint32_t kShimMagic = 0x6910FE91u;
constexpr uint32_t kClientMagic = 0x6910FE92u;
constexpr uint32_t kRtableMagic = 0x6910FE93u;
constexpr uint32_t kEventMagic = 0x6910FE94u;

constexpr uint32_t kJobQueueLimit = 128;
constexpr uint32_t kMaxClients = 128;
constexpr uint32_t kMaxRtables = 10000;
constexpr uint32_t kMaxEvents = 10000;

// ---- the shim registry ----

struct ShimCtx {
  uint32_t magic;            // kShimMagic
  uint32_t shim_id;
  uint32_t slot;             // 0..5
  zil_rtg_shim_ops ops;
  zil_rtg_shim_rlist_fn rlist_ops[3][13];  // by rlist usage; usage 2 never filled
  zil_rtg_shim_info *info;
};

// The shim of a used slot, or nullptr. Read without the registry's mutex:
// the slots change only while the network service is down.
ShimCtx *shim_at(uint32_t slot);
const zil_rtg_shim_registration *registration_at(uint32_t slot);
uint32_t shim_init();
void shim_fini();

// Trace a context's magic that does not match (the call goes on). The
// compare is inline: the list and route walks check a magic on every call.
void check_magic(uint32_t found, uint32_t want, const char *kind, const char *where, int line);
#define RTG_CHECK_MAGIC(obj, want, kind)                                               \
  do {                                                                                  \
    const uint32_t rtg_found_magic_ = (obj)->magic;                                     \
    if (rtg_found_magic_ != (want)) [[unlikely]]                                        \
      ::zil::rtg::check_magic(rtg_found_magic_, (want), (kind), __func__, __LINE__);   \
  } while (0)

// ---- contexts behind handles ----

// A client's job: the queue link first, then its kind and function.
enum JobKind : uint32_t { kJobResult = 0, kJobRepopulate = 1, kJobBindStatus = 2,
                          kJobFlowControl = 3, kJobEvent = 4 };
struct Job {
  Job *link;
  uint32_t kind;
  union {
    zil_async_callback result;
    zil_rtg_repopulate_cb repopulate;
    zil_rtg_bind_status_cb bind_status;
    zil_rtg_flow_control_cb flow_control;
    zil_rtg_event_cb event;
  } fn;
  union {
    future result;           // the request is retained by the job (ctx)
    zil_rtg_repopulate_info repopulate;
    zil_rtg_bind_status_info bind_status;
    zil_rtg_flow_control_info flow_control;
    struct {
      uint32_t event;
      void *cookie;
    } event;
  } payload;
  zil_async_ctx *request;    // kJobResult: the job's reference on its request
};

// The client callbacks registered for events.
struct EventCallbacks {
  zil_rtg_event_cb event;
  void *cookie;
  zil_rtg_tbl_event_cb tbl_event;
  zil_rtg_rte_event_cb rte_event;
  zil_async_callback result;
};

// A shim registration context as the library allocates it: the link keeps
// one that a deregistration retired while calls still held it.
struct RegBlock {
  zil_rtg_shim_reg_ctx reg;
  RegBlock *next;
};

}  // namespace zil::rtg

// A bound client (kind "CLIENT_BIND").
struct zil_rtg_client_bind_ctx {
  uint32_t magic;                 // kClientMagic
  zil_rtg_clienth clienth;
  std::atomic<uint32_t> state;    // 1: bound up
  zil_proto protocol;
  char *tag;                      // the library's copy (129 bytes) or nullptr
  uint32_t afi, scheme, safi;
  uint32_t attr6, attr7;
  uint32_t hold_time;
  zdmh zdm;                       // 0: callbacks inline
  zil_rtg_repopulate_cb repopulate_cb;
  zil_rtg_flow_control_cb flow_control_cb;
  uint32_t options;
  void *cb_ctx;
  zil_rtg_bind_status_watch watch;
  zil_rtg_route_type route_type;
  zil::rtg::EventCallbacks callbacks;
  // The job queue and its mutex, made only with a zdm.
  bool has_queue;
  bool dispatching;               // a dispatcher is posted or running (mutex)
  zil_queue jobs;
  pthread_mutex_t jobs_mutex;
  zil::rtg::ShimCtx *shim;
  zil_rtg_shim_bind_ctx *shim_bind;
  zil_rtg_shim_reg_ctx *reg_ctx;
  // Orders the client's bind-status reports (rtg_shim_events.cpp).
  pthread_mutex_t status_mutex = PTHREAD_MUTEX_INITIALIZER;
  // Guards `callbacks`, `reg_ctx`, the holds on the registration and the
  // registration contexts retired while held (rtg_event.cpp). Innermost:
  // nothing is taken or called while it is held.
  mutable pthread_mutex_t reg_mutex = PTHREAD_MUTEX_INITIALIZER;
  uint32_t reg_holds = 0;
  zil::rtg::RegBlock *reg_retired = nullptr;
};

// A bound route table (kind "RTABLE_BIND"); the route-table calls fill it.
struct zil_rtg_rtable_bind_ctx {
  uint32_t magic;                 // kRtableMagic
  uint32_t rtableh;
  zil_rtg_clienth clienth;
  uint32_t table_id;
  std::atomic<uint32_t> state;    // 1: bound
  uint32_t unbind_reason;         // 1: the client unbinds; 2: its bind went down
  zil_rtg_shim_rtable_ctx *shim_rtable;
};

// An event given to a client (kind "EVENT").
struct zil_rtg_event_ctx {
  uint32_t magic;                 // kEventMagic
  uint32_t event;
  zil_rtg_clienth clienth;
  std::atomic<uint32_t> state;    // EventState; moved by compare-and-swap
  zil_rtg_shim_event_record *record;
  void *cookie;
  uint32_t client_result;
  uint32_t num_routes;
};

namespace zil::rtg {

using RtableCtx = zil_rtg_rtable_bind_ctx;
using EventCtx = zil_rtg_event_ctx;

// The three handle pools; ZIL_IDM_NO_POOL while they do not exist.
extern std::atomic<zil_idm_pool_hdl> g_client_pool;
extern std::atomic<zil_idm_pool_hdl> g_rtable_pool;
extern std::atomic<zil_idm_pool_hdl> g_event_pool;

// Release and withdraw a handle; the pool's code (kBusy: withdrawn before).
uint32_t withdraw_client(zil_rtg_clienth clienth);
uint32_t withdraw_event(uint32_t event);

// Apply a bind-status report to a client.
void report_bind_status(zil_rtg_client_bind_ctx *client, uint32_t status);

// Tear down a client's route tables and events (mode 1 unbind, 2 down) and
// drop its queued jobs.
void unbind_client_rtables(zil_rtg_client_bind_ctx *client, uint32_t mode);

// A route table of the client with this table id: 0 and its handle, or
// kNotFound.
uint32_t rtable_find_handle(zil_rtg_clienth clienth, uint32_t table_id, uint32_t *rtableh);

// Retain and lock the request of a future for its _get_result: 0, or the
// machinery's code, kWrongOpcode or kNotReady with nothing held.
uint32_t get_op_result_ctx(const future *f, zil_async_opcode opcode, zil_async_ctx **out);

// Collect a done request whose route table must still be bound, and end
// it. out gets its op status, the family word `word` taken out of it (also
// when the table is gone) and whether the table is still bound. The
// request's internal status; kNotFound (traced) when its table was unbound
// meanwhile; get_op_result_ctx's refusal with nothing taken.
struct RtableResult {
  uint32_t op_status = 0;
  uintptr_t taken = 0;
  bool bound = false;
};
uint32_t collect_rtable_result(const future *f, zil_async_opcode opcode, int word,
                               RtableResult *out);

// ---- events (rtg_event.cpp) ----

// An event's states. Only the party that moves an event to kEventDone ends
// it (the shim's destructor, the handle's withdrawal): a walk moves it
// 0 -> 1 -> 2, an unbind, a bind going down or a drain 0 -> 2. An event the
// shim layer is still making (kEventMaking) is left to its reporter.
enum EventState : uint32_t { kEventNew = 0, kEventWalked = 1, kEventDone = 2, kEventMaking = 3 };

// Create an event handle for a client in a state; kept by the event pool.
uint32_t create_event_ctx(const zil_rtg_client_bind_ctx *client, uint32_t state, EventCtx **out);
// End an event that is still new: true when this caller moved it to done;
// the shim's destructor has then run (not without a client) and the
// caller's reference and the creation reference are gone. False: another
// party has it, and the caller's reference stays the caller's.
bool end_new_event(zil_rtg_client_bind_ctx *client, EventCtx *event);

// ---- the client's callback registration (rtg_event.cpp) ----

// The registered callbacks as they are now (reports read them on the
// shim's threads while the client may deregister).
EventCallbacks callbacks_of(const zil_rtg_client_bind_ctx *client);
// The client's registration context, held: it stays allocated until the
// hold is dropped, also when the client deregisters meanwhile. No lock is
// held in between. nullptr (still a hold to drop) when none is registered.
zil_rtg_shim_reg_ctx *hold_registration(zil_rtg_client_bind_ctx *client);
void drop_registration(zil_rtg_client_bind_ctx *client);
// Publish a registration context the shim accepted.
void publish_registration(zil_rtg_client_bind_ctx *client, RegBlock *reg);
// The registration context as it is now, unheld (for the shim's own look-up).
zil_rtg_shim_reg_ctx *registration_of(const zil_rtg_client_bind_ctx *client);

class RegistrationHold {
 public:
  explicit RegistrationHold(zil_rtg_client_bind_ctx *c) : c_(c), reg_(hold_registration(c)) {}
  ~RegistrationHold() { drop_registration(c_); }
  RegistrationHold(const RegistrationHold &) = delete;
  RegistrationHold &operator=(const RegistrationHold &) = delete;
  zil_rtg_shim_reg_ctx *reg() const { return reg_; }

 private:
  zil_rtg_client_bind_ctx *c_;
  zil_rtg_shim_reg_ctx *reg_;
};

// ---- the shim layer, called by the API ----

// Words of the request's family area.
enum Family : int {
  kClientZdm = 0, kClienth = 1, kRtableh = 2, kClientRefs = 3, kRtableRefs = 4,
  kOpStatus = 5, kInternalStatus = 6, kShim = 7, kUpdOption = 8, kRlist = 9,
  kPrefixMatch = 10, kGetter = 11,
  kShimRlist = 12,  // the rlist's shim part, for the shim's operation
  kRequestCopy = ZIL_ASYNC_FAMILY_WORDS - 1,
};

uint32_t shim_bind_async(zil_rtg_client_bind_ctx *client, const zil_async_req *req, future *f);
uint32_t shim_bind_rtable_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                                const zil_async_req *req, future *f);
uint32_t shim_rtable_upd_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable, void *rlist,
                               void *shim_rlist, const zil_rtg_rtable_upd_option *option,
                               const zil_async_req *req, future *f);
// Counts the getter's batches and holds it while the request names it.
uint32_t shim_get_routes_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable, void *rlist,
                               void *shim_rlist, zil_rtg_getter *getter,
                               const zil_async_req *req, future *f);
uint32_t shim_event_rte_upd_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                                  const zil_rtg_shim_event_rte_req &copy,
                                  const zil_async_req *req, future *f);
uint32_t shim_event_tbl_upd_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                                  const zil_rtg_shim_event_tbl_req &copy,
                                  const zil_async_req *req, future *f);
void shim_bind_fini(zil_rtg_client_bind_ctx *client);
void shim_unbind(zil_rtg_client_bind_ctx *client);
// The shim's unbind_rtable result (0 when the shim was not reached).
uint32_t shim_unbind_rtable(zil_rtg_client_bind_ctx *client, RtableCtx *rtable);
uint32_t shim_event_dtor(zil_rtg_client_bind_ctx *client, EventCtx *event);
uint32_t shim_event_walk(zil_rtg_client_bind_ctx *client, EventCtx *event);
uint32_t shim_register_callbacks(zil_rtg_client_bind_ctx *client);
// The shim's deregister of a registration context; frees nothing.
uint32_t shim_deregister_callbacks(zil_rtg_client_bind_ctx *client, zil_rtg_shim_reg_ctx *reg);
uint32_t shim_l3_ucast_rtable_find_id(zil_rtg_client_bind_ctx *client, const void *request,
                                      void *result);
uint32_t shim_l3_ucast_rtable_get_attr(zil_rtg_client_bind_ctx *client, uint32_t table_id,
                                       void *result);

// ---- the client's job queue ----

// Queue a job to a client with a dispatch manager; frees nothing on failure.
uint32_t queue_client_job(zil_rtg_clienth clienth, zdmh zdm, Job *job);
// Run a job now (a client without a dispatch manager) and free it.
void run_job(Job *job);
// Empty a client's job queue without running the jobs.
void event_drain_q(zil_rtg_client_bind_ctx *client);
// Free a job that will not run (a result job gives its request back).
void free_job(Job *job);

// Texts of codes and errno values, for the traces.
const char *code_text(uint32_t code);
const char *errno_text(int e);

// The family's event buffer ("zil.rtg.buffer.events"), made at start-up.
void events_buffer_make();

}  // namespace zil::rtg

#define RTG_EVENT_BUFFER "zil.rtg.buffer.events"
#define RTG_EVENT_SIZE 32768u
#define RTG_ERROR(tag, fmt, ...) ZIL_DT_ERROR(tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RTG_EVENT(tag, fmt, ...)                                                       \
  ZIL_DT_TRACE(&rtg_dbg, RTG_EVENT_BUFFER, RTG_EVENT_SIZE, ZIL_DT_LEVEL_WARNING, "%s: " fmt, \
               tag __VA_OPT__(, ) __VA_ARGS__)

// Texts traced at several sites.
#define RTG_MUTEX_LOCK_FAILED "RTERROR300", "mutex %s lock failed, '%s'"
#define RTG_MUTEX_UNLOCK_FAILED "RTERROR301", "mutex %s unlock failed, '%s'"
#define RTG_ALLOC_JOB_FAILED "Failed to allocate job size %d"
#define RTG_NO_CLIENT "Failed to get client bind handle 0x%x: %s"
#define RTG_HANDLER_FAILED "RTERROR316", "OP ID 0x%x handler '%s' shim %d ended, status '%s'"
