// Registered file descriptors: one-shot epoll registrations whose events
// carry a tag (generation << 16 | descriptor), so that an event fetched for
// an earlier registration of the same number is recognised and dropped.
#include <errno.h>

#include <zil/zil_dm.h>
#include <zil/zil_hash.h>

#include "dm_int.h"

namespace {

using namespace zil::dm;

// A tag keeps the descriptor in its low 16 bits, so 65535 (0xffff) is the largest number that does
// not spill into the generation above it.
constexpr int kMaxFd = 65535;
constexpr uint32_t kCondLimit = 16;

// Bits other than these three add nothing, so a non-zero condition can still give an empty mask.
// epoll reports EPOLLERR and EPOLLHUP even then.
uint32_t mask_of(uint32_t cond) {
  uint32_t mask = 0;
  if (cond & ZIL_DM_COND_READABLE) mask |= EPOLLIN;
  if (cond & ZIL_DM_COND_WRITABLE) mask |= EPOLLOUT;
  if (cond & ZIL_DM_COND_PRIORITY) mask |= EPOLLPRI;
  return mask;
}

// A new entry with a fresh tag, in the table; nullptr for no memory.
WorkItem *entry_make(Instance *inst, int fd) {
  WorkItem *entry = zil_dm_chunk_malloc(inst);
  if (!entry) return nullptr;
  entry->key.fd = fd;
  // The counter is 16 bits wide and wraps from 65535 to 0, so a tag fits in 32 bits: generation 3
  // with descriptor 7 gives 0x30007.
  const uint32_t generation = ++inst->fd_generation;
  entry->desc.event.data.u64 = (generation << 16) | static_cast<uint32_t>(fd);
  zil_hashset_insert(inst->fds, entry);
  return entry;
}

void entry_free(Instance *inst, WorkItem *entry) {
  // The table's link lies inside the entry, so the entry must leave the table before its memory
  // goes back to the pool.
  zil_hashset_remove(inst->fds, entry);
  zil_dm_chunk_free(inst, entry);
}

// Register or update; the caller holds the mutex.
int arm(Instance *inst, int fd, uint32_t mask, zil_dm_fd_handler fd_handler,
        zil_dm_io_handler io_handler, void *ctx) {
  // An entry found here keeps its tag, so an event fetched before an update still matches; only a
  // new entry gets a new generation.
  WorkItem *entry = fd_find(inst, fd);
  const bool fresh = entry == nullptr;
  if (fresh) {
    entry = entry_make(inst, fd);
    if (!entry) {
      ZDM_ERROR("%s no memory", "ZDM040");
      return ENOMEM;
    }
  } else {
    ZDM_EVENT(ZIL_DT_LEVEL_INFO, "already registered, updating fd context");
  }
  // One-shot: after one event the kernel keeps the descriptor disabled until another EPOLL_CTL_MOD
  // arms it.
  entry->desc.event.events = mask | EPOLLONESHOT;
  entry->desc.ctx = ctx;
  entry->desc.fd_handler = fd_handler;
  entry->desc.io_handler = io_handler;
  epoll_event ev = entry->desc.event;
  int rc = epoll_ctl(inst->epfd, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
  if (rc == ENOENT && !fresh) {
    // The descriptor was closed and its number reused without a removal:
    // the kernel forgot it, so it starts over as a new registration.
    entry_free(inst, entry);
    // Recurses once at most: the entry is gone, so the second call is fresh and cannot take this
    // branch again.
    return arm(inst, fd, mask, fd_handler, io_handler, ctx);
  }
  if (rc != 0) {
    ZDM_ERROR("%s epoll_ctl rc=%d", "ZDM041", rc);
    // Only an entry made by this call is undone; one that existed before stays in the table.
    if (fresh) entry_free(inst, entry);
  }
  return rc;
}

int disarm(Instance *inst, int fd) {
  WorkItem *entry = fd_find(inst, fd);
  if (!entry) {
    ZDM_INVALID("ZDM042", "fd");
    return EINVAL;
  }
  ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "removing event from epoll, fd=%d", fd);
  // The result is ignored because the entry goes either way; closing a descriptor may already have
  // taken it out of the epoll set.
  epoll_ctl(inst->epfd, EPOLL_CTL_DEL, fd, nullptr);
  entry_free(inst, entry);
  return 0;
}

}  // namespace

namespace zil::dm {

uint32_t zdm_fd_hash(const void *item, uintptr_t) {
  return static_cast<uint32_t>(static_cast<const WorkItem *>(item)->key.fd);
}

uint32_t zdm_fd_equal(const void *probe, const void *item, uintptr_t) {
  return static_cast<const WorkItem *>(probe)->key.fd ==
         static_cast<const WorkItem *>(item)->key.fd;
}

WorkItem *fd_find(Instance *inst, int fd) {
  // The table's callbacks read nothing but key.fd, so a zeroed item on the stack serves as the
  // search key.
  WorkItem probe{};
  probe.key.fd = fd;
  return static_cast<WorkItem *>(zil_hashset_get(inst->fds, &probe));
}

// Each pass frees the entry it was given, so asking for the first one again walks the whole table.
// The item pool must still exist here.
void fd_table_free(Instance *inst) {
  while (auto *entry = static_cast<WorkItem *>(zil_hashset_first(inst->fds)))
    entry_free(inst, entry);
  zil_hashset_free(&inst->fds);
}

int fd_register(zdmh dm, int fd, uint32_t cond, zil_dm_fd_handler fd_handler,
                zil_dm_io_handler io_handler, void *ctx) {
  // Handle 0 stands for the public instance; if there is none it stays 0 and is refused below.
  if (dm == 0) dm = zil_dm_get_handle();
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM043", "zdm");
    return EINVAL;
  }
  if (fd < 0 || fd > kMaxFd) {
    ZDM_INVALID("ZDM044", "fd");
    return EINVAL;
  }
  if (cond >= kCondLimit) {
    ZDM_INVALID("ZDM045", "cond");
    return EINVAL;
  }
  // Declared after the reference, so it is destroyed first: the mutex is unlocked before the
  // reference that keeps its record alive is dropped.
  const InstanceLock held(inst.get());
  // This value stands when destruction has begun: nothing is added or removed then.
  int rc = EINVAL;
  if (!destroy_pending(inst.get())) {
    // A zero condition, or no handler of either kind, asks for removal.
    rc = cond != 0 && (fd_handler || io_handler)
             ? arm(inst.get(), fd, mask_of(cond), fd_handler, io_handler, ctx)
             : disarm(inst.get(), fd);
  }
  return rc;
}

}  // namespace zil::dm

int zil_dm_fd_register(zdmh dm, int fd, uint32_t cond, zil_dm_fd_handler handler, void *ctx) {
  return zil::dm::fd_register(dm, fd, cond, handler, nullptr, ctx);
}

// Shares one table with zil_dm_fd_register: registering the same descriptor through either
// replaces the other's handler, as the one not given is stored as nullptr.
int zil_dm_io_register(zdmh dm, uint16_t fd, uint32_t cond, zil_dm_io_handler handler,
                       void *ctx) {
  return zil::dm::fd_register(dm, fd, cond, nullptr, handler, ctx);
}

int zil_dm_disconnect_register(zdmh, int, zil_dm_fd_handler, void *) {
  ZDM_ERROR("%s not supported", "");
  return EOPNOTSUPP;
}

int zil_dm_disconnect_deregister(zdmh, int) {
  ZDM_ERROR("%s not supported", "");
  return EOPNOTSUPP;
}
