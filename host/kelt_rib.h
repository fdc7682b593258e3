// Private to the kelt and kelt6 stand-ins (host/kelt.cpp, host/kelt6.cpp):
// one routing information base, written once for both families.
#pragma once

#include <errno.h>
#include <pthread.h>

#include <morv/kbq.h>
#include <morv/kelt.h>
#include <morv/kelt6.h>
#include <morv/kelt_ctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "fail_countdown.h"

namespace kelt_rib {

using Addr = std::array<uint8_t, 16>;  // IPv4: the four bytes in network order, then zeros

// Within a path a next hop is identified by addr, iod and table_id together (see find_nh). word_a
// and tag are data that a later add overwrites.
struct NhData {
  Addr addr{};
  uint32_t word_a = 0;
  uint32_t table_id = 0;  // host word B
  uint32_t iod = 0;
  uint32_t tag = 0;
};

// One owner's way to a prefix. A route holds at most one path per owner: put_path replaces by
// owner and path_of reuses the one it finds.
template <class Nh>
struct Path {
  char owner[KELT_PIB_NAME_SIZE] = {};
  uint32_t owner_ref = 0;  // interned owner, for redistribution records
  uint32_t client_type = 0;
  uint8_t metric = 0;
  uint32_t metric2 = 0;
  uint8_t route_type = 0;
  std::vector<Nh> nhs;
};

template <class Nh>
struct RouteBase {
  uint32_t magic = 0;
  uint32_t table_id = 0;
  Addr addr{};
  uint32_t len = 0;
  bool stale = false;
  // Nothing sorts by metric. New paths go to the back and a replaced path keeps its place, so best
  // is the oldest one left: with owners a, b in that order, deleting a makes b best.
  std::vector<Path<Nh>> paths;  // never empty while the route is in its table; [0] is best
};

}  // namespace kelt_rib

// Magic comes first because next hops are built as Nh{F::kNhMagic, d}, which fills the members in
// order. nh_data checks it on pointers that callers hand back.
struct kelt_nh {
  uint32_t magic;
  kelt_rib::NhData d;
};
struct kelt6_nh {
  uint32_t magic;
  kelt_rib::NhData d;
};
struct kelt_route : kelt_rib::RouteBase<kelt_nh> {};
struct kelt6_route : kelt_rib::RouteBase<kelt6_nh> {};

namespace kelt_rib {

// Compile-time parameters that turn Rib into the IPv4 table. The route magic must not be 0, since
// put_path and apply take 0 to mean a route just created and not yet filled in.
struct V4 {
  using Route = kelt_route;
  using Nh = kelt_nh;
  static constexpr uint32_t kFamily = 1;
  static constexpr uint32_t kMaxLen = 32;
  static constexpr uint32_t kRouteMagic = 0x4B525434u;
  static constexpr uint32_t kNhMagic = 0x4B4E4834u;
  static constexpr uint32_t kOpcode = KELT_OPCODE;
  static constexpr uint32_t kSap = KELT_SAP;
  static constexpr uint16_t kAckKind = KELT_MSG_MOD_ACK;
};

// The IPv6 counterpart. A kFamily other than 1 makes make_path and notify_on_word read the 16-byte
// address field instead of the 32-bit one.
struct V6 {
  using Route = kelt6_route;
  using Nh = kelt6_nh;
  static constexpr uint32_t kFamily = 2;
  static constexpr uint32_t kMaxLen = 128;
  static constexpr uint32_t kRouteMagic = 0x4B525436u;
  static constexpr uint32_t kNhMagic = 0x4B4E4836u;
  static constexpr uint32_t kOpcode = KELT6_OPCODE;
  static constexpr uint32_t kSap = KELT6_SAP;
  static constexpr uint16_t kAckKind = KELT6_MSG_MOD_ACK;
};

// Shifts rather than a memory copy make the result independent of the machine's byte order:
// 0x0A010203 becomes 10, 1, 2, 3. v4_of is the inverse.
inline Addr addr4(uint32_t a) {
  Addr out{};
  out[0] = static_cast<uint8_t>(a >> 24);
  out[1] = static_cast<uint8_t>(a >> 16);
  out[2] = static_cast<uint8_t>(a >> 8);
  out[3] = static_cast<uint8_t>(a);
  return out;
}

inline uint32_t v4_of(const Addr &a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

inline Addr addr6(const uint8_t *a) {
  Addr out{};
  // A null pointer yields the all-zero address, so callers that must tell the two apart check for
  // null themselves.
  if (a) std::memcpy(out.data(), a, 16);
  return out;
}

// The address with the bits beyond len cleared.
inline Addr masked(Addr a, uint32_t len) {
  // Works byte by byte. For len 20, bytes 0 and 1 stay, byte 2 starts at bit 16 and keeps 4 bits
  // (mask 0xF0), and the rest become 0. A len of 0 clears everything; 128 or more changes nothing.
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t bit = i * 8;
    if (bit >= len)
      a[i] = 0;
    else if (len - bit < 8)
      a[i] &= static_cast<uint8_t>(0xFFu << (8 - (len - bit)));
  }
  return a;
}

// The host's order: address, then the shorter prefix first.
struct Key {
  Addr addr;
  uint32_t len;
  bool operator<(const Key &o) const {
    const int c = std::memcmp(addr.data(), o.addr.data(), addr.size());
    return c != 0 ? c < 0 : len < o.len;
  }
};

// A prefix to be named in a notification.
struct Entry {
  uint32_t table_id;
  Addr addr;
  uint32_t len;
};

// One record of a route-modification buffer, parsed.
struct ModOp {
  // Order matters in a list of these: a next-hop record applies to the nearest kRoute record
  // before it.
  enum Kind : uint32_t { kRoute = 1, kNhAdd = 2, kNhDel = 3 } kind;
  uint32_t table_id;  // kRoute
  Addr addr;          // prefix (kRoute) or next-hop address
  uint32_t len;       // kRoute
  NhData nh;          // kNhAdd, kNhDel
  uint8_t metric;
  uint8_t route_type;
};

// Shared by both families (host/kelt.cpp).
uint32_t next_client_id();
uint32_t intern(const char *name);
bool interned(uint32_t ref, char out[KELT_PIB_NAME_SIZE]);
// Send a notification to queue; returns its id.
uint32_t notify(uint32_t family, int32_t queue, uint32_t client_id,
                const std::vector<Entry> &entries);
uint32_t ack_notify(uint32_t family, const void *payload);

// A name that fits a pib name field (1..32 characters); empty allowed when may_be_empty.
inline bool name_ok(const char *name, bool may_be_empty) {
  if (!name) return false;
  // strnlen stops at the field size, so a name without a terminator is not read past that point
  // and counts as too long.
  const size_t n = strnlen(name, KELT_PIB_NAME_SIZE);
  return n < KELT_PIB_NAME_SIZE && (may_be_empty || n > 0);
}

// "" and "all" both ask for every route.
inline std::string request_name(const char *name) {
  // Requests are stored and looked up in this one form, so one made with "all" can be withdrawn
  // with "". The name must not be null.
  return std::strcmp(name, "all") == 0 ? std::string() : std::string(name);
}

// One family's tables, clients and requests behind a single lock. Changes share a pattern: check
// arguments, take Write, alter the table while note() collects who must hear of it, drop the lock,
// then deliver(). Lookups take Read and return pointers that stay good only while the caller has
// its own read hold.
template <class F>
class Rib {
 public:
  using Route = typename F::Route;
  using Nh = typename F::Nh;
  using P = Path<Nh>;
  using Table = std::map<Key, Route>;

  struct Client {
    std::string name;
    int32_t queue;
    uint32_t flags;
    uint32_t client_type;
  };

  Rib() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Readers may enter while a writer waits, so a thread asking for its first read hold is not
    // held up by a writer that is itself blocked by another reader.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }

  // Public atomics because the API wrappers add to them and the control header reads them without
  // taking the lock.
  std::atomic<uint32_t> inits{0};
  std::atomic<uint32_t> closes{0};

  // ---- failures injected by the control header

  void fail_next(host_kelt_call call, uint32_t count) {
    // A call number outside the array is ignored rather than used as an index.
    if (call >= 0 && call < HOST_KELT_CALL_COUNT) fail_[call].arm(count);
  }
  bool fails(host_kelt_call call) { return fail_[call].take(); }

  // ---- the read lock: a thread's first acquire takes it, its last release gives it up

  bool read_acquire() {
    uint32_t &d = depth();
    if (d == 0) {
      // The depth rises only after the lock is obtained, so a failed acquire leaves the thread
      // with no hold and nothing to release.
      if (pthread_rwlock_rdlock(&lock_) != 0) return false;
      readers_.fetch_add(1);
    }
    ++d;
    return true;
  }
  bool read_release() {
    uint32_t &d = depth();
    // A release without a matching acquire on this thread is refused. Letting it through would
    // wrap the unsigned depth and unlock a lock the thread does not own.
    if (d == 0) return false;
    if (--d == 0) {
      readers_.fetch_sub(1);
      pthread_rwlock_unlock(&lock_);
    }
    return true;
  }
  uint32_t readers() const { return readers_.load(); }
  uint32_t writers_waiting() const { return writers_waiting_.load(); }

  // ---- clients and notification requests

  uint32_t register_client(const char *name, int32_t queue, uint32_t flags, uint32_t type) {
    // Refuses an empty or overlong name and a queue that kbq_sap_get answers with a negative
    // value. 0 is the failure result here, not a client id.
    if (!name_ok(name, false) || kbq_sap_get(queue) < 0) return 0;
    Write w(*this);
    if (!w.ok) return 0;
    // Names must be unique because deregister and client_find look a client up by name and stop at
    // the first match.
    for (const auto &[id, c] : clients_)
      if (c.name == name) return 0;
    const uint32_t id = next_client_id();
    clients_.emplace(id, Client{name, queue, flags, type});
    return id;
  }

  uint32_t deregister(const char *name) {
    if (!name) return 0;
    Write w(*this);
    if (!w.ok) return 0;
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second.name != name) continue;
      const uint32_t id = it->first;
      clients_.erase(it);
      // The client's requests go with it, so subs_ does not keep ids that have left clients_.
      // erase returns the following element, which keeps the loop's iterator valid.
      for (auto s = subs_.begin(); s != subs_.end();)
        s = std::get<0>(*s) == id ? subs_.erase(s) : std::next(s);
      return 1;
    }
    return 0;
  }

  uint32_t subscribe(uint32_t client_id, uint32_t table_id, const char *name, bool on) {
    if (!name_ok(name, true)) return 0;
    Write w(*this);
    if (!w.ok || !clients_.count(client_id)) return 0;
    const auto sub = std::make_tuple(client_id, table_id, request_name(name));
    // Both directions can be repeated: adding a request twice stores it once, and removing one
    // that is absent still returns 1.
    if (on)
      subs_.insert(sub);
    else
      subs_.erase(sub);
    return 1;
  }

  bool subscribed(uint32_t client_id, uint32_t table_id, const char *name) {
    if (!name) return false;
    Read r(*this);
    return r.ok && subs_.count(std::make_tuple(client_id, table_id, request_name(name))) == 1;
  }

  bool client(uint32_t id, Client *out) {
    Read r(*this);
    if (!r.ok) return false;
    const auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    // The client is copied out, so the caller can use it after the lock is released, even if the
    // client is deregistered meanwhile.
    if (out) *out = it->second;
    return true;
  }

  uint32_t client_find(const char *name) {
    if (!name) return 0;
    Read r(*this);
    if (!r.ok) return 0;
    for (const auto &[id, c] : clients_)
      if (c.name == name) return id;
    return 0;
  }

  uint32_t client_count() {
    Read r(*this);
    return r.ok ? static_cast<uint32_t>(clients_.size()) : 0;
  }

  // ---- lookups (each under the read lock)

  const Route *get(uint32_t table_id, const Addr &addr, uint32_t len) {
    Read r(*this);
    return r.ok ? find(table_id, addr, len) : nullptr;
  }

  // Offer the routes after {addr, len} to offer(route) until it answers 1.
  template <class Offer>
  uint32_t next(uint32_t client_id, uint32_t table_id, const Addr &addr, uint32_t len,
                Offer offer) {
    Read r(*this);
    if (!r.ok || !clients_.count(client_id)) return 0;
    const auto t = tables_.find(table_id);
    if (t == tables_.end()) return 0;
    const Key from{masked(addr, std::min(len, F::kMaxLen)), len};
    uint32_t offered = 0;
    for (auto it = t->second.upper_bound(from); it != t->second.end(); ++it) {
      offered = 1;
      // offer runs with the read lock held. The return value tells whether any route was offered,
      // not whether one was accepted.
      if (offer(it->second) == 1) break;
    }
    return offered;
  }

  uint32_t match_owner(uint32_t table_id, const Addr &addr, uint32_t len, const char *name) {
    if (!name) return 0;
    Read r(*this);
    if (!r.ok) return 0;
    const Route *route = find(table_id, addr, len);
    if (!route) return 0;
    // An empty name or "all" matches any route that exists. Other names must own one of its paths,
    // not necessarily the best.
    if (request_name(name).empty()) return 1;
    for (const P &p : route->paths)
      if (std::strcmp(p.owner, name) == 0) return 1;
    return 0;
  }

  const Route *redist(uint32_t client_id, uint32_t table_id, const Addr &addr, uint32_t len,
                      kelt_redist_info *rec, uint32_t *stale) {
    // Cleared before the lock and the lookup, so each failing return leaves zeros behind.
    if (rec) *rec = kelt_redist_info{};
    if (stale) *stale = 0;
    Read r(*this);
    if (!r.ok || !clients_.count(client_id)) return nullptr;
    const Route *route = find(table_id, addr, len);
    if (!route) return nullptr;
    // front() needs no emptiness check because a route that loses its last path is erased in the
    // same locked section.
    const P &best = route->paths.front();
    if (rec) {
      rec->pib_ref = best.owner_ref;
      rec->metric = best.metric;
      rec->route_type = best.route_type;
      // A best path may have no next hops; the next-hop fields of the record then stay 0.
      if (!best.nhs.empty()) {
        rec->nh_word_a = best.nhs.front().d.word_a;
        rec->nh_table_id = best.nhs.front().d.table_id;
        rec->nh_tag = best.nhs.front().d.tag;
      }
    }
    if (stale) *stale = route->stale ? 1 : 0;
    return route;
  }

  // Call fn(route, next hop) for each next hop of the route's best path until it answers non-zero.
  template <class Fn>
  uint32_t nh_walk(uint32_t table_id, const Addr &addr, uint32_t len, Fn fn) {
    Read r(*this);
    if (!r.ok) return 0;
    const Route *route = find(table_id, addr, len);
    if (!route) return 0;
    // fn runs under the read lock. The result is 1 whenever the route exists, even if its best
    // path has no next hops to offer.
    for (const Nh &nh : route->paths.front().nhs)
      if (fn(*route, nh.d) != 0) break;
    return 1;
  }

  // ---- reads of one route (no lock: the caller holds it)

  static const P *best(const Route *route) {
    // Checks a pointer handed in from outside: null, a wrong magic or no paths all give null. The
    // magic is read through the pointer, so it must still point to live memory.
    if (!route || route->magic != F::kRouteMagic || route->paths.empty()) return nullptr;
    return &route->paths.front();
  }

  // The next hop after *iter (the first when *iter is NULL).
  static uint32_t each_nh(const Route *route, const Nh **iter, NhData *out) {
    const P *p = best(route);
    if (!p || !iter) return 0;
    const std::vector<Nh> &v = p->nhs;
    size_t i = 0;
    if (*iter) {
      // The iterator is a pointer into the vector, turned back into an index. It must lie inside
      // the array and on an element boundary. With 36-byte elements, a pointer 36 bytes in is
      // element 1, so i becomes 2. Comparing as integers avoids ordering pointers that may belong
      // to different arrays.
      const uintptr_t at = reinterpret_cast<uintptr_t>(*iter);
      const uintptr_t base = reinterpret_cast<uintptr_t>(v.data());
      if (v.empty() || at < base || at >= base + v.size() * sizeof(Nh) ||
          (at - base) % sizeof(Nh) != 0)
        return 0;
      i = (at - base) / sizeof(Nh) + 1;
    }
    if (i >= v.size()) return 0;
    *iter = &v[i];
    *out = v[i].d;
    return 1;
  }

  static const NhData *nh_data(const Nh *nh) {
    return nh && nh->magic == F::kNhMagic ? &nh->d : nullptr;
  }

  // ---- changes (control header and route-modification buffers)

  int add_path(uint32_t table_id, const Addr &addr, uint32_t len, const host_kelt_path *path) {
    P p;
    // The path is checked and built before the lock is taken, so a bad argument changes nothing
    // and the lock is held only for the insertion.
    if (!make_path(path, &p) || len > F::kMaxLen) return fail(EINVAL);
    Notes notes;
    {
      Write w(*this);
      if (!w.ok) return -1;
      Table &t = tables_[table_id];
      // The end hint makes insertion cheap when keys arrive in rising order, as load_seq sends
      // them. A wrong hint costs time, not correctness.
      put_path(notes, t, t.end(), table_id, Key{masked(addr, len), len}, p);
    }
    deliver(notes);
    return 0;
  }

  int load_seq(uint32_t table_id, uint32_t first, uint32_t len, uint32_t count,
               const host_kelt_path *path) {
    P p;
    if (!make_path(path, &p) || len > 32) return fail(EINVAL);
    const uint64_t step = uint64_t{1} << (32 - len);
    // Refuses a run whose last prefix would pass the end of the IPv4 space. The largest possible
    // sum still fits in 64 bits, so the test itself cannot wrap.
    if (count > 0 && uint64_t{first} + (count - 1) * step > 0xFFFFFFFFu) return fail(EINVAL);
    Notes notes;
    {
      Write w(*this);
      if (!w.ok) return -1;
      Table &t = tables_[table_id];
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = static_cast<uint32_t>(first + i * step);
        put_path(notes, t, t.end(), table_id, Key{masked(addr4(a), len), len}, p);
      }
    }
    deliver(notes);
    return 0;
  }

  // Remove one owner's path (owner NULL: every path, the route).
  int del_path(uint32_t table_id, const Addr &addr, uint32_t len, const char *owner) {
    Notes notes;
    {
      Write w(*this);
      if (!w.ok) return -1;
      const auto t = tables_.find(table_id);
      if (t == tables_.end()) return fail(ENOENT);
      const Key key{masked(addr, std::min(len, F::kMaxLen)), len};
      const auto it = t->second.find(key);
      if (it == t->second.end()) return fail(ENOENT);
      auto &paths = it->second.paths;
      // Taken before anything is erased, so clients that asked for the departing owner are still
      // told. With owners a and b, deleting a tells the followers of both.
      const std::vector<std::string> before = owners(&it->second);
      if (owner) {
        const auto p = std::find_if(paths.begin(), paths.end(),
                                    [owner](const P &x) { return std::strcmp(x.owner, owner) == 0; });
        if (p == paths.end()) return fail(ENOENT);
        paths.erase(p);
      }
      const Route *after = nullptr;
      // Erasing the route along with its last path keeps the rule that a stored route has at least
      // one. note() uses the local key because the map's own key may be gone by then.
      if (!owner || paths.empty())
        t->second.erase(it);
      else
        after = &it->second;
      note(notes, table_id, key, before, after);
    }
    deliver(notes);
    return 0;
  }

  int set_stale(uint32_t table_id, const Addr &addr, uint32_t len, bool stale) {
    Write w(*this);
    if (!w.ok) return -1;
    // find is const for the lookups' sake, but the route belongs to this table and the write lock
    // is held, so it may be altered. Changing the mark notifies no one.
    Route *route = const_cast<Route *>(find(table_id, addr, len));
    if (!route) return fail(ENOENT);
    route->stale = stale;
    return 0;
  }

  uint32_t route_count(uint32_t table_id) {
    Read r(*this);
    if (!r.ok) return 0;
    const auto t = tables_.find(table_id);
    return t == tables_.end() ? 0 : static_cast<uint32_t>(t->second.size());
  }

  // nh_adds also counts adds that only updated an existing next hop. refused counts deletes that
  // found nothing to remove. queue stays -1 when the client is unknown.
  struct ModResult {
    int32_t queue = -1;
    uint32_t nh_adds = 0;
    uint32_t nh_dels = 0;
    uint32_t refused = 0;
  };

  // Apply a buffer's records as client_id's changes; false when the client is gone.
  bool apply(uint32_t client_id, const std::vector<ModOp> &ops, ModResult *res) {
    Notes notes;
    {
      Write w(*this);
      if (!w.ok) return false;
      const auto c = clients_.find(client_id);
      if (c == clients_.end()) return false;
      const Client &client = c->second;
      res->queue = client.queue;
      // Each prefix touched, with its owners before the buffer.
      std::map<std::pair<uint32_t, Key>, std::vector<std::string>> touched;
      const ModOp *route = nullptr;
      for (const ModOp &op : ops) {
        if (op.kind == ModOp::kRoute) {
          route = &op;
          const Key key{op.addr, op.len};
          // Recorded once per prefix, before its first change. A prefix named twice in the buffer
          // is thus compared with its state before the whole buffer and announced once.
          if (!touched.count({op.table_id, key}))
            touched[{op.table_id, key}] = owners(find(op.table_id, op.addr, op.len));
          continue;
        }
        if (!route) continue;  // the buffer calls refuse this
        Table &t = tables_[route->table_id];
        const Key key{route->addr, route->len};
        if (op.kind == ModOp::kNhAdd) {
          Route &r = t.try_emplace(key).first->second;
          if (r.magic == 0) init_route(r, route->table_id, key);
          P &p = path_of(r, client);
          p.metric = op.metric;
          p.route_type = op.route_type;
          // Adding a known next hop updates it in place, so a repeated add does not create a
          // duplicate.
          Nh *nh = find_nh(p, op.nh);
          if (nh) {
            nh->d.word_a = op.nh.word_a;
            nh->d.tag = op.nh.tag;
          } else {
            p.nhs.push_back(Nh{F::kNhMagic, op.nh});
          }
          ++res->nh_adds;
          continue;
        }
        // A delete looks only at this client's own path. A next hop that another owner has on the
        // same route is left alone and the record counts as refused.
        const auto it = t.find(key);
        P *p = nullptr;
        if (it != t.end())
          for (P &x : it->second.paths)
            if (client.name == x.owner) p = &x;
        Nh *nh = p ? find_nh(*p, op.nh) : nullptr;
        if (!nh) {
          ++res->refused;
          continue;
        }
        p->nhs.erase(p->nhs.begin() + (nh - p->nhs.data()));
        ++res->nh_dels;
      }
      // A path left without next hops goes, and a route left without paths.
      for (const auto &[where, before] : touched) {
        const auto t = tables_.find(where.first);
        const Route *after = nullptr;
        if (t != tables_.end()) {
          const auto it = t->second.find(where.second);
          if (it != t->second.end()) {
            auto &paths = it->second.paths;
            paths.erase(std::remove_if(paths.begin(), paths.end(),
                                       [&](const P &x) {
                                         return client.name == x.owner && x.nhs.empty();
                                       }),
                        paths.end());
            if (paths.empty())
              t->second.erase(it);
            else
              after = &it->second;
          }
        }
        note(notes, where.first, where.second, before, after);
      }
    }
    deliver(notes);
    return true;
  }

  // The queue of a client, for a notification sent on the control's word; -1 when not registered.
  int32_t queue_of(uint32_t client_id) {
    Client c;
    return client(client_id, &c) ? c.queue : -1;
  }

 private:
  // A client's pending notification entries.
  struct Pending {
    int32_t queue;
    std::vector<Entry> entries;
  };
  using Notes = std::map<uint32_t, Pending>;

  // Guards: the read lock (taken again by a thread that holds it) and the write lock
  // (refused with EDEADLK to a thread that holds the read lock).
  struct Read {
    Rib &rib;
    bool ok;
    explicit Read(Rib &r) : rib(r), ok(r.read_acquire()) {}
    ~Read() {
      if (ok) rib.read_release();
    }
  };
  struct Write {
    Rib &rib;
    bool ok;
    explicit Write(Rib &r) : rib(r), ok(false) {
      // A thread that waited for the write lock while holding the read lock would wait for itself
      // forever, for example when a next() callback adds a path. It is refused at once, and
      // callers see ok false with errno already set.
      if (depth() != 0) {
        errno = EDEADLK;
        return;
      }
      // Counted for the whole wait, so another thread can see that a writer is blocked before it
      // lets the readers go.
      r.writers_waiting_.fetch_add(1);
      ok = pthread_rwlock_wrlock(&r.lock_) == 0;
      r.writers_waiting_.fetch_sub(1);
    }
    ~Write() {
      if (ok) pthread_rwlock_unlock(&rib.lock_);
    }
  };

  static uint32_t &depth() {
    // Each instantiation of Rib has its own counter, so holding the IPv4 read lock does not stop
    // the same thread from writing the IPv6 table.
    thread_local uint32_t d = 0;  // this thread's holds of this family's read lock
    return d;
  }

  static int fail(int err) {
    errno = err;
    return -1;
  }

  // Under either lock.
  const Route *find(uint32_t table_id, const Addr &addr, uint32_t len) const {
    if (len > F::kMaxLen) return nullptr;
    const auto t = tables_.find(table_id);
    if (t == tables_.end()) return nullptr;
    const auto it = t->second.find(Key{masked(addr, len), len});
    return it == t->second.end() ? nullptr : &it->second;
  }

  static bool make_path(const host_kelt_path *in, P *out) {
    // A path without next hops is allowed, and nhs may then be null. A count above 0 needs the
    // array.
    if (!in || !name_ok(in->owner, false) || (in->nh_count > 0 && !in->nhs)) return false;
    std::strcpy(out->owner, in->owner);
    out->owner_ref = intern(in->owner);
    out->client_type = in->client_type;
    out->metric = in->metric;
    out->metric2 = in->metric2;
    out->route_type = in->route_type;
    out->nhs.reserve(in->nh_count);
    for (uint32_t i = 0; i < in->nh_count; ++i) {
      const host_kelt_nh &n = in->nhs[i];
      NhData d;
      d.addr = F::kFamily == 1 ? addr4(n.addr) : addr6(n.addr6);
      d.word_a = n.word_a;
      d.table_id = n.table_id;
      d.iod = n.iod;
      d.tag = n.tag;
      out->nhs.push_back(Nh{F::kNhMagic, d});
    }
    return true;
  }

  static void init_route(Route &r, uint32_t table_id, const Key &key) {
    r.magic = F::kRouteMagic;
    r.table_id = table_id;
    r.addr = key.addr;
    r.len = key.len;
  }

  // Add p to the route at key (made when absent), replacing the path of its owner.
  void put_path(Notes &notes, Table &t, typename Table::iterator hint, uint32_t table_id,
                const Key &key, const P &p) {
    const auto it = t.try_emplace(hint, key);
    Route &r = it->second;
    std::vector<std::string> before;
    // try_emplace leaves an existing route alone and default-builds a new one, whose magic is
    // still 0. Prior owners are gathered only when there are requests, because note() returns at
    // once without any.
    if (r.magic == 0)
      init_route(r, table_id, key);
    else if (!subs_.empty())
      before = owners(&r);
    const auto same = std::find_if(r.paths.begin(), r.paths.end(),
                                   [&](const P &x) { return std::strcmp(x.owner, p.owner) == 0; });
    if (same != r.paths.end())
      *same = p;
    else
      r.paths.push_back(p);
    note(notes, table_id, key, before, &r);
  }

  P &path_of(Route &r, const Client &client) {
    for (P &p : r.paths)
      if (client.name == p.owner) return p;
    // The new path goes to the back, so it becomes best only if the route had none. The copy into
    // owner fits because register_client limited the name's length.
    P p;
    std::strcpy(p.owner, client.name.c_str());
    p.owner_ref = intern(p.owner);
    p.client_type = client.client_type;
    r.paths.push_back(std::move(p));
    return r.paths.back();
  }

  static Nh *find_nh(P &p, const NhData &d) {
    for (Nh &nh : p.nhs)
      if (nh.d.addr == d.addr && nh.d.iod == d.iod && nh.d.table_id == d.table_id) return &nh;
    return nullptr;
  }

  static std::vector<std::string> owners(const Route *r) {
    std::vector<std::string> out;
    if (r)
      for (const P &p : r->paths) out.emplace_back(p.owner);
    return out;
  }

  // Queue the prefix for every client whose request names it: every route, or an owner
  // it had before the change or has after it.
  void note(Notes &notes, uint32_t table_id, const Key &key, const std::vector<std::string> &before,
            const Route *after) {
    if (subs_.empty()) return;
    const std::vector<std::string> now = owners(after);
    for (const auto &[client_id, sub_table, name] : subs_) {
      if (sub_table != table_id) continue;
      // An owner name counts if it was there before or is there now, so followers hear of
      // arrivals, changes and removals alike.
      const bool named = name.empty() || std::count(before.begin(), before.end(), name) ||
                         std::count(now.begin(), now.end(), name);
      const auto c = clients_.find(client_id);
      if (!named || c == clients_.end()) continue;
      Pending &pending = notes.try_emplace(client_id, Pending{c->second.queue, {}}).first->second;
      // A client may match twice, say through "" and through an owner name. Its entry for this
      // prefix would then be the last one added, so comparing with the last is enough to name the
      // prefix once.
      if (!pending.entries.empty() && pending.entries.back().table_id == table_id &&
          pending.entries.back().addr == key.addr && pending.entries.back().len == key.len)
        continue;
      pending.entries.push_back(Entry{table_id, key.addr, key.len});
    }
  }

  // Outside the lock: one notification per client.
  static void deliver(const Notes &notes) {
    for (const auto &[client_id, pending] : notes)
      notify(F::kFamily, pending.queue, client_id, pending.entries);
  }

  pthread_rwlock_t lock_;
  std::atomic<uint32_t> readers_{0};
  std::atomic<uint32_t> writers_waiting_{0};
  // One countdown for each call, armed and asked without taking lock_.
  morv_host::FailCountdown fail_[HOST_KELT_CALL_COUNT];
  // Guarded by lock_.
  std::unordered_map<uint32_t, Table> tables_;
  std::map<uint32_t, Client> clients_;
  // Each client id here is also in clients_: subscribe demands it and deregister removes both. The
  // set's order keeps one client's requests together.
  std::set<std::tuple<uint32_t, uint32_t, std::string>> subs_;  // client, table, name ("" all)
};

Rib<V4> &rib4();
Rib<V6> &rib6();

// A notification on the control header's word: count prefixes to a client of that family.
template <class F>
uint32_t notify_on_word(Rib<F> &r, uint32_t client_id, const host_kelt_prefix *prefixes,
                        uint32_t count) {
  // A null array is accepted with a count of 0, and the notification then goes out with no
  // entries.
  if (count > 0 && !prefixes) return 0;
  const int32_t queue = r.queue_of(client_id);
  if (queue < 0) return 0;
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const host_kelt_prefix &p = prefixes[i];
    const Addr a = F::kFamily == 1 ? addr4(p.addr) : addr6(p.addr6);
    // Prefixes are sent as given, neither masked nor looked up, so a notification can name a route
    // that the table does not hold.
    entries.push_back({p.table_id, a, p.len});
  }
  return notify(F::kFamily, queue, client_id, entries);
}

}  // namespace kelt_rib
