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
