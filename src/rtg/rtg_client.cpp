// Routing clients: the handle pools, binding and unbinding, bind results
// and bind-status reports, and the family's start and stop.
#include <zil/zil_async.h>
#include <zil/zil_cerr.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_rtg.h>
#include <zil/zil_thread.h>

#include <cstring>
#include <new>

#include "lock_int.h"
#include "rtg_int.h"

// Hands out routing clients, route tables and events as counted references behind integer handles,
// one ID pool for each kind. A bind checks its attributes, builds a client context, gives it a
// handle, looks for a duplicate and passes the request to the shim; fetching the bind result later
// marks the client up or removes it. Code that uses a context retains it by handle and releases it
// afterwards, and the pool's destructor frees it when the last reference goes. Unbinding withdraws
// the handle, then ends the client's tables, events and pending requests. Start-up creates the
// pools before it starts the shims, and shutdown stops the shims before it frees the pools.
zil_dt_buffer_hdl *rtg_dbg = nullptr;

namespace zil::rtg {

constexpr auto kMem = ZIL_MEM_RTG;

// Each word holds ZIL_IDM_NO_POOL until create_id_pool stores a finished pool, and again once
// free_id_pool has taken it back. The release stores pair with the acquire loads, so a thread that
// sees a pool handle also sees the set-up done before it was stored.
std::atomic<zil_idm_pool_hdl> g_client_pool{ZIL_IDM_NO_POOL};
std::atomic<zil_idm_pool_hdl> g_rtable_pool{ZIL_IDM_NO_POOL};
std::atomic<zil_idm_pool_hdl> g_event_pool{ZIL_IDM_NO_POOL};

namespace {

// Held only while a bind scans for duplicates.
pthread_mutex_t g_bind_mutex = PTHREAD_MUTEX_INITIALIZER;
// Held while a pool is freed.
pthread_mutex_t g_pool_mutex = PTHREAD_MUTEX_INITIALIZER;

// A tag of 128 characters is kept whole, with its terminator.
constexpr uint32_t kTagBuffer = ZIL_RTG_TAG_MAX + 1;

// Takes one of the family's mutexes; failures are traced and the call goes on.
class FamilyLock {
 public:
  explicit FamilyLock(pthread_mutex_t *m) : hold_(m) {
    if (hold_.error() != 0)
      RTG_ERROR("RTERROR001", "Failed to lock mutex, errno %d %s", hold_.error(),
                errno_text(hold_.error()));
  }
  // The unlock is called by hand so that its error can be traced; left to the destructor of hold_,
  // the result would be lost.
  ~FamilyLock() {
    if (int rc = hold_.unlock(); rc != 0)
      RTG_ERROR("RTERROR002", "Failed to unlock mutex, errno %d %s", rc, errno_text(rc));
  }

 private:
  ScopedLock hold_;
};

// Two missing tags count as equal, but a missing tag never equals a present one, not even an empty
// string. The null test must come first because strncmp may not be given a null pointer.
bool same_tag(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strncmp(a, b, ZIL_RTG_TAG_MAX) == 0;
}

// Runs from the pool when the last reference goes, and directly from zil_rtg_bind_async when no
// handle could be had. The shim is unbound first, while the context is still whole. The context
// was built by placement new in raw memory, so it needs the explicit destructor call before the
// memory is freed, and its members must be let go before that.
void client_destructor(void *p, void *) {
  auto *c = static_cast<zil_rtg_client_bind_ctx *>(p);
  if (c->shim_bind != nullptr) {
    shim_unbind(c);
    RTG_EVENT("RTEVENT010", "Unbound client, handle 0x%x'", c->clienth);
  }
  // has_queue is set only after jobs_mutex was initialised, so a client bound without a zdm skips
  // both the drain and the destroy. Jobs still queued are freed here and not run.
  if (c->has_queue) {
    if (c->jobs.count != 0)
      RTG_EVENT("RTEVENT011", "q not empty: %d", static_cast<int>(c->jobs.count));
    while (auto *job = static_cast<Job *>(zil_queue_dequeue(&c->jobs))) free_job(job);
    pthread_mutex_destroy(&c->jobs_mutex);
  }
  pthread_mutex_destroy(&c->status_mutex);
  pthread_mutex_destroy(&c->reg_mutex);
  zil_named_free(c->reg_ctx);
  // Nothing holds a registration once the last reference is gone.
  while (RegBlock *r = c->reg_retired) {
    c->reg_retired = r->next;
    zil_named_free(r);
  }
  zil_named_free(c->tag);
  c->~zil_rtg_client_bind_ctx();
  zil_named_free(c);
}

void rtable_destructor(void *p, void *) {
  auto *r = static_cast<RtableCtx *>(p);
  zil_named_free(r->shim_rtable);
  r->~RtableCtx();
  zil_named_free(r);
}

void event_destructor(void *p, void *) {
  auto *e = static_cast<EventCtx *>(p);
  zil_named_free(e->record);
  e->~EventCtx();
  zil_named_free(e);
}

uint32_t create_id_pool(std::atomic<zil_idm_pool_hdl> &word, const char *name, uint32_t size,
                        zil_idm_destructor dtor) {
  // An existing pool counts as success, so a repeated start keeps the pools that an earlier stop
  // had to leave because handles were still out.
  if (word.load(std::memory_order_acquire) != ZIL_IDM_NO_POOL) return 0;
  zil_idm_pool_hdl pool = ZIL_IDM_NO_POOL;
  if (uint32_t rc = zil_idm_pool_create(name, size, 0, &pool); rc != 0) {
    RTG_ERROR("RTERROR003", "Failed to create ID pool '%s' size %d, '%s'", name,
              static_cast<int>(size), code_text(rc));
    return rc;
  }
  if (uint32_t rc = zil_idm_set_destructor(pool, dtor, nullptr); rc != 0) {
    RTG_ERROR("RTERROR004", "Failed to set ID pool ctor in '%s', '%s'", name, code_text(rc));
    zil_idm_pool_destroy(&pool);
    return rc;
  }
  // The pool is published last, with its destructor already set; stored earlier, a context could
  // enter a pool that would not free it.
  word.store(pool, std::memory_order_release);
  RTG_EVENT("RTEVENT001", "Created ID pool 0x%x, '%s' size %d", pool, name,
            static_cast<int>(size));
  return 0;
}

void free_id_pool(std::atomic<zil_idm_pool_hdl> &word) {
  FamilyLock hold(&g_pool_mutex);
  zil_idm_pool_hdl pool = word.load(std::memory_order_acquire);
  if (pool == ZIL_IDM_NO_POOL) return;
  uint32_t count = 0;
  if (uint32_t rc = zil_idm_get_count(pool, &count); rc != 0) {
    RTG_ERROR("RTERROR005", "Failed to get count from ID pool 0x%x, '%s'", pool, code_text(rc));
    return;
  }
  // A pool that still holds handles stays: their holders keep using it.
  if (count != 0) return;
  // The word is cleared before the pool is destroyed, so a later load finds no pool instead of a
  // dead handle. g_pool_mutex makes a second caller wait and then return at the ZIL_IDM_NO_POOL
  // test above.
  word.store(ZIL_IDM_NO_POOL, std::memory_order_release);
  // zil_idm_pool_destroy gets the address of pool and may change it, so the value for the trace is
  // copied first.
  const zil_idm_pool_hdl freed = pool;
  zil_idm_pool_destroy(&pool);
  RTG_EVENT("RTEVENT002", "Freed ID pool 0x%x", freed);
}

// Drops the caller's reference and withdraws the handle in one call. kBusy means another caller
// withdrew it first; that is a normal race, so it is returned without an error trace. Callers go
// on with the teardown only on 0, which leaves it to one of them.
uint32_t withdraw(std::atomic<zil_idm_pool_hdl> &word, uint32_t id, const char *what) {
  const uint32_t rc = zil_idm_release_and_withdraw_id(word.load(std::memory_order_acquire), id);
  if (rc != 0 && rc != kBusy)
    RTG_ERROR("RTERROR006", "Failed to withdraw %s handle 0x%x, '%s'", what, id, code_text(rc));
  return rc;
}

// The route type of afi, scheme and safi, or -1.
int route_type_of(uint32_t afi, uint32_t scheme, uint32_t safi) {
  const bool l3 = afi == ZIL_RTG_AFI_IPV4 || afi == ZIL_RTG_AFI_IPV6;
  if (scheme == ZIL_RTG_SCHEME_UNICAST) {
    if (l3 && safi == ZIL_RTG_SAFI_UNICAST) return ZIL_RTG_ROUTE_L3_UCAST;
    if (l3 && safi == ZIL_RTG_SAFI_MULTICAST) return ZIL_RTG_ROUTE_L3_UCAST_MCAST_SAFI;
    if (afi == ZIL_RTG_AFI_MAC) return ZIL_RTG_ROUTE_MAC_UCAST;
  } else if (scheme == ZIL_RTG_SCHEME_MULTICAST) {
    // The multicast scheme does not look at safi here. An IPv4 bind with scheme multicast and safi
    // unset gives ZIL_RTG_ROUTE_L3_MCAST, while the same unset safi under the unicast scheme falls
    // through to -1.
    if (l3) return ZIL_RTG_ROUTE_L3_MCAST;
    if (afi == ZIL_RTG_AFI_MAC) return ZIL_RTG_ROUTE_MAC_MCAST;
  }
  return -1;
}

// The attribute checks of a bind, in their order; 0 when they pass.
uint32_t check_route_attrs(const zil_rtg_bind_attr &a) {
  // The MAC family is known but not served, so it gets kUnsupportedAfi; an afi that is none of the
  // known ones gets kInvalid below. The unicast SAFI checks draw the same line. This runs before
  // route_type_of, so the MAC and multicast-SAFI results of that function are not reached from a
  // bind.
  if (a.afi == ZIL_RTG_AFI_MAC) {
    RTG_ERROR("RTERROR012", "MAC AFI not supported");
    return kUnsupportedAfi;
  }
  if (a.afi != ZIL_RTG_AFI_IPV4 && a.afi != ZIL_RTG_AFI_IPV6) {
    RTG_ERROR("RTERROR013", "Invalid AFI 0x%x", a.afi);
    return kInvalid;
  }
  if (a.scheme == ZIL_RTG_SCHEME_UNICAST) {
    if (a.safi == ZIL_RTG_SAFI_UNICAST) return 0;
    if (a.safi == ZIL_RTG_SAFI_MULTICAST) {
      RTG_ERROR("RTERROR014", "MCAST SAFI not supported");
      return kUnsupportedAfi;
    }
    RTG_ERROR("RTERROR015", "Invalid SAFI 0x%x", a.safi);
    return kInvalid;
  }
  if (a.scheme == ZIL_RTG_SCHEME_MULTICAST) {
    // A multicast bind must leave safi at ZIL_RTG_UNSET; even the multicast SAFI is refused here.
    if (a.safi == ZIL_RTG_UNSET) return 0;
    RTG_ERROR("RTERROR016", "No valid SAFI for Mcast Scheme: 0x%x", a.safi);
    return kUnsupportedAfi;
  }
  RTG_ERROR("RTERROR017", "Invalid SCHEME 0x%x", a.scheme);
  return kInvalid;
}

struct DupScan {
  const zil_rtg_client_bind_ctx *self;
  bool found;
};

// A zil_rtg_walk_bind_ctx callback: 1 goes on, 0 stops the walk. A duplicate must agree in tag,
// afi, scheme, safi, protocol and options together, so one tag can be bound twice with, say,
// different protocols. Attributes left out of the comparison, such as hold_time, do not make two
// binds distinct.
uint32_t dup_match(zil_rtg_client_bind_ctx *c, void *arg) {
  auto *scan = static_cast<DupScan *>(arg);
  const zil_rtg_client_bind_ctx *n = scan->self;
  // The new client already has its handle when the scan runs, so the walk meets it too; without
  // this test it would be its own duplicate.
  if (c == n) return 1;
  if (same_tag(c->tag, n->tag) && c->afi == n->afi && c->scheme == n->scheme &&
      c->safi == n->safi && c->protocol == n->protocol && c->options == n->options) {
    scan->found = true;
    return 0;
  }
  return 1;
}

// Selects the client's pending requests, all but its bind.
int cleanup_match(zil_async_ctx *ctx, void *arg) {
  auto *c = static_cast<zil_rtg_client_bind_ctx *>(arg);
  // The opcode range is tested before the family word is read, so the words of a request outside
  // this range are not taken for a client handle. The bind itself is left alone because its result
  // still has to reach zil_rtg_bind_get_result.
  if (ctx->opcode < ZIL_RTG_OP_BIND || ctx->opcode > ZIL_RTG_OP_EVENT_TBL_UPD) return 0;
  if (ctx->family[kClienth] != c->clienth || ctx->opcode == ZIL_RTG_OP_BIND) return 0;
  RTG_EVENT("RTEVENT012", "%s: OP ID 0x%x opcode %d discarded during cleanup of client handle 0x%x",
            "zil_rtg_async_cleanup_match", ctx->op_id, static_cast<int>(ctx->opcode),
            c->clienth);
  return 1;
}

void cleanup_requests(zil_rtg_client_bind_ctx *c) {
  zil_async_impl_walk_and_cleanup(cleanup_match, c);
}

}  // namespace

// A mismatch is only traced. Nothing is returned, so the retain functions still hand out the
// context.
void check_magic(uint32_t found, uint32_t want, const char *kind, const char *where, int line) {
  if (found != want)
    RTG_ERROR("RTERROR000", "Invalid %s ctx magic value 0x%x at %s():%d", kind, found, where,
              line);
}

const char *code_text(uint32_t code) { return cerr_strerror(code); }

const char *errno_text(int e) {
  // strerrordesc_np gives null for a number it does not know, and a null must not reach the %s of
  // a trace.
  const char *text = strerrordesc_np(e);
  return text != nullptr ? text : "unknown error";
}

void events_buffer_make() {
  zil::dt::buffer_get(&rtg_dbg, RTG_EVENT_BUFFER, nullptr, RTG_EVENT_SIZE);
}

uint32_t withdraw_client(zil_rtg_clienth clienth) {
  return withdraw(g_client_pool, clienth, "client");
}

uint32_t withdraw_event(uint32_t event) { return withdraw(g_event_pool, event, "event"); }

// The handle comes back without a reference: the walk's own is dropped before the return. A caller
// that needs the context must retain it by handle and be ready for that to fail.
uint32_t rtable_find_handle(zil_rtg_clienth clienth, uint32_t table_id, uint32_t *rtableh) {
  const zil_idm_pool_hdl pool = g_rtable_pool.load(std::memory_order_acquire);
  if (pool == ZIL_IDM_NO_POOL) return kNotFound;
  zil_idm_id id = 0;
  while (auto *r = static_cast<RtableCtx *>(zil_idm_lookup_next_and_retain(pool, id, &id))) {
    // The comparison is made while the reference is held, since r may be freed as soon as it is
    // released. id is both the cursor and the result: each lookup starts from the last id and
    // overwrites it with the next.
    const bool found = r->clienth == clienth && r->table_id == table_id;
    zil_idm_release_id(pool, id);
    if (found) {
      *rtableh = id;
      return 0;
    }
  }
  return kNotFound;
}

// Ends the client's route tables, then its events, then calls event_drain_q. The caller must hold
// a reference on c throughout. mode is kept as each table's unbind_reason: 1 from zil_rtg_unbind,
// 2 from a bind that was reported down.
void unbind_client_rtables(zil_rtg_client_bind_ctx *c, uint32_t mode) {
  const zil_idm_pool_hdl rtables = g_rtable_pool.load(std::memory_order_acquire);
  zil_idm_id id = 0;
  while (auto *r = static_cast<RtableCtx *>(zil_idm_lookup_next_and_retain(rtables, id, &id))) {
    if (r->clienth == c->clienth && withdraw(g_rtable_pool, id, "rtable") == 0) {
      // After a successful withdrawal the creation reference still keeps r alive, so the reason
      // can be stored and the shim told before that reference is released below. The reason is set
      // first so that shim_unbind_rtable can find it in r.
      r->unbind_reason = mode;
      shim_unbind_rtable(c, r);
      RTG_EVENT("RTEVENT013", "Unbound rtable, handle 0x%x", id);
    }
    zil_idm_release_id(rtables, id);
  }
  const zil_idm_pool_hdl events = g_event_pool.load(std::memory_order_acquire);
  id = 0;
  while (auto *e = static_cast<EventCtx *>(zil_idm_lookup_next_and_retain(events, id, &id))) {
    // An event being walked is ended by its walk.
    if (e->clienth == c->clienth && end_new_event(c, e)) {
      RTG_EVENT("RTEVENT014", "Withdrew event, handle 0x%x", id);
      continue;
    }
    zil_idm_release_id(events, id);
  }
  event_drain_q(c);
}

// Here status 0 means up. Only a client with a watch callback has its state changed: 0 sets it up,
// anything else sets it down and ends its tables, events and requests while the client itself
// stays bound, so a later 0 can bring it up again. Without a callback the state stays as it was,
// and only status 1 discards the pending requests.
void report_bind_status(zil_rtg_client_bind_ctx *c, uint32_t status) {
  if (c->watch.callback != nullptr) {
    if (status == 0) {
      c->state.store(1, std::memory_order_release);
      return;
    }
    // The state goes down before the teardown, so zil_rtg_is_client_bind_up already refuses the
    // client while its tables are being ended.
    c->state.store(0, std::memory_order_release);
    unbind_client_rtables(c, 2);
    cleanup_requests(c);
    return;
  }
  if (status == 1) cleanup_requests(c);
}

}  // namespace zil::rtg

using namespace zil::rtg;

// Gives the caller a structure with the right magic, which zil_rtg_bind_async insists on. The
// caller still has to fill in afi, and for the default unicast scheme also safi, since a unicast
// bind passes only with the unicast SAFI.
uint32_t zil_rtg_bind_attr_init(zil_rtg_bind_attr *attr) {
  if (attr == nullptr) return kInvalid;
  *attr = zil_rtg_bind_attr{};
  attr->magic = ZIL_RTG_MAGIC;
  attr->afi = ZIL_RTG_UNSET;
  attr->scheme = ZIL_RTG_SCHEME_UNICAST;
  attr->safi = ZIL_RTG_UNSET;
  attr->attr6 = ZIL_RTG_UNSET;
  attr->attr7 = ZIL_RTG_UNSET;
  return 0;
}

uint32_t zil_rtg_bind_status_watch_init(zil_rtg_bind_status_watch *watch) {
  if (watch == nullptr) return kInvalid;
  *watch = zil_rtg_bind_status_watch{ZIL_RTG_MAGIC, nullptr, nullptr};
  return 0;
}

// On success the caller owns one reference and must give it back with zil_rtg_release_client_ctx.
// On failure *ctx is left untouched, so it must not be used.
uint32_t zil_rtg_retain_client_ctx(zil_rtg_clienth clienth, zil_rtg_client_bind_ctx **ctx) {
  if (ctx == nullptr) return kInvalid;
  if (clienth == 0) {
    RTG_ERROR("RTERROR030", "Client handle is NULL");
    return kInvalid;
  }
  auto *c = static_cast<zil_rtg_client_bind_ctx *>(
      zil_idm_lookup_and_retain_id(g_client_pool.load(std::memory_order_acquire), clienth));
  if (c == nullptr) {
    RTG_ERROR("RTERROR031", "Failed to get client context from handle 0x%x", clienth);
    return kInvalid;
  }
  RTG_CHECK_MAGIC(c, kClientMagic, "CLIENT_BIND");
  *ctx = c;
  return 0;
}

void zil_rtg_release_client_ctx(zil_rtg_clienth clienth) {
  if (uint32_t rc = zil_idm_release_id(g_client_pool.load(std::memory_order_acquire), clienth);
      rc != 0)
    RTG_ERROR("RTERROR032", "Failed to release client handle 0x%x, '%s'", clienth,
              code_text(rc));
}

namespace {

// Retain a context of a pool by handle; traced with the pool's word.
void *retain_in(std::atomic<zil_idm_pool_hdl> &pool, uint32_t id, const char *what) {
  void *ctx = zil_idm_lookup_and_retain_id(pool.load(std::memory_order_acquire), id);
  if (ctx == nullptr)
    RTG_ERROR("RTERROR035", "Failed to get %s context from handle 0x%x", what, id);
  return ctx;
}

void release_in(std::atomic<zil_idm_pool_hdl> &pool, uint32_t id, const char *what) {
  if (uint32_t rc = zil_idm_release_id(pool.load(std::memory_order_acquire), id); rc != 0)
    RTG_ERROR("RTERROR036", "Failed to release %s handle 0x%x, '%s'", what, id, code_text(rc));
}

}  // namespace

uint32_t zil_rtg_retain_rtable_ctx(uint32_t rtableh, zil_rtg_rtable_bind_ctx **ctx) {
  if (ctx == nullptr) return kInvalid;
  auto *r = static_cast<RtableCtx *>(retain_in(g_rtable_pool, rtableh, "rtable"));
  if (r == nullptr) return kInvalid;
  RTG_CHECK_MAGIC(r, kRtableMagic, "RTABLE_BIND");
  *ctx = r;
  return 0;
}

void zil_rtg_release_rtable_ctx(uint32_t rtableh) { release_in(g_rtable_pool, rtableh, "rtable"); }

uint32_t zil_rtg_retain_event_ctx(uint32_t event, zil_rtg_event_ctx **ctx) {
  if (ctx == nullptr) return kInvalid;
  auto *e = static_cast<EventCtx *>(retain_in(g_event_pool, event, "event"));
  if (e == nullptr) return kInvalid;
  RTG_CHECK_MAGIC(e, kEventMagic, "EVENT");
  *ctx = e;
  return 0;
}

void zil_rtg_release_event_ctx(uint32_t event) { release_in(g_event_pool, event, "event"); }

uint32_t zil_rtg_withdraw_event_ctx(uint32_t event) { return withdraw_event(event); }

// Returns a status, not a truth value: 0 means the bind is up, and both a null context and a bind
// that is not up give a nonzero code.
uint32_t zil_rtg_is_client_bind_up(const zil_rtg_client_bind_ctx *c) {
  if (c == nullptr) return kInvalid;
  const uint32_t state = c->state.load(std::memory_order_acquire);
  if (state == 1) return 0;
  RTG_ERROR("RTERROR033", "Client bind not up, handle 0x%x current state %d", c->clienth,
            static_cast<int>(state));
  return kNotUp;
}

// Visits each client under a reference of the walk's own, which ends right after match returns; a
// callback that wants to keep c needs another. A full walk gives 0 and a stopped one kStopped,
// which zil_rtg_client_find_handle reads as "found".
uint32_t zil_rtg_walk_bind_ctx(zil_rtg_client_match_fn match, void *arg) {
  if (match == nullptr || arg == nullptr) return kInvalid;
  const zil_idm_pool_hdl pool = g_client_pool.load(std::memory_order_acquire);
  if (pool == ZIL_IDM_NO_POOL) return 0;
  zil_idm_id id = 0;
  while (auto *c = static_cast<zil_rtg_client_bind_ctx *>(
             zil_idm_lookup_next_and_retain(pool, id, &id))) {
    const uint32_t go_on = match(c, arg);
    zil_idm_release_id(pool, id);
    if (go_on == 0) return kStopped;
  }
  return 0;
}

namespace {

struct FindScan {
  zil_proto protocol;
  const char *tag;
  zil_rtg_clienth found;
  uint32_t state;
};

// Compares protocol and tag only, so the first client the walk meets with both decides the answer,
// whatever its afi. Handle and state are copied out because the walk releases c afterwards.
uint32_t find_match(zil_rtg_client_bind_ctx *c, void *arg) {
  auto *scan = static_cast<FindScan *>(arg);
  if (c->protocol != scan->protocol || c->tag == nullptr ||
      strncmp(c->tag, scan->tag, ZIL_RTG_TAG_MAX) != 0)
    return 1;
  scan->found = c->clienth;
  scan->state = c->state.load(std::memory_order_acquire);
  return 0;
}

}  // namespace

uint32_t zil_rtg_client_find_handle(zil_proto protocol, const char *tag,
                                    zil_rtg_clienth *clienth) {
  if (clienth == nullptr) return kInvalid;
  FindScan scan{protocol, tag, 0, 0};
  if (tag != nullptr && zil_rtg_walk_bind_ctx(find_match, &scan) == kStopped) {
    if (scan.state == 1) {
      *clienth = scan.found;
      RTG_EVENT("RTEVENT020", "Found client handle 0x%x", scan.found);
      return 0;
    }
    RTG_EVENT("RTEVENT021", "Found client handle 0x%x, but bind not up", scan.found);
    return kNotUp;
  }
  RTG_ERROR("RTERROR034", "No client: protocol 0x%x tag: %s", protocol,
            tag != nullptr ? tag : "(null)");
  return kNotFound;
}

uint32_t zil_rtg_bind_async(const zil_rtg_bind_attr *attr, const zil_rtg_bind_status_watch *watch,
                            const zil_async_req *req, zil_rtg_clienth *clienth, future *f) {
  if (attr == nullptr || req == nullptr || clienth == nullptr || f == nullptr) {
    RTG_ERROR("RTERROR040", "NULL argument");
    return kInvalid;
  }
  if (zil_netinfra_is_init() == 0) {
    RTG_ERROR("RTERROR041", "Routing service was not initialized");
    return kNotFound;
  }
  if (zil_rtg_get_num_reg_shims() == 0) {
    RTG_ERROR("RTERROR042", "No routing shim is registered");
    return kNotFound;
  }
  if (req->magic != ZIL_ASYNC_REQ_MAGIC) {
    RTG_ERROR("RTERROR043", "Invalid magic in async_req");
    return kBadMagic;
  }
  if (attr->magic != ZIL_RTG_MAGIC) {
    RTG_ERROR("RTERROR044", "Invalid magic in bind attributes");
    return kBadMagic;
  }
  if (uint32_t rc = check_route_attrs(*attr); rc != 0) return rc;
  // The length scan stops after kTagBuffer bytes, so an overlong or unterminated tag is not read
  // further. A tag of 128 characters passes; one of 129 is refused.
  if (attr->tag != nullptr && strnlen(attr->tag, kTagBuffer) > ZIL_RTG_TAG_MAX) return kInvalid;
  if (watch != nullptr) {
    if (watch->magic != ZIL_RTG_MAGIC) {
      RTG_ERROR("RTERROR045", "Invalid magic in bind watch");
      return kBadMagic;
    }
    if (watch->callback == nullptr) {
      RTG_ERROR("RTERROR046", "NULL bind watch callback");
      return kInvalid;
    }
  }
  const int route_type = route_type_of(attr->afi, attr->scheme, attr->safi);
  if (route_type < 0) {
    RTG_ERROR("RTERROR047", "Failed to get route type from afi 0x%x and safi 0x%x", attr->afi,
              attr->safi);
    return kInvalid;
  }

  void *mem = _zil_named_tcalloc(1, sizeof(zil_rtg_client_bind_ctx), kMem);
  char *tag = nullptr;
  if (mem != nullptr && attr->tag != nullptr) {
    tag = static_cast<char *>(_zil_named_tcalloc(1, kTagBuffer, kMem));
    // If only the tag cannot be had, the context memory goes back here, and the test below then
    // reports both failures in one place without using mem.
    if (tag == nullptr) zil_named_free(mem);
  }
  if (mem == nullptr || (attr->tag != nullptr && tag == nullptr)) {
    RTG_ERROR("RTERROR048", "Failed to allocate client bind context, size %d",
              static_cast<int>(sizeof(zil_rtg_client_bind_ctx)));
    return kNoMemory;
  }
  auto *c = new (mem) zil_rtg_client_bind_ctx{};
  c->magic = kClientMagic;
  c->protocol = attr->protocol;
  // The copy brings no terminator: the string ends only because the rest of the kTagBuffer bytes
  // are zero from the allocation.
  if (tag != nullptr) c->tag = static_cast<char *>(memcpy(tag, attr->tag, strlen(attr->tag)));
  c->afi = attr->afi;
  c->scheme = attr->scheme;
  c->safi = attr->safi;
  c->attr6 = attr->attr6;
  c->attr7 = attr->attr7;
  c->hold_time = attr->hold_time;
  c->repopulate_cb = attr->repopulate_cb;
  c->flow_control_cb = attr->flow_control_cb;
  c->options = attr->options;
  c->cb_ctx = attr->cb_ctx;
  if (watch != nullptr) c->watch = *watch;
  c->route_type = static_cast<zil_rtg_route_type>(route_type);
  if (attr->zdm != 0) {
    zil_queue_init(&c->jobs, kJobQueueLimit);
    if (int rc = zil_thread_mutex_init(&c->jobs_mutex, nullptr); rc != 0) {
      RTG_ERROR("RTERROR049", "%s", errno_text(rc));
      zil_named_free(c->tag);
      c->~zil_rtg_client_bind_ctx();
      zil_named_free(c);
      return zil::status::from_errno(rc);
    }
    // Set only after the mutex exists, because client_destructor takes it as leave to destroy the
    // mutex.
    c->has_queue = true;
    c->zdm = attr->zdm;
  }

  const zil_idm_pool_hdl pool = g_client_pool.load(std::memory_order_acquire);
  // The fields dup_match compares are all filled in by now. Once zil_idm_get_id has put c in the
  // pool, the walks of other threads can meet it.
  zil_idm_id id = 0;
  if (uint32_t rc = zil_idm_get_id(pool, c, &id); rc != 0) {
    RTG_ERROR("RTERROR050", "Failed to get ID from pool 0x%x, '%s'", pool, code_text(rc));
    // No handle was given out, so the pool would never run the destructor; it is called directly.
    client_destructor(c, nullptr);
    return rc;
  }
  c->clienth = id;

  DupScan scan{c, false};
  {
    // Scans run one after another, and each client enters the pool before its own scan. Of two
    // equal binds at the same time, the later scan therefore meets the earlier client unless that
    // one has already been withdrawn.
    FamilyLock hold(&g_bind_mutex);
    zil_rtg_walk_bind_ctx(dup_match, &scan);
  }
  if (scan.found) {
    RTG_ERROR("RTERROR051", "Client '%s' binding with duplicate attributes",
              c->tag != nullptr ? c->tag : "");
    // The only reference this call has is the creation one, and the withdrawal drops it. c must
    // not be touched afterwards.
    withdraw_client(id);
    return kExists;
  }
  RTG_EVENT("RTEVENT030",
            "Binding client, handle 0x%x tag '%s' protocol %d afi 0x%x scheme 0x%x safi 0x%x "
            "hold_time %d options 0x%x watch %d",
            id, c->tag != nullptr ? c->tag : "", static_cast<int>(c->protocol), c->afi,
            c->scheme, c->safi, static_cast<int>(c->hold_time), c->options,
            watch != nullptr ? 1 : 0);
  // The handle is the caller's before the result can reach it.
  *clienth = id;
  if (uint32_t rc = shim_bind_async(c, req, f); rc != 0) {
    *clienth = 0;
    withdraw_client(id);
    return rc;
  }
  return 0;
}

namespace zil::rtg {

// On success the operation is returned retained and locked, and the caller must end that, as
// zil_rtg_bind_get_result does with zil_async_impl_withdrawn_ctx. Each failure after the retain
// undoes it here and leaves *out unset.
uint32_t get_op_result_ctx(const future *f, zil_async_opcode opcode, zil_async_ctx **out) {
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_async_impl_retain_and_lock_ctx(f->op_id, &ctx); rc != 0) {
    RTG_ERROR("RTERROR060", "Failed to get OP ID 0x%x opcode %d, '%s'", f->op_id,
              static_cast<int>(f->opcode), code_text(rc));
    return rc;
  }
  // Both the operation and the caller's future must name the wanted opcode, so a future whose
  // op_id belongs to another kind of request is refused before its family words are read.
  if (ctx->opcode != opcode || f->opcode != opcode) {
    RTG_ERROR("RTERROR061", "OP ID 0x%x opcode %d, result requested for wrong opcode %d",
              f->op_id, static_cast<int>(ctx->opcode), static_cast<int>(opcode));
    zil_async_impl_release_and_unlock_ctx(ctx);
    return kWrongOpcode;
  }
  if (ctx->done == 0) {
    RTG_ERROR("RTERROR062", "OP ID 0x%x opcode %d, result not available yet", f->op_id,
              static_cast<int>(opcode));
    zil_async_impl_release_and_unlock_ctx(ctx);
    return kNotReady;
  }
  *out = ctx;
  return 0;
}

}  // namespace zil::rtg

uint32_t zil_rtg_bind_get_result(const future *f, zil_rtg_bind_result *result) {
  if (f == nullptr || result == nullptr) return kInvalid;
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = get_op_result_ctx(f, ZIL_RTG_OP_BIND, &ctx); rc != 0) return rc;
  // The words are copied before the operation is withdrawn, because ctx may not be used after
  // that.
  const auto clienth = static_cast<zil_rtg_clienth>(ctx->family[kClienth]);
  const auto op_status = static_cast<uint32_t>(ctx->family[kOpStatus]);
  const auto internal = static_cast<uint32_t>(ctx->family[kInternalStatus]);
  zil_async_impl_withdrawn_ctx(ctx);
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR063", "Failed to get client bind handle 0x%x, opcode %d, '%s'", clienth,
              static_cast<int>(ZIL_RTG_OP_BIND), code_text(rc));
    return kNotFound;
  }
  *result = zil_rtg_bind_result{clienth, op_status};
  if (op_status == 0) {
    c->state.store(1, std::memory_order_release);
    zil_rtg_release_client_ctx(clienth);
  } else if (op_status == kNotReady && internal == 0) {
    zil_rtg_release_client_ctx(clienth);
  } else {
    // Only a bind the shim accepted marks the client up; any other outcome
    // leaves no client behind. The withdrawal drops this call's reference;
    // unless another unbind withdrew the handle first, the creation
    // reference goes too.
    shim_bind_fini(c);
    if (withdraw_client(clienth) == 0) zil_rtg_release_client_ctx(clienth);
  }
  // The return value and result->status are separate. A call can return 0 while op_status tells of
  // a refused or unsettled bind, so a caller has to look at both.
  return internal;
}

uint32_t zil_rtg_unbind(zil_rtg_clienth *clienth) {
  if (clienth == nullptr) {
    RTG_ERROR("RTERROR070", "NULL client handle while unbinding");
    return kInvalid;
  }
  const zil_rtg_clienth id = *clienth;
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(id, &c); rc != 0) {
    RTG_ERROR("RTERROR071", "Failed to retain client handle 0x%x, '%s'", id, code_text(rc));
    return rc;
  }
  RTG_EVENT("RTEVENT040", "Unbinding client, handle 0x%x tag '%s'", id,
            c->tag != nullptr ? c->tag : "");
  // Our reference goes with the withdrawal: the creation reference stays
  // until the last holder lets go, and keeps c alive below.
  const uint32_t rc = withdraw_client(id);
  if (rc == kBusy) return 0;  // another unbind got there first
  if (rc != 0) return rc;
  // The shim's own unbind is not called here. It follows in client_destructor, once this call and
  // any other holder have released the client.
  unbind_client_rtables(c, 1);
  cleanup_requests(c);
  *clienth = 0;
  zil_rtg_release_client_ctx(id);
  return 0;
}

uint32_t zil_rtg_get_bind_status(zil_rtg_clienth clienth, uint32_t *status) {
  if (status == nullptr) {
    RTG_ERROR("RTERROR072", "NULL aruguments");
    return kInvalid;
  }
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) return rc;
  *status = c->state.load(std::memory_order_acquire) == 1 ? 0 : 1;
  zil_rtg_release_client_ctx(clienth);
  return 0;
}

const char *zil_proto_to_string(zil_proto protocol) {
  static constexpr const char *kNames[] = {
      "test", "app",  "direct", "static", "rip",  "eigrp",  "igrp", "igrp2",
      "isis", "esis", "ospf",   "ospfv3", "bgp",  "lisp",   "hsrp", "NHRP",
      "MOBILE", "NEMO", "ND",   "ODR",    "RPL",  "local"};
  // A protocol is a single bit, and its position picks the name. 0x10 & 0x0f is 0, so 0x10 passes
  // the one-bit test, has bit 4 and gives "rip"; 0x3 & 0x2 is 2, so two bits give "unknown". The
  // last name, "local", is bit 21, and higher bits are "unknown" too. Zero is handled first
  // because __builtin_ctz is undefined for it.
  if (protocol == 0) return "none";
  if ((protocol & (protocol - 1)) != 0) return "unknown";
  const int bit = __builtin_ctz(protocol);
  return bit < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[bit] : "unknown";
}

uint32_t zil_rtg_init(uint32_t) {
  // With no shim registered there is nothing to start and this is no error; zil_rtg_bind_async
  // refuses clients on the same test.
  if (zil_rtg_get_num_reg_shims() == 0) return 0;
  events_buffer_make();
  uint32_t rc = create_id_pool(g_client_pool, "RTG client bindings", kMaxClients,
                               client_destructor);
  if (rc == 0)
    rc = create_id_pool(g_rtable_pool, "RTG rtable bindings", kMaxRtables, rtable_destructor);
  if (rc == 0) rc = create_id_pool(g_event_pool, "RTG events", kMaxEvents, event_destructor);
  if (rc == 0) rc = shim_init();
  // Each step runs only if those before it succeeded, so pools may be missing here. free_id_pool
  // returns at once for a pool that was not created and keeps one that still has handles out.
  if (rc != 0) {
    free_id_pool(g_client_pool);
    free_id_pool(g_rtable_pool);
    free_id_pool(g_event_pool);
  }
  return rc;
}

void zil_rtg_fini(void) {
  if (zil_rtg_get_num_reg_shims() == 0) return;
  // The shims stop first: a back end's fini waits for its own threads (the
  // MORV shim's receive handler), which may still hold a client and an
  // event in the tail of a delivery. Freed before that, the pools would
  // count those holds and stay although nothing holds them afterwards.
  shim_fini();
  free_id_pool(g_event_pool);
  free_id_pool(g_rtable_pool);
  free_id_pool(g_client_pool);
}
