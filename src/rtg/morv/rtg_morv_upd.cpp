// The MORV routing shim's route modification: every route and next hop a
// client appends to an update list goes straight into a host
// route-modification buffer; "rtable_upd" stamps the buffer with the op id
// and sends it, and the host's acknowledgement on the shim's queue
// completes the op. Adds and modifies only: whole-route replace and delete
// are refused.
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include <arpa/inet.h>

#include <cstring>

#include "rtg_int.h"
#include "rtg_morv_int.h"

namespace zil::rtg::morv {
namespace {

constexpr auto kMem = ZIL_MEM_RTG;
constexpr uint32_t kAckSize = 36;        // bytes of an acknowledgement that are read
constexpr uint32_t kAckClientAt = 20;    // u32: the buffer's host client id
constexpr uint32_t kAckXidAt = 32;       // u32: the buffer's transaction id

// The shim's context of one update list, in the list's shim-owned word.
struct ModCtx {
  uint8_t *buffer;     // mod_max_size() bytes, initialised for afi and client
  uint32_t table_id;   // the list's route table
  uint32_t afi;
  uint32_t client_id;  // the client's host client id
  uint32_t size;
};

ModCtx *ctx_of(const zil_rtg_shim_rlist_ctx *l) {
  return l != nullptr ? reinterpret_cast<ModCtx *>(l->shim_word) : nullptr;
}

void free_ctx(ModCtx *c) {
  if (c == nullptr) return;
  zil_named_free(c->buffer);
  zil_named_free(c);
}

// ZIL_RTG_L3_UCAST_ROUTE_TYPE_ code to the host's route type; false for
// the types the host has none of.
bool host_route_type(uint32_t type, uint8_t *out) {
  static constexpr uint8_t kMap[17] = {0, 7, 8, 9, 10, 11, 12, 19, 20, 0, 0, 0, 5, 6, 0, 24, 25};
  const bool unsupported = type > 16 || type == ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_LOC ||
                           type == ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_ANY ||
                           type == ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_SUM ||
                           type == ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_L1_IA;
  if (unsupported) return false;
  *out = kMap[type];
  return true;
}

const char *route_type_name(uint32_t type) {
  switch (type) {
    case ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_LOC: return "ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_LOC";
    case ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_ANY: return "ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_ANY";
    case ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_SUM: return "ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_SUM";
    case ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_L1_IA: return "ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_L1_IA";
    default: return "ZIL_RTG_L3_UCAST_ROUTE_TYPE_NONE";
  }
}

// An address of the list's family as the buffer calls take it: IPv4 as a
// host-order u32 in the first four bytes, IPv6 as its 16 bytes. A socket
// address of another family (the other IP family included: the host would
// read it as this buffer's family) gives false.
bool host_addr(const ModCtx *c, const sockaddr_storage &sa, uint8_t out[16]) {
  memset(out, 0, 16);
  if (sa.ss_family == AF_INET && c->afi == kAfiIpv4) {
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in &>(sa).sin_addr.s_addr);
    memcpy(out, &a, 4);
    return true;
  }
  if (sa.ss_family == AF_INET6 && c->afi == kAfiIpv6) {
    memcpy(out, &reinterpret_cast<const sockaddr_in6 &>(sa).sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

// ---- update-list operations (registered by fill_rlist_registration) ----

uint32_t upd_create(zil_rtg_shim_bind_ctx *bind, zil_rtg_shim_rtable_ctx *rtable,
                    zil_rtg_shim_rlist_ctx *l, uint32_t) {
  if (bind == nullptr || rtable == nullptr || l == nullptr) return kInvalid;
  if (bind->afi != kAfiIpv4 && bind->afi != kAfiIpv6) return kInvalid;
  auto *c = static_cast<ModCtx *>(_zil_named_tcalloc(1, sizeof(ModCtx), kMem));
  if (c == nullptr) return kNoMemory;
  c->size = mod_max_size();
  c->buffer = static_cast<uint8_t *>(_zil_named_tcalloc(1, c->size, kMem));
  if (c->buffer == nullptr) {
    zil_named_free(c);
    return kNoMemory;
  }
  const auto client_id = static_cast<uint32_t>(bind->shim_word);
  if (mod_init(bind->afi, client_id, c->buffer) == 0) {
    free_ctx(c);
    RTG_ERROR("RTGMORV040", "initializing the modification buffer  failed for client %s",
              bind->tag != nullptr ? bind->tag : "");
    return kInvalid;
  }
  c->table_id = rtable->table_id;
  c->afi = bind->afi;
  c->client_id = client_id;
  l->shim_word = reinterpret_cast<uintptr_t>(c);
  return 0;
}

uint32_t upd_delete(zil_rtg_shim_rlist_ctx *l) {
  ModCtx *c = ctx_of(l);
  if (c == nullptr) return kInvalid;
  free_ctx(c);
  l->shim_word = 0;
  return 0;
}

// A reset list starts from an empty buffer: what was pushed before must not
// be sent again with the list's next update.
uint32_t upd_reset(zil_rtg_shim_rlist_ctx *l) {
  ModCtx *c = ctx_of(l);
  if (c == nullptr) return kInvalid;
  if (mod_init(c->afi, c->client_id, c->buffer) == 0) {
    RTG_ERROR("RTGMORV041", "re-initializing the modification buffer failed for client %u",
              c->client_id);
    return kInvalid;
  }
  return 0;
}

uint32_t upd_count(zil_rtg_shim_rlist_ctx *l, uint32_t *count) {
  ModCtx *c = ctx_of(l);
  if (c == nullptr || count == nullptr) return kInvalid;
  *count = mod_route_count(c->buffer);
  return 0;
}

uint32_t upd_can_route(zil_rtg_shim_rlist_ctx *l, uint32_t nh_count) {
  ModCtx *c = ctx_of(l);
  return c != nullptr && mod_is_full(c->buffer, nh_count) == 0 ? 1 : 0;
}

uint32_t upd_can_nh(zil_rtg_shim_rlist_ctx *) { return 1; }

// Nothing is read back from a host buffer.
uint32_t upd_no_route(zil_rtg_shim_rlist_ctx *, zil_rtg_route *) { return 0; }
uint32_t upd_no_nh(zil_rtg_shim_rlist_ctx *, zil_rtg_route *, zil_rtg_next_hop *) { return 0; }

uint32_t upd_push_route(zil_rtg_shim_rlist_ctx *l, zil_rtg_route *route) {
  ModCtx *c = ctx_of(l);
  const zil_rtg_l3_ucast_route *v = zil_rtg_downcast_l3_ucast_route(route);
  if (c == nullptr || v == nullptr) return kInvalid;
  uint8_t addr[16];
  if (!host_addr(c, v->prefix.addr, addr)) {
    RTG_ERROR("RTGMORV042", "invalid AFI for route prefix");
    return kInvalid;
  }
  uint32_t action = 0;
  if (uint32_t rc = zil_rtg_route_get_action(route, &action); rc != 0) {
    RTG_ERROR("RTGMORV043", "failed to get route action\n");
    return rc;
  }
  switch (action) {
    case ZIL_RTG_ROUTE_ADD:
    case ZIL_RTG_ROUTE_MODIFY:
      if (mod_add(c->buffer, c->afi, c->table_id, addr, v->prefix.len) == 0) {
        RTG_ERROR("RTGMORV044", "adding or modifying route mod list failed");
        return kNoRoom;
      }
      return 0;
    case ZIL_RTG_ROUTE_REPLACE:
      RTG_ERROR("RTGMORV045", "replace not supported with this shim");
      return kNotSupported;
    case ZIL_RTG_ROUTE_DELETE:
      RTG_ERROR("RTGMORV046", "delete not supported with this shim");
      return kNotSupported;
    default:
      RTG_ERROR("RTGMORV047", "got an invalid rlist action");
      return kBadMagic;
  }
}

uint32_t upd_push_nh(zil_rtg_shim_rlist_ctx *l, zil_rtg_route *route, zil_rtg_next_hop *nh) {
  ModCtx *c = ctx_of(l);
  const zil_rtg_l3_ucast_route *rv = zil_rtg_downcast_l3_ucast_route(route);
  const zil_rtg_l3_ucast_next_hop *nv = zil_rtg_downcast_l3_ucast_next_hop(nh);
  if (c == nullptr || rv == nullptr || nv == nullptr) return kInvalid;
  uint8_t type = 0;
  if (!host_route_type(rv->route_type, &type)) {
    RTG_ERROR("RTGMORV048", "given route type is not supported on MORV: %s",
              route_type_name(rv->route_type));
    const zil_rtg_route_status st{2, kNotSupported};
    zil_rtg_route_set_status(route, &st);
    return kNotSupported;
  }
  uint32_t iod = 0;
  if (nv->ifh != 0) {
    const auto ifindex = static_cast<uint32_t>(nv->ifh);
    RTG_EVENT(__func__, "push back nh - iod pre");
    const int rc = iod_of_ifindex(ifindex, &iod);
    RTG_EVENT(__func__, "push back nh - iod post");
    if (rc != 0 || iod == 0) {
      RTG_ERROR("RTGMORV049", "invalid interface: 0x%08lx", static_cast<unsigned long>(ifindex));
      return kInvalid;
    }
  }
  const auto word_table = static_cast<uint32_t>(nv->shim_words[2]);
  const uint32_t nh_table_id = word_table != 0 ? word_table : c->table_id;
  uint32_t action = 0;
  if (uint32_t rc = zil_rtg_next_hop_get_action(nh, &action); rc != 0) {
    RTG_ERROR("RTGMORV050", "failed to get nh action");
    return rc;
  }
  uint8_t addr[16];
  if (!host_addr(c, nv->addr, addr)) {
    RTG_ERROR("RTGMORV051", "invalid AFI for next hop");
    return kInvalid;
  }
  switch (action) {
    case ZIL_RTG_NH_ADD:
    case ZIL_RTG_NH_MODIFY:
      if (mod_nh_add(c->buffer, addr, iod, nh_table_id, static_cast<uint8_t>(rv->metric),
                     static_cast<uint32_t>(nv->shim_words[1]), type,
                     static_cast<uint32_t>(nv->shim_word)) == 0) {
        RTG_ERROR("RTGMORV052", "adding or modifying nh failed");
        return kNoRoom;
      }
      return 0;
    case ZIL_RTG_NH_DELETE:
      if (mod_nh_del(c->buffer, addr, iod, nh_table_id) == 0) {
        RTG_ERROR("RTGMORV053", "deleting nh failed");
        return kInvalid;
      }
      return 0;
    default:
      RTG_ERROR("RTGMORV054", "invalid nh action");
      return kBadMagic;
  }
}

namespace {

uint32_t read_u32(const uint8_t *p, uint32_t at) {
  uint32_t v;
  memcpy(&v, p + at, 4);
  return v;
}

}  // namespace

uint32_t rtable_upd(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind, zil_rtg_shim_rtable_ctx *,
                    void *shim_rlist, const zil_rtg_rtable_upd_option *, uint32_t op_id) {
  ModCtx *c = ctx_of(static_cast<zil_rtg_shim_rlist_ctx *>(shim_rlist));
  const char *tag = bind != nullptr && bind->tag != nullptr ? bind->tag : "";
  if (c == nullptr) return kInvalid;
  if (mod_set_xid(c->buffer, op_id) == 0) {
    RTG_ERROR("RTGMORV055", "xid set failed for client %s op_id %u", tag, op_id);
    return kInvalid;
  }
  if (mod_send(c->buffer) == 0) {
    RTG_ERROR("RTGMORV056", "sending the modification buffer failed for client %s op_id %u", tag,
              op_id);
    return status::kHostFailed;
  }
  return 0;
}

void complete_update(uint32_t afi, const uint8_t *payload, uint32_t len) {
  if (payload == nullptr || len < kAckSize) {
    RTG_ERROR("RTGMORV057", "short kelt ack: %u bytes", len);
    return;
  }
  const uint32_t xid = read_u32(payload, kAckXidAt);
  const uint32_t client_id = read_u32(payload, kAckClientAt);
  zil_async_ctx *op = nullptr;
  if (zil_rtg_shim_op_guard(xid, &op) != 0) {
    RTG_EVENT(__func__, "ack for op_id %u that has ended", xid);
    return;
  }
  // The transaction id is only a number from the host: it completes the op
  // only when that op is an update of the client whose buffer was sent.
  const zil_rtg_shim_bind_ctx *bind =
      op->opcode == ZIL_RTG_OP_RTABLE_UPD ? zil_rtg_shim_get_bind_ctx(op) : nullptr;
  if (bind != nullptr && bind->afi == afi && static_cast<uint32_t>(bind->shim_word) == client_id)
    zil_rtg_shim_provide_rtable_upd_result(op, 0);
  else
    RTG_ERROR("RTGMORV058", "ack op_id %u of client %u names no update of that client", xid,
              client_id);
  zil_rtg_shim_op_yield(op);
}

}  // namespace zil::rtg::morv
