// Flow control: equal credit quotas for the producing endpoints of a
// channel, an overflow pool for the rest, and the high- and low-water
// marks that close and reopen an endpoint's flow. Every figure lives in the
// control block and changes under fc_lock.
#include <cstdlib>

#include <zil/zil_ipc.h>

#include "conn_int.h"
#include "ipc_trace_int.h"

namespace zil::ipc {

namespace {

// The producing endpoints: 0 too when the server sends (ext_cs).
uint32_t first_producer(zil_ipc_shm_ctx *cb) { return cb->ext_cs ? 0 : 1; }

// Checks that each message of the channel is counted once: held by an endpoint, reserved for one,
// or unused in the overflow pool. With 100 messages, 60 held, 32 reserved and 2 of 10 overflow
// credits used, 60 + 32 + 10 - 2 gives 100. A mismatch is reported and changes nothing.
void sanity_check(zil_ipc_shm_ctx *cb) {
  if (cb->producer_count == 0 || chan_state(cb) != kChanReady) return;
  uint32_t sum_alloc = 0, sum_rsv = 0;
  for (uint32_t u = 0; u < ep_count(cb); ++u) {
    if (ep_state(cb, u) == kEpFree) continue;
    sum_alloc += cb->ep[u].alloc;
    sum_rsv += cb->ep[u].rsv;
  }
  if (sum_alloc + sum_rsv + cb->ofp_quota - cb->ofp_used == cb->total_msgs) return;
  if (cb->core_dump) ZIL_IPC_ERROR("sanity_check", "Core dump (failed flow control sanity check)", 0);
  ZIL_IPC_TRACE("Failed flow control sanity check: sum_alloc=%d, sum_res=%d, ofp_quota=%d, ofp_used=%d, total=%d",
                sum_alloc, sum_rsv, cb->ofp_quota, cb->ofp_used, cb->total_msgs);
}

// The locks are given back first because abort() runs no destructors that could release them. The
// fc lock must be held on entry.
[[noreturn]] void broken_accounting(zil_ipc_proc_ctx *ctx) {
  unlock_fc(ctx);
  if (ipc_held()) unlock_ipc(ctx);
  std::abort();
}

}  // namespace

// Marks are counted in credits used out of the quota. Small quotas can round both to the same
// number, which would close and reopen flow at one point, so they are pushed apart: a quota of 1
// at 75 and 25 percent gives 0 and 0, then 1 and 0.
void fc_init_hlw(zil_ipc_shm_ctx *cb, uint32_t quota) {
  uint32_t hw = cb->high_water_pct * quota / 100, lw = cb->low_water_pct * quota / 100;
  if (hw == lw) {
    hw = lw + 1;
    if (lw == quota) {
      hw = quota;
      // A quota of 0 keeps both marks at 0.
      if (lw > 0) lw -= 1;
    }
  }
  cb->high_water_mark = static_cast<uint16_t>(hw);
  cb->low_water_mark = static_cast<uint16_t>(lw);
}

// Splits the messages evenly and puts the division's remainder into the overflow pool. With 100
// messages, an overflow size of 8 and three producers, the quota is 92 / 3 = 30 and the pool gets
// 100 - 90 = 10. Closing endpoints still count, since they may hold messages. The caller holds the
// fc lock.
void fc_recalc(zil_ipc_proc_ctx *ctx) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  const uint32_t e = ep_count(cb), t = cb->total_msgs;
  const uint32_t o = cb->overflow_size <= t ? cb->overflow_size : 0;
  uint32_t n = cb->ext_cs ? 1 : 0;
  for (uint32_t u = 1; u < e; ++u) n += ep_state(cb, u) != kEpFree;
  cb->producer_count = static_cast<uint16_t>(n);
  const uint32_t divisor = n ? n : 1, q = (t - o) / divisor;
  cb->quota = static_cast<uint16_t>(q);
  fc_init_hlw(cb, q);
  const uint32_t oq = t - q * divisor;
  cb->ofp_quota = static_cast<uint16_t>(oq);
  if (n == 0) return;
  uint32_t excess = 0;
  for (uint32_t u = first_producer(cb); u < e; ++u) {
    if (ep_state(cb, u) == kEpFree) continue;
    zil_ipc_ep_shm &ep = cb->ep[u];
    // An endpoint can hold more than a quota that has just shrunk. With 40 held and a quota of 30,
    // the extra 10 are charged to the overflow pool.
    if (ep.alloc > q) {
      excess += ep.alloc - q;
      ep.rsv = 0;
    } else {
      ep.rsv = q - ep.alloc;
    }
  }
  if (excess <= oq) {
    cb->ofp_used = excess;
  } else {
    cb->ofp_used = oq;
    // The pool cannot cover everything held above quota, so the difference is taken from other
    // endpoints' reserves. fc_add_credit refills these as messages come back.
    uint32_t rest = excess - oq;
    for (uint32_t u = first_producer(cb); u < e && rest > 0; ++u) {
      if (ep_state(cb, u) == kEpFree) continue;
      const uint32_t take = cb->ep[u].rsv < rest ? cb->ep[u].rsv : rest;
      cb->ep[u].rsv -= take;
      rest -= take;
    }
    if (rest > 0) ZIL_IPC_ERROR("zil_ipc_fc_recalc", "over allocation left=", rest);
  }
  if (cb->audit_level) sanity_check(cb);
}

// Tests the caller's endpoint against the current marks without moving a credit, and returns the
// event to raise, or 0. The restricted flag makes each crossing report once.
uint32_t fc_get_flags(zil_ipc_proc_ctx *ctx) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  zil_ipc_ep_shm &ep = cb->ep[ctx->ep_id];
  const uint32_t q = cb->quota;
  if (!ep.restricted && ep.rsv + cb->high_water_mark < q) {
    ep.restricted = 1;
    ep.high_water_crossings += 1;
    return ZIL_IPC_EV_FLOW_CLOSED;
  }
  if (ep.restricted && ep.rsv + cb->low_water_mark >= q) {
    ep.restricted = 0;
    ep.low_water_crossings += 1;
    return ZIL_IPC_EV_FLOW_OPEN;
  }
  return 0;
}

// Spends the endpoint's own reserve first and the shared pool after it. Crossing the high-water
// mark does not refuse the message; that happens when both sources are empty.
uint32_t fc_sub_credit(zil_ipc_proc_ctx *ctx) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  lock_fc(ctx);
  zil_ipc_ep_shm &ep = cb->ep[ctx->ep_id];
  if (ep.rsv > 0) {
    ep.alloc += 1;
    ep.rsv -= 1;
  } else if (cb->ofp_used < cb->ofp_quota) {
    cb->ofp_used += 1;
    ep.alloc += 1;
  } else {
    ZIL_IPC_TRACE("%s: [%d] flow closed rsv=%d ofp=%d alloc=%d", "zil_ipc_fc_sub_credit", ctx->ep_id, 0,
                  cb->ofp_used, ep.alloc);
    unlock_fc(ctx);
    return status::kNoMemory;
  }
  bool closed = false;
  // Credits used are the quota less the reserve: with a quota of 30 and a mark of 24, flow closes
  // when the reserve falls to 6.
  if (!ep.restricted && ep.rsv + cb->high_water_mark <= cb->quota) {
    ep.restricted = 1;
    ep.high_water_crossings += 1;
    closed = true;
  }
  if (cb->audit_level) sanity_check(cb);
  unlock_fc(ctx);
  if (closed) send_local_event(ctx, ZIL_IPC_EV_FLOW_CLOSED);
  return 0;
}

// Returns the credit of a freed message to endpoint k, which allocated it and need not be the
// caller. If k is still at or above its quota, the credit goes to the overflow pool, or to another
// endpoint whose reserve was cut.
void fc_add_credit(zil_ipc_proc_ctx *ctx, uint32_t k) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  const uint32_t e = ep_count(cb);
  if (k >= e) return;  // a slot naming no endpoint of the channel
  lock_fc(ctx);
  const uint32_t q = cb->quota;
  zil_ipc_ep_shm &ek = cb->ep[k];
  if (ek.alloc == 0) {
    ZIL_IPC_TRACE("alloc_count=%d, credited_ep=%d, rsv=%d, quota=%d", 0, k, ek.rsv, q);
    broken_accounting(ctx);
  }
  ek.alloc -= 1;
  uint32_t t = k;
  if (ek.alloc < q) {
    // With a quota of 30, going from 30 held to 29 refills the reserve, while going from 31 to 30
    // gives back an overflow credit.
    ek.rsv += 1;
  } else if (cb->ofp_used >= cb->ofp_quota) {
    bool given = false;
    // A full pool may mean that fc_recalc cut someone's reserve. The first endpoint below its
    // quota gets the credit, and t then names it for the low-water test.
    for (uint32_t u = first_producer(cb); u < e; ++u) {
      if (ep_state(cb, u) == kEpFree || cb->ep[u].rsv + cb->ep[u].alloc >= q) continue;
      cb->ep[u].rsv += 1;
      t = u;
      given = true;
      break;
    }
    if (!given) {
      if (cb->ofp_used == 0) {
        ZIL_IPC_TRACE("ofp_used=0. credited_ep=%d, rsv=%d, alloc=%d quota=%d", k, ek.rsv, ek.alloc, q);
        broken_accounting(ctx);
      }
      cb->ofp_used -= 1;
    }
  } else {
    if (cb->ofp_used == 0) {
      ZIL_IPC_TRACE("ofp_used=0. credited_ep=%d, rsv=%d, alloc=%d quota=%d", k, ek.rsv, ek.alloc, q);
      broken_accounting(ctx);
    }
    cb->ofp_used -= 1;
  }
  bool reopened = false;
  zil_ipc_ep_shm &et = cb->ep[t];
  const bool server = ctx->ep_id == 0;
  if (et.restricted && et.rsv + cb->low_water_mark >= q) {
    reopened = true;
    // A client that credits another client leaves the flag set and signals the server instead,
    // with kSigClientCredit.
    if (t == ctx->ep_id || server || t == 0) et.restricted = 0;
    if (t == ctx->ep_id && !ctx->closing) et.low_water_crossings += 1;
  }
  if (cb->audit_level) sanity_check(cb);
  unlock_fc(ctx);
  if (!reopened) return;
  if (t == ctx->ep_id) {
    if (!ctx->closing) send_local_event(ctx, ZIL_IPC_EV_FLOW_OPEN);
    return;
  }
  if (ep_state(cb, t) != kEpActive) return;
  const uint32_t dest = (server || t == 0) ? t : 0;
  const uint32_t bits = (server || t == 0) ? kSigLowWater : kSigClientCredit;
  if (!ctx->ep[dest].open) {
    // This can run with the ipc lock already held, so it is taken and released here just when it
    // was not.
    const bool take = !ipc_held();
    if (take) lock_ipc(ctx);
    const uint32_t rc = open_ep(ctx, dest);
    if (take) unlock_ipc(ctx);
    if (rc != 0) return;
  }
  if (cb->trace_level > 1)
    ZIL_IPC_TRACE("[%x:%d:%d] sending signal flags=0x%x", ctx->handle.load(), ctx->ep_id, dest, bits);
  if (signal_ep(ctx, dest, bits) != 0) ZIL_IPC_ERROR("send_low_water", "zil_sep_signal SIG_LOW_WATER", 0);
}

// Expects the fc lock to be held. An endpoint that is closing keeps its place until its last
// message is freed; the quotas are then computed once for all endpoints released. Endpoint 0 is
// not considered.
bool fc_release_closed(zil_ipc_proc_ctx *ctx) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  bool any = false;
  for (uint32_t u = 1; u < ep_count(cb); ++u) {
    if (ep_state(cb, u) != kEpClosing || cb->ep[u].alloc != 0) continue;
    set_ep_state(cb, u, kEpFree);
    ZIL_IPC_TRACE("[%x:%d:%d] EP free OK", ctx->handle.load(), ctx->ep_id, u);
    any = true;
  }
  if (any) fc_recalc(ctx);
  return any;
}

}  // namespace zil::ipc

extern "C" uint32_t zil_ipc_get_stats(ipch handle, zil_ipc_stats *stats) {
  using namespace zil::ipc;
  if (!stats) return zil::status::kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, "zil_ipc_get_stats");
  if (!ctx) return zil::status::kInvalid;
  zil_ipc_shm_ctx *cb = ctx->cb;
  // Taken inside the context lock, so that the flow figures are copied as one consistent set.
  lock_fc(ctx);
  const zil_ipc_ep_shm &ep = cb->ep[ctx->ep_id];
  *stats = zil_ipc_stats{};
  stats->total_msgs = cb->total_msgs;
  stats->ofp_size = cb->overflow_size;
  stats->ofp_quota = cb->ofp_quota;
  stats->producers = cb->producer_count;
  stats->quota = cb->quota;
  stats->ofp_used = cb->ofp_used;
  stats->restricted = ep.restricted;
  stats->high_water = cb->high_water_mark;
  stats->low_water = cb->low_water_mark;
  stats->alloc = ep.alloc;
  stats->rsv = ep.rsv;
  stats->sent = read_counter(cb->ep[ctx->ep_id].sent);
  stats->received = read_counter(cb->ep[ctx->ep_id].received);
  unlock_fc(ctx);
  zil_ipc_unlock(ctx);
  return 0;
}
