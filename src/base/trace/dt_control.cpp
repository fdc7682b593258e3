// Control operations on a buffer's shared header: clear, pause, one-shot
// mode, attributes and resize. Header flag 1 lets only one of them run at a
// time in the whole system; one that finds it set changes nothing.
#include <zil/zil_dt.h>
#include <zil/zil_shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dt_ring_int.h"

using namespace zil::dt;

namespace {

// Begin: the handle is held (11 when another thread holds it exclusively),
// the segment checked (14) and the control flag taken (11).
uint32_t ctl_begin(zil_dt_buffer_hdl *h) {
  if (!h) return EINVAL;
  const uint32_t rc = acquire(h);
  if (rc == kHeld) return EAGAIN;
  if (rc != 0) return rc;
  if (!header_valid(&h->shm)) {
    release(h);
    return EFAULT;
  }
  BufferHeader *hdr = header_of(h);
  const uint32_t flags = load(&hdr->flags);
  if ((flags & kFlagControl) || !cas(&hdr->flags, flags, flags | kFlagControl)) {
    release(h);
    return EAGAIN;
  }
  return 0;
}

void ctl_end(zil_dt_buffer_hdl *h) {
  clear_bits(&header_of(h)->flags, kFlagControl);
  release(h);
}

// The counters and the last-clear time start again; in one-shot mode a new
// round starts at the write cursor.
void clear_header(BufferHeader *hdr) {
  uint32_t sec = 0, nsec = 0;
  now(&sec, &nsec);
  store(&hdr->clear_sec, sec);
  store(&hdr->clear_nsec, nsec);
  if (load(&hdr->flags) & kFlagOneShot) {
    store(&hdr->stop_cursor, load(&hdr->cursor));
    clear_bits(&hdr->flags, kFlagOneShotFull);
  }
  store(&hdr->written_lo, 0);
  store(&hdr->written_hi, 0);
  store(&hdr->dropped, 0);
  store(&hdr->wraps, 0);
}

// Run op on the header between begin and end.
template <class Op>
uint32_t control(zil_dt_buffer_hdl *h, Op op) {
  if (const uint32_t rc = ctl_begin(h)) return rc;
  op(header_of(h));
  ctl_end(h);
  return 0;
}

// A resize whose new segment could not be made: give the buffer its name
// back with a segment of the old size holding a copy of the old one (the
// registry entry comes back with it). Returns 0 and *out, or the error.
uint32_t restore(BufferHeader *old_hdr, const char *name, zil_shm_hdl *out) {
  const uint32_t blocks = load(&old_hdr->blocks);
  const uint32_t rc = buffer_map(out, name, load(&old_hdr->size), blocks, true);
  if (rc != 0) return rc;
  // Writers through other handles may still be in the old segment, and the
  // new one is open to every process already.
  copy_words(out->addr, old_hdr, zil_dt_buffer_get_size(blocks));
  return 0;
}

uint64_t written_of(BufferHeader *hdr) {
  for (;;) {
    const uint32_t high = load(&hdr->written_hi);
    const uint32_t low = load(&hdr->written_lo);
    if (load(&hdr->written_hi) == high) return (static_cast<uint64_t>(high) << 32) | low;
  }
}

}  // namespace

uint32_t zil_dt_buffer_clear(zil_dt_buffer_hdl *handle) {
  return control(handle, clear_header);
}

uint32_t zil_dt_buffer_pause(zil_dt_buffer_hdl *handle) {
  return control(handle, [](BufferHeader *hdr) { set_bits(&hdr->flags, kFlagPaused); });
}

uint32_t zil_dt_buffer_unpause(zil_dt_buffer_hdl *handle) {
  return control(handle, [](BufferHeader *hdr) { clear_bits(&hdr->flags, kFlagPaused); });
}

uint32_t zil_dt_buffer_set_one_shot_mode(zil_dt_buffer_hdl *handle) {
  return control(handle, [](BufferHeader *hdr) {
    set_bits(&hdr->flags, kFlagOneShot);
    clear_header(hdr);
  });
}

uint32_t zil_dt_buffer_unset_one_shot_mode(zil_dt_buffer_hdl *handle) {
  return control(handle, [](BufferHeader *hdr) {
    clear_bits(&hdr->flags, kFlagOneShot | kFlagOneShotFull);
  });
}

uint32_t zil_dt_buffer_get_attr(zil_dt_buffer_hdl *handle, zil_dt_buffer_attr *out) {
  if (!out) return EINVAL;
  return control(handle, [out](BufferHeader *hdr) {
    std::memset(out, 0, sizeof *out);
    header_name(hdr, out->name);
    out->first_size = load(&hdr->first_size);
    out->size = load(&hdr->size);
    out->dropped = load(&hdr->dropped);
    out->written = written_of(hdr);
    const uint32_t flags = load(&hdr->flags);
    out->paused = (flags & kFlagPaused) ? 1 : 0;
    out->one_shot = (flags & kFlagOneShot) ? 1 : 0;
    out->one_shot_full = (flags & kFlagOneShotFull) ? 1 : 0;
    out->clear_sec = load(&hdr->clear_sec);
    out->clear_nsec = load(&hdr->clear_nsec);
  });
}

uint32_t zil_dt_buffer_resize(zil_dt_buffer_hdl *handle, uint32_t flags, uint32_t size) {
  if (!handle || (size == 0 && flags == 0)) return EINVAL;
  const uint32_t blocks = blocks_for(size);
  if (blocks == 0) return EINVAL;
  if (const uint32_t rc = ctl_begin(handle)) return rc;
  BufferHeader *old_hdr = header_of(handle);
  if (load(&old_hdr->size) == size) {
    ctl_end(handle);
    return 0;
  }
  if (lock_exclusive(handle) != 0) {
    ctl_end(handle);
    return EAGAIN;
  }
  char name[kNameSize];
  header_name(old_hdr, name);
  char object[kNameSize + 8];
  std::snprintf(object, sizeof object, "%s.zdt", name);

  uint32_t rc = zil_shm_unlink(object);
  if (rc != 0 && rc != ENOENT) {
    unlock_exclusive(handle);
    ctl_end(handle);
    return rc;
  }
  registry_release(name);
  zil_shm_hdl fresh = {};
  rc = buffer_map(&fresh, name, size, blocks, true);
  if (rc == 0) {
    auto *new_hdr = static_cast<BufferHeader *>(fresh.addr);
    store(&new_hdr->first_size, load(&old_hdr->first_size));
    store(&new_hdr->level, load(&old_hdr->level));
    // The new segment's control flag stays held until the operation ends.
    store(&new_hdr->flags, (load(&old_hdr->flags) & ~kFlagOneShotFull) | kFlagControl);
  } else if (rc == EEXIST) {
    // Another process made the buffer anew meanwhile: it holds the name; make
    // sure the registry does too, and let every handle move to it.
    registry_take(name);
  } else if (restore(old_hdr, name, &fresh) != 0) {
    fresh = {};
  }
  set_bits(&old_hdr->flags, kFlagReplaced);
  if (fresh.addr) {
    clear_bits(&old_hdr->flags, kFlagControl);
    zil_shm_hdl old = handle->shm;
    handle->shm = fresh;
    zil_shm_close(&old);
  }
  const uint32_t unlock_rc = unlock_exclusive(handle);
  ctl_end(handle);
  return rc != 0 ? rc : unlock_rc;
}
