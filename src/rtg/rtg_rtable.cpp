// Route tables: binding and unbinding, lookups between table ids, handles
// and names, table attributes, and the retain of a table with its client
// that every route list, getter, update and event starts with.
#include <zil/zil_async.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include <new>

#include "rtg_route_int.h"

namespace zil::rtg {

// Binds and unbinds route tables, and looks up tables by handle, id or name. Each table context
// lives in an id pool under its handle, counted by references, and names its client by handle. A
// bind starts in zil_rtg_bind_rtable_async, is completed by zil_rtg_bind_rtable_get_result, which
// marks the table up, and ends with zil_rtg_unbind_rtable. The entries retain the contexts they
// work on, call the shim or read the table, and release them again. Functions that need a bound
// table refuse one whose state is not 1.
constexpr auto kMem = ZIL_MEM_RTG;

uint32_t retain_and_check_bindings(uint32_t rtableh, zil_rtg_client_bind_ctx **client,
                                   RtableCtx **rtable) {
  RtableCtx *r = nullptr;
  if (uint32_t rc = zil_rtg_retain_rtable_ctx(rtableh, &r); rc != 0) return rc;
  const uint32_t state = r->state.load(std::memory_order_acquire);
  // The table's own state is tested here, while the client is merely retained below;
  // retain_up_client is the helper that also asks whether a client is up.
  if (state != 1) {
    RTG_ERROR("RTERROR120", "Rtable bind not up, handle 0x%x current state %d", rtableh,
              static_cast<int>(state));
    zil_rtg_release_rtable_ctx(rtableh);
    return kNotUp;
  }
  // The client's handle is read from the table context, so the table has to be retained first. If
  // the client cannot be retained, the table is given back, and the out pointers stay as the
  // caller left them.
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(r->clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR121", "Failed to retain client handle - %s",
              "rtg_retain_and_check_bindings");
    zil_rtg_release_rtable_ctx(rtableh);
    return rc;
  }
  *client = c;
  *rtable = r;
  return 0;
}

// Either pointer may be null, so a caller can use this with one or neither held, provided both
// were initialised. Each handle is read from its context before that context's reference goes, and
// the cleared pointers make a second call do nothing.
void release_bindings(zil_rtg_client_bind_ctx **client, RtableCtx **rtable) {
  if (*client != nullptr) zil_rtg_release_client_ctx((*client)->clienth);
  if (*rtable != nullptr) zil_rtg_release_rtable_ctx((*rtable)->rtableh);
  *client = nullptr;
  *rtable = nullptr;
}

namespace {

// Retain a client that must be up; nothing is held on failure.
uint32_t retain_up_client(zil_rtg_clienth clienth, zil_rtg_client_bind_ctx **out) {
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR122", "Failed to retain client handle");
    return rc;
  }
  // The up check needs a retained context, so a client that turns out to be down must be released
  // again before its code is returned.
  if (uint32_t rc = zil_rtg_is_client_bind_up(c); rc != 0) {
    zil_rtg_release_client_ctx(clienth);
    return rc;
  }
  *out = c;
  return 0;
}

// Drops one reference and takes the handle out of use in a single pool call. Which reference that
// is depends on the caller: a failed bind gives up the creation reference, an unbind the one it
// has just taken. A failure is logged here, so callers need not log it.
uint32_t withdraw_rtable(uint32_t rtableh) {
  const uint32_t rc =
      zil_idm_release_and_withdraw_id(g_rtable_pool.load(std::memory_order_acquire), rtableh);
  if (rc != 0)
    RTG_ERROR("RTERROR123", "Failed to withdraw rtable handle 0x%x, %s", rtableh,
              code_text(rc));
  return rc;
}

}  // namespace

// Gathers the result of a table operation: the operation's own status and the value in the given
// family word go to *out, and the internal status is returned if the table still exists. *out is
// cleared first, so an early failure leaves it empty.
uint32_t collect_rtable_result(const future *f, zil_async_opcode opcode, int word,
                               RtableResult *out) {
  *out = RtableResult{};
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = get_op_result_ctx(f, opcode, &ctx); rc != 0) return rc;
  const auto rtableh = static_cast<uint32_t>(ctx->family[kRtableh]);
  const auto internal = static_cast<uint32_t>(ctx->family[kInternalStatus]);
  out->op_status = static_cast<uint32_t>(ctx->family[kOpStatus]);
  out->taken = ctx->family[word];
  // The value now belongs to out->taken; zeroing the word before the context is withdrawn leaves a
  // single holder.
  ctx->family[word] = 0;
  // The words needed were copied above, because the context is not to be read once it has been
  // withdrawn.
  zil_async_impl_withdrawn_ctx(ctx);
  RtableCtx *r = nullptr;
  // This retain is just a test that the table still exists, and the reference is dropped at once.
  // If the table is gone, kNotFound is returned with bound false, but op_status and taken are
  // already filled, so the caller still has to deal with the taken value.
  if (uint32_t check = zil_rtg_retain_rtable_ctx(rtableh, &r); check != 0) {
    RTG_ERROR("RTERROR142", "Failed to check rtable handle 0x%x. '%s'", rtableh,
              code_text(check));
    return kNotFound;
  }
  zil_rtg_release_rtable_ctx(rtableh);
  out->bound = true;
  return internal;
}

}  // namespace zil::rtg

using namespace zil::rtg;

// Starts a bind and returns before its outcome is known; the outcome comes through f. The client
// is retained for the length of this call, and the table remembers it by handle. On failure each
// step undoes what the earlier ones took.
uint32_t zil_rtg_bind_rtable_async(zil_rtg_clienth clienth, uint32_t table_id,
                                   const zil_async_req *req, uint32_t *rtableh, future *f) {
  if (clienth == 0 || req == nullptr || rtableh == nullptr || f == nullptr) {
    RTG_ERROR("RTERROR124", "NULL argument");
    return kInvalid;
  }
  if (req->magic != ZIL_ASYNC_REQ_MAGIC) {
    RTG_ERROR("RTERROR125", "Invalid magic in async_req");
    return kBadMagic;
  }
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_up_client(clienth, &c); rc != 0) return rc;
  void *mem = _zil_named_tcalloc(1, sizeof(RtableCtx), kMem);
  if (mem == nullptr) {
    RTG_ERROR("RTERROR126", "Failed to allocate rtable context, size %d",
              static_cast<int>(sizeof(RtableCtx)));
    zil_rtg_release_client_ctx(clienth);
    return kNoMemory;
  }
  auto *r = new (mem) RtableCtx{};
  r->magic = kRtableMagic;
  r->clienth = clienth;
  r->table_id = table_id;
  const zil_idm_pool_hdl pool = g_rtable_pool.load(std::memory_order_acquire);
  zil_idm_id id = 0;
  if (uint32_t rc = zil_idm_get_id(pool, r, &id); rc != 0) {
    RTG_ERROR("RTERROR127", "Failed to get ID from pool 0x%x, '%s'", pool, code_text(rc));
    // The pool did not take the context, so it is destroyed and freed by hand. Once the id exists,
    // the failure path goes through withdraw_rtable, because the pool's references then decide the
    // context's life.
    r->~RtableCtx();
    zil_named_free(r);
    zil_rtg_release_client_ctx(clienth);
    return rc;
  }
  // The context must know its own handle, since release_bindings later releases the table by this
  // field.
  r->rtableh = id;
  // The handle is the caller's before the result can reach it.
  *rtableh = id;
  if (uint32_t rc = shim_bind_rtable_async(c, r, req, f); rc != 0) {
    *rtableh = 0;
    withdraw_rtable(id);
    zil_rtg_release_client_ctx(clienth);
    return rc;
  }
  // The line is logged from local values and not from r, because a failed result may already have
  // withdrawn the table by now.
  RTG_EVENT("RTEVENT120", "Bounding route table, handle 0x%x with table ID 0x%x", id, table_id);
  zil_rtg_release_client_ctx(clienth);
  return 0;
}

// Completes a bind: takes the result words, marks the table up and fills *result. There are two
// outcomes to check: op_status is handed out in *result, while the internal status is the return
// value, so a return of 0 can come with a failed op_status.
uint32_t zil_rtg_bind_rtable_get_result(const future *f, zil_rtg_bind_rtable_result *result) {
  if (f == nullptr || result == nullptr) return kInvalid;
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = get_op_result_ctx(f, ZIL_RTG_OP_BIND_RTABLE, &ctx); rc != 0) return rc;
  const auto rtableh = static_cast<uint32_t>(ctx->family[kRtableh]);
  const auto op_status = static_cast<uint32_t>(ctx->family[kOpStatus]);
  const auto internal = static_cast<uint32_t>(ctx->family[kInternalStatus]);
  zil_async_impl_withdrawn_ctx(ctx);
  auto *r = static_cast<RtableCtx *>(
      zil_idm_lookup_and_retain_id(g_rtable_pool.load(std::memory_order_acquire), rtableh));
  // The table can be gone by the time its result is collected; kNotFound is then returned and
  // *result is not written.
  if (r == nullptr) {
    RTG_ERROR("RTERROR128", "Failed to get rtable bind handle 0x%x, opcode %d, '%s'", rtableh,
              static_cast<int>(ZIL_RTG_OP_BIND_RTABLE), code_text(kNotFound));
    return kNotFound;
  }
  RTG_CHECK_MAGIC(r, kRtableMagic, "RTABLE_BIND");
  // This release store pairs with the acquire loads in retain_and_check_bindings and
  // zil_rtg_rtable_get_id, which turn a table away with kNotUp unless they read 1.
  r->state.store(1, std::memory_order_release);
  *result = zil_rtg_bind_rtable_result{rtableh, op_status};
  // A failed bind leaves no table: the withdrawal drops the creation
  // reference, the release below the last.
  if (op_status != 0 || internal != 0) withdraw_rtable(rtableh);
  zil_rtg_release_rtable_ctx(rtableh);
  return internal;
}

// Takes the handle out of use before the shim unbinds, so that new lookups stop finding the table
// while the shim works on it. Both contexts are retained first because the shim call needs them
// after the withdrawal.
uint32_t zil_rtg_unbind_rtable(uint32_t *rtableh) {
  if (rtableh == nullptr) {
    RTG_ERROR("RTERROR129", "NULL argument");
    return kInvalid;
  }
  const uint32_t id = *rtableh;
  RTG_EVENT("RTEVENT121", "Unbinding route table, rtable handle 0x%x", id);
  RtableCtx *r = nullptr;
  if (uint32_t rc = zil_rtg_retain_rtable_ctx(id, &r); rc != 0) {
    RTG_ERROR("RTERROR130", "Failed to retain rtable handle");
    return rc;
  }
  zil_rtg_client_bind_ctx *c = nullptr;
  // The client is retained before the withdrawal, so if this fails the table is still bound and
  // the caller's handle remains usable.
  if (uint32_t rc = zil_rtg_retain_client_ctx(r->clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR131", "Failed to retain client handle - %s", code_text(rc));
    zil_rtg_release_rtable_ctx(id);
    return rc;
  }
  // The withdrawal drops this call's reference; the creation reference
  // keeps r alive until the release below.
  if (uint32_t rc = withdraw_rtable(id); rc != 0) {
    zil_rtg_release_client_ctx(c->clienth);
    return rc == kBusy ? 0 : rc;
  }
  // A shim failure is reported but not rolled back: the handle is already withdrawn, so the
  // references are released and *rtableh is cleared either way.
  const uint32_t rc = shim_unbind_rtable(c, r);
  if (rc != 0)
    RTG_ERROR("RTERROR132", "Unbinbing rtable failed, handle 0x%x, %s", id, code_text(rc));
  else
    RTG_EVENT("RTEVENT122", "Unbound rtable, handle 0x%x", id);
  zil_rtg_release_client_ctx(c->clienth);
  zil_rtg_release_rtable_ctx(id);
  *rtableh = 0;
  return rc;
}

// Finds the handle of a table that was bound earlier under this client; it does not bind one. The
// client must be up and stays retained during the search.
uint32_t zil_rtg_rtable_find_handle(zil_rtg_clienth clienth, uint32_t table_id,
                                    uint32_t *rtableh) {
  if (rtableh == nullptr) {
    RTG_ERROR("RTERROR133", "NULL argument");
    return kInvalid;
  }
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_up_client(clienth, &c); rc != 0) return rc;
  const uint32_t rc = rtable_find_handle(clienth, table_id, rtableh);
  if (rc == 0)
    RTG_EVENT("RTEVENT123", "Found route table handle 0x%x from table id 0x%x", *rtableh,
              table_id);
  else
    RTG_ERROR("RTERROR134",
              "Could not find route table handle from table id 0x%x (was "
              "zil_rtg_bind_rtable_async called?)",
              table_id);
  zil_rtg_release_client_ctx(clienth);
  return rc;
}

// Answers for a table that is up; otherwise it returns kNotUp and leaves *table_id unwritten. Both
// outcomes run on to the one release at the end, so the table reference is dropped in either case.
uint32_t zil_rtg_rtable_get_id(uint32_t rtableh, uint32_t *table_id) {
  if (table_id == nullptr) {
    RTG_ERROR("RTERROR135", "NULL argument");
    return kInvalid;
  }
  RtableCtx *r = nullptr;
  if (uint32_t rc = zil_rtg_retain_rtable_ctx(rtableh, &r); rc != 0) {
    RTG_ERROR("RTERROR136", "Failed to retain rtable handle");
    return rc;
  }
  uint32_t rc = 0;
  const uint32_t state = r->state.load(std::memory_order_acquire);
  if (state != 1) {
    RTG_ERROR("RTERROR137", "Rtable bind not up, handle 0x%x current state %d", rtableh,
              static_cast<int>(state));
    rc = kNotUp;
  } else {
    *table_id = r->table_id;
  }
  zil_rtg_release_rtable_ctx(rtableh);
  return rc;
}

// Run this before filling in names: it sets the magic that zil_rtg_l3_ucast_rtable_find_id
// demands. The default names are string literals, so they must not be freed, and a caller replaces
// them by assigning its own pointers.
uint32_t zil_rtg_l3_ucast_rtable_info_init(zil_rtg_l3_ucast_rtable_info *info) {
  if (info == nullptr) {
    RTG_ERROR("RTERROR138", "NULL route table info");
    return kInvalid;
  }
  *info = zil_rtg_l3_ucast_rtable_info{ZIL_RTG_MAGIC, "default", "base"};
  return 0;
}

uint32_t zil_rtg_l3_ucast_rtable_find_id(zil_rtg_clienth clienth,
                                         const zil_rtg_l3_ucast_rtable_info *info,
                                         uint32_t *table_id) {
  if (clienth == 0 || info == nullptr || table_id == nullptr) {
    RTG_ERROR("RTERROR139", "NULL argument");
    return kInvalid;
  }
  if (info->magic != ZIL_RTG_MAGIC) {
    RTG_ERROR("RTERROR140", "Invalid magic in rtable info");
    return kBadMagic;
  }
  // These two serve the log lines, where a null name would not do for %s. The shim gets info
  // itself, null names included.
  const char *vrf = info->vrf != nullptr ? info->vrf : "";
  const char *topo = info->topology != nullptr ? info->topology : "";
  RTG_EVENT("RTEVENT124", "Finding route table ID for vrf '%s' topo '%s' client handle 0x%x",
            vrf, topo, clienth);
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_up_client(clienth, &c); rc != 0) return rc;
  // The names alone do not pick the table: the client context goes along, and its afi and safi are
  // logged with the match.
  const uint32_t rc = shim_l3_ucast_rtable_find_id(c, info, table_id);
  if (rc == 0)
    RTG_EVENT("RTEVENT125", "Found route table ID 0x%x from afi 0x%x safi 0x%x vrf '%s' topo '%s'",
              *table_id, c->afi, c->safi, vrf, topo);
  zil_rtg_release_client_ctx(clienth);
  return rc;
}

// Takes a table id and not a handle, so the table need not be bound through this client first.
// After use, the caller passes attr to zil_rtg_l3_ucast_rtable_free_attr to give back its strings.
uint32_t zil_rtg_l3_ucast_rtable_get_attr(zil_rtg_clienth clienth, uint32_t table_id,
                                          zil_rtg_l3_ucast_rtable_attr *attr) {
  if (clienth == 0 || attr == nullptr) {
    RTG_ERROR("RTERROR141", "NULL argument");
    return kInvalid;
  }
  RTG_EVENT("RTEVENT126", "Finding route table attrs from ID 0x%x, client handle 0x%x", table_id,
            clienth);
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_up_client(clienth, &c); rc != 0) return rc;
  const uint32_t rc = shim_l3_ucast_rtable_get_attr(c, table_id, attr);
  if (rc == 0)
    RTG_EVENT("RTEVENT127", "Found route table attrs afi 0x%x safi 0x%x vrf '%s' topo '%s' from ID 0x%x",
              attr->afi, attr->safi, attr->vrf != nullptr ? attr->vrf : "",
              attr->topology != nullptr ? attr->topology : "", table_id);
  zil_rtg_release_client_ctx(clienth);
  return rc;
}

// Frees the two strings with the shim's own free and clears the whole structure, so no freed
// pointer stays behind in it. The structure itself remains the caller's.
void zil_rtg_l3_ucast_rtable_free_attr(zil_rtg_l3_ucast_rtable_attr *attr) {
  if (attr == nullptr) return;
  zil_rtg_shim_free(attr->vrf);
  zil_rtg_shim_free(attr->topology);
  *attr = zil_rtg_l3_ucast_rtable_attr{};
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// On a 32-bit build the info is its magic and two 4-byte pointers, 12 bytes in all; a new field or
// padding would stop the build here.
static_assert(sizeof(zil_rtg_l3_ucast_rtable_info) == 12);
static_assert(sizeof(zil_rtg_l3_ucast_rtable_attr) == 20);
#endif
