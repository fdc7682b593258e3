// Private to the MORV routing shim (src/rtg/morv/): the shim's queue holder,
// the read core over the host's routing information bases and the
// get-routes lists built on it. Never installed.
#pragma once

#include <zil/zil_rtg.h>

#include <netinet/in.h>

#include <cstdint>

namespace zil::rtg::morv {

// The shim's kbq queue, in the shim info's own word.
struct QueueHolder {
  int32_t queue;
};

// ---- the host's routing information bases (rtg_morv_kelt.cpp) ----

constexpr uint32_t kAfiIpv4 = 1;
constexpr uint32_t kAfiIpv6 = 2;
constexpr uint32_t kMaxStoredNextHops = 32;
constexpr uint32_t kMaxBatch = 1000000;
constexpr uint32_t kPibNameSize = 33;

// Open the client libraries of kelt and kelt6 (0: the one that failed, traced).
uint32_t rib_api_init();
void rib_api_close();
// Register a client with the family's base: its host client id, 0 when refused.
uint32_t rib_register(uint32_t afi, const char *pib_name, int32_t queue, uint32_t client_type);
uint32_t rib_deregister(uint32_t afi, const char *pib_name);

// A get-routes filter as the shim applies it: the owner (protocol 0: any)
// and a prefix (length 0: any). IPv4 addresses are host-order u32 in the
// first four bytes.
struct ReadFilter {
  uint32_t protocol;
  const char *tag;
  uint8_t addr[16];
  uint8_t len;
};

// One route as the walk fills it (the route record's L3 view and owner).
struct ReadRoute {
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } prefix;
  uint8_t prefix_len;
  uint8_t metric;
  uint32_t route_type;        // ZIL_RTG_L3_UCAST_ROUTE_TYPE_ code
  uint32_t num_next_hops;     // the host's best count
  bool has_owner;
  uint32_t owner_protocol;
  const char *owner_tag;      // into the list's pib-name buffer, or nullptr
};

// One next hop as the walk hands it out.
struct ReadNextHop {
  uint32_t backend[3];        // 0
  uint32_t word_a;
  uint32_t word_b;            // the next hop's table ID
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } addr;
  uint64_t if_handle;         // interface index in the low word
  uint32_t tag;
};

struct NhEntry {
  uint32_t word_a;
  uint32_t tag;
  uint32_t word_b;
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } addr;
  uint32_t iod;
};

// The context of one get-routes list.
struct ReadCtx {
  uint32_t afi;
  uint32_t client_id;
  uint32_t table_id;
  uint32_t max_routes;
  uint32_t num_routes;
  uint32_t num_retrieved;
  uint32_t remaining;
  uint8_t start_key[16];
  uint8_t start_len;
  ReadFilter filter;
  bool has_filter;
  bool filter_from_prefix;    // built from the read's first prefix; kept across its batches
  bool prepared;              // a batch was prepared since the list was made or reset
  bool resumed;               // reset after a prepared batch: the next batch goes on the read
  char filter_tag[129];
  bool include_start;
  uint8_t last_key[16];
  uint8_t last_len;
  uint8_t last_best_count;
  char pib_name[kPibNameSize];
  uint32_t num_paths;
  uint32_t current_nh;        // index of the next entry to hand out
  ReadRoute *out;             // the route being filled (during a walk)
  bool taken;                 // the walk's callback took a route
  bool normalised;            // the host had no further route
  NhEntry *nhs;               // kMaxStoredNextHops entries
};

ReadCtx *read_ctx_create();
void read_ctx_reset(ReadCtx *ctx);
void read_ctx_delete(ReadCtx *ctx);
// Prepare a batch: the client's bind, table, resume prefix and batch size;
// continuation 0 includes the route equal to the prefix. filter nullptr:
// the client gave none, so the prefix of the read's first batch bounds the
// read; a batch prepared after a reset goes on the same read, and its
// prefix (the last route of the batch before) only positions the walk.
void read_prepare(ReadCtx *ctx, uint32_t afi, uint32_t client_id, uint32_t table_id,
                  const uint8_t key[16], uint8_t len, uint32_t max_routes,
                  uint32_t continuation, const ReadFilter *filter);
// 1 with the route filled; 0 when none.
int read_first_route(ReadCtx *ctx, ReadRoute *route);
int read_next_route(ReadCtx *ctx, ReadRoute *route);
int read_last_route(ReadCtx *ctx, ReadRoute *route);
int read_first_next_hop(ReadCtx *ctx, ReadNextHop *nh);
int read_next_next_hop(ReadCtx *ctx, ReadNextHop *nh);

// The maps of the route's host data.
uint32_t route_type_to_zil(uint32_t host_type);
uint32_t owner_from_pib(uint32_t client_type, const char *pib_name, const char **tag);

// ---- get-routes lists (rtg_morv_rlist.cpp) ----

// What one batch asks for, as the getter gives it.
struct BatchRequest {
  zil_rtg_l3_ucast_prefix start;
  uint32_t max_routes;
  const ReadFilter *filter;   // nullptr: the client gave none
  uint32_t continuation;      // 0: the route equal to the start may come first
};

// Prepare the list's batch for the client and table: 0, or kInvalid
// without the list's context.
uint32_t get_routes_prepare(zil_rtg_shim_rlist_ctx *list, const zil_rtg_shim_bind_ctx *bind,
                            const zil_rtg_shim_rtable_ctx *rtable, const BatchRequest &batch);

// "get_routes" (synchronous, on "ZIL Sync ZDM"): prepares the getter's
// list; the routes are read while the client walks it.
uint32_t get_routes_op(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                       zil_rtg_shim_rtable_ctx *rtable, void *rlist, void *getter,
                       uint32_t continuation);

// The shim's route-list operations, every usage, into the registration.
void fill_rlist_registration(zil_rtg_shim_registration_rlist *reg);

}  // namespace zil::rtg::morv

// ---- route modification and notifications (rtg_morv_kelt.cpp) ----

#include <zil/zil_rtg.h>

namespace zil::rtg::morv {

// Route-modification buffers, for both families (IPv4 addresses are
// host-order u32 in the first four bytes of addr).
uint32_t mod_max_size();
uint32_t mod_init(uint32_t afi, uint32_t client_id, void *buffer);
uint32_t mod_add(void *buffer, uint32_t afi, uint32_t table_id, const uint8_t addr[16],
                 uint32_t len);
uint32_t mod_nh_add(void *buffer, const uint8_t addr[16], uint32_t iod, uint32_t nh_table_id,
                    uint8_t metric, uint32_t word_a, uint8_t host_route_type, uint32_t tag);
uint32_t mod_nh_del(void *buffer, const uint8_t addr[16], uint32_t iod, uint32_t nh_table_id);
uint32_t mod_is_full(const void *buffer, uint32_t nh_count);
uint32_t mod_route_count(const void *buffer);
uint32_t mod_set_xid(void *buffer, uint32_t xid);
uint32_t mod_send(void *buffer);

// Interface descriptors and indexes (0 on success, as qm answers).
int iod_of_ifindex(uint32_t ifindex, uint32_t *iod);
int ifindex_of_iod(uint32_t iod, uint32_t *ifindex);

// Notification requests and acknowledgements (non-zero on success).
uint32_t notify_request(uint32_t afi, uint32_t client_id, uint32_t table_id, const char *name);
uint32_t denotify_request(uint32_t afi, uint32_t client_id, uint32_t table_id, const char *name);
uint32_t send_notify_ack(uint32_t afi, const void *payload);
// The SAP that the family's routing base sends from.
uint32_t rib_sap(uint32_t afi);

// What the redistribution lookup gives of a notified prefix's best path.
struct Redist {
  uint32_t pib_ref;
  uint8_t metric;
  uint8_t host_route_type;
  uint32_t word_a;
  uint32_t nh_table_id;
  uint32_t tag;
};
// true when the route exists; *stale set from the host's mark.
bool redist_route(uint32_t afi, uint32_t client_id, uint32_t table_id, const uint8_t addr[16],
                  uint32_t len, Redist *out, bool *stale);
// The pib name of a redistribution record's owner (kPibNameSize bytes).
bool pib_name_of(uint32_t afi, uint32_t pib_ref, char name[kPibNameSize]);
// Call fn for each next hop of the route's best path, under the host's
// read lock; fn returns false to stop.
using NextHopFn = bool (*)(const uint8_t addr[16], uint32_t iod, void *arg);
void route_next_hops(uint32_t afi, uint32_t table_id, const uint8_t addr[16], uint32_t len,
                     NextHopFn fn, void *arg);

}  // namespace zil::rtg::morv

// ---- held messages of the shim's queue (rtg_morv_shim.cpp) ----

namespace zil::rtg::morv {

// A received message kept past its receive: a copy of the transport's
// 25-byte handle and the queue it came on (the shim's event data).
struct HeldMessage {
  uint8_t handle[25];
  uint8_t reserved[3];
  int32_t queue;
};
static_assert(sizeof(HeldMessage) == 32);

// The held message's opcode and payload (nullptr, length 0 when none).
uint32_t held_opcode(const HeldMessage &m);
const uint8_t *held_payload(const HeldMessage &m, uint32_t *len);
void held_drop(HeldMessage &m);
// The transport's node of this process's queues.
uint32_t local_node();

// Where a message came from.
struct MsgSource {
  uint32_t node;
  uint32_t sap;
};

// The shim's receive path for one message taken from its queue
// (rtg_morv_notify.cpp): true when the message is kept (an event holds it),
// false when the caller drops it.
bool rx_message(const zil_rtg_shim_info *info, const HeldMessage &msg, uint32_t opcode,
                MsgSource src);


}  // namespace zil::rtg::morv

// ---- route modification (rtg_morv_upd.cpp) ----

namespace zil::rtg::morv {

// The update-list operations (usage 0), in the slots' order.
uint32_t upd_create(zil_rtg_shim_bind_ctx *bind, zil_rtg_shim_rtable_ctx *rtable,
                    zil_rtg_shim_rlist_ctx *list, uint32_t word);
uint32_t upd_reset(zil_rtg_shim_rlist_ctx *list);
uint32_t upd_delete(zil_rtg_shim_rlist_ctx *list);
uint32_t upd_count(zil_rtg_shim_rlist_ctx *list, uint32_t *count);
uint32_t upd_push_route(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *route);
uint32_t upd_push_nh(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *route, zil_rtg_next_hop *nh);
uint32_t upd_can_route(zil_rtg_shim_rlist_ctx *list, uint32_t nh_count);
uint32_t upd_can_nh(zil_rtg_shim_rlist_ctx *list);
// Nothing is read back from a host buffer: the walks find nothing.
uint32_t upd_no_route(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *route);
uint32_t upd_no_nh(zil_rtg_shim_rlist_ctx *list, zil_rtg_route *route, zil_rtg_next_hop *nh);
// "rtable_upd" async: stamp the list's buffer with the op id and send it.
uint32_t rtable_upd(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                    zil_rtg_shim_rtable_ctx *rtable, void *shim_rlist,
                    const zil_rtg_rtable_upd_option *option, uint32_t op_id);
// An acknowledgement of a route-modification buffer (payload checked here).
void complete_update(uint32_t afi, const uint8_t *payload, uint32_t len);

}  // namespace zil::rtg::morv
