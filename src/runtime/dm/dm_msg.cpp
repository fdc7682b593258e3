// Asynchronous messages of an instance: a queue of typed messages in the
// instance record, guarded by its mutex, newest at the head. The message
// that enters the empty queue posts one delivery; the receiving side drains
// the queue before the next one is posted.
#include <errno.h>

#include <zil/zil_dm.h>

#include "dm_int.h"

namespace {

using namespace zil::dm;

// Runs as a deferred call on a dispatching thread. The queue may have been drained or the
// registration removed since the call was posted, so both are checked again.
void zdm_message_deliver(zdmh dm, void *, uint64_t) {
  Ref inst(dm);
  if (!inst) return;
  InstanceLock held(inst.get());
  if (destroy_pending(inst.get()) || !inst->message_registered) return;
  if (ring_empty(&inst->messages)) {
    held.unlock();
    ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "no more messages");
    return;
  }
  // The cast takes the link's address for the item's, so link must stay at the start of WorkItem.
  // Sends push at the front, which makes prev the oldest.
  const auto *oldest = reinterpret_cast<const WorkItem *>(inst->messages.prev);
  // The type is copied under the mutex because another thread may receive and free the item once
  // it is released.
  const int32_t type = oldest->message.type;
  const auto handler = reinterpret_cast<zil_dm_message_handler>(inst->message_handler);
  void *const ctx = inst->message_ctx;
  held.unlock();
  // The message stays queued: the handler (or the explicit client) takes it.
  if (handler)
    handler(dm, ctx, 0);
  else
    zil_dm_xd_set(ZIL_DM_XD_MESSAGE, static_cast<uint32_t>(type));
}

// An instance has one registration at a time, either a handler or explicit mode; a null handler
// marks the latter. That is why message_registered is kept apart from the handler.
int message_register(zdmh dm, zil_dm_message_handler handler, void *ctx, const char *tag,
                     bool explicit_mode) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID(tag, "zdm");
    return EINVAL;
  }
  const InstanceLock held(inst.get());
  if (destroy_pending(inst.get())) {
    ZDM_INVALID(tag, "zdm");
    return EINVAL;
  }
  if (inst->message_registered) {
    if (explicit_mode)
      ZDM_ERROR("ZDM ZDM explicit message handler already registered");
    else
      ZDM_ERROR("ZDM ZDM message handler already registered");
    return EBUSY;
  }
  inst->message_registered = 1;
  inst->message_handler = reinterpret_cast<void *>(handler);
  inst->message_ctx = ctx;
  return 0;
}

}  // namespace

int zil_dm_message_register(zdmh dm, zil_dm_message_handler handler, void *ctx) {
  // Refused here because a stored null handler would select explicit mode.
  if (!handler) {
    ZDM_INVALID("ZDM101", "handler");
    return EINVAL;
  }
  return message_register(dm, handler, ctx, "ZDM102", false);
}

int zil_dm_message_xd_register(zdmh dm) {
  return message_register(dm, nullptr, nullptr, "ZDM103", true);
}

// Queues the message pointer as it is, without copying what it points to. If A and then B are sent
// to an empty queue, A posts the delivery, B just joins the queue, and receives return A first.
int zil_dm_message_send(zdmh dm, int32_t type, uint32_t arg, void *message) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM104", "zdm");
    return EINVAL;
  }
  const InstanceLock held(inst.get());
  if (destroy_pending(inst.get()) || !inst->message_registered) {
    ZDM_INVALID("ZDM105", "zdm");
    return EINVAL;
  }
  WorkItem *item = zil_dm_chunk_malloc(inst.get());
  if (!item) {
    ZDM_ERROR("%s no memory", "ZDM106");
    return ENOMEM;
  }
  item->message.type = type;
  item->message.message = message;
  item->message.argument = arg;
  // Must be read before the push, after which the queue is never empty.
  const bool was_empty = ring_empty(&inst->messages);
  ring_push_front(&inst->messages, &item->link);
  if (!was_empty) return 0;
  const int rc = zil_dm_execute_internal(inst.get(), zdm_message_deliver, nullptr, 0);
  if (rc != 0) {
    // This item was the one that entered the empty queue, so taking it out leaves the queue empty
    // and the next send tries to post again.
    ring_unlink(&item->link);
    zil_dm_chunk_free(inst.get(), item);
  }
  return rc;
}

// Takes the oldest message. A receiver should go on until EAGAIN: while messages remain, new sends
// post no delivery, so the rest would sit unannounced. A null output pointer skips that value, but
// the message is consumed all the same.
int zil_dm_message_receive(zdmh dm, int32_t *type, uint32_t *arg, void **message) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM107", "zdm");
    return EINVAL;
  }
  const InstanceLock held(inst.get());
  if (destroy_pending(inst.get())) {
    ZDM_INVALID("ZDM108", "zdm");
    return EINVAL;
  }
  WorkItem *item = ring_take_back(&inst->messages);
  if (!item) return EAGAIN;
  if (type) *type = item->message.type;
  if (arg) *arg = item->message.argument;
  if (message) *message = item->message.message;
  zil_dm_chunk_free(inst.get(), item);
  return 0;
}

int zil_dm_message_deregister(zdmh dm, zil_dm_cleanup_handler cleanup) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM109", "zdm");
    return EINVAL;
  }
  InstanceLock held(inst.get());
  if (!inst->message_registered) {
    ZDM_ERROR("ZDM ZDM message deregister: was not registered");
    return EINVAL;
  }
  // Cleared before the queue is drained, so that sends arriving while cleanup runs without the
  // mutex are refused.
  inst->message_registered = 0;
  inst->message_handler = nullptr;
  inst->message_ctx = nullptr;
  // A destroy waits while busy is raised, so the record outlives the
  // cleanup calls made without the mutex.
  ++inst->busy;
  // Each item is copied out and freed before the mutex is released, so cleanup works on plain
  // values and may call back into the instance. Without a cleanup handler the messages are dropped
  // and what they point to is left to its owner.
  while (WorkItem *item = ring_take_back(&inst->messages)) {
    const int32_t type = item->message.type;
    const uint32_t arg = item->message.argument;
    void *const message = item->message.message;
    zil_dm_chunk_free(inst.get(), item);
    if (!cleanup) continue;
    held.unlock();
    cleanup(dm, type, arg, message);
    held.lock();
  }
  --inst->busy;
  // A destroy that began during the cleanup calls may be waiting for busy to fall.
  if (destroy_pending(inst.get())) pthread_cond_broadcast(&inst->cond);
  return 0;
}
