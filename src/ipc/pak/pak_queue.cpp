// Packet queues: packets chained through their link word on a caller's
// zil_queue, each marked while it is on one.
#include <zil/zil_pak.h>
#include <zil/zil_queue.h>

#include "pak_int.h"

using namespace zil;

namespace {

// A packet is on a queue while its flag is set; the link word alone does
// not tell, since a tail's link is NULL. Linking it again would join two
// queues into one.
bool queued(const zil_pak *pak) { return pak->on_queue || pak->link; }

}  // namespace

uint32_t zil_pak_queue_enqueue(zil_queue *q, zil_pak *pak) {
  if (!q || !pak) {
    PAK_INVALID("enqueue");
    return status::kInvalid;
  }
  if (queued(pak) || !zil_queue_enqueue(q, pak)) {
    PAK_INVALID("enqueue 2");
    return status::kInvalid;
  }
  pak->on_queue = 1;
  PAK_EVENT(pak::kChanges, "enqueue ok, q=%p, pak=%p", static_cast<void *>(q),
            static_cast<void *>(pak));
  return 0;
}

uint32_t zil_pak_queue_enqueue_head(zil_queue *q, zil_pak *pak) {
  if (!q || !pak) {
    PAK_INVALID("enqueue head");
    return status::kInvalid;
  }
  if (queued(pak) || !zil_queue_requeue(q, pak)) {
    PAK_INVALID("enqueue head 2");
    return status::kInvalid;
  }
  pak->on_queue = 1;
  PAK_EVENT(pak::kChanges, "enqueue head ok, q=%p, pak=%p", static_cast<void *>(q),
            static_cast<void *>(pak));
  return 0;
}

uint32_t zil_pak_queue_insert(zil_queue *q, zil_pak *pak, zil_pak *prev) {
  // prev must be on a queue: linking after a packet on none would leave
  // pak reachable from no header while q counts it.
  if (!q || !pak || !prev || !prev->on_queue) {
    PAK_INVALID("queue insert");
    return status::kInvalid;
  }
  if (queued(pak) || !zil_queue_insert(q, pak, prev)) {
    PAK_INVALID("queue insert 2");
    return status::kInvalid;
  }
  pak->on_queue = 1;
  PAK_EVENT(pak::kChanges, "queue insert ok, q=%p, pak=%p, prev=%p", static_cast<void *>(q),
            static_cast<void *>(pak), static_cast<void *>(prev));
  return 0;
}

zil_pak *zil_pak_queue_dequeue(zil_queue *q) {
  if (!q) {
    PAK_INVALID("dequeue");
    return nullptr;
  }
  auto *pak = static_cast<zil_pak *>(zil_queue_dequeue(q));
  if (pak) {
    pak->link = nullptr;
    pak->on_queue = 0;
  }
  PAK_EVENT(pak::kChanges, "dequeue ok, q=%p, pak=%p", static_cast<void *>(q),
            static_cast<void *>(pak));
  return pak;
}

zil_pak *zil_pak_queue_get_next(const zil_pak *pak) {
  if (!pak) {
    PAK_INVALID("queue next");
    return nullptr;
  }
  PAK_EVENT(pak::kChanges, "queue next ok, pak=%p", static_cast<const void *>(pak));
  return static_cast<zil_pak *>(pak->link);
}
