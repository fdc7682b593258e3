// Private to the heap family (and the channel families, which detach a
// channel's heap): the heap area's layout and this process's heap table.
// Never installed.
//
// Heap area: the header, then blocks in units of the heap's unit. Offsets
// count from the area's start. The header, class descriptors and block
// headers are a format shared between processes; everything read from them
// is checked against this process's own copy of the heap's figures.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zil/zil_shm.h>
#include <zil/zil_vchunk.h>

namespace zil::heap {

constexpr uint32_t kMagic = 0xFEEDBACCu;
constexpr uint32_t kClasses = 32;
constexpr uint32_t kEntries = 32;
constexpr uint32_t kNameMax = 63;

enum Kind : uint32_t { kKindFree = 0, kKindShared = 1, kKindProcess = 2 };

constexpr uint32_t kModeZero = ZIL_VCHUNK_ZERO;
constexpr uint32_t kModeProcess = ZIL_VCHUNK_PROCESS;
constexpr uint32_t kModeClosed = 1u << 16;

constexpr uint32_t kBlockAllocated = 1;
constexpr uint32_t kBlockRoot = 2;

}  // namespace zil::heap

// Block header, at the start of every block; the data follows.
struct zil_mem_vchunk_block {
  uint32_t magic;   // 0 once merged into its lower buddy
  uint32_t next;    // free list of its class (offsets)
  uint32_t prev;
  uint32_t size;    // units, a power of two
  uint32_t extent;  // units from here to the end of the root block it was split from
  uint32_t flags;   // kBlockAllocated, kBlockRoot
};
static_assert(sizeof(zil_mem_vchunk_block) == 24);

// Class descriptor k: blocks of 2^k units; the head node of their circular free list.
struct zil_mem_vchunk_class {
  uint32_t magic;
  uint32_t next;   // first free block (the descriptor's own offset when empty)
  uint32_t prev;   // last free block
  uint32_t units;  // 2^k
  uint32_t reserved[2];
  uint32_t free_blocks;
  uint32_t allocated;  // cumulative
  uint32_t freed;      // cumulative
  uint32_t first;      // the block that made the list non-empty; 0 when empty
};
static_assert(sizeof(zil_mem_vchunk_class) == 40);

struct zil_mem_vchunk_heap {
  uint32_t magic;
  uint32_t one;
  uint32_t kind;  // zil::heap::Kind
  pthread_mutex_t mutex;
  uint32_t unit;      // smallest block in bytes, a power of two
  uint32_t capacity;  // area bytes (the header alone when blocks come from process memory)
  uint32_t mode;      // kModeZero, kModeProcess, kModeClosed
  uint32_t used;      // header plus the bytes of all allocated blocks
  uint32_t overhead;  // header plus 24 per allocated block
  uint32_t top;       // the largest class the area holds
  uint32_t reserved60;
  zil_mem_vchunk_class classes[zil::heap::kClasses];
};
static_assert(offsetof(zil_mem_vchunk_heap, unit) == (sizeof(void *) == 4 ? 36 : 56));
static_assert(offsetof(zil_mem_vchunk_heap, classes) == (sizeof(void *) == 4 ? 64 : 84));
static_assert(sizeof(zil_mem_vchunk_heap) == (sizeof(void *) == 4 ? 1344 : 1368));

namespace zil::heap {

// Bytes before the first block: the header, rounded up to a multiple of 8
// (1344 on i386).
constexpr uint32_t kHeaderSize = (sizeof(zil_mem_vchunk_heap) + 7u) & ~7u;

// Bytes between a shared segment's user area (12 bytes into the mapping)
// and its heap area, where the header's pthread members can live: 4 on
// x86_64, none on i386. The heap's capacity is the user area less these.
constexpr uint32_t kShmAreaPad =
    static_cast<uint32_t>((alignof(zil_mem_vchunk_heap) - 12 % alignof(zil_mem_vchunk_heap)) %
                          alignof(zil_mem_vchunk_heap));

// One heap of this process.
struct Entry {
  std::atomic<uint32_t> handle;  // generation << 16 | index; 0 while free
  uint32_t kind;
  char name[kNameMax + 1];
  uint32_t opens;
  zil_shm_hdl shm;   // of a shared heap: its user area is the base
  uint8_t *base;     // the area
  uint32_t capacity; // this process's copy: the bounds of every offset
  uint32_t unit;
  uint32_t top;
  bool own_blocks;   // blocks come from process memory (a process heap only)
};

// The entry of an open heap, or NULL.
Entry *entry_of(uint32_t handle);

// Leave a heap without closing it for anyone else: unmap it (or release a
// process heap) and drop its table entry when this is the process's last
// open; the shared header is left as it is. Returns: 0; 1 a handle of 0
// or not open; 22 NULL or a bad index.
uint32_t detach(uint32_t *heap);

// Set a fresh area up as a heap. Returns 0, or 12 when no unit fits.
uint32_t set_up(uint8_t *area, uint32_t kind, uint32_t size, uint32_t unit, uint32_t mode);

}  // namespace zil::heap
