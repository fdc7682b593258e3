// IPv6 routing information base stand-in (kelt6): the twin of kelt on the
// base of host/kelt_rib.h, with its own tables, clients and read lock.
// The choices made where the host's contract leaves them open are kelt's
// (host/kelt.cpp); route-modification buffers for IPv6 are kelt's too.
#include "kelt_rib.h"

#include <morv/kelt6_ctl.h>

using kelt_rib::Rib;
using kelt_rib::V6;

namespace kelt_rib {

// The object is built on the first call. The language runs a static's initialiser once even when
// threads race to it, so no caller needs a set-up step before its first use.
Rib<V6> &rib6() {
  static Rib<V6> *r = new Rib<V6>();  // never destroyed: calls may come from exiting threads
  return *r;
}

}  // namespace kelt_rib

namespace {

Rib<V6> &rib() { return kelt_rib::rib6(); }

// Asks whether an injected failure is due for this call. The getters below that take a route or
// next hop check that pointer first, so a bad pointer returns 0 without reaching the countdown.
bool failing(host_kelt_call call) { return rib().fails(call); }

}  // namespace

uint32_t kelt6_api_init(void) {
  // Counted before the failure is asked for, so an init that is made to fail still shows in
  // host_kelt6_api_inits.
  rib().inits.fetch_add(1);
  return failing(HOST_KELT_API_INIT) ? 0 : 1;
}

void kelt6_api_close(void) { rib().closes.fetch_add(1); }

uint32_t kelt6_register(kelt6_reg_info reg) {
  if (failing(HOST_KELT_REGISTER)) return 0;
  // A name with no terminator inside the field is refused here, before register_client reads it as
  // a string.
  if (strnlen(reg.pib_name, KELT_PIB_NAME_SIZE) == KELT_PIB_NAME_SIZE) return 0;
  return rib().register_client(reg.pib_name, reg.queue, reg.flags, reg.client_type);
}

uint32_t kelt6_deregister(const char *pib_name) {
  return failing(HOST_KELT_DEREGISTER) ? 0 : rib().deregister(pib_name);
}

// The last argument is ignored. The final true adds the request; kelt6_denotify_request runs the
// same path with false to take it away.
uint32_t kelt6_notify_request(uint32_t client_id, uint32_t table_id, const char *pib_name,
                              uint32_t) {
  return failing(HOST_KELT_NOTIFY_REQUEST) ? 0
                                           : rib().subscribe(client_id, table_id, pib_name, true);
}

uint32_t kelt6_denotify_request(uint32_t client_id, uint32_t table_id, const char *pib_name) {
  return failing(HOST_KELT_DENOTIFY_REQUEST)
             ? 0
             : rib().subscribe(client_id, table_id, pib_name, false);
}

uint32_t kelt6_send_notify_ack(const void *payload, uint32_t) {
  // The 2 is V6::kFamily, which tells the shared function which family the acknowledgement belongs
  // to.
  return failing(HOST_KELT_SEND_NOTIFY_ACK) ? 0 : kelt_rib::ack_notify(2, payload);
}

// Holds nest per thread: two acquires need two releases on the same thread before a writer can get
// in. The control calls that change routes are refused with EDEADLK while this thread has a hold.
uint32_t kelt6_acquire_rdlock(void) { return rib().read_acquire() ? 1 : 0; }

uint32_t kelt6_release_rdlock(void) { return rib().read_release() ? 1 : 0; }

// The lookup's own read hold ends on return, so the caller must already hold the read lock to go
// on using the route. Otherwise a writer may erase it.
const kelt6_route *kelt6_get_route(uint32_t table_id, const uint8_t addr[16], uint32_t len) {
  if (failing(HOST_KELT_GET_ROUTE) || !addr) return nullptr;
  return rib().get(table_id, kelt_rib::addr6(addr), len);
}

uint32_t kelt6_get_next_route(uint32_t client_id, uint32_t table_id, uint32_t,
                              const uint8_t addr[16], uint32_t len, kelt6_route_fn fn,
                              void *arg) {
  if (failing(HOST_KELT_GET_NEXT_ROUTE) || !fn || !addr) return 0;
  // The callback runs under the read lock, so it may do further lookups but cannot change this
  // family's tables. Its answer 1 ends the walk.
  return rib().next(client_id, table_id, kelt_rib::addr6(addr), len,
                    [&](const kelt6_route &r) { return fn(&r, r.addr.data(), r.len, arg); });
}

uint32_t kelt6_match_route_owner(uint32_t table_id, const uint8_t addr[16], uint32_t len,
                                 const char *pib_name) {
  if (failing(HOST_KELT_MATCH_ROUTE_OWNER) || !addr) return 0;
  return rib().match_owner(table_id, kelt_rib::addr6(addr), len, pib_name);
}

// 0 means either a route that fails the check in best() or a best path without next hops. No
// failure can be injected here.
uint32_t kelt6_get_best_count(const kelt6_route *route) {
  const auto *p = Rib<V6>::best(route);
  return p ? static_cast<uint32_t>(p->nhs.size()) : 0;
}

// Like the other getters, this answers for the best path alone and takes no lock. An output
// pointer may be null when its value is not wanted.
uint32_t kelt6_get_client_type(const kelt6_route *route, uint32_t *client_type) {
  const auto *p = Rib<V6>::best(route);
  if (!p || failing(HOST_KELT_GET_CLIENT_TYPE)) return 0;
  if (client_type) *client_type = p->client_type;
  return 1;
}

uint32_t kelt6_get_pib_name(const kelt6_route *route, char name[KELT_PIB_NAME_SIZE]) {
  const auto *p = Rib<V6>::best(route);
  if (!p || !name || failing(HOST_KELT_GET_PIB_NAME)) return 0;
  // The whole fixed-size field is copied, so the caller's buffer must have room for
  // KELT_PIB_NAME_SIZE bytes however short the name is.
  std::memcpy(name, p->owner, KELT_PIB_NAME_SIZE);
  return 1;
}

uint32_t kelt6_get_metric(const kelt6_route *route, uint8_t *metric, uint32_t *metric2) {
  const auto *p = Rib<V6>::best(route);
  if (!p || failing(HOST_KELT_GET_METRIC)) return 0;
  if (metric) *metric = p->metric;
  if (metric2) *metric2 = p->metric2;
  return 1;
}

uint32_t kelt6_get_route_type(const kelt6_route *route, uint8_t *route_type) {
  const auto *p = Rib<V6>::best(route);
  if (!p || failing(HOST_KELT_GET_ROUTE_TYPE)) return 0;
  if (route_type) *route_type = p->route_type;
  return 1;
}

// Start with *iter null and call until 0 comes back. Reaching the end leaves *iter on the last
// next hop, so one more call gives 0 again rather than starting over.
uint32_t kelt6_get_each_nh_data(const kelt6_route *route, const kelt6_nh **iter,
                                uint8_t addr[16], uint32_t *word_a, uint32_t *word_b,
                                uint32_t *iod) {
  kelt_rib::NhData d;
  if (!Rib<V6>::each_nh(route, iter, &d) || failing(HOST_KELT_GET_EACH_NH_DATA)) return 0;
  if (addr) std::memcpy(addr, d.addr.data(), 16);
  if (word_a) *word_a = d.word_a;
  // The second word is the next hop's table id, the same value that kelt6_get_nh_tableid gives.
  if (word_b) *word_b = d.table_id;
  if (iod) *iod = d.iod;
  return 1;
}

uint32_t kelt6_nh_get_tag(const kelt6_nh *nh, uint32_t *tag) {
  const kelt_rib::NhData *d = Rib<V6>::nh_data(nh);
  if (!d || failing(HOST_KELT_NH_GET_TAG)) return 0;
  if (tag) *tag = d->tag;
  return 1;
}

uint32_t kelt6_get_nh_tableid(const kelt6_nh *nh, uint32_t *table_id) {
  const kelt_rib::NhData *d = Rib<V6>::nh_data(nh);
  if (!d || failing(HOST_KELT_GET_NH_TABLEID)) return 0;
  if (table_id) *table_id = d->table_id;
  return 1;
}

const kelt6_route *kelt6_do_redist_route(uint32_t client_id, uint32_t table_id,
                                         const uint8_t addr[16], uint32_t len,
                                         kelt6_redist_info *rec, uint32_t *stale) {
  if (failing(HOST_KELT_DO_REDIST_ROUTE) || !addr) {
    // redist clears both outputs itself, but this early return never gets there, so they are
    // cleared here too. The caller then finds zeros after every null result.
    if (rec) *rec = kelt6_redist_info{};
    if (stale) *stale = 0;
    return nullptr;
  }
  return rib().redist(client_id, table_id, kelt_rib::addr6(addr), len, rec, stale);
}

uint32_t kelt6_pib_name_get(uint32_t pib_ref, char name[KELT_PIB_NAME_SIZE]) {
  if (failing(HOST_KELT_PIB_NAME_GET)) return 0;
  return kelt_rib::interned(pib_ref, name) ? 1 : 0;
}

// ---- control

namespace {

// Gives the same result as Rib's own failures, -1 with errno set, for arguments refused before the
// table is asked.
int bad_argument() {
  errno = EINVAL;
  return -1;
}

}  // namespace

// addr6 would turn a null address into all zeros, which is a real prefix, so null has to be
// refused first. The control calls below do the same.
int host_kelt6_add_path(uint32_t table_id, const uint8_t addr[16], uint32_t len,
                        const host_kelt_path *path) {
  return addr ? rib().add_path(table_id, kelt_rib::addr6(addr), len, path) : bad_argument();
}

int host_kelt6_del_path(uint32_t table_id, const uint8_t addr[16], uint32_t len,
                        const char *owner) {
  return addr && owner ? rib().del_path(table_id, kelt_rib::addr6(addr), len, owner)
                       : bad_argument();
}

int host_kelt6_del_route(uint32_t table_id, const uint8_t addr[16], uint32_t len) {
  // A null owner tells del_path to drop every path and the route with them. That is why
  // host_kelt6_del_path refuses a null owner.
  return addr ? rib().del_path(table_id, kelt_rib::addr6(addr), len, nullptr) : bad_argument();
}

int host_kelt6_set_stale(uint32_t table_id, const uint8_t addr[16], uint32_t len, int stale) {
  return addr ? rib().set_stale(table_id, kelt_rib::addr6(addr), len, stale != 0)
              : bad_argument();
}

uint32_t host_kelt6_route_count(uint32_t table_id) { return rib().route_count(table_id); }

uint32_t host_kelt6_notify(uint32_t client_id, const host_kelt_prefix *prefixes,
                           uint32_t count) {
  return kelt_rib::notify_on_word(rib(), client_id, prefixes, count);
}

uint32_t host_kelt6_api_inits(void) { return rib().inits.load(); }
uint32_t host_kelt6_api_closes(void) { return rib().closes.load(); }
// This count and the next are atomics read without the lock, so a test can watch a blocked writer
// while readers still hold it.
uint32_t host_kelt6_readers(void) { return rib().readers(); }
uint32_t host_kelt6_writers_waiting(void) { return rib().writers_waiting(); }
void host_kelt6_fail_next(host_kelt_call call, uint32_t count) { rib().fail_next(call, count); }
