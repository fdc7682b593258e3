// The MORV routing shim's route lists: the list operations of get-routes
// lists (usage 1) over the read core of rtg_morv_kelt.cpp, the
// "get_routes" operation that prepares a getter's batch, and the one table
// of the shim's route-list operations for every usage.
//
// A get-routes list reads nothing when its batch is prepared: every walk
// step of the client (first or next route) fetches one route from the host
// under the host's read lock, into the list's one route record, and keeps
// its next hops (at most 32) for the next-hop walk of that route.
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>
#include <zil/zil_rtg_morv.h>

#include <arpa/inet.h>

#include <cstring>
#include <type_traits>

#include "rtg_int.h"
#include "rtg_morv_int.h"

namespace zil::rtg::morv {
namespace {

ReadCtx *ctx_of(const zil_rtg_shim_rlist_ctx *list) {
  return list != nullptr ? reinterpret_cast<ReadCtx *>(list->shim_word) : nullptr;
}

// The start of a batch from the getter's prefix: an IPv4 address in host
// order, or the 16 bytes of an IPv6 one; a length beyond the family's
// longest prefix is taken as the longest.
void key_of(uint32_t afi, const zil_rtg_l3_ucast_prefix &p, uint8_t key[16], uint8_t *len) {
  memset(key, 0, 16);
  uint32_t longest = 0;
  if (afi == kAfiIpv4) {
    sockaddr_in a;
    memcpy(&a, &p.addr, sizeof a);
    const uint32_t host = ntohl(a.sin_addr.s_addr);
    memcpy(key, &host, 4);
    longest = 32;
  } else if (afi == kAfiIpv6) {
    sockaddr_in6 a;
    memcpy(&a, &p.addr, sizeof a);
    memcpy(key, &a.sin6_addr, 16);
    longest = 128;
  }
  *len = static_cast<uint8_t>(p.len < longest ? p.len : longest);
}

// A socket address of either family into a record's storage: the whole
// two-family union, so no byte of an address of the other family stays
// behind. The storage beyond it is never written and stays as the list's
// record was made (zeroed).
template <class Union>
void put_addr(const Union &u, sockaddr_storage *ss) {
  static_assert(sizeof(Union) == sizeof(sockaddr_in6) && sizeof(Union) <= sizeof(sockaddr_storage));
  memcpy(ss, &u, sizeof u);
}

void put_prefix(const ReadRoute &r, zil_rtg_l3_ucast_prefix *p) {
  put_addr(r.prefix, &p->addr);
  p->len = r.prefix_len;
}

// Copy a route the core read into the list's route record.
void give_route(const ReadRoute &r, zil_rtg_route *route, zil_rtg_l3_ucast_route *view) {
  put_prefix(r, &view->prefix);
  view->metric = r.metric;
  view->route_type = r.route_type;
  if (zil_rtg_shim_route_set_num_next_hops(route, r.num_next_hops) != 0)
    RTG_ERROR("RTGMORV040", "zil_rtg_shim_route_set_num_next_hops failed");
  // A route whose owner the host could not tell shows none, not the owner
  // of the route the record showed before.
  const zil_rtg_route_owner owner{r.has_owner ? r.owner_protocol : 0u,
                                  r.has_owner ? r.owner_tag : nullptr};
  if (zil_rtg_route_set_owner(route, &owner) != 0)
    RTG_ERROR("RTGMORV041", "zil_rtg_route_set_owner failed");
}

// The route record's L3 view, looked at before anything is read from the
// host: a record that cannot show a route takes none, so no route of the
// table is passed over for it.
zil_rtg_l3_ucast_route *route_view(zil_rtg_route *route) {
  zil_rtg_l3_ucast_route *view = zil_rtg_downcast_l3_ucast_route(route);
  if (view == nullptr) RTG_ERROR("RTGMORV042", "!l3_ucast_route");
  return view;
}

// ---- list operations of usage 1 ----

uint32_t get_create(zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *rtable,
                    zil_rtg_shim_rlist_ctx *list, uint32_t) {
  ReadCtx *c = read_ctx_create();
  if (c == nullptr) return kNoMemory;
  list->shim_word = reinterpret_cast<uintptr_t>(c);
  RTG_EVENT(__func__, "create rlist for tid: %u", rtable != nullptr ? rtable->table_id : 0u);
  return 0;
}

uint32_t get_delete(zil_rtg_shim_rlist_ctx *list) {
  read_ctx_delete(ctx_of(list));
  if (list != nullptr) list->shim_word = 0;
  return 0;
}

uint32_t get_reset(zil_rtg_shim_rlist_ctx *list) {
  read_ctx_reset(ctx_of(list));
  return 0;
}

uint32_t get_num_routes(zil_rtg_shim_rlist_ctx *list, uint32_t *count) {
  const ReadCtx *c = ctx_of(list);
  if (c == nullptr || count == nullptr) return kInvalid;
  if (c->remaining != 0)
    RTG_EVENT(__func__, " The total num_routes going to be returned is not normalised and will "
                        "return max routes given by user.");
  *count = c->num_routes;
  return 0;
}

// Read a route with `read` (the first or the next) into a route record that
// can show one: 1, or 0 when nothing was read.
uint32_t give_read_route(ReadCtx *c, zil_rtg_route *route, int (*read)(ReadCtx *, ReadRoute *)) {
  zil_rtg_l3_ucast_route *view = route_view(route);
  ReadRoute r;
  if (view == nullptr || read(c, &r) == 0) return 0;
  give_route(r, route, view);
  return 1;
}

uint32_t get_first_route(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *route) {
  ReadCtx *c = ctx_of(list);
  if (c == nullptr || route == nullptr) {
    RTG_EVENT(__func__, "!rlist_ctx || !route");
    return 0;
  }
  return give_read_route(c, route, read_first_route);
}

uint32_t get_next_route(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *route) {
  ReadCtx *c = ctx_of(list);
  if (c == nullptr || route == nullptr) return 0;
  return give_read_route(c, route, read_next_route);
}

// The batch's resume point (read_last_route): its prefix and the last
// route's best count.
uint32_t get_last_route(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *route) {
  ReadCtx *c = ctx_of(list);
  if (c == nullptr || route == nullptr) return 0;
  zil_rtg_l3_ucast_route *view = route_view(route);
  ReadRoute r;
  if (view == nullptr || read_last_route(c, &r) == 0) return 0;
  put_prefix(r, &view->prefix);
  zil_rtg_shim_route_set_num_next_hops(route, r.num_next_hops);
  return 1;
}

uint32_t give_next_hop(int got, const ReadNextHop &h, zil_rtg_l3_ucast_next_hop *view) {
  if (got == 0) return 0;
  // The view's back-end words: 0, host word A, host word B (the next hop's
  // table ID); its own word the tag.
  view->shim_words[0] = 0;
  view->shim_words[1] = h.word_a;
  view->shim_words[2] = h.word_b;
  put_addr(h.addr, &view->addr);
  view->ifh = h.if_handle;
  view->shim_word = h.tag;
  return 1;
}

// Read a next hop with `read` (the first or the next) into a next hop
// record: 1, or 0 when nothing was read.
uint32_t give_read_next_hop(zil_rtg_shim_rlist_ctx *list, zil_rtg_next_hop *nh,
                            int (*read)(ReadCtx *, ReadNextHop *)) {
  ReadCtx *c = ctx_of(list);
  zil_rtg_l3_ucast_next_hop *view = zil_rtg_downcast_l3_ucast_next_hop(nh);
  if (c == nullptr || view == nullptr) return 0;
  ReadNextHop h;
  return give_next_hop(read(c, &h), h, view);
}

uint32_t get_first_nh(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *, zil_rtg_next_hop *nh) {
  return give_read_next_hop(list, nh, read_first_next_hop);
}

uint32_t get_next_nh(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *, zil_rtg_next_hop *nh) {
  return give_read_next_hop(list, nh, read_next_next_hop);
}

// What the getter asks of this batch (filter: where a filter of the
// client's is copied): 0, or the getter's error (traced).
uint32_t batch_of_getter(zil_rtg_getter *getter, uint32_t afi, BatchRequest *batch,
                         ReadFilter *filter) {
  const zil_rtg_l3_ucast_getter *view = zil_rtg_downcast_l3_ucast_getter(getter);
  if (view == nullptr) {
    RTG_ERROR("RTGMORV045", "No getter handle passed");
    return kInvalid;
  }
  batch->start = view->prefix;
  if (uint32_t rc = zil_rtg_getter_get_max_routes(getter, &batch->max_routes); rc != 0) {
    RTG_ERROR("RTGMORV046", " zil_rtg_getter_get_max_routes returned %s", code_text(rc));
    return rc;
  }
  zil_rtg_filter *f = nullptr;
  if (uint32_t rc = zil_rtg_getter_get_filter(getter, &f); rc != 0) {
    RTG_ERROR("RTGMORV047", " zil_rtg_getter_get_filter returned %s", code_text(rc));
    return rc;
  }
  batch->filter = nullptr;
  if (f == nullptr) return 0;
  const zil_rtg_l3_ucast_filter *fv = zil_rtg_downcast_l3_ucast_filter(f);
  if (fv == nullptr) {
    RTG_ERROR("RTGMORV048", "No Filter handle / storage");
    return kInvalid;
  }
  *filter = ReadFilter{};
  filter->protocol = fv->owner_protocol;
  filter->tag = fv->owner_tag;
  key_of(afi, fv->prefix, filter->addr, &filter->len);
  batch->filter = filter;
  return 0;
}

// A list operation of one of the slot types, as the registration keeps
// every slot (one generic pointer type).
template <class Fn>
  requires std::is_same_v<Fn, zil_rtg_shim_rlist_create_fn> ||
           std::is_same_v<Fn, zil_rtg_shim_rlist_ctx_fn> ||
           std::is_same_v<Fn, zil_rtg_shim_rlist_count_fn> ||
           std::is_same_v<Fn, zil_rtg_shim_rlist_word_fn> ||
           std::is_same_v<Fn, zil_rtg_shim_rlist_route_fn> ||
           std::is_same_v<Fn, zil_rtg_shim_rlist_nh_fn>
zil_rtg_shim_rlist_fn slot(Fn fn) {
  return reinterpret_cast<zil_rtg_shim_rlist_fn>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

uint32_t get_routes_prepare(zil_rtg_shim_rlist_ctx *list, const zil_rtg_shim_bind_ctx *bind,
                            const zil_rtg_shim_rtable_ctx *rtable, const BatchRequest &batch) {
  ReadCtx *c = ctx_of(list);
  if (c == nullptr) {
    RTG_ERROR("RTGMORV043", "Failed to get rlist context");
    return kInvalid;
  }
  uint8_t key[16];
  uint8_t len = 0;
  key_of(bind->afi, batch.start, key, &len);
  read_prepare(c, bind->afi, static_cast<uint32_t>(bind->shim_word), rtable->table_id, key, len,
               batch.max_routes, batch.continuation, batch.filter);
  return 0;
}

uint32_t get_routes_op(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind,
                       zil_rtg_shim_rtable_ctx *rtable, void *rlist, void *getter,
                       uint32_t continuation) {
  auto *list = static_cast<zil_rtg_shim_rlist_ctx *>(rlist);
  if (bind == nullptr || rtable == nullptr || list == nullptr) {
    RTG_ERROR("RTGMORV044", "Invalid Parameters passed");
    return kInvalid;
  }
  if (ctx_of(list) == nullptr) {
    RTG_ERROR("RTGMORV043", "Failed to get rlist context");
    return kInvalid;
  }
  BatchRequest batch{};
  ReadFilter filter{};
  if (uint32_t rc = batch_of_getter(static_cast<zil_rtg_getter *>(getter), bind->afi, &batch,
                                    &filter);
      rc != 0)
    return rc;
  batch.continuation = continuation;
  return get_routes_prepare(list, bind, rtable, batch);
}

// ==== The shim's route-list operations, by usage: the one table ====
//
// zil_rtg_register_shim_morv_kelt registers what this fills. Each usage's
// group is set whole or left empty (the shim layer refuses a group partly
// set); an update list of a shim without usage-0 operations keeps its own
// routes.
void fill_rlist_registration(zil_rtg_shim_registration_rlist *reg) {
  // Update lists (usage 0), in the order of reg->upd: create, reset,
  // delete, get number of routes, push back route, push back next hop, can
  // append route, can append next hop, first route, next route, first next
  // hop, next next hop (rtg_morv_upd.cpp).
  reg->upd[0] = slot<zil_rtg_shim_rlist_create_fn>(upd_create);
  reg->upd[1] = slot<zil_rtg_shim_rlist_ctx_fn>(upd_reset);
  reg->upd[2] = slot<zil_rtg_shim_rlist_ctx_fn>(upd_delete);
  reg->upd[3] = slot<zil_rtg_shim_rlist_count_fn>(upd_count);
  reg->upd[4] = slot<zil_rtg_shim_rlist_route_fn>(upd_push_route);
  reg->upd[5] = slot<zil_rtg_shim_rlist_nh_fn>(upd_push_nh);
  reg->upd[6] = slot<zil_rtg_shim_rlist_word_fn>(upd_can_route);
  reg->upd[7] = slot<zil_rtg_shim_rlist_ctx_fn>(upd_can_nh);
  reg->upd[8] = slot<zil_rtg_shim_rlist_route_fn>(upd_no_route);
  reg->upd[9] = slot<zil_rtg_shim_rlist_route_fn>(upd_no_route);
  reg->upd[10] = slot<zil_rtg_shim_rlist_nh_fn>(upd_no_nh);
  reg->upd[11] = slot<zil_rtg_shim_rlist_nh_fn>(upd_no_nh);

  // Get-routes lists (usage 1), in the order of reg->get.
  reg->get[0] = slot<zil_rtg_shim_rlist_create_fn>(get_create);
  reg->get[1] = slot<zil_rtg_shim_rlist_ctx_fn>(get_reset);
  reg->get[2] = slot<zil_rtg_shim_rlist_ctx_fn>(get_delete);
  reg->get[3] = slot<zil_rtg_shim_rlist_count_fn>(get_num_routes);
  reg->get[4] = slot<zil_rtg_shim_rlist_route_fn>(get_first_route);
  reg->get[5] = slot<zil_rtg_shim_rlist_route_fn>(get_next_route);
  reg->get[6] = slot<zil_rtg_shim_rlist_route_fn>(get_last_route);
  reg->get[7] = slot<zil_rtg_shim_rlist_nh_fn>(get_first_nh);
  reg->get[8] = slot<zil_rtg_shim_rlist_nh_fn>(get_next_nh);
}

}  // namespace zil::rtg::morv
