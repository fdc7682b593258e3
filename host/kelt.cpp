// IPv4 routing information base stand-in (kelt), and what kelt and kelt6
// share: host client ids, interned owner names, notifications and their
// acknowledgements, and the route-modification buffers. The base itself is
// host/kelt_rib.h. Choices made where the host's contract leaves them open:
// - A route has one path per owner (pib name); the earliest path still
//   there is the best, and the route's reads answer from it. The host's
//   order within a table is ascending address, then the shorter prefix.
// - The read lock is a reader-preferring rwlock per family; a thread's
//   nested acquires count up and only its last release gives it up, so a
//   reader may take it again, also inside a route callback. Lookups take it
//   themselves; per-route reads take none. Changes take the write lock.
// - Client ids come from one counter for kelt and kelt6, so an id names one
//   client of one family. A second registration of a name is refused.
// - Notification requests are a set of (client, table, name); "" and "all"
//   both mean every route (the routing shim asks with "all" for IPv4 and ""
//   for IPv6), and owner match treats them alike. Withdrawing a request
//   that is not there succeeds. A change notifies each client once per
//   changed prefix whose request names every route or an owner the route
//   had before or has after the change; the library's own changes notify
//   too.
// - A notification payload carries its entry array inside the payload,
//   with the array's byte offset where a host would put its address, so a
//   reader can check it against the payload's length in either build.
// - Acknowledging a notification twice, or one never sent, fails.
// - Route-modification buffers: a header and fixed 48-byte records in the
//   caller's memory (any alignment). Sending applies them as the client's
//   changes (kelt.h), then acknowledges on the client's queue at once
//   (host_kelt_hold_acks keeps them back). A deregistered client's routes
//   stay.
// - kelt_api_init gates nothing; opens and closes are counted.
#include "kelt_rib.h"

#include <morv/kbq_ctl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

using kelt_rib::Addr;
using kelt_rib::ModOp;
using kelt_rib::Rib;
using kelt_rib::V4;

// These asserts pin the byte layout that notify and ack_notify rely on. notify writes the kind,
// client id and array offset of both families through the IPv4 header's offsets, so those fields
// must sit at 2, 20 and 24 in both headers; the count differs, at 28 for IPv4 and 36 for IPv6.
static_assert(sizeof(kelt_notify_hdr) == 40);
static_assert(offsetof(kelt_notify_hdr, kind) == 2);
static_assert(offsetof(kelt_notify_hdr, notify_id) == 4);
static_assert(offsetof(kelt_notify_hdr, client_id) == 20);
static_assert(offsetof(kelt_notify_hdr, entries_offset) == 24);
static_assert(offsetof(kelt_notify_hdr, count) == 28);
static_assert(sizeof(kelt_notify_entry) == 16);
static_assert(offsetof(kelt_notify_entry, addr) == 4);
static_assert(offsetof(kelt_notify_entry, len) == 8);
static_assert(sizeof(kelt6_notify_hdr) == 40);
static_assert(offsetof(kelt6_notify_hdr, kind) == 2);
static_assert(offsetof(kelt6_notify_hdr, client_id) == 20);
static_assert(offsetof(kelt6_notify_hdr, entries_offset) == 24);
static_assert(offsetof(kelt6_notify_hdr, count) == 36);
static_assert(sizeof(kelt6_notify_entry) == 32);
static_assert(offsetof(kelt6_notify_entry, addr) == 4);
static_assert(offsetof(kelt6_notify_entry, len) == 20);
// The acknowledgement goes out as the raw bytes of this struct, so its size and offsets are what
// the receiver reads.
static_assert(sizeof(kelt_mod_ack) == 36);
static_assert(offsetof(kelt_mod_ack, kind) == 2);
static_assert(offsetof(kelt_mod_ack, client_id) == 20);
static_assert(offsetof(kelt_mod_ack, xid) == 32);

namespace {

// State that both families use, under one mutex of its own, apart from the locks of the route
// bases. Functions here change or copy what they need under the mutex and hand messages to the
// transport after letting it go.
struct Shared {
  std::mutex mutex;
  // Interned owner names: ref = index + 1.
  std::vector<std::string> names;
  // The way back from a name to its ref. Entries are added together with names and not removed, so
  // a ref stays valid for the life of the process.
  std::unordered_map<std::string, uint32_t> name_refs;
  // Notifications sent: id -> {family, times acknowledged}.
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> notes;
  uint32_t next_note = 1;
  // Route-modification buffers.
  uint32_t mod_max_size = 65536;
  // Counts the sends that were applied; while it is 0, last_mod holds nothing and
  // host_kelt_last_mod fails.
  uint32_t mods_sent = 0;
  host_kelt_mod_info last_mod{};
  bool hold_acks = false;
  // An acknowledgement with all that its delivery needs, so a held one can go out later without
  // looking the client up again.
  struct Held {
    int32_t queue;
    uint32_t opcode;
    uint32_t sap;
    kelt_mod_ack ack;
  };
  std::deque<Held> held;
};

Shared &shared() {
  static Shared *s = new Shared();  // never destroyed: calls may come from exiting threads
  return *s;
}

// Atomic and outside Shared, so taking an id needs no lock.
std::atomic<uint32_t> g_next_client{1};

// Copies into a payload at a byte offset, whatever the alignment. There is no bounds check: the
// caller must have sized out to hold at + n bytes.
void put_bytes(std::vector<unsigned char> &out, size_t at, const void *src, size_t n) {
  std::memcpy(out.data() + at, src, n);
}

}  // namespace

namespace kelt_rib {

// Created on first use and not destroyed, for the same reason as shared().
Rib<V4> &rib4() {
  static Rib<V4> *r = new Rib<V4>();
  return *r;
}

// Skips 0, which stands for failure in the registration calls: after 4294967295 the counter wraps,
// the 0 it yields is thrown away and the second fetch gives 1.
uint32_t next_client_id() {
  uint32_t id = g_next_client.fetch_add(1);
  if (id == 0) id = g_next_client.fetch_add(1);
  return id;
}

// Gives equal names the same ref. The first name gets 1, a different one gets 2, and asking for
// the first again returns 1; 0 is left free to mean no name. The lookup and the insertion share
// one lock, so two threads cannot give one name two refs.
uint32_t intern(const char *name) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.name_refs.find(name);
  if (it != s.name_refs.end()) return it->second;
  s.names.emplace_back(name);
  const uint32_t ref = static_cast<uint32_t>(s.names.size());
  s.name_refs.emplace(name, ref);
  return ref;
}

// Turns a ref back into its name: ref 1 is names[0]. Ref 0, a ref beyond the table or a null out
// gives false and writes nothing. The copy includes the terminating NUL.
bool interned(uint32_t ref, char out[KELT_PIB_NAME_SIZE]) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (ref == 0 || ref > s.names.size() || !out) return false;
  std::memcpy(out, s.names[ref - 1].c_str(), s.names[ref - 1].size() + 1);
  return true;
}

// Builds one notification for either family, records its id for ack_notify and puts it on the
// client's queue. The payload is a 40-byte header and then the entries: two IPv4 prefixes take 40
// + 2 * 16 = 72 bytes, two IPv6 ones 40 + 2 * 32 = 104. The id is returned whether or not the
// queue took the message.
uint32_t notify(uint32_t family, int32_t queue, uint32_t client_id,
                const std::vector<Entry> &entries) {
  constexpr size_t kHeader = 40;
  const size_t entry_size = family == 1 ? sizeof(kelt_notify_entry) : sizeof(kelt6_notify_entry);
  std::vector<unsigned char> payload(kHeader + entries.size() * entry_size, 0);
  uint32_t id;
  {
    Shared &s = shared();
    const std::lock_guard<std::mutex> hold(s.mutex);
    // Id 0 is skipped when the counter wraps.
    id = s.next_note++;
    if (id == 0) id = s.next_note++;
    // Recorded before the message is delivered, because the receiving thread may acknowledge it at
    // once and ack_notify must find the id by then. The acknowledgement count starts at 0.
    s.notes[id] = {family, 0};
  }
  const uint16_t kind = KELT_MSG_NOTIFY;
  const uint32_t offset = kHeader;
  const uint32_t count = static_cast<uint32_t>(entries.size());
  put_bytes(payload, offsetof(kelt_notify_hdr, kind), &kind, sizeof kind);
  put_bytes(payload, offsetof(kelt_notify_hdr, notify_id), &id, sizeof id);
  put_bytes(payload, offsetof(kelt_notify_hdr, client_id), &client_id, sizeof client_id);
  put_bytes(payload, offsetof(kelt_notify_hdr, entries_offset), &offset, sizeof offset);
  // The one header field whose place depends on the family.
  put_bytes(payload,
            family == 1 ? offsetof(kelt_notify_hdr, count) : offsetof(kelt6_notify_hdr, count),
            &count, sizeof count);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = entries[i];
    if (family == 1) {
      kelt_notify_entry out{};
      out.table_id = e.table_id;
      out.addr = v4_of(e.addr);
      out.len = static_cast<uint8_t>(e.len);
      put_bytes(payload, kHeader + i * entry_size, &out, sizeof out);
    } else {
      kelt6_notify_entry out{};
      out.table_id = e.table_id;
      std::memcpy(out.addr, e.addr.data(), 16);
      out.len = e.len;
      put_bytes(payload, kHeader + i * entry_size, &out, sizeof out);
    }
  }
  // A queue unbound since the client registered loses the notification.
  host_kbq_deliver(queue, KBQ_LOCAL_NODE, family == 1 ? KELT_SAP : KELT6_SAP,
                   family == 1 ? KELT_OPCODE : KELT6_OPCODE, payload.data(),
                   static_cast<uint32_t>(payload.size()), 0);
  return id;
}

// Accepts the first acknowledgement of a notification of this family and returns 1. A null
// payload, another kind of message, an unknown id or the other family's id gives 0. The payload
// must have at least 8 readable bytes, since the kind is read at 2 and the id at 4.
uint32_t ack_notify(uint32_t family, const void *payload) {
  if (!payload) return 0;
  uint16_t kind;
  uint32_t id;
  // Copied out byte by byte because the payload may have any alignment.
  std::memcpy(&kind, static_cast<const unsigned char *>(payload) + 2, sizeof kind);
  std::memcpy(&id, static_cast<const unsigned char *>(payload) + 4, sizeof id);
  if (kind != KELT_MSG_NOTIFY) return 0;
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.notes.find(id);
  if (it == s.notes.end() || it->second.first != family) return 0;
  // A repeat is refused but still counted: the second call returns 0 and leaves the count at 2,
  // which host_kelt_notify_acks shows.
  return ++it->second.second == 1 ? 1 : 0;
}

}  // namespace kelt_rib

namespace {

Rib<V4> &rib() { return kelt_rib::rib4(); }

// Asks the IPv4 base, also for the route-modification calls on IPv6 buffers, so
// host_kelt_fail_next governs those calls for both families.
bool failing(host_kelt_call call) { return rib().fails(call); }

// ---- route-modification buffers

constexpr uint32_t kModMagic = 0x4B4D4F44u;
// Smallest capacity of a buffer: after the 32-byte header it leaves 224 bytes, room for 4 records
// of 48. It also keeps capacity - sizeof(ModHeader) from wrapping below zero, so header_of and
// host_kelt_set_rt_mod_max_size both enforce it.
constexpr uint32_t kModMinSize = 256;

// Sits at the front of the caller's buffer. The functions below copy it out, change the copy and
// write it back, so the buffer needs no alignment. records counts routes and next hops together,
// routes the kRoute records alone.
struct ModHeader {
  uint32_t magic;
  uint32_t family;
  uint32_t client_id;
  uint32_t xid;
  uint32_t capacity;  // bytes, as the max size was at init
  uint32_t records;
  uint32_t routes;
  uint32_t reserved;
};

// One layout for both uses: in a kRoute record addr and len are the prefix and table_id its table;
// in a next-hop record addr is the next hop and nh_table_id its table. A next-hop record applies
// to the route before it, so the order of records carries meaning.
struct ModRecord {
  uint32_t kind;
  uint32_t table_id;
  uint8_t addr[16];
  uint32_t len;
  uint32_t iod;
  uint32_t nh_table_id;
  uint32_t word_a;
  uint32_t tag;
  uint8_t metric;
  uint8_t route_type;
  uint8_t reserved[2];
};
static_assert(sizeof(ModRecord) == 48);

// The header of a buffer that kelt_rt_mod_init made and that is still consistent.
bool header_of(const void *buffer, ModHeader *h) {
  if (!buffer) return false;
  std::memcpy(h, buffer, sizeof *h);
  // The record count is checked against the capacity so that later reads and writes stay within
  // it: with the default 65536 bytes at most (65536 - 32) / 48 = 1364 records pass. The capacity
  // itself comes from the buffer, and 32 bytes must be readable even before the magic is known to
  // match.
  return h->magic == kModMagic && (h->family == 1 || h->family == 2) &&
         h->capacity >= kModMinSize &&
         h->records <= (h->capacity - sizeof(ModHeader)) / sizeof(ModRecord) &&
         h->routes <= h->records;
}

// Records that still fit. h must have passed header_of, which bounds records; otherwise the
// subtraction could wrap to a huge number.
uint32_t room(const ModHeader &h) {
  return static_cast<uint32_t>((h.capacity - sizeof(ModHeader)) / sizeof(ModRecord)) - h.records;
}

// Writes the record behind the last one, then the header with the new counts, and updates the
// caller's copy too. With 2 records present the next goes to byte 32 + 2 * 48 = 128. A full buffer
// gives 0 and stays as it was.
uint32_t append(void *buffer, ModHeader &h, const ModRecord &rec) {
  if (room(h) == 0) return 0;
  std::memcpy(static_cast<unsigned char *>(buffer) + sizeof(ModHeader) +
                  size_t{h.records} * sizeof(ModRecord),
              &rec, sizeof rec);
  ++h.records;
  if (rec.kind == ModOp::kRoute) ++h.routes;
  std::memcpy(buffer, &h, sizeof h);
  return 1;
}

// A next-hop record for the route last appended; false without one.
bool nh_record(const void *buffer, const ModHeader &h, const void *addr, ModRecord *rec) {
  // A next hop needs a route to belong to, so it is refused until kelt_rt_mod_add has succeeded
  // once. On success the record is cleared and given its address, so callers must fill in kind and
  // the other fields afterwards.
  if (h.routes == 0 || !addr) return false;
  *rec = ModRecord{};
  (void)buffer;
  // The address is 4 bytes for IPv4 and 16 for IPv6, as the buffer's family says; the IPv4 one is
  // brought into the 16-byte form that prefixes use.
  if (h.family == 1) {
    uint32_t a;
    std::memcpy(&a, addr, sizeof a);
    const Addr bytes = kelt_rib::addr4(a);
    std::memcpy(rec->addr, bytes.data(), 16);
  } else {
    std::memcpy(rec->addr, addr, 16);
  }
  return true;
}

// Call it without the Shared mutex. The result is ignored: an acknowledgement for a queue that is
// no longer bound is lost.
void deliver_ack(const Shared::Held &a) {
  host_kbq_deliver(a.queue, KBQ_LOCAL_NODE, a.sap, a.opcode, &a.ack, sizeof a.ack, 0);
}

}  // namespace

uint32_t kelt_rt_mod_max_size_get(void) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return s.mod_max_size;
}

// Starts an empty buffer for a registered client of the family; another family or an unknown
// client gives 0 and leaves the buffer alone. Only the header is written, so a second init on a
// used buffer discards its records.
uint32_t kelt_rt_mod_init(uint32_t family, uint32_t client_id, uint32_t, void *buffer) {
  if (failing(HOST_KELT_RT_MOD_INIT) || !buffer) return 0;
  const bool known = family == 1   ? kelt_rib::rib4().client(client_id, nullptr)
                     : family == 2 ? kelt_rib::rib6().client(client_id, nullptr)
                                   : false;
  if (!known) return 0;
  ModHeader h{};
  h.magic = kModMagic;
  h.family = family;
  h.client_id = client_id;
  // The buffer's real size is not passed in: the caller must have allocated at least what
  // kelt_rt_mod_max_size_get answers. Later changes of that size do not touch this buffer.
  h.capacity = kelt_rt_mod_max_size_get();
  std::memcpy(buffer, &h, sizeof h);
  return 1;
}

// Appends a route; the next hops added after it belong to it. prefix is read as kelt_prefix or
// kelt6_prefix by the buffer's family, and a length over 32 or 128 is refused before it is used as
// a mask.
uint32_t kelt_rt_mod_add(void *buffer, uint32_t table_id, const void *prefix) {
  ModHeader h;
  if (failing(HOST_KELT_RT_MOD_ADD) || !header_of(buffer, &h) || !prefix) return 0;
  ModRecord rec{};
  rec.kind = ModOp::kRoute;
  rec.table_id = table_id;
  Addr a;
  if (h.family == 1) {
    kelt_prefix p;
    std::memcpy(&p, prefix, sizeof p);
    if (p.len > 32) return 0;
    a = kelt_rib::masked(kelt_rib::addr4(p.addr), p.len);
    rec.len = p.len;
  } else {
    kelt6_prefix p;
    std::memcpy(&p, prefix, sizeof p);
    if (p.len > 128) return 0;
    a = kelt_rib::masked(kelt_rib::addr6(p.addr), p.len);
    rec.len = p.len;
  }
  std::memcpy(rec.addr, a.data(), 16);
  return append(buffer, h, rec);
}

uint32_t kelt_rt_mod_nh_add(void *buffer, const void *addr, uint32_t iod, uint32_t nh_table_id,
                            uint8_t metric, uint32_t word_a, uint8_t route_type, uint32_t,
                            uint32_t tag, uint32_t) {
  ModHeader h;
  ModRecord rec;
  if (failing(HOST_KELT_RT_MOD_NH_ADD) || !header_of(buffer, &h) ||
      !nh_record(buffer, h, addr, &rec))
    return 0;
  // Set after nh_record, which clears the whole record.
  rec.kind = ModOp::kNhAdd;
  rec.iod = iod;
  rec.nh_table_id = nh_table_id;
  rec.metric = metric;
  rec.word_a = word_a;
  rec.route_type = route_type;
  rec.tag = tag;
  return append(buffer, h, rec);
}

// Names the next hop to remove by address, iod and table; the record's other fields stay zero.
uint32_t kelt_rt_mod_nh_del(void *buffer, const void *addr, uint32_t iod, uint32_t nh_table_id) {
  ModHeader h;
  ModRecord rec;
  if (failing(HOST_KELT_RT_MOD_NH_DEL) || !header_of(buffer, &h) ||
      !nh_record(buffer, h, addr, &rec))
    return 0;
  rec.kind = ModOp::kNhDel;
  rec.iod = iod;
  rec.nh_table_id = nh_table_id;
  return append(buffer, h, rec);
}

uint32_t kelt_rt_mod_is_full_no_ecmp_max(const void *buffer, uint32_t nh_count) {
  ModHeader h;
  if (!header_of(buffer, &h)) return 1;
  // A route takes one record besides its next hops, hence the + 1. With room for 4, a route with 3
  // next hops fits (4 < 4 is false) and one with 4 does not (4 < 5). The sum is made in 64 bits so
  // that the largest nh_count cannot wrap to 0. A buffer without a valid header counts as full.
  return uint64_t{room(h)} < uint64_t{nh_count} + 1 ? 1 : 0;
}

uint32_t kelt_rt_mod_get_rt_count(const void *buffer) {
  ModHeader h;
  return header_of(buffer, &h) ? h.routes : 0;
}

// Stores the number that the acknowledgement and host_kelt_last_mod carry back, so the sender can
// match them to this buffer. It may be set before or after the records are added.
uint32_t kelt_rt_mod_buf_set_xid(void *buffer, uint32_t xid) {
  ModHeader h;
  if (failing(HOST_KELT_RT_MOD_SET_XID) || !header_of(buffer, &h)) return 0;
  h.xid = xid;
  std::memcpy(buffer, &h, sizeof h);
  return 1;
}

// Translates every record first and applies them in one call, so a bad record returns 0 before any
// route changes. Then it records the send and either delivers or keeps the acknowledgement. The
// buffer is only read, so sending it again without a new init applies the same records again.
uint32_t kelt_rt_mod_send(void *buffer) {
  ModHeader h;
  if (failing(HOST_KELT_RT_MOD_SEND) || !header_of(buffer, &h)) return 0;
  std::vector<ModOp> ops;
  ops.reserve(h.records);
  for (uint32_t i = 0; i < h.records; ++i) {
    ModRecord rec;
    std::memcpy(&rec,
                static_cast<const unsigned char *>(buffer) + sizeof(ModHeader) +
                    size_t{i} * sizeof(ModRecord),
                sizeof rec);
    // The buffer is the caller's memory: a record that kelt_rt_mod_* would not have
    // written refuses the whole send.
    if (rec.kind < ModOp::kRoute || rec.kind > ModOp::kNhDel) return 0;
    if (rec.kind == ModOp::kRoute && rec.len > (h.family == 1 ? 32u : 128u)) return 0;
    ModOp op{};
    op.kind = static_cast<ModOp::Kind>(rec.kind);
    op.table_id = rec.table_id;
    std::memcpy(op.addr.data(), rec.addr, 16);
    // Masked again, although kelt_rt_mod_add did so, because the bytes may have changed in the
    // caller's memory since.
    if (rec.kind == ModOp::kRoute) op.addr = kelt_rib::masked(op.addr, rec.len);
    op.len = rec.len;
    // The one address field is copied both as the prefix and as the next hop; op.kind says which
    // of the two has meaning.
    std::memcpy(op.nh.addr.data(), rec.addr, 16);
    op.nh.word_a = rec.word_a;
    op.nh.table_id = rec.nh_table_id;
    op.nh.iod = rec.iod;
    op.nh.tag = rec.tag;
    op.metric = rec.metric;
    op.route_type = rec.route_type;
    ops.push_back(op);
  }
  int32_t queue;
  host_kelt_mod_info info{};
  info.family = h.family;
  info.client_id = h.client_id;
  info.xid = h.xid;
  info.routes = h.routes;
  if (h.family == 1) {
    Rib<V4>::ModResult res;
    if (!kelt_rib::rib4().apply(h.client_id, ops, &res)) return 0;
    // The acknowledgement goes to the queue that apply reports for the client. A refused apply
    // leaves before anything is counted or acknowledged.
    queue = res.queue;
    info.nh_adds = res.nh_adds;
    info.nh_dels = res.nh_dels;
    info.refused = res.refused;
  } else {
    kelt_rib::Rib<kelt_rib::V6>::ModResult res;
    if (!kelt_rib::rib6().apply(h.client_id, ops, &res)) return 0;
    queue = res.queue;
    info.nh_adds = res.nh_adds;
    info.nh_dels = res.nh_dels;
    info.refused = res.refused;
  }
  Shared::Held ack{queue, h.family == 1 ? KELT_OPCODE : KELT6_OPCODE,
                   h.family == 1 ? KELT_SAP : KELT6_SAP, kelt_mod_ack{}};
  ack.ack.kind = static_cast<uint16_t>(h.family == 1 ? KELT_MSG_MOD_ACK : KELT6_MSG_MOD_ACK);
  ack.ack.client_id = h.client_id;
  ack.ack.routes = h.routes;
  ack.ack.xid = h.xid;
  bool now;
  {
    Shared &s = shared();
    const std::lock_guard<std::mutex> hold(s.mutex);
    ++s.mods_sent;
    s.last_mod = info;
    // The choice and the push happen under one lock, so an acknowledgement cannot slip into held
    // after host_kelt_hold_acks has emptied it. Delivery waits until the lock is released.
    now = !s.hold_acks;
    if (!now) s.held.push_back(ack);
  }
  if (now) deliver_ack(ack);
  return 1;
}

// ---- kelt

uint32_t kelt_api_init(void) {
  // Counted before the failure check, so a call made to fail shows in host_kelt_api_inits as well.
  rib().inits.fetch_add(1);
  return failing(HOST_KELT_API_INIT) ? 0 : 1;
}

void kelt_api_close(void) { rib().closes.fetch_add(1); }

uint32_t kelt_register(kelt_reg_info reg) {
  if (failing(HOST_KELT_REGISTER)) return 0;
  // A name without a NUL inside its array is refused, since the registration below reads it as a C
  // string.
  if (strnlen(reg.pib_name, KELT_PIB_NAME_SIZE) == KELT_PIB_NAME_SIZE) return 0;
  return rib().register_client(reg.pib_name, reg.queue, reg.flags, reg.client_type);
}

uint32_t kelt_deregister(const char *pib_name) {
  return failing(HOST_KELT_DEREGISTER) ? 0 : rib().deregister(pib_name);
}

uint32_t kelt_notify_request(uint32_t client_id, uint32_t table_id, const char *pib_name,
                             uint32_t) {
  return failing(HOST_KELT_NOTIFY_REQUEST) ? 0 : rib().subscribe(client_id, table_id, pib_name, true);
}

uint32_t kelt_denotify_request(uint32_t client_id, uint32_t table_id, const char *pib_name) {
  // Same call as for a request, with false to withdraw instead of true to add.
  return failing(HOST_KELT_DENOTIFY_REQUEST) ? 0
                                             : rib().subscribe(client_id, table_id, pib_name, false);
}

uint32_t kelt_send_notify_ack(const void *payload, uint32_t) {
  return failing(HOST_KELT_SEND_NOTIFY_ACK) ? 0 : kelt_rib::ack_notify(1, payload);
}

uint32_t kelt_acquire_shm_rdlock(void) { return rib().read_acquire() ? 1 : 0; }

uint32_t kelt_release_rdlock(void) { return rib().read_release() ? 1 : 0; }

// Returns a pointer into the base, or null. The reads of a route below take no lock, so the caller
// should hold the read lock from before this call until it is done with the pointer.
const kelt_route *kelt_get_route(uint32_t table_id, uint32_t addr, uint32_t len) {
  if (failing(HOST_KELT_GET_ROUTE)) return nullptr;
  return rib().get(table_id, kelt_rib::addr4(addr), len);
}

uint32_t kelt_get_next_route(uint32_t client_id, uint32_t table_id, uint32_t, uint32_t addr,
                             uint32_t len, kelt_route_fn fn, void *arg) {
  if (failing(HOST_KELT_GET_NEXT_ROUTE) || !fn) return 0;
  // Adapts the base's callback to the host's: the 16-byte address becomes the 32-bit one and arg
  // is passed along. What fn returns goes back to the walk.
  return rib().next(client_id, table_id, kelt_rib::addr4(addr), len, [&](const kelt_route &r) {
    return fn(&r, kelt_rib::v4_of(r.addr), r.len, arg);
  });
}

uint32_t kelt_match_route_owner(uint32_t table_id, uint32_t addr, uint32_t len,
                                const char *pib_name) {
  if (failing(HOST_KELT_MATCH_ROUTE_OWNER)) return 0;
  return rib().match_owner(table_id, kelt_rib::addr4(addr), len, pib_name);
}

// Next hops of the best path; 0 also when the route has no best path.
uint32_t kelt_get_best_count(const kelt_route *route) {
  const auto *p = Rib<V4>::best(route);
  return p ? static_cast<uint32_t>(p->nhs.size()) : 0;
}

// Like the getters after it, it answers from the best path, returns 0 without one, and accepts a
// null output for a value the caller does not want.
uint32_t kelt_get_client_type(const kelt_route *route, uint32_t *client_type) {
  const auto *p = Rib<V4>::best(route);
  if (!p || failing(HOST_KELT_GET_CLIENT_TYPE)) return 0;
  if (client_type) *client_type = p->client_type;
  return 1;
}

uint32_t kelt_get_pib_name(const kelt_route *route, char name[KELT_PIB_NAME_SIZE]) {
  const auto *p = Rib<V4>::best(route);
  if (!p || !name || failing(HOST_KELT_GET_PIB_NAME)) return 0;
  std::memcpy(name, p->owner, KELT_PIB_NAME_SIZE);
  return 1;
}

uint32_t kelt_get_metric(const kelt_route *route, uint8_t *metric, uint32_t *metric2) {
  const auto *p = Rib<V4>::best(route);
  if (!p || failing(HOST_KELT_GET_METRIC)) return 0;
  if (metric) *metric = p->metric;
  if (metric2) *metric2 = p->metric2;
  return 1;
}

uint32_t kelt_get_route_type(const kelt_route *route, uint8_t *route_type) {
  const auto *p = Rib<V4>::best(route);
  if (!p || failing(HOST_KELT_GET_ROUTE_TYPE)) return 0;
  if (route_type) *route_type = p->route_type;
  return 1;
}

uint32_t kelt_get_each_nh_data(uint32_t, const kelt_route *route, const kelt_nh **iter,
                               uint32_t *addr, uint32_t *word_a, uint32_t *word_b,
                               uint32_t *iod) {
  kelt_rib::NhData d;
  if (!Rib<V4>::each_nh(route, iter, &d) || failing(HOST_KELT_GET_EACH_NH_DATA)) return 0;
  if (addr) *addr = kelt_rib::v4_of(d.addr);
  if (word_a) *word_a = d.word_a;
  // The second word is the next hop's table id; kelt_rt_nh_walk hands it to its callback in the
  // same place, after word_a.
  if (word_b) *word_b = d.table_id;
  if (iod) *iod = d.iod;
  return 1;
}

uint32_t kelt_nh_get_tag(const kelt_nh *nh, uint32_t *tag) {
  const kelt_rib::NhData *d = Rib<V4>::nh_data(nh);
  if (!d || failing(HOST_KELT_NH_GET_TAG)) return 0;
  if (tag) *tag = d->tag;
  return 1;
}

const kelt_route *kelt_do_redist_route(uint32_t client_id, uint32_t table_id, uint32_t addr,
                                       uint32_t len, kelt_redist_info *rec, uint32_t *stale) {
  if (failing(HOST_KELT_DO_REDIST_ROUTE)) {
    // An injected failure clears the outputs, so a caller that looks at them does not find values
    // of an earlier call.
    if (rec) *rec = kelt_redist_info{};
    if (stale) *stale = 0;
    return nullptr;
  }
  return rib().redist(client_id, table_id, kelt_rib::addr4(addr), len, rec, stale);
}

uint32_t kelt_pib_name_get(uint32_t pib_ref, char name[KELT_PIB_NAME_SIZE]) {
  if (failing(HOST_KELT_PIB_NAME_GET)) return 0;
  return kelt_rib::interned(pib_ref, name) ? 1 : 0;
}

uint32_t kelt_rt_nh_walk(uint32_t, uint32_t table_id, uint32_t addr, uint32_t len,
                         kelt_rt_nh_fn fn, void *arg) {
  if (failing(HOST_KELT_RT_NH_WALK) || !fn) return 0;
  return rib().nh_walk(table_id, kelt_rib::addr4(addr), len,
                       [&](const kelt_route &r, const kelt_rib::NhData &d) {
                         return fn(r.table_id, d.word_a, d.table_id, d.tag,
                                   kelt_rib::v4_of(d.addr), d.iod, arg);
                       });
}

// ---- control

int host_kelt_add_path(uint32_t table_id, uint32_t addr, uint32_t len,
                       const host_kelt_path *path) {
  return rib().add_path(table_id, kelt_rib::addr4(addr), len, path);
}

int host_kelt_del_path(uint32_t table_id, uint32_t addr, uint32_t len, const char *owner) {
  // A null owner is refused here because del_path takes null to mean the whole route, which is
  // what host_kelt_del_route passes.
  if (!owner) {
    errno = EINVAL;
    return -1;
  }
  return rib().del_path(table_id, kelt_rib::addr4(addr), len, owner);
}

int host_kelt_del_route(uint32_t table_id, uint32_t addr, uint32_t len) {
  return rib().del_path(table_id, kelt_rib::addr4(addr), len, nullptr);
}

int host_kelt_set_stale(uint32_t table_id, uint32_t addr, uint32_t len, int stale) {
  return rib().set_stale(table_id, kelt_rib::addr4(addr), len, stale != 0);
}

uint32_t host_kelt_route_count(uint32_t table_id) { return rib().route_count(table_id); }

int host_kelt_load_seq(uint32_t table_id, uint32_t first, uint32_t len, uint32_t count,
                       const host_kelt_path *path) {
  return rib().load_seq(table_id, first, len, count, path);
}

uint32_t host_kelt_notify(uint32_t client_id, const host_kelt_prefix *prefixes, uint32_t count) {
  return kelt_rib::notify_on_word(rib(), client_id, prefixes, count);
}

// Counts the ids handed out for both families, including notifications whose queue was gone;
// acknowledging one does not remove it.
uint32_t host_kelt_notifications_sent(void) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return static_cast<uint32_t>(s.notes.size());
}

uint32_t host_kelt_notify_acks(uint32_t notify_id) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.notes.find(notify_id);
  // 0 means either an unknown id or one not acknowledged yet.
  return it == s.notes.end() ? 0 : it->second.second;
}

// Looks the id up in the IPv4 base and then in the IPv6 one; as both draw ids from one counter, an
// id is expected in one of them. When neither has it, out is left zeroed and errno is ENOENT.
int host_kelt_client_get(uint32_t client_id, host_kelt_client_info *out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  kelt_rib::Rib<V4>::Client c4;
  kelt_rib::Rib<kelt_rib::V6>::Client c6;
  const kelt_rib::Rib<V4>::Client *c = nullptr;
  *out = host_kelt_client_info{};
  if (rib().client(client_id, &c4)) {
    out->family = 1;
    c = &c4;
  } else if (kelt_rib::rib6().client(client_id, &c6)) {
    out->family = 2;
    // The two Client types differ, so the IPv6 fields are copied into the IPv4 one and the code
    // below serves both.
    c4 = {c6.name, c6.queue, c6.flags, c6.client_type};
    c = &c4;
  } else {
    errno = ENOENT;
    return -1;
  }
  std::memcpy(out->pib_name, c->name.c_str(), c->name.size() + 1);
  out->queue = c->queue;
  out->flags = c->flags;
  out->client_type = c->client_type;
  return 0;
}

uint32_t host_kelt_client_find(uint32_t family, const char *pib_name) {
  return family == 1   ? rib().client_find(pib_name)
         : family == 2 ? kelt_rib::rib6().client_find(pib_name)
                       : 0;
}

uint32_t host_kelt_client_count(uint32_t family) {
  return family == 1 ? rib().client_count() : family == 2 ? kelt_rib::rib6().client_count() : 0;
}

int host_kelt_subscribed(uint32_t client_id, uint32_t table_id, const char *pib_name) {
  return rib().subscribed(client_id, table_id, pib_name) ||
                 kelt_rib::rib6().subscribed(client_id, table_id, pib_name)
             ? 1
             : 0;
}

uint32_t host_kelt_mods_sent(void) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return s.mods_sent;
}

int host_kelt_last_mod(host_kelt_mod_info *out) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (!out || s.mods_sent == 0) {
    // A null out is reported as EINVAL even when nothing has been sent; ENOENT means that no send
    // was applied yet.
    errno = out ? ENOENT : EINVAL;
    return -1;
  }
  *out = s.last_mod;
  return 0;
}

// Turning holding off releases what was kept, oldest first. The queue is swapped out under the
// lock and delivered after it, so the transport's mutex is not taken while this one is held.
// Turning it on leaves acknowledgements already kept in place.
void host_kelt_hold_acks(int on) {
  std::deque<Shared::Held> release;
  {
    Shared &s = shared();
    const std::lock_guard<std::mutex> hold(s.mutex);
    s.hold_acks = on != 0;
    if (!s.hold_acks) release.swap(s.held);
  }
  for (const Shared::Held &a : release) deliver_ack(a);
}

void host_kelt_set_rt_mod_max_size(uint32_t bytes) {
  Shared &s = shared();
  const std::lock_guard<std::mutex> hold(s.mutex);
  // Raised to the minimum when smaller: 100 becomes 256. Buffers already initialised keep their
  // own capacity.
  s.mod_max_size = std::max(bytes, kModMinSize);
}

uint32_t host_kelt_api_inits(void) { return rib().inits.load(); }
uint32_t host_kelt_api_closes(void) { return rib().closes.load(); }
uint32_t host_kelt_readers(void) { return rib().readers(); }
uint32_t host_kelt_writers_waiting(void) { return rib().writers_waiting(); }
void host_kelt_fail_next(host_kelt_call call, uint32_t count) { rib().fail_next(call, count); }
