// Opening, closing and removing rings, and their figures.
#include <cstring>

#include <zil/zil_mem.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>

#include "ipc_trace_int.h"
#include "ring_access_int.h"

namespace zil::ring {
namespace {

constexpr auto kMem = ZIL_MEM_IPC;
constexpr int kCreateTries = 4;  // opens that may lose a creation race before giving up

uint32_t from_shm_error(uint32_t rc) { return rc == EAGAIN ? kNotReady : status::from_errno(static_cast<int>(rc)); }

// A process-shared mutex that spins a little before it sleeps: ring
// critical sections are a few stores long, and the other side is often a
// process running on another core at that moment.
uint32_t init_mutex(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return static_cast<uint32_t>(rc);
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return static_cast<uint32_t>(rc);
}

// A fresh (zero-filled) segment: its figures and mutexes, and for ring 0 every
// slot in the pool. Returns 0 or the bare pthread error.
uint32_t set_up(zil_ring_ctx *r, uint16_t slot_size) {
  zil_ring_shm_ctx *h = r->hdr;
  h->num = r->num;
  h->size = r->size;
  h->slot_size = slot_size;
  if (const uint32_t rc = init_mutex(&h->ring_free)) return rc;
  if (const uint32_t rc = init_mutex(&h->ring_prod)) {
    pthread_mutex_destroy(&h->ring_free);
    return rc;
  }
  if (r->owner == r) {
    h->free_count = r->size;
    for (uint32_t i = 0; i < r->size; ++i) {
      r->index[i] = static_cast<uint16_t>(i);
      zil_ring_msg_cb *cb = slot_at(r, i);
      cb->state = ZIL_RING_FREE;
      cb->ring = 0;
      cb->ring_index = static_cast<uint16_t>(i);
    }
  }
  return 0;
}

// Map the ring's segment: an existing one must match, an absent one is made.
uint32_t map(const char *name, zil_ring_ctx *r, uint16_t slot_size, uint32_t bytes) {
  for (int tries = 0; tries < kCreateTries; ++tries) {
    uint32_t existed = 0;
    uint32_t rc = zil_shm_open(name, 0, &r->shm, &existed);
    if (rc == 0) {
      auto *h = static_cast<zil_ring_shm_ctx *>(r->shm.addr);
      if (r->shm.size != bytes || h->num != r->num || h->size != r->size || h->slot_size != slot_size) {
        zil_shm_close(&r->shm);
        return status::kExists;
      }
      r->hdr = h;
      return 0;
    }
    if (rc != ENOENT) return from_shm_error(rc);
    rc = zil_shm_open_int(name, bytes, &r->shm, &existed, ZIL_SHM_EXCLUSIVE);
    if (rc == EEXIST) continue;  // made by another process meanwhile: open that one
    if (rc != 0) return from_shm_error(rc);
    r->hdr = static_cast<zil_ring_shm_ctx *>(r->shm.addr);
    const Layout l = layout(r->size, r->stride, r->owner == r);
    r->index = reinterpret_cast<uint16_t *>(static_cast<uint8_t *>(r->shm.addr) + l.index);
    if (r->owner == r) r->slots = static_cast<uint8_t *>(r->shm.addr) + l.slots;
    if (const uint32_t err = set_up(r, slot_size)) {
      zil_shm_close(&r->shm);
      zil_shm_unlink(name);
      return err;
    }
    return 0;
  }
  return kNotReady;
}

}  // namespace
}  // namespace zil::ring

using namespace zil::ring;

extern "C" {

uint32_t zil_ring_open(const char *name, uint16_t num, uint16_t size, uint16_t slot_size,
                       zil_ring_ctx *owner, zil_ring_ctx **ring) {
  if (!name || !ring || size == 0) return zil::status::kInvalid;
  if (owner && (owner->owner != owner || owner->size != size)) return zil::status::kInvalid;
  const uint32_t stride = owner ? owner->stride : stride_of(slot_size);
  const Layout l = layout(size, stride, owner == nullptr);
  if (l.total > UINT32_MAX) return zil::status::kInvalid;

  auto *r = static_cast<zil_ring_ctx *>(_zil_named_tcalloc(1, sizeof(zil_ring_ctx), kMem));
  if (!r) return zil::status::kNoMemory;
  r->owner = owner ? owner : r;
  r->num = num;
  r->size = size;
  r->stride = stride;
  if (const uint32_t rc = map(name, r, slot_size, static_cast<uint32_t>(l.total))) {
    if (rc != zil::status::kExists) ZIL_IPC_ERROR("zil_ring_open", "ring open failed", rc);
    zil_named_free(r);
    return rc;
  }
  auto *base = static_cast<uint8_t *>(r->shm.addr);
  r->index = reinterpret_cast<uint16_t *>(base + l.index);
  r->slots = owner ? owner->slots : base + l.slots;
  if (zil_revive_and_monitor_mutex(&r->hdr->ring_free) != 0)
    ZIL_IPC_ERROR("zil_ring_open", "revive ring_free mutex", 0);
  if (zil_revive_and_monitor_mutex(&r->hdr->ring_prod) != 0)
    ZIL_IPC_ERROR("zil_ring_open", "revive ring_prod mutex", 0);
  *ring = r;
  return 0;
}

void zil_ring_close(zil_ring_ctx **ring) {
  if (!ring || !*ring) return;
  zil_shm_close(&(*ring)->shm);
  zil_named_free(*ring);
  *ring = nullptr;
}

uint32_t zil_ring_destroy(const char *name) {
  const uint32_t rc = zil_shm_unlink(name);
  if (rc == 0) return 0;
  return rc == EAGAIN ? kNotReady : zil::status::from_errno(static_cast<int>(rc));
}

uint32_t zil_ring_get_size(zil_ring_ctx *ring) { return ring ? ring->size : 0; }
uint32_t zil_ring_get_num(zil_ring_ctx *ring) { return ring ? ring->num : 0; }
uint32_t zil_ring_get_free_count(zil_ring_ctx *ring) {
  return ring ? shared(ring->hdr->free_count).load(std::memory_order_relaxed) : 0;
}
uint32_t zil_ring_get_produced_count(zil_ring_ctx *ring) {
  return ring ? shared(ring->hdr->produced).load(std::memory_order_relaxed) : 0;
}
uint32_t zil_ring_get_consumed_count(zil_ring_ctx *ring) {
  return ring ? shared(ring->hdr->consumed).load(std::memory_order_relaxed) : 0;
}

}  // extern "C"
