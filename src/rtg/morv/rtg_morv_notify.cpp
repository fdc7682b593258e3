// The MORV routing shim's notifications and events: the receive path of the
// shim's queue (route notifications and route-modification
// acknowledgements from the routing bases), the clients' notification
// filters, the walk that turns a notification's prefixes into route reports
// for the client's filters, and the event destructor that acknowledges the
// notification to the host and drops the message.
//
// Notifications are untrusted: they are taken only from the routing bases'
// own address, and the entry array (which travels inside the payload at
// the byte offset the header gives) is bounded by the received message.
#include <zil/zil_mem.h>
#include <zil/zil_reg.h>
#include <zil/zil_rtg.h>
#include <zil/zil_rtg_morv.h>

#include <arpa/inet.h>
#include <pthread.h>

#include <cstring>

#include "lock_int.h"
#include "rtg_int.h"
#include "rtg_morv_int.h"

namespace zil::rtg::morv {
namespace {

constexpr auto kMem = ZIL_MEM_RTG;
constexpr uint32_t kOpcodeV4 = 0xCC01u;
constexpr uint32_t kOpcodeV6 = 0xD001u;
constexpr uint16_t kKindNotify = 7;
// The families number their acknowledgements differently, so the kind means something only
// together with the opcode: 25 under the IPv4 opcode is rejected as unknown.
constexpr uint16_t kKindAckV4 = 26;
constexpr uint16_t kKindAckV6 = 25;
// attach recognises the catch-all filter by this protocol value, whereas report_prefix recognises
// it by the name "all"; the two marks must stay together on a filter.
constexpr uint32_t kAllProtocols = 0xFFFFFFFFu;
// from_errno places the errno number in the low bits under 0xA0000000: EISCONN is 106, or 0x6A,
// hence 0xA000006A. errno numbers differ between platforms, which is why the assertion below pins
// three of the codes.
constexpr uint32_t kNoEntry = status::from_errno(ENOENT);       // 0xA0000002
constexpr uint32_t kAckFailed = status::from_errno(ECOMM);      // 0xA0000046
constexpr uint32_t kExclusive = status::from_errno(EISCONN);    // 0xA000006A
constexpr uint32_t kBadOperation = status::from_errno(EBADRQC); // 0xA0000038
constexpr uint32_t kPendingRefusedCode = status::from_errno(EIO);  // 0xA0000005
static_assert(kAckFailed == 0xA0000046u && kExclusive == 0xA000006Au &&
              kBadOperation == 0xA0000038u);

// ---- notification payloads ----

constexpr uint32_t kHeaderSize = 40;
// Byte offsets within the payload's header. The furthest field is the IPv6 count at 36 to 39,
// which ends exactly at kHeaderSize, so one length check against 40 covers all header reads.
constexpr uint32_t kClientAt = 20;
constexpr uint32_t kEntriesAt = 24;
constexpr uint32_t kCountAtV4 = 28;
constexpr uint32_t kCountAtV6 = 36;
constexpr uint32_t kEntrySizeV4 = 16;
constexpr uint32_t kEntrySizeV6 = 32;

// Returns 0 for an opcode of neither family, which rx_message uses to refuse the message before
// anything depends on the family.
uint32_t afi_of_opcode(uint32_t opcode) {
  return opcode == kOpcodeV4 ? kAfiIpv4 : opcode == kOpcodeV6 ? kAfiIpv6 : 0;
}

// Read through memcpy because the entry array may start at an offset that is not aligned for a
// direct load. Neither helper checks bounds; the caller must have compared the position with the
// length.
uint16_t read_u16(const uint8_t *p, uint32_t at) {
  uint16_t v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

uint32_t read_u32(const uint8_t *p, uint32_t at) {
  uint32_t v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

// A view into the received payload that copies nothing: entries is valid only as long as the
// message is held.
struct Notification {
  uint32_t client_id;
  const uint8_t *entries;
  uint32_t count;
  uint32_t entry_size;
};

// Check a notification's header and entry array against the received
// payload; false for one too short or an array that leaves it. The message
// bounds the count: a host may notify many prefixes at once, never more
// than it sent.
bool parse_notification(uint32_t afi, const uint8_t *payload, uint32_t len, Notification *out) {
  if (payload == nullptr || len < kHeaderSize) return false;
  const uint32_t offset = read_u32(payload, kEntriesAt);
  const uint32_t count = read_u32(payload, afi == kAfiIpv4 ? kCountAtV4 : kCountAtV6);
  const uint32_t size = afi == kAfiIpv4 ? kEntrySizeV4 : kEntrySizeV6;
  // The sum is formed in 64 bits because a 32-bit product could wrap: 0x10000000 entries of 16
  // bytes would come out as 0. An IPv4 array at offset 40 with three entries needs 40 + 48, so a
  // payload of at least 88 bytes.
  if (uint64_t{offset} + uint64_t{count} * size > len) return false;
  *out = Notification{read_u32(payload, kClientAt), payload + offset, count, size};
  return true;
}

// One notified prefix: its table, address (IPv4 host-order u32 in the first
// four bytes) and length.
struct Prefix {
  uint32_t table_id;
  uint8_t addr[16];
  uint32_t len;
};

// i must be below n.count, which parse_notification has checked against the payload. An IPv4 entry
// holds the table at 0, the address at 4 and a one-byte length at 8; an IPv6 entry has its length
// in the word at 20.
Prefix entry_at(uint32_t afi, const Notification &n, uint32_t i) {
  const uint8_t *e = n.entries + size_t{i} * n.entry_size;
  Prefix p{};
  p.table_id = read_u32(e, 0);
  if (afi == kAfiIpv4) {
    memcpy(p.addr, e + 4, 4);
    p.len = e[8];
  } else {
    memcpy(p.addr, e + 4, 16);
    // Only the low byte of the word is the length. It can still be as high as 255, so
    // process_rte_event checks the range for both families.
    p.len = read_u32(e, 20) & 0xFFu;
  }
  return p;
}

// ---- filters ----

constexpr uint32_t kFieldSize = kPibNameSize;  // room for 32 characters and the NUL

// A client's notification filter; rtg_shim_event_filter_list, newest first.
struct Filter {
  Filter *next;
  uint32_t client_id;
  char name[kFieldSize];  // pib name, or "all"
  uint32_t protocol;      // kAllProtocols for "all"
  char tag[kFieldSize];   // empty without a tag
};

// One list serves all clients, and entries are told apart by client id. The mutex covers the head
// and the links between entries; calls to the host are made without it.
struct FilterList {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Filter *head = nullptr;  // mutex
};
FilterList g_filters;

// A filter as the walk uses it, copied out of the list so that no lock is
// held while the client's callback runs.
struct FilterCopy {
  char name[kFieldSize];
  uint32_t protocol;
  char tag[kFieldSize];
};

// The client's filters in list order; nullptr with count 0 when it has none
// (or on allocation failure, traced).
FilterCopy *copy_filters(uint32_t client_id, uint32_t *count) {
  *count = 0;
  zil::ScopedLock hold(&g_filters.mutex);
  // Counting and copying happen under one hold of the mutex, so the number of matches cannot
  // change between the passes and i stays within the allocation.
  uint32_t n = 0;
  for (const Filter *f = g_filters.head; f != nullptr; f = f->next) n += f->client_id == client_id;
  if (n == 0) return nullptr;
  auto *out = static_cast<FilterCopy *>(_zil_named_tcalloc(n, sizeof(FilterCopy), kMem));
  if (out == nullptr) {
    RTG_ERROR("RTGMORV060", "no memory for %u filters", n);
    return nullptr;
  }
  uint32_t i = 0;
  for (const Filter *f = g_filters.head; f != nullptr; f = f->next) {
    if (f->client_id != client_id) continue;
    memcpy(out[i].name, f->name, kFieldSize);
    out[i].protocol = f->protocol;
    memcpy(out[i].tag, f->tag, kFieldSize);
    ++i;
  }
  *count = n;
  return out;
}

// Adds a filter for a client after asking the host for the notifications. It returns 0, kExists
// for a duplicate, kExclusive when "all" would be mixed with other filters, kHostFailed when the
// host refuses, or kNoMemory.
uint32_t attach(uint32_t afi, uint32_t client_id, uint32_t table_id, const char *name,
                uint32_t protocol, const char *tag) {
  {
    zil::ScopedLock hold(&g_filters.mutex);
    bool has_all = false, has_single = false;
    for (const Filter *f = g_filters.head; f != nullptr; f = f->next) {
      if (f->client_id != client_id) continue;
      // An untagged request collides with a filter of the same protocol whatever its tag, while a
      // tagged one collides only with the same tag.
      if (f->protocol == protocol && (tag[0] == '\0' || strcmp(f->tag, tag) == 0)) {
        RTG_ERROR("RTGMORV061", "Reject duplicate %s", name);
        return kExists;
      }
      has_all |= f->protocol == kAllProtocols;
      has_single |= f->protocol != kAllProtocols;
    }
    // "all" has to be the client's sole filter, because report_prefix ends its search at it. A
    // client with "all" can add nothing more, and one with a named filter cannot add "all".
    if (has_all || (has_single && protocol == kAllProtocols)) {
      RTG_ERROR("RTGMORV062", "Reject invalid %s: %s%s", name, has_all ? "all" : "",
                has_single ? "anything" : "");
      for (const Filter *f = g_filters.head; f != nullptr; f = f->next)
        if (f->client_id == client_id)
          RTG_ERROR("RTGMORV063", "Saw: %p: 0x%08x-%s", static_cast<const void *>(f), f->protocol,
                    f->tag);
      return kExclusive;
    }
  }
  RTG_EVENT(__func__, "Attach %s: %s", afi == kAfiIpv4 ? "IPv4" : "IPv6", name);
  // The host is asked before the filter is stored, so a refusal leaves the list as it was. Here 0
  // is the failure value.
  if (notify_request(afi, client_id, table_id, name) == 0) return status::kHostFailed;
  auto *f = static_cast<Filter *>(_zil_named_tcalloc(1, sizeof(Filter), kMem));
  if (f == nullptr) {
    RTG_ERROR("RTGMORV064", "filter %stach : %s", "at", code_text(kNoMemory));
    return kNoMemory;
  }
  f->client_id = client_id;
  sstrncpy(f->name, name, kFieldSize);
  f->protocol = protocol;
  sstrncpy(f->tag, tag, kFieldSize);
  zil::ScopedLock hold(&g_filters.mutex);
  // Insertion at the head gives the newest-first order that copy_filters passes on to the reports.
  f->next = g_filters.head;
  g_filters.head = f;
  return 0;
}

// Withdraws the host's request first; if that fails, the filter stays listed and the call can be
// repeated. The filter is found by client and name, so the name must be built as it was for
// attach.
uint32_t detach(uint32_t afi, uint32_t client_id, uint32_t table_id, const char *name) {
  RTG_EVENT(__func__, "Detach %s: %s", afi == kAfiIpv4 ? "IPv4" : "IPv6", name);
  if (denotify_request(afi, client_id, table_id, name) == 0) return status::kHostFailed;
  Filter *found = nullptr;
  {
    zil::ScopedLock hold(&g_filters.mutex);
    // at points to the link that leads to the entry, be it the head or a predecessor's next, so
    // unlinking the first entry needs no case of its own.
    for (Filter **at = &g_filters.head; *at != nullptr; at = &(*at)->next) {
      if ((*at)->client_id == client_id && strcmp((*at)->name, name) == 0) {
        found = *at;
        *at = found->next;
        break;
      }
    }
  }
  if (found == nullptr) {
    RTG_ERROR("RTGMORV065", "filter %stach : %s", "de", code_text(kNoEntry));
    return kNoEntry;
  }
  // Once unlinked, the entry is out of reach of other threads that search the list, so it is freed
  // after the mutex has been released.
  zil_named_free(found);
  return 0;
}

// ---- the receive path ----

struct ClientMatch {
  uint32_t client_id;
  uint32_t afi;
  zil_rtg_clienth clienth;
};

uint32_t match_client(zil_rtg_shim_bind_ctx *bind, void *arg) {
  auto *m = static_cast<ClientMatch *>(arg);
  // The id alone is not enough: kelt and kelt6 register clients separately, so the family must
  // match too. Returning 1 moves on to the next binding, and 0 ends the walk with the handle
  // stored.
  if (static_cast<uint32_t>(bind->shim_word) != m->client_id || bind->afi != m->afi) return 1;
  m->clienth = bind->clienth;
  return 0;
}

// A notification: 0 when an event took the message; otherwise an error and
// the caller drops it.
uint32_t handle_rib_notify_event(const zil_rtg_shim_info *info, const HeldMessage &msg,
                                 uint32_t afi, const uint8_t *payload, uint32_t len) {
  Notification n;
  if (!parse_notification(afi, payload, len, &n)) {
    RTG_ERROR("RTGMORV066", "bad notification of %u bytes on q %d", len, msg.queue);
    return kInvalid;
  }
  ClientMatch m{n.client_id, afi, 0};
  zil_rtg_shim_walk_bind_ctx(info, match_client, &m);
  if (m.clienth == 0) {
    // No client of ours: nothing to acknowledge for.
    RTG_ERROR("RTGMORV067", "notification for unknown client %u", n.client_id);
    return kNoEntry;
  }
  // The event outlives this call, so it gets a heap copy of the message handle. Once the report
  // succeeds, the copy and the message belong to the event, and rtg_shim_event_dtor_handler
  // releases both; data must not be touched here after that.
  auto *data = static_cast<HeldMessage *>(_zil_named_tcalloc(1, sizeof(HeldMessage), kMem));
  uint32_t rc = kNoMemory;
  if (data != nullptr) {
    *data = msg;
    zil_rtg_shim_event ev;
    zil_rtg_shim_event_init(&ev);
    ev.clienth = m.clienth;
    ev.data = reinterpret_cast<uintptr_t>(data);
    rc = zil_rtg_shim_report_event(&ev);
    if (rc == 0) return 0;
    // Only the copy is freed on refusal; the message itself stays with the caller, whose msg still
    // refers to it and whose payload is needed for the acknowledgement below.
    zil_named_free(data);
  }
  // The host sends a client its next notification only after the ack of
  // this one: a refused notification is acknowledged before it is dropped.
  RTG_ERROR("RTGMORV068", "notification for client %u refused: %s", n.client_id, code_text(rc));
  // Also reached when the copy could not be allocated, with rc still kNoMemory. A failed
  // acknowledgement is traced, but the original error is what the caller gets.
  if (send_notify_ack(afi, payload) == 0)
    RTG_ERROR("RTGMORV069", "ack of a refused notification failed for client %u", n.client_id);
  return rc;
}

// ---- the walk ----

constexpr const char *kProcess = "morv_rtg_shim_process_rte_event";
constexpr const char *kReport = "morv_rtg_shim_filter_report_rte_event";
constexpr const char *kBestOwner = "morv_rtg_shim_event_construct_best_owner";

// The notified route as the client sees it: prefix, metric and type from
// the redistribution record, the owner a filter's.
void fill_route(zil_rtg_route *route, uint32_t afi, const Prefix &p, const Redist &rec,
                const FilterCopy &owner) {
  // The downcast is not checked here because report_prefix has already tested it on the same
  // route. That function calls this several times on one route, so each field is written anew.
  zil_rtg_l3_ucast_route *v = zil_rtg_downcast_l3_ucast_route(route);
  v->prefix.addr = sockaddr_storage{};
  if (afi == kAfiIpv4) {
    auto &sa = reinterpret_cast<sockaddr_in &>(v->prefix.addr);
    sa.sin_family = AF_INET;
    uint32_t a;
    memcpy(&a, p.addr, 4);
    sa.sin_addr.s_addr = htonl(a);
  } else {
    auto &sa = reinterpret_cast<sockaddr_in6 &>(v->prefix.addr);
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_addr, p.addr, 16);
  }
  v->prefix.len = static_cast<uint16_t>(p.len);
  v->metric = rec.metric;
  v->route_type = route_type_to_zil(rec.host_route_type);
  // The owner's tag is a pointer into the filter copy, which report_prefix therefore frees only
  // after its last report. An empty tag is passed as null, meaning no tag.
  const zil_rtg_route_owner o{owner.protocol, owner.tag[0] != '\0' ? owner.tag : nullptr};
  zil_rtg_route_set_owner(route, &o);
}

struct NhAppend {
  zil_rtg_route *route;
  uint32_t afi;
  const Redist *rec;
  uint32_t failed;  // the first append's error
};

// Called by route_next_hops for each hop. IPv4 addresses arrive in host order in the first four
// bytes and are swapped here. An append failure is kept in failed, and false stops the walk, so
// the first error is the one reported.
bool append_nh(const uint8_t addr[16], uint32_t iod, void *arg) {
  auto *a = static_cast<NhAppend *>(arg);
  zil_rtg_next_hop *nh = nullptr;
  if (uint32_t rc = zil_rtg_route_append_next_hop(a->route, &nh); rc != 0) {
    a->failed = rc;
    return false;
  }
  zil_rtg_l3_ucast_next_hop *v = zil_rtg_downcast_l3_ucast_next_hop(nh);
  v->shim_words[0] = 0;
  // The words and the tag come from the redistribution record and are the same for all hops of the
  // route; only address and interface differ from hop to hop.
  v->shim_words[1] = a->rec->word_a;
  v->shim_words[2] = a->rec->nh_table_id;
  v->shim_word = a->rec->tag;
  v->addr = sockaddr_storage{};
  if (a->afi == kAfiIpv4) {
    auto &sa = reinterpret_cast<sockaddr_in &>(v->addr);
    sa.sin_family = AF_INET;
    uint32_t host;
    memcpy(&host, addr, 4);
    sa.sin_addr.s_addr = htonl(host);
  } else {
    auto &sa = reinterpret_cast<sockaddr_in6 &>(v->addr);
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_addr, addr, 16);
  }
  uint32_t ifindex = 0;
  // An unresolved interface does not lose the hop: it is reported with interface handle 0.
  if (ifindex_of_iod(iod, &ifindex) != 0) ifindex = 0;
  v->ifh = ifindex;
  return true;
}

// Report one prefix of a notification to the filters of the client: a down
// report to each filter that does not own the best path, an up report with
// the next hops to the one that does (or to an "all" filter).
uint32_t report_prefix(const zil_rtg_shim_bind_ctx *bind, zil_rtg_shim_event_rte &ev,
                       const Prefix &p, const Redist &rec, bool exists, const char *best) {
  const uint32_t afi = bind->afi;
  zil_rtg_route *route = nullptr;
  // One route object serves all reports for this prefix. Returning early is allowed from here on
  // because process_rte_event deletes the list, with whatever it holds, on every outcome.
  if (uint32_t rc = zil_rtg_rlist_append_route(ev.rlist, 0, &route); rc != 0) return rc;
  zil_rtg_route_set_action(route, exists ? ZIL_RTG_ROUTE_ADD : ZIL_RTG_ROUTE_DELETE);
  if (zil_rtg_downcast_l3_ucast_route(route) == nullptr) return kPendingRefusedCode;
  uint32_t count = 0;
  FilterCopy *filters = copy_filters(static_cast<uint32_t>(bind->shim_word), &count);
  const FilterCopy *up = nullptr;
  int downs = 0;
  // With filters B and A and best owner A, B gets a down report and A is kept in up. For a route
  // that no longer exists best is empty, so the named filters get down reports, while an "all"
  // filter gets its report with the delete action and no next hops.
  for (uint32_t i = 0; i < count; ++i) {
    const FilterCopy &f = filters[i];
    RTG_EVENT(__func__, "%d:%s() - walking filters - name %s; best %s", __LINE__, kReport, f.name,
              best);
    if (strcmp(f.name, "all") == 0) {
      up = &f;
      break;
    }
    if (strcmp(f.name, best) != 0) {
      fill_route(route, afi, p, rec, f);
      if (zil_rtg_shim_report_event_rte(&ev) == 0) ++downs;
    } else {
      // The owner's report waits until the loop is over. The route object is shared, so next hops
      // appended now would also show up in the down reports to filters that come later in the
      // list.
      up = &f;
    }
  }
  uint32_t rc = 0;
  if (up != nullptr) {
    fill_route(route, afi, p, rec, *up);
    NhAppend a{route, afi, &rec, 0};
    if (exists) route_next_hops(afi, p.table_id, p.addr, p.len, append_nh, &a);
    // If a next hop could not be appended, the up report is withheld rather than sent with a
    // partial set, and the error is returned. Failed down reports only stay out of the count.
    rc = a.failed;
    if (rc == 0) rc = zil_rtg_shim_report_event_rte(&ev);
  }
  RTG_EVENT(__func__, "%d:%s() - down %d up %s", __LINE__, kReport, downs,
            up != nullptr ? "yes" : "no");
  zil_named_free(filters);
  return rc;
}

uint32_t process_rte_event(const zil_rtg_shim_bind_ctx *bind,
                           const zil_rtg_shim_event_record *event, const Prefix &p) {
  const uint32_t afi = bind->afi;
  // The length comes from the message and can be anything up to 255, so it is checked before the
  // host is asked for the prefix.
  if (p.len > (afi == kAfiIpv4 ? 32u : 128u)) {
    RTG_ERROR("RTGMORV083", "%d:%s() - prefix length %u", __LINE__, kProcess, p.len);
    return kInvalid;
  }
  Redist rec{};
  bool stale = false;
  const bool exists =
      redist_route(afi, static_cast<uint32_t>(bind->shim_word), p.table_id, p.addr, p.len, &rec,
                   &stale);
  // A stale record is no error: the prefix is skipped without a report, and 0 is returned.
  if (stale) {
    RTG_ERROR("RTGMORV084", "%d:%s() - stale route", __LINE__, kProcess);
    return 0;
  }
  char best[kPibNameSize] = {};
  // The owner's name is needed only for a route that exists; otherwise best stays empty and
  // matches no named filter. Without the name the owner's filter could not be told from the
  // others, so nothing is reported.
  if (exists && !pib_name_of(afi, rec.pib_ref, best)) {
    RTG_ERROR("RTGMORV085", "%d:%s() - pib %p", __LINE__, kBestOwner,
              reinterpret_cast<void *>(static_cast<uintptr_t>(rec.pib_ref)));
    return kNoEntry;
  }
  zil_rtg_shim_event_rte ev;
  zil_rtg_shim_event_rte_init(&ev);
  ev.clienth = event->clienth;
  ev.event = event->event;
  uint32_t rtableh = 0;
  uint32_t rc = zil_rtg_rtable_find_handle(event->clienth, p.table_id, &rtableh);
  // The event needs the client's handle for the prefix's table before a list can be created in it;
  // either failure ends the work before there is a list to delete.
  if (rc == 0) rc = zil_rtg_shim_event_rte_create_rlist(rtableh, ZIL_RTG_ROUTE_L3_UCAST, &ev);
  if (rc != 0) {
    RTG_ERROR("RTGMORV086", "%d:%s(): %s", __LINE__, kProcess, code_text(rc));
    return rc;
  }
  rc = report_prefix(bind, ev, p, rec, exists, best);
  // Runs whether or not the reports succeeded. The first error is kept, and a failed deletion
  // becomes the result only if all went well before.
  if (uint32_t del = zil_rtg_delete_rlist(&ev.rlist); del != 0) {
    RTG_ERROR("RTGMORV087", "Error deleting rlist: %s", code_text(del));
    if (rc == 0) rc = del;
  }
  return rc;
}

}  // namespace

// True means that an event now owns the message; with false it stays with the caller. Sender and
// length are checked before the kind is read, so nothing from another source gets as far as the
// handlers.
bool rx_message(const zil_rtg_shim_info *info, const HeldMessage &msg, uint32_t opcode,
                MsgSource src) {
  const uint32_t afi = afi_of_opcode(opcode);
  if (afi == 0) {
    RTG_ERROR("RTGMORV070", "got unknown opcode %u on q %d", opcode, msg.queue);
    return false;
  }
  // Only the routing base of the message's family speaks on this queue.
  if (src.node != local_node() || src.sap != rib_sap(afi)) {
    RTG_ERROR("RTGMORV071", "message opc %u from node 0x%x SAP %u is not from the rib", opcode,
              src.node, src.sap);
    return false;
  }
  uint32_t len = 0;
  const uint8_t *payload = held_payload(msg, &len);
  // Four bytes are the least needed here, since the kind is the 16-bit value at bytes 2 and 3. The
  // handlers check the longer structures themselves.
  if (payload == nullptr || len < 4) {
    RTG_ERROR("RTGMORV072", "no payload for opc %u on q %d", opcode, msg.queue);
    return false;
  }
  const uint16_t kind = read_u16(payload, 2);
  if (kind == kKindNotify) return handle_rib_notify_event(info, msg, afi, payload, len) == 0;
  if (kind == (afi == kAfiIpv4 ? kKindAckV4 : kKindAckV6)) {
    RTG_EVENT(__func__, "received %s ack on q %d", afi == kAfiIpv4 ? "kelt" : "kelt6", msg.queue);
    complete_update(afi, payload, len);
    // An acknowledgement is dealt with completely by complete_update, so the message is not kept,
    // and false is the normal result here.
    return false;
  }
  RTG_ERROR("RTGMORV073", "got unknown minor type from kbq message: %hu", kind);
  return false;
}

}  // namespace zil::rtg::morv

using namespace zil::rtg;
using namespace zil::rtg::morv;

// Turns a client's request into a named filter: direction 0 attaches, 1 detaches, and other values
// are refused. The binding's shim word serves as the client id towards the host.
uint32_t rtg_shim_event_rte_upd_handler_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind,
                                             zil_rtg_shim_reg_ctx *, zil_rtg_shim_rtable_ctx *rtable,
                                             zil_rtg_shim_event_rte_req *req) {
  if (bind == nullptr || rtable == nullptr || req == nullptr) return kInvalid;
  // Both name and tag keep at most 32 characters, as the host's names do.
  char tag[kFieldSize] = {};
  if (req->mask != nullptr) sstrncpy(tag, req->mask, kFieldSize);
  char name[kPibNameSize];
  // The name is built from the shortened tag and not from req->mask, so the name given to the host
  // and the tag stored in the filter agree even when the client's tag was too long.
  const int n = morv_rtg_shim_construct_pibname(req->protocol, req->mask != nullptr ? tag : nullptr,
                                                0, name);
  if (n < 1) {
    RTG_ERROR("RTGMORV074", "%d unable to construct protocol name 0x%x %s", n, req->protocol, tag);
    return kInvalid;
  }
  if (bind->afi != kAfiIpv4 && bind->afi != kAfiIpv6) {
    RTG_ERROR("RTGMORV075", "%s() got unknown AF", "rtg_shim_event_rte_upd_handler_sync");
    return kUnsupportedAfi;
  }
  const auto client_id = static_cast<uint32_t>(bind->shim_word);
  switch (req->direction) {
    case 0: return attach(bind->afi, client_id, rtable->table_id, name, req->protocol, tag);
    case 1: return detach(bind->afi, client_id, rtable->table_id, name);
    default: return kBadOperation;
  }
}

// Ends a notification's life: it acknowledges to the host, drops the message and frees the event's
// copy. After the first check, each path reaches the release at the end, so an error code here
// does not mean that the message is still held.
uint32_t rtg_shim_event_dtor_handler(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind,
                                     zil_rtg_shim_reg_ctx *, zil_rtg_shim_event_record *event) {
  if (bind == nullptr || event == nullptr || event->data == 0) return kInvalid;
  auto *msg = reinterpret_cast<HeldMessage *>(event->data);
  const bool v4 = bind->afi == kAfiIpv4;
  uint32_t rc = 0;
  if (!v4 && bind->afi != kAfiIpv6) {
    RTG_ERROR("RTGMORV076", "%s() got unknown AF", "rtg_shim_event_dtor_handler");
    rc = kUnsupportedAfi;
  } else if (const uint32_t opcode = held_opcode(*msg); opcode != (v4 ? kOpcodeV4 : kOpcodeV6)) {
    RTG_ERROR("RTGMORV077", "bad %u for %s bind event dtor", opcode, v4 ? "ipv4" : "ipv6");
    rc = kBadMagic;
  } else {
    uint32_t len = 0;
    const uint8_t *payload = held_payload(*msg, &len);
    if (payload == nullptr || len < 4) {
      RTG_ERROR("RTGMORV078", "no payload for %s dtor", v4 ? "ipv4" : "ipv6");
      rc = kBadMagic;
    } else if (const uint16_t kind = read_u16(payload, 2); kind != kKindNotify) {
      RTG_ERROR("RTGMORV079", "unexpected mtype for %s %hu != %u", v4 ? "ipv4" : "ipv6", kind,
                static_cast<uint32_t>(kKindNotify));
      rc = kBadMagic;
    } else if (send_notify_ack(bind->afi, payload) == 0) {
      rc = kAckFailed;
    }
  }
  held_drop(*msg);
  zil_named_free(msg);
  // Marks the event as released, so a second call ends at the first check instead of dropping the
  // message twice.
  event->data = 0;
  return rc;
}

// Removes all filters of one client. The matching entries are moved to a private chain under the
// mutex and freed afterwards, which keeps the lock short. The host is not told; only the list
// changes.
void rtg_shim_event_filter_purge(uint32_t client_id) {
  Filter *gone = nullptr;
  {
    zil::ScopedLock hold(&g_filters.mutex);
    for (Filter **at = &g_filters.head; *at != nullptr;) {
      Filter *f = *at;
      if (f->client_id != client_id) {
        // at advances only past an entry that stays. After an unlink it already leads to the
        // successor, and moving on would skip that one, so two neighbouring filters of the client
        // would not both go.
        at = &f->next;
        continue;
      }
      *at = f->next;
      f->next = gone;
      gone = f;
    }
  }
  while (gone != nullptr) {
    Filter *next = gone->next;
    zil_named_free(gone);
    gone = next;
  }
}

// Runs the reports for a notification that rx_message queued. It only reads the message; the
// acknowledgement and the release are left to rtg_shim_event_dtor_handler, so the event's data
// stays set.
uint32_t rtg_shim_event_walk_handler(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *bind,
                                     zil_rtg_shim_reg_ctx *, zil_rtg_shim_event_record *event) {
  if (bind == nullptr || event == nullptr || event->data == 0) return kInvalid;
  const auto *msg = reinterpret_cast<const HeldMessage *>(event->data);
  uint32_t len = 0;
  const uint8_t *payload = held_payload(*msg, &len);
  if (payload == nullptr || len < 4) return kInvalid;
  const uint32_t opcode = held_opcode(*msg);
  const bool v4 = bind->afi == kAfiIpv4;
  if (!v4 && bind->afi != kAfiIpv6) {
    RTG_ERROR("RTGMORV080", "rtg_shim_event_walk_handler:  got unknown AF ");
    return kWrongOpcode;
  }
  if (opcode != (v4 ? kOpcodeV4 : kOpcodeV6)) {
    RTG_ERROR("RTGMORV081", "rtg_shim_event_walk_handler: got unknown opcode %u (%s)", opcode,
              v4 ? "ipv4" : "ipv6");
    return kWrongOpcode;
  }
  if (const uint16_t kind = read_u16(payload, 2); kind != kKindNotify) {
    RTG_ERROR("RTGMORV082", "rtg_shim_event_walk_handler: got unknown minor type from kbq message: %hu (%s)",
              kind, v4 ? "ipv4" : "ipv6");
    return kWrongOpcode;
  }
  Notification n;
  // The payload is parsed again because the event carries just the message, not the earlier
  // result. A notification without entries is refused here, although it was accepted when it
  // arrived.
  if (!parse_notification(bind->afi, payload, len, &n) || n.count == 0) return kWrongOpcode;
  RTG_EVENT(__func__, "rtg_shim_event_walk_handler - %s", v4 ? "IPV4" : "IPV6");
  if (v4) RTG_EVENT(__func__, "rtg_shim_event_walk_handler - IPV4 count %lu",
                    static_cast<unsigned long>(n.count));
  // The result of each prefix is not looked at: a stale, malformed or refused one is traced or
  // skipped, and the remaining prefixes are still reported.
  for (uint32_t i = 0; i < n.count; ++i)
    process_rte_event(bind, event, entry_at(bind->afi, n, i));
  return 0;
}
