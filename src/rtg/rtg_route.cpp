// Routes and next hops: their records, accessors, the next-hop action rule
// and the prefix and next-hop address setters from text.
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "rtg_route_int.h"

namespace zil::rtg {

// Makes, resets, reads, changes and frees the route and next-hop records behind the public
// handles. The public create and delete entries check their pointer and pass on to the _internal
// functions, which the shim entries use as well. A new record gets its kind's magic and has its
// action marked unset, and several getters answer kNoData until the matching setter has run. A
// next hop tied to a route is checked against that route's action, so the route's action has to be
// set first. Address text reaches the records through one shared parser.
constexpr auto kMem = ZIL_MEM_RTG;

namespace {

// Fill a socket address's family and address from text; the other bytes
// stay as they were.
uint32_t addr_from_text(uint32_t afi, const char *text, sockaddr_storage *ss) {
  void *dst = nullptr;
  int family = 0;
  // Anything but IPv4 is handled as IPv6 here, so callers must refuse other families first, as
  // both address setters below do.
  if (afi == ZIL_RTG_AFI_IPV4) {
    family = AF_INET;
    dst = &reinterpret_cast<sockaddr_in *>(ss)->sin_addr;
  } else {
    family = AF_INET6;
    dst = &reinterpret_cast<sockaddr_in6 *>(ss)->sin6_addr;
  }
  // The family is written before the text is parsed, so a failed parse still leaves ss_family
  // changed.
  ss->ss_family = static_cast<sa_family_t>(family);
  // inet_pton returns 0 for text that is no address and does not set errno, so clearing it first
  // keeps an older error out of the log line.
  errno = 0;
  const int rc = inet_pton(family, text, dst);
  if (rc != 1) {
    const int e = errno;
    RTG_ERROR("RTERROR106", "rc %d errno %d %s", rc, e, errno_text(e));
    return kHostFailed;
  }
  return 0;
}

}  // namespace

}  // namespace zil::rtg

using namespace zil::rtg;

// Takes zeroed memory, constructs the record in it, stamps the magic and then resets the fields.
// *route is written on success alone, so after kNotSupported or kNoMemory the caller's pointer is
// as it was. The route pointer itself is not checked for null here; the callers do that.
uint32_t zil_rtg_create_route_internal(zil_rtg_route_type type, zil_rtg_route **route) {
  if (type != ZIL_RTG_ROUTE_L3_UCAST) return kNotSupported;
  void *mem = _zil_named_tcalloc(1, sizeof(Route), kMem);
  if (mem == nullptr) {
    RTG_ERROR("RTERROR100", "Failed to allocate route context, size %d",
              static_cast<int>(sizeof(Route)));
    return kNoMemory;
  }
  auto *r = new (mem) Route{};
  r->magic = kRouteMagic;
  // Zeroed memory does not mean unset: 0 is an action that zil_rtg_route_set_action accepts, so
  // the reset has to write the 255 markers.
  zil_rtg_reset_route(type, r);
  *route = r;
  return 0;
}

// Works like the route's create. The new next hop has a null route, so zil_rtg_next_hop_set_action
// takes an add, modify or delete for it without comparing it to a route.
uint32_t zil_rtg_create_nh_internal(zil_rtg_route_type type, zil_rtg_next_hop **nh) {
  if (type != ZIL_RTG_ROUTE_L3_UCAST) return kNotSupported;
  void *mem = _zil_named_tcalloc(1, sizeof(NextHop), kMem);
  if (mem == nullptr) {
    RTG_ERROR("RTERROR101", "Failed to allocate next hop context, size %d",
              static_cast<int>(sizeof(NextHop)));
    return kNoMemory;
  }
  auto *n = new (mem) NextHop{};
  n->magic = kNhMagic;
  zil_rtg_reset_nh(type, n);
  *nh = n;
  return 0;
}

// Deleting a null route succeeds, and the caller's pointer is cleared after the free, so a
// repeated call through the same variable returns 0. The next hops linked from first_nh are not
// freed here.
uint32_t zil_rtg_delete_route_internal(zil_rtg_route **route) {
  Route *r = *route;
  if (r == nullptr) return 0;
  RTG_CHECK_MAGIC(r, kRouteMagic, "ROUTE");
  // The mark goes before the memory does, so that a freed block does not keep the magic of a live
  // route.
  r->magic = 0;
  zil_named_free(r);
  *route = nullptr;
  return 0;
}

uint32_t zil_rtg_delete_nh_internal(zil_rtg_next_hop **nh) {
  NextHop *n = *nh;
  if (n == nullptr) return 0;
  RTG_CHECK_MAGIC(n, kNhMagic, "NH");
  n->magic = 0;
  zil_named_free(n);
  *nh = nullptr;
  return 0;
}

uint32_t zil_rtg_create_route(zil_rtg_route_type type, zil_rtg_route **route) {
  if (route == nullptr) {
    RTG_ERROR("RTERROR102", "NULL argument");
    return kInvalid;
  }
  return zil_rtg_create_route_internal(type, route);
}

uint32_t zil_rtg_create_next_hop(zil_rtg_route_type type, zil_rtg_next_hop **nh) {
  if (nh == nullptr) {
    RTG_ERROR("RTERROR102", "NULL argument");
    return kInvalid;
  }
  return zil_rtg_create_nh_internal(type, nh);
}

uint32_t zil_rtg_delete_route(zil_rtg_route **route) {
  if (route == nullptr) {
    RTG_ERROR("RTERROR102", "NULL argument");
    return kInvalid;
  }
  return zil_rtg_delete_route_internal(route);
}

uint32_t zil_rtg_delete_next_hop(zil_rtg_next_hop **nh) {
  if (nh == nullptr) {
    RTG_ERROR("RTERROR102", "NULL argument");
    return kInvalid;
  }
  return zil_rtg_delete_nh_internal(nh);
}

// Puts back the unset markers, a next-hop count of 0 and, for unicast, the prefix family, metric
// and route type. The magic, links, owner and status_code keep their values, so a reused record
// still carries its former owner until a new one is set.
uint32_t zil_rtg_reset_route(zil_rtg_route_type type, zil_rtg_route *route) {
  if (route == nullptr) return kInvalid;
  reset_route_fields(type, route);
  return 0;
}

// Clearing the flags is what makes the status unset again; the old number stays in nh->status. The
// tie to a route is kept too, so the next action set is still checked against that route.
uint32_t zil_rtg_reset_nh(zil_rtg_route_type type, zil_rtg_next_hop *nh) {
  if (nh == nullptr) return kInvalid;
  reset_nh_fields(type, nh);
  return 0;
}

uint32_t zil_rtg_route_type_to_nh_type(zil_rtg_route_type type, uint32_t *nh_type) {
  if (nh_type == nullptr || type != ZIL_RTG_ROUTE_L3_UCAST) return kInvalid;
  *nh_type = 0;
  return 0;
}

// The result points into the route record itself, so it must not be used after the route is
// deleted. A null route and a route of another type both give nullptr.
zil_rtg_l3_ucast_route *zil_rtg_downcast_l3_ucast_route(zil_rtg_route *route) {
  return route != nullptr && route->type == ZIL_RTG_ROUTE_L3_UCAST ? &route->l3 : nullptr;
}

zil_rtg_l3_ucast_next_hop *zil_rtg_downcast_l3_ucast_next_hop(zil_rtg_next_hop *nh) {
  return nh != nullptr && nh->type == 0 ? &nh->l3 : nullptr;
}

uint32_t zil_rtg_route_get_type(const zil_rtg_route *route, zil_rtg_route_type *type) {
  if (route == nullptr || type == nullptr) return kInvalid;
  *type = route->type;
  return 0;
}

uint32_t zil_rtg_next_hop_get_type(const zil_rtg_next_hop *nh, uint32_t *type) {
  if (nh == nullptr || type == nullptr) return kInvalid;
  *type = nh->type;
  return 0;
}

// An unset action is still copied out: the caller gets 255 together with kNoData, and nothing is
// logged.
uint32_t zil_rtg_route_get_action(const zil_rtg_route *route, uint32_t *action) {
  if (route == nullptr || action == nullptr) return kInvalid;
  *action = route->action;
  return route->action == kUnset8 ? kNoData : 0;
}

uint32_t zil_rtg_route_set_action(zil_rtg_route *route, uint32_t action) {
  if (route == nullptr) return kInvalid;
  if (action > ZIL_RTG_ROUTE_DELETE) {
    RTG_ERROR("RTERROR103", "Invalid route action %d with route %p", static_cast<int>(action),
              static_cast<void *>(route));
    return kInvalid;
  }
  route->action = static_cast<uint8_t>(action);
  return 0;
}

// Unlike the action getter, this one leaves *status untouched when the value is unset, and logs
// the case.
uint32_t zil_rtg_route_get_status(const zil_rtg_route *route, zil_rtg_route_status *status) {
  if (route == nullptr || status == nullptr) return kInvalid;
  if (route->status == kUnset8) {
    RTG_ERROR("RTERROR104", "Route status unset in route %p", static_cast<const void *>(route));
    return kNoData;
  }
  *status = zil_rtg_route_status{route->status, route->status_code};
  return 0;
}

uint32_t zil_rtg_route_set_status(zil_rtg_route *route, const zil_rtg_route_status *status) {
  if (route == nullptr || status == nullptr) return kInvalid;
  route->status = static_cast<uint8_t>(status->status);
  route->status_code = status->code;
  return 0;
}

uint32_t zil_rtg_route_get_owner(const zil_rtg_route *route, zil_rtg_route_owner *owner) {
  if (route == nullptr || owner == nullptr) return kInvalid;
  *owner = zil_rtg_route_owner{route->owner_protocol, route->owner_tag};
  return 0;
}

// The tag is kept as a pointer and its text is not copied, so the string must outlive its use
// through this route.
uint32_t zil_rtg_route_set_owner(zil_rtg_route *route, const zil_rtg_route_owner *owner) {
  if (route == nullptr || owner == nullptr) return kInvalid;
  route->owner_protocol = owner->protocol;
  route->owner_tag = owner->tag;
  return 0;
}

// A freshly reset route answers 0 next hops, not kNoData, because the reset stores 0 and not
// kUnsetCount.
uint32_t zil_rtg_route_get_num_next_hops(const zil_rtg_route *route, uint32_t *count) {
  if (route == nullptr || count == nullptr) return kInvalid;
  if (route->num_nhs == kUnsetCount) {
    RTG_ERROR("RTERROR105", "Num next hops unset in route %p", static_cast<const void *>(route));
    return kNoData;
  }
  *count = route->num_nhs;
  return 0;
}

uint32_t zil_rtg_next_hop_get_action(const zil_rtg_next_hop *nh, uint32_t *action) {
  if (nh == nullptr || action == nullptr) return kInvalid;
  *action = nh->action;
  return nh->action == kUnset8 ? kNoData : 0;
}

// Checks the action's range, then its fit with the owning route, and stores it last, so a refused
// action changes neither record. A free-standing next hop needs the range check alone. Under a
// route being added or replaced the action must be add, and under a deleted route it must be
// delete.
uint32_t zil_rtg_next_hop_set_action(zil_rtg_next_hop *nh, uint32_t action) {
  if (nh == nullptr) return kInvalid;
  RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
  if (action < ZIL_RTG_NH_ADD || action > ZIL_RTG_NH_DELETE) {
    RTG_ERROR("RTERROR107", "Invalid next hop action %d in nh %p", static_cast<int>(action),
              static_cast<void *>(nh));
    return kInvalid;
  }
  Route *r = nh->route;
  if (r != nullptr) {
    RTG_CHECK_MAGIC(r, kRouteMagic, "ROUTE");
    switch (r->action) {
      case ZIL_RTG_ROUTE_ADD:
      case ZIL_RTG_ROUTE_REPLACE:
        if (action != ZIL_RTG_NH_ADD) {
          RTG_ERROR("RTERROR108", "Route action ADD incompatible with nh action %d",
                    static_cast<int>(action));
          return kIncompatible;
        }
        break;
      case ZIL_RTG_ROUTE_DELETE:
        if (action != ZIL_RTG_NH_DELETE) {
          RTG_ERROR("RTERROR109", "Route action DEL incompatible with nh action %d",
                    static_cast<int>(action));
          return kIncompatible;
        }
        break;
      // With adds as 10 and deletes as 12, the order 10, 10, 12 passes, while a 10 after the 12
      // gives kIncompatible. The first next hop finds last_nh_action at 255 and may start with any
      // of the three actions.
      case ZIL_RTG_ROUTE_MODIFY:
        // Within a modified route the next hops go add, then modify, then
        // delete: never back to a lower action.
        if (r->last_nh_action != kUnset8 && action < r->last_nh_action) {
          RTG_ERROR("RTERROR110", "Previous nh action %d incompatible with nh action %d",
                    static_cast<int>(r->last_nh_action), static_cast<int>(action));
          return kIncompatible;
        }
        break;
      // A route whose action is still unset (255) ends here, so its next hops cannot be given an
      // action before it has one.
      default:
        RTG_ERROR("RTERROR111", "Invalid route action %d", static_cast<int>(r->action));
        return kInvalid;
    }
    // The last action is kept on the route and not on the next hop, because the order runs across
    // all next hops of the route. zil_rtg_reset_route starts it afresh.
    r->last_nh_action = static_cast<uint8_t>(action);
  }
  nh->action = static_cast<uint8_t>(action);
  return 0;
}

uint32_t zil_rtg_next_hop_get_status(const zil_rtg_next_hop *nh, uint32_t *status) {
  if (nh == nullptr || status == nullptr) return kInvalid;
  // A flag marks the status as set, since the 32-bit status has no value put aside to mean unset.
  if ((nh->flags & kNhStatusSet) == 0) {
    RTG_ERROR("RTERROR112", "Next hop status unset in nh %p", static_cast<const void *>(nh));
    return kNoData;
  }
  *status = nh->status;
  return 0;
}

uint32_t zil_rtg_next_hop_set_status(zil_rtg_next_hop *nh, const uint32_t *status) {
  if (nh == nullptr || status == nullptr) return kInvalid;
  nh->status = *status;
  nh->flags |= kNhStatusSet;
  return 0;
}

uint32_t zil_rtg_l3_ucast_prefix_set(uint32_t afi, const char *text, uint16_t len,
                                     zil_rtg_l3_ucast_prefix *prefix) {
  if (prefix == nullptr || text == nullptr) return kInvalid;
  if (afi != ZIL_RTG_AFI_IPV4 && afi != ZIL_RTG_AFI_IPV6) return kNotSupported;
  // Length 0 is accepted and the upper bound belongs to the family: 33 is refused for IPv4 but
  // passes for IPv6.
  if (len > (afi == ZIL_RTG_AFI_IPV4 ? 32 : 128)) {
    RTG_ERROR("RTERROR113", "Prefix Length incorrect - %d", static_cast<int>(len));
    return kInvalid;
  }
  if (uint32_t rc = addr_from_text(afi, text, &prefix->addr); rc != 0) return rc;
  // The length is stored after the address has parsed, so bad text leaves the old length in place.
  prefix->len = len;
  return 0;
}

uint32_t zil_rtg_l3_ucast_nh_addr_set(uint32_t afi, const char *text,
                                      zil_rtg_l3_ucast_next_hop *nh) {
  if (nh == nullptr || text == nullptr) return kInvalid;
  if (afi != ZIL_RTG_AFI_IPV4 && afi != ZIL_RTG_AFI_IPV6) return kNotSupported;
  return addr_from_text(afi, text, &nh->addr);
}

uint32_t zil_rtg_shim_route_set_num_next_hops(zil_rtg_route *route, uint32_t count) {
  if (route == nullptr) {
    RTG_ERROR("RTERROR353", "NULL argument");
    return kInvalid;
  }
  RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
  // num_nhs has 16 bits; without this check a count of 70000 would be stored as 4464.
  if (count > 0xFFFFu) {
    RTG_ERROR("RTERROR354", "Num next hop %d too big", static_cast<int>(count));
    return kTooBig;
  }
  route->num_nhs = static_cast<uint16_t>(count);
  return 0;
}

// Shares the public entry's create path, but a null argument returns kInvalid without a log line.
uint32_t zil_rtg_shim_create_route(zil_rtg_route_type type, zil_rtg_route **route) {
  if (route == nullptr) return kInvalid;
  return zil_rtg_create_route_internal(type, route);
}

uint32_t zil_rtg_shim_delete_route(zil_rtg_route **route) {
  if (route == nullptr) return kInvalid;
  return zil_rtg_delete_route_internal(route);
}

// The records as the 32-bit layout sizes them.
static_assert(sizeof(zil_rtg_l3_ucast_prefix::addr) == 128);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_rtg_shim_rlist_ctx) == 20);
#endif
