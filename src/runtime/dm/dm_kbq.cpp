// Host message-transport queues on an instance: the queue's descriptor is
// registered one-shot for readability with a trampoline that runs the back
// end's receive function.
//
// Each registration allocates a record {func, ctx}, held by the descriptor
// entry (as its context) until one party takes it: the trampoline that
// serves it (which frees it after the call), a registration that replaces
// it, the deregistration that removes it, or the instance's destruction.
// Taking and replacing happen under g_records, so each record has exactly
// one owner and is freed exactly once: a trampoline whose record was taken
// before it ran finds none and calls nothing (the descriptor is armed
// again by whoever took it, and reports the waiting message again).
#include <errno.h>
#include <string.h>

#include <zil/zil_cerr.h>
#include <zil/zil_dm.h>
#include <zil/zil_mem.h>

#include <morv/kbq.h>

#include "dm_int.h"
#include "lock_int.h"
#include "status_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_ZDM;

using namespace zil::dm;

struct KbqRecord {
  zil_dm_kbq_func func;
  void *ctx;
};

// Taken before an instance mutex, never after one.
pthread_mutex_t g_records = PTHREAD_MUTEX_INITIALIZER;

void zdm_kbq_trampoline(zdmh dm, int fd, uint32_t cond, void *ctx);

// Detach the record that fd's entry holds, if the entry is a queue's;
// the caller holds g_records.
KbqRecord *take_record(Instance *inst, int fd) {
  const InstanceLock held(inst);
  WorkItem *entry = fd_find(inst, fd);
  if (!entry || entry->desc.fd_handler != zdm_kbq_trampoline) return nullptr;
  auto *record = static_cast<KbqRecord *>(entry->desc.ctx);
  entry->desc.ctx = nullptr;
  return record;
}

// The record that fd's entry holds, left in place; the caller holds g_records.
KbqRecord *peek_record(Instance *inst, int fd) {
  const InstanceLock held(inst);
  WorkItem *entry = fd_find(inst, fd);
  if (!entry || entry->desc.fd_handler != zdm_kbq_trampoline) return nullptr;
  return static_cast<KbqRecord *>(entry->desc.ctx);
}

void zdm_kbq_trampoline(zdmh dm, int fd, uint32_t, void *) {
  KbqRecord *record = nullptr;
  {
    Ref inst(dm);
    if (!inst) return;
    const zil::ScopedLock hold(&g_records);
    record = take_record(inst.get(), fd);
  }
  if (!record) return;
  ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "invoking zdmh=%p func=%p for kbq fd=%d",
            reinterpret_cast<void *>(static_cast<uintptr_t>(dm)),
            reinterpret_cast<void *>(record->func), fd);
  record->func(dm, fd, record->ctx);
  zil_named_free(record);
}

}  // namespace

namespace zil::dm {

void kbq_records_free(Instance *inst) {
  for (auto *entry = static_cast<WorkItem *>(zil_hashset_first(inst->fds)); entry;
       entry = static_cast<WorkItem *>(zil_hashset_next(inst->fds, entry))) {
    if (entry->desc.fd_handler != zdm_kbq_trampoline) continue;
    zil_named_free(entry->desc.ctx);
    entry->desc.ctx = nullptr;
  }
}

}  // namespace zil::dm

uint32_t zil_dm_register_kbq_q(zdmh dm, int fd, zil_dm_kbq_func func, void *ctx) {
  if (zil_dm_is_handle(dm) == 0 || !func) return zil::status::kInvalid;
  const int sap = kbq_sap_get(fd);
  if (sap == -1) {
    ZDM_ERROR("ZDM zdmh=%p no kbq sap for fd=%d for func=%p %s",
              reinterpret_cast<void *>(static_cast<uintptr_t>(dm)), fd,
              reinterpret_cast<void *>(func), strerror(errno));
    return zil::status::kInvalid;
  }
  auto *record = static_cast<KbqRecord *>(_zil_named_tcalloc(1, sizeof(KbqRecord), kMem));
  if (!record) return zil::status::kNoMemory;
  record->func = func;
  record->ctx = ctx;
  int rc = EINVAL;
  {
    Ref inst(dm);
    const zil::ScopedLock hold(&g_records);
    if (inst) {
      // The record replaced is freed only once the new one is in place: a
      // failed registration leaves the earlier one as it was.
      KbqRecord *replaced = peek_record(inst.get(), fd);
      rc = zil_dm_fd_register(dm, fd, ZIL_DM_COND_READABLE, zdm_kbq_trampoline, record);
      if (rc == 0) zil_named_free(replaced);
    }
  }
  if (rc != 0) {
    zil_named_free(record);
    return zil::status::from_errno(rc);
  }
  ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "registered zdmh=%p kbq sap %d fd=%d for func=%p",
            reinterpret_cast<void *>(static_cast<uintptr_t>(dm)), sap, fd,
            reinterpret_cast<void *>(func));
  return 0;
}

uint32_t zil_dm_deregister_kbq_q(zdmh dm, int fd) {
  Ref inst(dm);
  if (!inst || zil_dm_is_handle(dm) == 0) return zil::status::kInvalid;
  const zil::ScopedLock hold(&g_records);
  KbqRecord *record = take_record(inst.get(), fd);
  // The removal's result is not looked at: a descriptor never registered
  // is no error here.
  zil_dm_fd_register(dm, fd, 0, nullptr, nullptr);
  zil_named_free(record);
  return 0;
}
