// The MORV routing shim's side of the host's routing information bases
// (kelt for IPv4, kelt6 for IPv6, the descriptors of qm): opening them,
// client registration, and reading routes one at a time through the host's
// walk, with the list's filter, the route's owner and its next hops. The
// family's one file that calls kelt, kelt6 and qm.
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>
#include <zil/zil_rtg_morv.h>

#include <morv/kelt.h>
#include <morv/kelt6.h>
#include <morv/qm.h>

#include <arpa/inet.h>

#include <cstring>

#include "rtg_int.h"
#include "rtg_morv_int.h"

namespace zil::rtg::morv {
namespace {

constexpr auto kMem = ZIL_MEM_RTG;

// The route's prefix into the route record and the list's last key.
void set_prefix_v4(ReadRoute *r, uint32_t addr, uint8_t len) {
  // Assigning a fresh sockaddr first clears port and padding, so nothing of an earlier route stays
  // in the record. addr comes in host byte order and becomes network order only here; a caller
  // that swapped it beforehand would get the bytes reversed.
  r->prefix.v4 = sockaddr_in{};
  r->prefix.v4.sin_family = AF_INET;
  r->prefix.v4.sin_addr.s_addr = htonl(addr);
  r->prefix_len = len;
}
// Unlike the IPv4 form, the sixteen bytes are copied as they stand: the host's IPv6 addresses are
// byte arrays and need no swap.
void set_prefix_v6(ReadRoute *r, const uint8_t *addr, uint8_t len) {
  r->prefix.v6 = sockaddr_in6{};
  r->prefix.v6.sin6_family = AF_INET6;
  memcpy(&r->prefix.v6.sin6_addr, addr, 16);
  r->prefix_len = len;
}

// IPv4 keys travel through the 16-byte key arrays as a host-order integer in the first four bytes.
// This is the inverse of the memcpy in fill_route_v4, so the value comes back unchanged on either
// byte order; it must not be fed a network-order address.
uint32_t key_v4(const uint8_t key[16]) {
  uint32_t a;
  memcpy(&a, key, 4);
  return a;
}

// Remembers where the walk stands. It is called for routes the filter refuses as well as for those
// taken, because walk_from resumes after last_key and would otherwise be offered the same refused
// route again. size is 4 or 16; the array is cleared first, so an IPv4 key leaves twelve zero
// bytes behind it.
void save_last(ReadCtx *c, const void *addr, size_t size, uint32_t len) {
  memset(c->last_key, 0, sizeof c->last_key);
  memcpy(c->last_key, addr, size);
  c->last_len = static_cast<uint8_t>(len);
}

// The prefix part of the filter: the route lies inside the filter's prefix
// and is at least as long.
bool prefix_matches(const ReadCtx *c, const uint8_t *route_addr, uint32_t route_len) {
  const uint32_t l = c->filter.len;
  if (c->afi == kAfiIpv4) {
    uint32_t ra, fa;
    memcpy(&ra, route_addr, 4);
    memcpy(&fa, c->filter.addr, 4);
    // Length 0 needs its own case, since shifting a 32-bit value by 32 is undefined in C++. With l
    // 24 the mask is 0xFFFFFF00, so the filter 0x0A010200 accepts the route 0x0A010280 of length
    // 25, while a route of length 16 fails the length test whatever its address.
    const uint32_t mask = l == 0 ? 0 : l >= 32 ? 0xFFFFFFFFu : ~0u << (32 - l);
    const bool ok = (ra & mask) == (fa & mask) && route_len >= l;
    if (!ok)
      RTG_EVENT(__func__, "ipv4 rib route didn't match prefix: %u, filter: %u, mask_len: %u subnet_len: %u",
                ra, fa, l, route_len);
    return ok;
  }
  uint8_t ra[16], fa[16];
  memcpy(ra, route_addr, 16);
  memcpy(fa, c->filter.addr, 16);
  // Clears in both copies each bit from the filter's length to 127, so that the memcmp below
  // compares only the prefix. For l 65 the first bit cleared is bit 65: byte 8, with 0x80 shifted
  // right by 1, which gives the mask 0xBF.
  for (uint32_t bit = l > 128 ? 128 : l; bit < 128; ++bit) {
    const uint8_t clear = static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    ra[bit / 8] &= clear;
    fa[bit / 8] &= clear;
  }
  const bool ok = memcmp(ra, fa, 16) == 0 && route_len >= l;
  if (!ok)
    RTG_EVENT(__func__, "ipv6 rib route didn't match prefix, mask_len: %u subnet_len: %u", l,
              route_len);
  return ok;
}

// Decides whether an offered route belongs to this read. Protocol 0 in the filter means any owner,
// and then just the prefix counts; otherwise the owner is asked of the host first. addr is in key
// form, so an IPv4 caller must wrap its integer in a 16-byte array.
bool filter_matches(const ReadCtx *c, const uint8_t *addr, uint32_t len) {
  if (!c->has_filter) return true;
  if (c->filter.protocol != 0) {
    char name[kPibNameSize];
    // The host matches owners by name, so protocol and tag are turned into one. A result below 1
    // means that no name could be built, and the route is then refused rather than let through
    // unfiltered.
    if (morv_rtg_shim_construct_pibname(c->filter.protocol, c->filter.tag, 0, name) < 1)
      return false;
    uint32_t owned;
    if (c->afi == kAfiIpv4) {
      owned = kelt_match_route_owner(c->table_id, key_v4(addr), len, name);
      if (owned == 0) RTG_EVENT(__func__, "Protocol-Tag did not match for V4: %s", name);
    } else {
      owned = kelt6_match_route_owner(c->table_id, addr, len, name);
      if (owned == 0) RTG_EVENT(__func__, "Protocol-Tag did not match for V6");
    }
    if (owned == 0) return false;
  }
  return prefix_matches(c, addr, len);
}

// Fill the route's owner from the host's pib name and client type.
void fill_owner(ReadCtx *c, bool have_type, uint32_t type, bool have_name) {
  ReadRoute *r = c->out;
  if (!have_type || !have_name) {
    c->pib_name[0] = '\0';
    RTG_ERROR("RTGMORV030", "No Owner information - %s", c->afi == kAfiIpv4 ? "ipv4" : "ipv6");
    return;
  }
  // The terminator is forced before owner_from_pib runs string searches over the buffer the host
  // has filled.
  c->pib_name[kPibNameSize - 1] = '\0';
  r->has_owner = true;
  // owner_tag ends up pointing into c->pib_name, not at a copy. The next route taken with this
  // context overwrites that buffer, so a caller who needs the tag longer must copy it before
  // reading on.
  r->owner_protocol = owner_from_pib(type, c->pib_name, &r->owner_tag);
}

// The two host families' per-route reads, for the part of a route's fill
// that does not depend on the address family.
struct Kelt4 {
  using Route = kelt_route;
  static constexpr bool kV4 = true;
  static uint32_t best_count(const Route *r) { return kelt_get_best_count(r); }
  static bool client_type(const Route *r, uint32_t *t) { return kelt_get_client_type(r, t) != 0; }
  static bool pib_name(const Route *r, char *n) { return kelt_get_pib_name(r, n) != 0; }
  static void metric(const Route *r, uint8_t *m, uint32_t *m2) { kelt_get_metric(r, m, m2); }
  static bool route_type(const Route *r, uint8_t *t) { return kelt_get_route_type(r, t) != 0; }
};
struct Kelt6 {
  using Route = kelt6_route;
  static constexpr bool kV4 = false;
  static uint32_t best_count(const Route *r) { return kelt6_get_best_count(r); }
  static bool client_type(const Route *r, uint32_t *t) { return kelt6_get_client_type(r, t) != 0; }
  static bool pib_name(const Route *r, char *n) { return kelt6_get_pib_name(r, n) != 0; }
  static void metric(const Route *r, uint8_t *m, uint32_t *m2) { kelt6_get_metric(r, m, m2); }
  static bool route_type(const Route *r, uint8_t *t) { return kelt6_get_route_type(r, t) != 0; }
};

// Take the offered route into c->out (its prefix set already): owner,
// metric, route type and the batch counters. Returns the host's count of
// best paths.
template <typename Host>
uint32_t take_route(ReadCtx *c, const typename Host::Route *route) {
  // Set before anything else is read: walk_from and read_first_route judge success by this flag
  // and not by the host's return value, so a route without owner or type still counts as
  // delivered.
  c->taken = true;
  ReadRoute *r = c->out;
  const uint32_t best = Host::best_count(route);
  // The record and last_best_count both keep the low eight bits of the count, so read_last_route
  // later reports the same number. The full count goes back to the caller, which uses it to limit
  // the next-hop loop.
  r->num_next_hops = best & 0xFFu;
  uint32_t type = 0;
  const bool have_type = Host::client_type(route, &type);
  const bool have_name = Host::pib_name(route, c->pib_name);
  fill_owner(c, have_type, type, have_name);
  uint8_t metric = 0;
  uint32_t metric2 = 0;
  Host::metric(route, &metric, &metric2);
  r->metric = metric;
  uint8_t rt = 0;
  if (Host::route_type(route, &rt)) {
    r->route_type = route_type_to_zil(rt);
  } else {
    r->route_type = 0;
    if constexpr (Host::kV4)
      RTG_ERROR("RTGMORV031", "Could not retrieve ipv4 route type. Setting it to "
                              "ZIL_RTG_L3_UCAST_ROUTE_TYPE_NONE");
    else
      RTG_ERROR("RTGMORV034", "Could not retrieve ipv6 route type. Setting it to "
                              "ZIL_RTG_L3_UCAST_ROUTE_TYPE_NONE");
  }
  ++c->num_retrieved;
  // num_routes is the batch limit until the walk runs dry. With a limit of 50, the third route
  // taken leaves remaining at 47.
  c->remaining = c->num_routes - c->num_retrieved;
  c->last_best_count = static_cast<uint8_t>(best);
  return best;
}

// The host's callback for one offered route, also called directly by read_first_route for the
// exact start prefix. It returns 1 when the route was taken and 0 when it was refused; in both
// cases last_key has moved to this route.
int fill_route_v4(const kelt_route *route, uint32_t addr, uint32_t len, void *arg) {
  auto *c = static_cast<ReadCtx *>(arg);
  if (c == nullptr || c->out == nullptr) return 0;
  uint8_t key[16] = {};
  memcpy(key, &addr, 4);
  if (!filter_matches(c, key, len)) {
    save_last(c, &addr, 4, len);
    return 0;
  }
  set_prefix_v4(c->out, addr, static_cast<uint8_t>(len));
  const uint32_t best = take_route<Kelt4>(c, route);
  save_last(c, &addr, 4, len);
  // The host's next hops up to its count (no call to find their end) and
  // the most the list keeps.
  const uint32_t want = best < kMaxStoredNextHops ? best : kMaxStoredNextHops;
  const kelt_nh *it = nullptr;
  uint32_t n = 0, nh_addr = 0, a = 0, b = 0, iod = 0;
  // The limit is tested before the host is called, so neither an extra call nor a write beyond the
  // array's kMaxStoredNextHops entries can happen.
  while (n < want &&
         kelt_get_each_nh_data(c->table_id, route, &it, &nh_addr, &a, &b, &iod) != 0) {
    NhEntry &e = c->nhs[n];
    e = NhEntry{};
    e.addr.v4.sin_family = AF_INET;
    e.addr.v4.sin_addr.s_addr = htonl(nh_addr);
    e.word_a = a;
    e.word_b = b;
    e.iod = iod;
    // The iterator has already moved to the hop just read, so the tag belongs to entry n. n is
    // raised only after the tag is known: an entry whose tag cannot be read is not counted and
    // ends the list, while the hops before it stay usable.
    if (kelt_nh_get_tag(it, &e.tag) == 0) {
      RTG_ERROR("RTGMORV032", "Failed to get kelt tag");
      break;
    }
    ++n;
  }
  if (n < want) RTG_ERROR("RTGMORV033", "Expected nhs %d got %d", best, n);
  c->num_paths = n;
  // num_paths counts the hops still to give and current_nh is the index of the next one. Their sum
  // stays constant while hops are read, which read_first_next_hop relies on to start over.
  c->current_nh = 0;
  return 1;
}

// The IPv6 counterpart of fill_route_v4. The address is already in key form, so it goes to the
// filter and to save_last without a conversion.
int fill_route_v6(const kelt6_route *route, const uint8_t *addr, uint32_t len, void *arg) {
  auto *c = static_cast<ReadCtx *>(arg);
  if (c == nullptr || c->out == nullptr) return 0;
  if (!filter_matches(c, addr, len)) {
    save_last(c, addr, 16, len);
    return 0;
  }
  set_prefix_v6(c->out, addr, static_cast<uint8_t>(len));
  const uint32_t best = take_route<Kelt6>(c, route);
  save_last(c, addr, 16, len);
  const uint32_t want = best < kMaxStoredNextHops ? best : kMaxStoredNextHops;
  const kelt6_nh *it = nullptr;
  uint32_t n = 0, a = 0, b = 0, iod = 0;
  uint8_t nh_addr[16];
  while (n < want &&
         kelt6_get_each_nh_data(route, &it, nh_addr, &a, &b, &iod) != 0) {
    NhEntry &e = c->nhs[n];
    e = NhEntry{};
    e.addr.v6.sin6_family = AF_INET6;
    memcpy(&e.addr.v6.sin6_addr, nh_addr, 16);
    e.word_a = a;
    e.iod = iod;
    // The next hop's own table id is preferred for word_b; the word delivered with the hop is the
    // fallback when the host has no table id for it.
    if (kelt6_get_nh_tableid(it, &e.word_b) == 0) e.word_b = b;
    if (kelt6_nh_get_tag(it, &e.tag) == 0) {
      RTG_ERROR("RTGMORV035", "Failed to get kelt6 tag");
      break;
    }
    ++n;
  }
  c->num_paths = n;
  c->current_nh = 0;
  return 1;
}

// Walk on after key until a route is taken: 1, or 0 when the host has no
// further route (the batch is then normalised).
int walk_from(ReadCtx *c, const uint8_t key[16], uint8_t len) {
  uint8_t k[16];
  // A local copy is needed because the callback rewrites last_key during the host's call, and
  // read_next_route passes that very array as key.
  memcpy(k, key, 16);
  uint8_t l = len;
  for (;;) {
    uint32_t offered;
    if (c->afi == kAfiIpv4)
      offered = kelt_get_next_route(c->client_id, c->table_id, 0, key_v4(k), l, fill_route_v4, c);
    else
      offered = kelt6_get_next_route(c->client_id, c->table_id, 0, k, l, fill_route_v6, c);
    if (c->taken) return 1;
    if (offered == 0) break;
    memcpy(k, c->last_key, 16);
    l = c->last_len;
  }
  c->remaining = 0;
  // The limit shrinks to what was really read. With a limit of 50 and three routes found, the
  // fourth read sets num_routes to 3, so further reads stop at read_next_route's count check, and
  // normalised tells read_last_route that there is nothing to resume.
  c->num_routes = c->num_retrieved;
  c->normalised = true;
  RTG_EVENT(__func__, "normalise rlist_impl_ctx->num_routes");
  return 0;
}

void begin_route(ReadCtx *c, ReadRoute *route) {
  *route = ReadRoute{};
  c->out = route;
  // Must be cleared before each read: a value left from the previous route would make walk_from
  // return 1 after the first offer, even if that offer had been refused.
  c->taken = false;
  c->num_paths = 0;
}

}  // namespace

// ---- opening and clients ----

uint32_t rib_api_init() {
  // The result tells which base failed to open: 1 for kelt, 2 for kelt6, and 0 when both are open.
  // The host's own calls use the opposite sense, with 0 as failure.
  if (kelt_api_init() == 0) {
    RTG_ERROR("RTGMORV001", "kelt_api_init() failed!");
    return 1;
  }
  if (kelt6_api_init() == 0) {
    RTG_ERROR("RTGMORV002", "kelt6_api_init() failed!");
    return 2;
  }
  return 0;
}

void rib_api_close() {
  kelt_api_close();
  kelt6_api_close();
}

uint32_t rib_register(uint32_t afi, const char *pib_name, int32_t queue, uint32_t client_type) {
  if (afi == kAfiIpv4) {
    kelt_reg_info reg{};
    // Copying one byte less than the field into a zeroed struct keeps the name terminated; a
    // longer name is cut.
    strncpy(reg.pib_name, pib_name, sizeof reg.pib_name - 1);
    reg.queue = queue;
    reg.flags = 0x40;
    reg.client_type = client_type;
    return kelt_register(reg);
  }
  if (afi == kAfiIpv6) {
    kelt6_reg_info reg{};
    strncpy(reg.pib_name, pib_name, sizeof reg.pib_name - 1);
    reg.queue = queue;
    reg.flags = 4;
    // kelt6 keeps the client type in 16 bits where kelt takes the full word, so a type above
    // 0xFFFF would lose its upper half here.
    reg.client_type = static_cast<uint16_t>(client_type);
    return kelt6_register(reg);
  }
  return 0;
}

uint32_t rib_deregister(uint32_t afi, const char *pib_name) {
  if (afi == kAfiIpv4) return kelt_deregister(pib_name);
  if (afi == kAfiIpv6) return kelt6_deregister(pib_name);
  return 0;
}

// ---- maps ----

uint32_t route_type_to_zil(uint32_t host_type) {
  struct Row {
    uint32_t host, zil;
  };
  static constexpr Row kMap[] = {{5, 12}, {6, 13}, {7, 1},   {8, 2},   {9, 3},   {10, 4},
                                 {11, 5}, {12, 6}, {19, 7},  {20, 8},  {24, 15}, {25, 16}};
  for (const Row &r : kMap)
    if (r.host == host_type) return r.zil;
  return 0;
}

// Derives the protocol from the client type, and the tag from whatever follows the first dash of
// the name: "x-12" gives "12", "x-a-1" gives "a-1". The tag points into pib_name and lives no
// longer than that string. Both pointers may be null, and an unknown type gives 0.
uint32_t owner_from_pib(uint32_t client_type, const char *pib_name, const char **tag) {
  const char *dash = pib_name != nullptr ? strchr(pib_name, '-') : nullptr;
  if (tag != nullptr) *tag = dash != nullptr ? dash + 1 : nullptr;
  // The name wins over the client type here, so the table is not consulted for "local".
  if (pib_name != nullptr && strcmp(pib_name, "local") == 0) return 0x200000;
  struct Row {
    uint32_t type, protocol;
  };
  static constexpr Row kMap[] = {{0, 0x4},     {2, 0x8},    {3, 0x40000}, {5, 0x1000},
                                 {6, 0x20},    {7, 0x40},   {8, 0x400},   {9, 0x100},
                                 {10, 0x10},   {15, 0x2000}, {20, 0x2}};
  for (const Row &r : kMap)
    if (r.type == client_type) return r.protocol;
  return 0;
}

// ---- the list's context ----

ReadCtx *read_ctx_create() {
  auto *c = static_cast<ReadCtx *>(_zil_named_tcalloc(1, sizeof(ReadCtx), kMem));
  if (c == nullptr) {
    RTG_ERROR("RTGMORV036", " Rlist IMP Ctx not created");
    return nullptr;
  }
  // The next-hop array is allocated once per context and reused for each route and batch;
  // read_ctx_reset carries it over, and read_ctx_delete frees it with the context.
  c->nhs = static_cast<NhEntry *>(_zil_named_tcalloc(kMaxStoredNextHops, sizeof(NhEntry), kMem));
  if (c->nhs == nullptr) {
    zil_named_free(c);
    RTG_ERROR("RTGMORV037", " NH Ctx not created");
    return nullptr;
  }
  return c;
}

// Between batches: everything but the next-hop array and a filter built
// from the read's first prefix, which bounds the later batches too.
void read_ctx_reset(ReadCtx *c) {
  if (c == nullptr) return;
  NhEntry *nhs = c->nhs;
  memset(nhs, 0, kMaxStoredNextHops * sizeof(NhEntry));
  const bool keep = c->filter_from_prefix;
  // A context that was prepared before is going on with the same read. read_prepare needs this to
  // tell a later batch, whose key is just a resume point, from a new read, whose key also bounds
  // the result.
  const bool resumed = c->prepared;
  const ReadFilter filter = c->filter;
  const bool has_filter = c->has_filter;
  *c = ReadCtx{};
  // The assignment above cleared the pointer as well, so it is put back; leaving this out would
  // lose the array.
  c->nhs = nhs;
  c->resumed = resumed;
  // A client's own filter is not kept: it has to be passed to read_prepare again for each batch.
  // The kept kind was built from a prefix alone and carries no tag pointer into the context that
  // has just been cleared.
  if (keep) {
    c->filter = filter;
    c->has_filter = has_filter;
    c->filter_from_prefix = true;
  }
}

void read_ctx_delete(ReadCtx *c) {
  if (c == nullptr) return;
  zil_named_free(c->nhs);
  zil_named_free(c);
}

void read_prepare(ReadCtx *c, uint32_t afi, uint32_t client_id, uint32_t table_id,
                  const uint8_t key[16], uint8_t len, uint32_t max_routes,
                  uint32_t continuation, const ReadFilter *filter) {
  c->afi = afi;
  c->client_id = client_id;
  c->table_id = table_id;
  memcpy(c->start_key, key, 16);
  c->start_len = len;
  // Zero means as many as allowed, and larger requests are cut to kMaxBatch, so num_routes starts
  // at no more than that.
  if (max_routes == 0 || max_routes > kMaxBatch) max_routes = kMaxBatch;
  c->max_routes = c->num_routes = c->remaining = max_routes;
  c->num_retrieved = 0;
  c->normalised = false;
  // A fresh read may return the start prefix itself. A continuation begins with the last route
  // already delivered, so it must go straight to the routes after it.
  c->include_start = continuation == 0;
  if (filter != nullptr) {
    c->filter = *filter;
    if (filter->tag != nullptr) {
      // The tag is copied and the filter pointed at the copy, so the caller's string need not
      // outlive this call. strncpy leaves the last byte alone, which keeps its terminator; longer
      // tags are cut.
      strncpy(c->filter_tag, filter->tag, sizeof c->filter_tag - 1);
      c->filter.tag = c->filter_tag;
    }
    c->has_filter = true;
    c->filter_from_prefix = false;
  } else if (!c->resumed) {
    // A new read without the client's filter: its first prefix bounds it.
    c->filter = ReadFilter{};
    memcpy(c->filter.addr, key, 16);
    c->filter.len = len;
    c->has_filter = len != 0;  // length 0 bounds nothing
    c->filter_from_prefix = true;
  } else if (!c->filter_from_prefix) {
    // The client dropped its filter during the read: no bound at all, the
    // resume key only positions the walk.
    c->has_filter = false;
  }
  c->prepared = true;
  c->resumed = false;
  RTG_EVENT(__func__, " Got the rlist context for get_route");
}

int read_first_route(ReadCtx *c, ReadRoute *route) {
  if (c == nullptr || route == nullptr) return 0;
  if (c->num_routes == 0) {
    RTG_ERROR("RTGMORV038", " !rlist_impl_ctx->rlist_hdr.num_routes");
    return 0;
  }
  if (c->client_id == 0) {
    RTG_ERROR("RTGMORV039", "application specific impl ctx missing");
    return 0;
  }
  begin_route(c, route);
  if (c->include_start) {
    if (c->afi == kAfiIpv4) {
      // The exact lookup hands out a pointer into the host's shared table, so the read lock is
      // held until fill_route_v4 has copied what it needs. It is released before walk_from starts.
      kelt_acquire_shm_rdlock();
      if (const kelt_route *r = kelt_get_route(c->table_id, key_v4(c->start_key), c->start_len))
        fill_route_v4(r, key_v4(c->start_key), c->start_len, c);
      kelt_release_rdlock();
    } else {
      kelt6_acquire_rdlock();
      if (const kelt6_route *r = kelt6_get_route(c->table_id, c->start_key, c->start_len))
        fill_route_v6(r, c->start_key, c->start_len, c);
      kelt6_release_rdlock();
    }
    // When the start prefix is absent or the filter refuses it, the walk goes on from the same
    // key, so the caller still gets the first matching route behind it.
    if (c->taken) return 1;
  }
  return walk_from(c, c->start_key, c->start_len);
}

int read_next_route(ReadCtx *c, ReadRoute *route) {
  if (c == nullptr || route == nullptr) return 0;
  if (c->num_routes == 0) {
    RTG_EVENT(__func__, "No routes are returned in get route call");
    return 0;
  }
  // Equality means that the batch is full or was normalised. With a limit of 2, the third call
  // stops here without asking the host, and normalised stays false, so read_last_route can still
  // give the resume key.
  if (c->num_routes <= c->num_retrieved) {
    RTG_EVENT(__func__, " rlist_impl_ctx->num_routes = %d & rlist_impl_ctx->num_retrieved_rts = %d",
              c->num_routes, c->num_retrieved);
    return 0;
  }
  begin_route(c, route);
  return walk_from(c, c->last_key, c->last_len);
}

// The resume point: after a batch walked to its full size, or one the
// client left early, the last key; after a normalised batch, none. A full
// batch gives the last key too, so the next batch looks for more routes
// (it ends at once, normalised, when the host has none).
int read_last_route(ReadCtx *c, ReadRoute *route) {
  if (c == nullptr || route == nullptr) return 0;
  if (c->normalised || c->num_retrieved == 0) return 0;
  if (c->remaining != 0)
    RTG_EVENT(__func__, " There are still some pending routes to be filled in RlistPending routes = %d",
              c->remaining);
  *route = ReadRoute{};
  // Just the count and the prefix are filled in; owner, metric and type are not kept for the last
  // route.
  route->num_next_hops = c->last_best_count;
  if (c->afi == kAfiIpv4)
    set_prefix_v4(route, key_v4(c->last_key), c->last_len);
  else
    set_prefix_v6(route, c->last_key, c->last_len);
  return 1;
}

namespace {
int give_next_hop(ReadCtx *c, ReadNextHop *nh) {
  const NhEntry &e = c->nhs[c->current_nh];
  *nh = ReadNextHop{};
  nh->word_a = e.word_a;
  nh->word_b = e.word_b;
  // The stored address already has its family and byte order from the fill, so it is copied whole.
  memcpy(&nh->addr, &e.addr, sizeof nh->addr);
  uint32_t ifindex = 0;
  // qm reports failure with a nonzero value, the reverse of the kelt calls. An interface that
  // cannot be resolved gives handle 0, and the hop is still delivered.
  if (qm_get_ifindex_frm_iod(e.iod, &ifindex) != 0) ifindex = 0;
  nh->if_handle = ifindex;
  nh->tag = e.tag;
  --c->num_paths;
  ++c->current_nh;
  return 1;
}
}  // namespace

int read_first_next_hop(ReadCtx *c, ReadNextHop *nh) {
  if (c == nullptr || nh == nullptr) return 0;
  // After two of three hops were read, num_paths is 1 and current_nh is 2; adding them restores 3
  // before the index returns to 0.
  c->num_paths += c->current_nh;  // from the first entry again
  c->current_nh = 0;
  if (c->num_routes == 0 || c->num_paths == 0) {
    RTG_EVENT(__func__, "!rlist_impl_ctx->rlist_hdr.num_routes = %d or "
                        "!rlist_impl_ctx->rlist_nh_ctx.num_paths = %d",
              c->num_routes, c->num_paths);
    return 0;
  }
  return give_next_hop(c, nh);
}

// The end of a route's next hops is every route's normal end: not traced,
// or each route walked would push an event through the routing buffer.
int read_next_next_hop(ReadCtx *c, ReadNextHop *nh) {
  if (c == nullptr || nh == nullptr || c->num_paths == 0) return 0;
  return give_next_hop(c, nh);
}

}  // namespace zil::rtg::morv

// ---- route modification, notifications and the redistribution lookup ----

namespace zil::rtg::morv {

uint32_t mod_max_size() { return kelt_rt_mod_max_size_get(); }

uint32_t mod_init(uint32_t afi, uint32_t client_id, void *buffer) {
  return kelt_rt_mod_init(afi, client_id, 0, buffer);
}

uint32_t mod_add(void *buffer, uint32_t afi, uint32_t table_id, const uint8_t addr[16],
                 uint32_t len) {
  // afi must be the one given to mod_init for this buffer, since it chooses which prefix layout is
  // handed to the same host call. An IPv4 address is taken from the first four bytes in host
  // order, as in key_v4.
  if (afi == kAfiIpv4) {
    kelt_prefix p{};
    memcpy(&p.addr, addr, 4);
    p.len = static_cast<uint8_t>(len);
    return kelt_rt_mod_add(buffer, table_id, &p);
  }
  kelt6_prefix p{};
  memcpy(p.addr, addr, 16);
  p.len = len;
  return kelt_rt_mod_add(buffer, table_id, &p);
}

uint32_t mod_nh_add(void *buffer, const uint8_t addr[16], uint32_t iod, uint32_t nh_table_id,
                    uint8_t metric, uint32_t word_a, uint8_t host_route_type, uint32_t tag) {
  return kelt_rt_mod_nh_add(buffer, addr, iod, nh_table_id, metric, word_a, host_route_type, 0,
                            tag, 0);
}

uint32_t mod_nh_del(void *buffer, const uint8_t addr[16], uint32_t iod, uint32_t nh_table_id) {
  return kelt_rt_mod_nh_del(buffer, addr, iod, nh_table_id);
}

uint32_t mod_is_full(const void *buffer, uint32_t nh_count) {
  return kelt_rt_mod_is_full_no_ecmp_max(buffer, nh_count);
}

uint32_t mod_route_count(const void *buffer) { return kelt_rt_mod_get_rt_count(buffer); }

uint32_t mod_set_xid(void *buffer, uint32_t xid) { return kelt_rt_mod_buf_set_xid(buffer, xid); }

uint32_t mod_send(void *buffer) { return kelt_rt_mod_send(buffer); }

int iod_of_ifindex(uint32_t ifindex, uint32_t *iod) { return qm_get_iod_frm_ifindex(ifindex, iod); }

int ifindex_of_iod(uint32_t iod, uint32_t *ifindex) { return qm_get_ifindex_frm_iod(iod, ifindex); }

uint32_t notify_request(uint32_t afi, uint32_t client_id, uint32_t table_id, const char *name) {
  if (afi == kAfiIpv4) return kelt_notify_request(client_id, table_id, name, 0);
  // kelt6 names every route with the empty name.
  return kelt6_notify_request(client_id, table_id, strcmp(name, "all") == 0 ? "" : name, 0);
}

// The name is mapped in the same way as in notify_request; a different mapping would withdraw
// another name than the one asked for.
uint32_t denotify_request(uint32_t afi, uint32_t client_id, uint32_t table_id, const char *name) {
  if (afi == kAfiIpv4) return kelt_denotify_request(client_id, table_id, name);
  return kelt6_denotify_request(client_id, table_id, strcmp(name, "all") == 0 ? "" : name);
}

// Anything but IPv4 gives the kelt6 SAP, so the caller has to rule out an unknown family first, as
// rx_message does.
uint32_t rib_sap(uint32_t afi) { return afi == kAfiIpv4 ? KELT_SAP : KELT6_SAP; }

uint32_t send_notify_ack(uint32_t afi, const void *payload) {
  return afi == kAfiIpv4 ? kelt_send_notify_ack(payload, 1) : kelt6_send_notify_ack(payload, 1);
}

bool redist_route(uint32_t afi, uint32_t client_id, uint32_t table_id, const uint8_t addr[16],
                  uint32_t len, Redist *out, bool *stale) {
  // The record starts zeroed, and its fields are passed on by position, so their order must follow
  // the declaration of Redist. Staleness is reported apart from existence, and the caller should
  // look at it before using the record.
  kelt_redist_info rec{};
  uint32_t st = 0;
  const bool exists =
      afi == kAfiIpv4
          ? kelt_do_redist_route(client_id, table_id, key_v4(addr), len, &rec, &st) != nullptr
          : kelt6_do_redist_route(client_id, table_id, addr, len, &rec, &st) != nullptr;
  *out = Redist{rec.pib_ref, rec.metric, rec.route_type, rec.nh_word_a, rec.nh_table_id,
                rec.nh_tag};
  *stale = st != 0;
  return exists;
}

bool pib_name_of(uint32_t afi, uint32_t pib_ref, char name[kPibNameSize]) {
  // The host writes into a buffer of its own size, which is terminated before the copy. The copy
  // reads kPibNameSize bytes, so that constant must not exceed KELT_PIB_NAME_SIZE.
  char buf[KELT_PIB_NAME_SIZE] = {};
  const uint32_t ok =
      afi == kAfiIpv4 ? kelt_pib_name_get(pib_ref, buf) : kelt6_pib_name_get(pib_ref, buf);
  buf[KELT_PIB_NAME_SIZE - 1] = '\0';
  memcpy(name, buf, kPibNameSize);
  return ok != 0;
}

namespace {

// Carries the caller's function and argument through the single pointer the host's IPv4 walk
// offers. It sits on the stack of route_next_hops and is used only during that call.
struct NhWalk {
  NextHopFn fn;
  void *arg;
};

int nh_walk_v4(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t nh_addr, uint32_t iod,
               void *arg) {
  auto *w = static_cast<NhWalk *>(arg);
  uint8_t a[16] = {};
  memcpy(a, &nh_addr, 4);
  // The senses are opposite: fn returns true to continue, while the host's walk goes on at 0 and
  // stops at 1.
  return w->fn(a, iod, w->arg) ? 0 : 1;
}

}  // namespace

// Calls fn for each next hop until it returns false; a route that is not found means no call. The
// address passed is a local buffer that the next hop overwrites, so fn must copy it.
void route_next_hops(uint32_t afi, uint32_t table_id, const uint8_t addr[16], uint32_t len,
                     NextHopFn fn, void *arg) {
  NhWalk w{fn, arg};
  if (afi == kAfiIpv4) {
    kelt_rt_nh_walk(0, table_id, key_v4(addr), len, nh_walk_v4, &w);
    return;
  }
  // For IPv6, fn runs with the host's read lock held, because the route and the iterator point
  // into its table. The break leaves only the loop, so the lock is released in each case.
  kelt6_acquire_rdlock();
  if (const kelt6_route *route = kelt6_get_route(table_id, addr, len)) {
    const kelt6_nh *it = nullptr;
    uint8_t nh_addr[16];
    uint32_t a = 0, b = 0, iod = 0;
    while (kelt6_get_each_nh_data(route, &it, nh_addr, &a, &b, &iod) != 0)
      if (!fn(nh_addr, iod, arg)) break;
  }
  kelt6_release_rdlock();
}

}  // namespace zil::rtg::morv
