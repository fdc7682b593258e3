// Trace buffers: creating, attaching, mapping and checking a segment,
// closing and destroying handles.
#include <zil/zil_dt.h>
#include <zil/zil_mem.h>
#include <zil/zil_ppm.h>
#include <zil/zil_shm.h>
#include <zil/zil_time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dt_ring_int.h"

// Makes, attaches, checks and tears down the shared segment behind a trace buffer handle. Init and
// open both end in handle_make, which opens the tracepoint list, allocates the handle and maps the
// segment through buffer_map; a segment made anew is filled by segment_init before header_valid
// judges it. Close and destroy both take the handle away from other threads with handle_take, and
// handle_free then undoes handle_make's steps. Destroy also gives up the registry entry and
// unlinks the object.
constexpr uint32_t kMem = ZIL_MEM_ZDT;

namespace zil::dt {
namespace {

// Longest buffer name the calls accept.
constexpr size_t kMaxNameLength = 128;

// Lives on buffer_map's stack and reaches segment_init through a void pointer, so it is good for
// the length of that call.
struct SegmentInit {
  const char *name;
  uint32_t size;
  uint32_t blocks;
  uint32_t level;
};

// The longest accepted name takes 128 + 4 + 1 = 133 of the 136 bytes, so the suffix is not cut
// off.
void object_name(const char *name, char (&out)[kMaxNameLength + 8]) {
  std::snprintf(out, sizeof out, "%s.zdt", name);
}

// Run once, by the process that creates the segment.
int32_t segment_init(zil_shm_hdl *view, void *arg) {
  const SegmentInit *init = static_cast<const SegmentInit *>(arg);
  auto *hdr = static_cast<BufferHeader *>(view->addr);
  std::memset(hdr, 0, sizeof *hdr);
  hdr->magic = kMagic;
  hdr->version = kFormatVersion;
  // The memset above supplies the terminator, as the copy stops one byte short of the field.
  std::strncpy(hdr->name, init->name, kNameSize - 1);
  hdr->blocks = init->blocks;
  hdr->first_size = init->size;
  hdr->size = init->size;
  hdr->level = init->level;
  // One nanosecond before now, so that records written at this very
  // instant count as newer than the clear.
  now(&hdr->clear_sec, &hdr->clear_nsec);
  // Borrow a second: 100 s and 0 ns become 99 s and 999,999,999 ns.
  if (hdr->clear_nsec == 0) {
    hdr->clear_nsec = 999999999;
    --hdr->clear_sec;
  } else {
    --hdr->clear_nsec;
  }
  uint32_t *controls = controls_of(hdr);
  for (uint32_t i = 0; i < init->blocks; ++i) controls[i] = kFreeControl;
  const uint32_t redzone = kRedzone;
  // Index blocks is one past the last block; header_valid looks for the redzone word there.
  std::memcpy(block_of(hdr, init->blocks, init->blocks), &redzone, sizeof redzone);
  return static_cast<int32_t>(registry_take(hdr->name));
}

// A property per buffer overrides the level; unset, or outside 0..7 (say 9), it gives
// kDefaultLevel.
uint32_t level_for(const char *name) {
  char key[kMaxNameLength + 32];
  std::snprintf(key, sizeof key, "zil.trace.level.%s", name);
  int32_t level = -1;
  zil_ppm_get_integer(key, -1, &level);
  return level >= 0 && level <= 7 ? static_cast<uint32_t>(level) : kDefaultLevel;
}

bool name_fits(const char *name) { return std::strlen(name) <= kMaxNameLength; }

zil_dt_buffer_hdl *handle_new() {
  return static_cast<zil_dt_buffer_hdl *>(_zil_named_tcalloc(1, sizeof(zil_dt_buffer_hdl), kMem));
}

// Open the list, make the handle and map the segment (blocks 0: attach).
uint32_t handle_make(zil_dt_buffer_hdl **out, const char *name, uint32_t size, uint32_t blocks) {
  // Each handle keeps the list open until handle_free, so the failure paths below must close it
  // again.
  if (const uint32_t rc = zil_dt_tp_list_open()) return rc;
  zil_dt_buffer_hdl *h = handle_new();
  if (!h) {
    zil_dt_tp_list_close();
    return ENOMEM;
  }
  if (const uint32_t rc = buffer_map(&h->shm, name, size, blocks, false)) {
    zil_named_free(h);
    zil_dt_tp_list_close();
    return rc;
  }
  *out = h;
  return 0;
}

// Clear the caller's handle word first, so that no new use starts through
// it, then wait for the users of the moment and take the handle for good.
zil_dt_buffer_hdl *handle_take(zil_dt_buffer_hdl **handle) {
  // Of two threads closing through the same word, one gets the pointer and the other null, so the
  // handle is freed once.
  zil_dt_buffer_hdl *h = __atomic_exchange_n(handle, nullptr, __ATOMIC_ACQ_REL);
  if (!h) return nullptr;
  for (;;) {
    if (!take_word(h)) continue;  // another thread remaps: it ends soon
    // Returns with the word and the exclusive lock still held, because the handle is freed next.
    if (lock_exclusive(h) == 0) return h;
    release_word(h);
  }
}

void handle_free(zil_dt_buffer_hdl *h) {
  zil_shm_close(&h->shm);
  zil_named_free(h);
  zil_dt_tp_list_close();
}

}  // namespace

// Rounds up, so kBlockSize + 1 bytes need two blocks before the minimum applies. 0 means too
// large, not empty: zero bytes give kMinBlocks.
uint32_t blocks_for(uint64_t bytes) {
  const uint64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
  if (blocks > kMaxBlocks) return 0;
  return blocks < kMinBlocks ? kMinBlocks : static_cast<uint32_t>(blocks);
}

// A property of 1 or more replaces the caller's size. The product is 64 bits wide because
// 4,194,304 KB is already 2^32 bytes.
uint64_t effective_size(const char *name, uint32_t size) {
  char key[kMaxNameLength + 32];
  std::snprintf(key, sizeof key, "zil.trace.kbytes.%s", name);
  int32_t kbytes = -1;
  zil_ppm_get_integer(key, -1, &kbytes);
  return kbytes >= 1 ? static_cast<uint64_t>(kbytes) * 1024 : size;
}

void now(uint32_t *sec, uint32_t *nsec) {
  struct timespec ts = {};
  zil_time_get_timespec_realtime(&ts);
  *sec = static_cast<uint32_t>(ts.tv_sec);
  *nsec = static_cast<uint32_t>(ts.tv_nsec);
}

bool header_valid(const zil_shm_hdl *shm) {
  if (!shm->addr || shm->size < zil_dt_buffer_get_size(kMinBlocks)) return false;
  auto *hdr = static_cast<BufferHeader *>(shm->addr);
  const uint32_t blocks = load(&hdr->blocks);
  if (load(&hdr->magic) != kMagic || load(&hdr->version) != kFormatVersion) return false;
  // The count comes from shared memory: bound it before get_size multiplies it in 32 bits, and
  // check the mapping's size before reading the redzone behind the last block.
  if (blocks < kMinBlocks || blocks > kMaxBlocks) return false;
  if (zil_dt_buffer_get_size(blocks) > shm->size) return false;
  uint32_t redzone = 0;
  std::memcpy(&redzone, block_of(hdr, blocks, blocks), sizeof redzone);
  return redzone == kRedzone;
}

void header_name(const BufferHeader *hdr, char *out) {
  std::memcpy(out, hdr->name, kNameSize);
  out[kNameSize - 1] = '\0';
}

// With blocks 0 it attaches to an existing segment, otherwise it may create one. On EBADF the
// mapping is closed again, so callers have nothing to undo.
uint32_t buffer_map(zil_shm_hdl *shm, const char *name, uint32_t size, uint32_t blocks,
                    bool exclusive) {
  char object[kMaxNameLength + 8];
  object_name(name, object);
  uint32_t rc;
  if (blocks != 0) {
    SegmentInit init = {name, size, blocks, level_for(name)};
    const uint32_t flags = ZIL_SHM_CREATE | (exclusive ? ZIL_SHM_EXCLUSIVE : 0);
    rc = zil_shm_safe_open(object, flags, zil_dt_buffer_get_size(blocks), kSegmentVersion,
                           segment_init, &init, kInitWaitPolls, shm);
  } else {
    rc = zil_shm_safe_open(object, 0, 0, kSegmentVersion, nullptr, nullptr, kInitWaitPolls, shm);
  }
  if (rc != 0) return rc;
  if (!header_valid(shm)) {
    zil_shm_close(shm);
    return EBADF;
  }
  return 0;
}

}  // namespace zil::dt

using namespace zil::dt;

// 68 bytes a block include its 32-bit control word, and the last 4 are the redzone: 100 blocks
// take 6,804 bytes beyond the header, before rounding.
uint32_t zil_dt_buffer_get_size(uint32_t blocks) {
  return zil_round32bit(sizeof(BufferHeader) + 68 * blocks + 4);
}

uint32_t zil_dt_buffer_init(zil_dt_buffer_hdl **out, const char *name, uint32_t flags,
                            uint32_t size) {
  if (!out || !name || std::strchr(name, '/') || !name_fits(name)) return EINVAL;
  if (size == 0 && flags == 0) return EINVAL;
  const uint64_t bytes = effective_size(name, size);
  // Size 0 with nonzero flags gets here unless the property supplies a size, and means attach.
  if (bytes == 0) return handle_make(out, name, 0, 0);
  const uint32_t blocks = blocks_for(bytes);
  if (blocks == 0) return EINVAL;
  return handle_make(out, name, static_cast<uint32_t>(bytes), blocks);
}

uint32_t zil_dt_buffer_open(zil_dt_buffer_hdl **out, const char *name) {
  if (!out || !name || !name_fits(name)) return EINVAL;
  return handle_make(out, name, 0, 0);
}

// A handle word that is already null is no error, so closing twice returns 0.
uint32_t zil_dt_buffer_close(zil_dt_buffer_hdl **handle) {
  if (!handle) return EINVAL;
  if (zil_dt_buffer_hdl *h = handle_take(handle)) handle_free(h);
  return 0;
}

uint32_t zil_dt_buffer_destroy(zil_dt_buffer_hdl **handle) {
  if (!handle || !*handle) return EINVAL;
  zil_dt_buffer_hdl *h = handle_take(handle);
  if (!h) return EINVAL;
  char name[kNameSize];
  // Copy the name out now: handle_free closes the mapping it lies in.
  header_name(header_of(h), name);
  registry_release(name);
  handle_free(h);
  char object[kMaxNameLength + 8];
  std::snprintf(object, sizeof object, "%s.zdt", name);
  const uint32_t rc = zil_shm_unlink(object);
  // An object that is already gone counts as destroyed.
  return rc == ENOENT ? 0 : rc;
}
