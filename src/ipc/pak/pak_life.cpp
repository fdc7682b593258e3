// The life of a packet: the process parameters, allocation, release and
// duplication.
#include <zil/zil_mem.h>
#include <zil/zil_pak.h>

#include <cstring>

#include "lock_int.h"
#include "pak_int.h"

namespace {
constexpr auto kMem = ZIL_MEM_PAK;
}  // namespace

// At 0 only events of level kAlways pass, such as a successful registration.
uint32_t zil_pak_trace_level = 0;
// Stays NULL until make_event_buffer runs for the first event that is let through.
zil_dt_buffer_hdl *zil_pak_event_buffer = nullptr;

namespace zil::pak {

// Registration holds it across its check and its store; params() reads without it.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
// Set at most once and never freed or replaced, so a pointer obtained from params() stays valid
// for good.
const zil_pak_params *g_params = nullptr;

// The block of the library's own allocator goes back through this.
void tracked_release(void *block) { zil_named_free(block); }
}  // namespace

// The acquire load pairs with the release store in registration: whoever sees the pointer also
// sees the filled copy behind it.
const zil_pak_params *params() { return __atomic_load_n(&g_params, __ATOMIC_ACQUIRE); }

// Header, headroom and datagram share one block, so a single release call returns them all. With a
// headroom of 64 and len 100, the datagram starts 64 bytes after the header and data_end is its
// byte 99.
zil_pak *allocate(uint32_t len) {
  const zil_pak_params *p = params();
  const uint32_t headroom = p ? p->encap_headroom : ZIL_PAK_DEFAULT_HEADROOM;
  const uint32_t bytes = static_cast<uint32_t>(sizeof(zil_pak)) + headroom + len;
  void *block;
  void (*release)(void *);
  // Registration accepts the callbacks only as a pair, so a set alloc_cb means free_cb is set as
  // well and release is never NULL.
  if (p && p->alloc_cb) {
    block = p->alloc_cb(bytes);
    release = p->free_cb;
  } else {
    block = _zil_named_tcalloc(1, bytes, kMem);
    release = tracked_release;
  }
  if (!block) return nullptr;
  // The header is set whole here, whatever the callback's block held; its
  // all-zero context queue is an empty queue without a bound.
  auto *pak = static_cast<zil_pak *>(block);
  // Only the header is cleared. Headroom and datagram keep whatever the allocator delivered.
  std::memset(pak, 0, sizeof *pak);
  unsigned char *start = static_cast<unsigned char *>(block) + sizeof(zil_pak) + headroom;
  // Every name starts at the first datagram byte, so none is unset in a new packet.
  for (auto &o : pak->offset) o = start;
  pak->datagram_size = static_cast<uint16_t>(len);
  // Points at the last byte, not past it, which is why len must be at least 1.
  pak->data_end = start + len - 1;
  pak->release = release;
  return pak;
}

}  // namespace zil::pak

using namespace zil;

uint32_t zil_pak_params_register_lnx(const zil_pak_params *p) {
  // The two negations compare whether each callback is set: both or neither pass. One alone would
  // pair a block with the wrong way of freeing it.
  if (!p || !p->alloc_cb != !p->free_cb || p->encap_headroom > ZIL_PAK_MAX_HEADROOM) {
    PAK_INVALID("params register");
    return status::kInvalid;
  }
  ScopedLock hold(&pak::g_mutex);
  // Tested under the lock, so of two callers racing to register only one finds NULL. A later
  // registration gets kBusy even with equal values.
  if (pak::params()) {
    hold.unlock();
    PAK_ERROR("params register failed (busy), params=%p", static_cast<const void *>(p));
    return status::kBusy;
  }
  auto *copy = static_cast<zil_pak_params *>(_zil_named_tcalloc(1, sizeof(zil_pak_params), kMem));
  if (!copy) {
    hold.unlock();
    PAK_NO_MEMORY("params register");
    return status::kNoMemory;
  }
  *copy = *p;
  // Stored only after the copy is filled. The caller's structure is not kept and may go away after
  // the call.
  __atomic_store_n(&pak::g_params, copy, __ATOMIC_RELEASE);
  hold.unlock();
  PAK_EVENT(pak::kAlways, "params register ok, alloc_cb=%p, free_cb=%p, encap=%u",
            reinterpret_cast<void *>(p->alloc_cb), reinterpret_cast<void *>(p->free_cb),
            unsigned{p->encap_headroom});
  return 0;
}

uint32_t zil_pak_get_buffer(uint32_t len, zil_pak **out) {
  // The upper bound keeps len within the 16 bits of datagram_size, where 65536 would become 0.
  if (len == 0 || len > ZIL_PAK_MAX_DATAGRAM || !out) {
    PAK_INVALID("alloc");
    return status::kInvalid;
  }
  zil_pak *pak = pak::allocate(len);
  if (!pak) {
    PAK_NO_MEMORY("pak alloc");
    return status::kNoMemory;
  }
  *out = pak;
  PAK_EVENT(pak::kChanges, "alloc ok, pak=%p, len=%lu", static_cast<void *>(pak),
            static_cast<unsigned long>(len));
  return 0;
}

uint32_t zil_pak_from_buf_lnx(const void *buf, uint32_t len, zil_pak **out) {
  // Checked before anything is allocated, so a refusal leaves no packet behind.
  if (!buf) {
    PAK_INVALID("buf from native");
    return status::kInvalid;
  }
  zil_pak *pak = nullptr;
  if (const uint32_t rc = zil_pak_get_buffer(len, &pak)) return rc;
  // The bytes are copied behind the headroom, so the caller keeps ownership of buf.
  std::memcpy(pak->offset[0], buf, len);
  *out = pak;
  PAK_EVENT(pak::kGetters, "from buffer ok, buf=%p, pak=%p", buf, static_cast<void *>(pak));
  return 0;
}

namespace zil::pak {
// A block carries its data inline, so one free per block is enough.
void free_contexts(zil_pak *pak) {
  while (pak->contexts.head) zil_named_free(zil_queue_dequeue(&pak->contexts));
}
}  // namespace zil::pak

uint32_t zil_pak_return_buffer(zil_pak **pakp) {
  if (!pakp || !*pakp) {
    PAK_INVALID("return");
    return status::kInvalid;
  }
  zil_pak *pak = *pakp;
  // Freeing a queued packet would leave its queue pointing at released memory. The caller's
  // pointer is left as it was, so the call can be repeated after a dequeue.
  if (pak->on_queue || pak->link) {
    PAK_ERROR("return failed, on queue, pak=%p", static_cast<void *>(pak));
    return status::kBusy;
  }
  // Must precede the release, because the head of the context queue lives in the packet's own
  // block.
  pak::free_contexts(pak);
  // Each packet goes back to the allocator that made it, whatever was
  // registered since.
  pak->release(pak);
  *pakp = nullptr;
  PAK_EVENT(pak::kChanges, "return ok, pak=%p", static_cast<void *>(pak));
  return 0;
}

uint32_t zil_pak_duplicate(const zil_pak *pak, zil_pak **out) {
  if (!pak || !out) {
    PAK_INVALID("dup");
    return status::kInvalid;
  }
  zil_pak *dup = nullptr;
  if (const uint32_t rc = zil_pak_get_buffer(pak->datagram_size, &dup)) {
    PAK_ERROR("dup failed due to alloc, pak=%p", static_cast<const void *>(pak));
    return rc;
  }
  // Only the datagram is copied; the new packet has its own headroom, whose bytes are not taken
  // over.
  std::memcpy(dup->offset[0], pak->offset[0], pak->datagram_size);
  // Offsets are copied as byte offsets; the source's lie inside its
  // datagram of the same size.
  for (uint32_t name = 1; name < pak::kNames; ++name) {
    // Name 0 is the base and needs no check. For the others, an unset offset or one outside the
    // datagram refuses the whole duplicate, and the new packet is returned first so that it does
    // not leak.
    if (!pak->offset[name] || pak->offset[name] < pak->offset[0] ||
        pak::offset_of(pak, name) >= pak->datagram_size) {
      zil_pak_return_buffer(&dup);
      PAK_INVALID("dup");
      return status::kInvalid;
    }
    // A source offset 20 bytes into its datagram becomes 20 bytes into the new one, wherever the
    // two blocks lie.
    dup->offset[name] = dup->offset[0] + pak::offset_of(pak, name);
  }
  // Contexts, link and queue flag are not carried over, so the duplicate of a queued packet can be
  // enqueued or returned at once.
  dup->proto_id = pak->proto_id;
  dup->if_input = pak->if_input;
  dup->if_output = pak->if_output;
  *out = dup;
  PAK_EVENT(pak::kChanges, "dup ok, pak=%p, dup=%p", static_cast<const void *>(pak),
            static_cast<void *>(dup));
  return 0;
}

// A clone is a full copy: writing to one packet does not show in the other.
uint32_t zil_pak_clone(const zil_pak *pak, zil_pak **out) { return zil_pak_duplicate(pak, out); }
