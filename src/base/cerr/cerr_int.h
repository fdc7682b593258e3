// Private to the error-code sources (src/base/cerr/): the layouts of
// the shared segments and the helpers that registration, publication,
// lookup and decoding share.
#pragma once

#include <zil/zil_cerr.h>
#include <zil/zil_shm.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "lock_int.h"

namespace zil::cerr {

// Codes of the library's own table.
constexpr uint32_t kErrInvalid = 0xA0010216u;
constexpr uint32_t kErrCorruptRecord = 0xA0010416u;
constexpr uint32_t kErrCorruptShm = 0xA0010816u;
constexpr uint32_t kErrNoHeap = 0xC001060Cu;
constexpr uint32_t kErrShm = 0xC0010A00u;   // | errno of the shared-memory call
constexpr uint32_t kErrLock = 0xC0010C00u;  // | errno of the lock

// State word of the header and of every table segment.
constexpr uint32_t kStateNew = 0;
constexpr uint32_t kStateInitialising = 0x12341234u;
constexpr uint32_t kStateReady = 0xABCDEF00u;

constexpr uint32_t kSlotCount = ZIL_CERRNO_SUBSYSTEM_MAX + 1;
constexpr uint32_t kNameSize = 64;  // of a table segment's name field

// "cerr_map_hdr": one per system. Every word is written by other
// processes, so it is read and written with atomic accesses only.
struct SharedHeader {
  uint32_t state;
  uint32_t lock;               // 0 free, 1 held by a publisher
  uint32_t slots[kSlotCount];  // u16 major then u16 minor; 0.0 = nothing published
};
static_assert(sizeof(SharedHeader) == 32776);
static_assert(offsetof(SharedHeader, state) == 0);
static_assert(offsetof(SharedHeader, lock) == 4);
static_assert(offsetof(SharedHeader, slots) == 8);

// Start of a "cerr_map.<subsystem>.<major>.<minor>" segment; count entries
// follow at offset 76.
struct SharedTableHead {
  uint32_t state;
  uint32_t subsystem;
  char name[kNameSize];  // NUL-terminated when intact
  uint32_t count;
};
static_assert(sizeof(SharedTableHead) == 76);
static_assert(offsetof(SharedTableHead, state) == 0);
static_assert(offsetof(SharedTableHead, subsystem) == 4);
static_assert(offsetof(SharedTableHead, name) == 8);
static_assert(offsetof(SharedTableHead, count) == 72);

struct SharedEntry {
  uint32_t code;
  char text[ZIL_CERRNO_TEXT_SIZE];  // NUL-terminated when intact
  uint8_t zero[2];
};
static_assert(sizeof(SharedEntry) == 256);
static_assert(offsetof(SharedEntry, code) == 0);
static_assert(offsetof(SharedEntry, text) == 4);
static_assert(sizeof(zil_cerrno_entry) == 256);  // copies use the same stride

// A table's version as a header slot holds it.
struct Version {
  uint16_t major;
  uint16_t minor;

  bool none() const { return major == 0 && minor == 0; }
  bool operator==(const Version &) const = default;
  bool newer_than(const Version &other) const {
    return major != other.major ? major > other.major : minor > other.minor;
  }
};

inline uint32_t load_shared(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline void store_shared(uint32_t *word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// A slot holds major in its first two bytes and minor in the next two; the
// whole word is read and written at once so that no reader sees half of it.
Version slot_version(const SharedHeader *header, uint32_t subsystem);
void set_slot_version(SharedHeader *header, uint32_t subsystem, Version version);

// Size of the segment of a table of count entries, or 0 when that does not
// fit 32 bits.
uint32_t table_segment_size(uint32_t count);

// Map a table's segment: create it with size when absent (size 0 only
// opens). *existed as zil_shm_open sets it. Its state word is the caller's
// to judge: a publisher, holding the header lock, claims a segment that is
// not ready; a reader uses only a ready one and never claims.
// Returns: 0 or kErrShm | errno.
uint32_t cerr_map_open(uint32_t subsystem, Version version, uint32_t size, zil_shm_hdl *shm,
                    uint32_t *existed);
// Returns: 0 or the bare errno of the unlink.
uint32_t table_unlink(uint32_t subsystem, Version version);

// The system's header, mapped once per process (creating it when absent).
// *claimed is true when this call made this process the header's
// initialiser, which then marks it ready with mark_header_ready.
// Returns: 0; kErrShm | errno; kErrCorruptShm for a header in no known state.
uint32_t header_attach(SharedHeader **header, bool *claimed);
void mark_header_ready(SharedHeader *header);
// The header once this process has mapped it, else nullptr.
SharedHeader *header_mapped();
// A mapped header may be used when it is ready, or left initialising by a
// publisher that did not finish: its slots are valid at every moment.
bool header_usable(const SharedHeader *header);

// A bounds-checked view of a cached table segment, valid while the decode
// lock is held.
struct TableView {
  const char *name;  // the 64-byte name field: not necessarily terminated
  uint32_t count;    // entries that lie wholly inside the mapping
  const SharedEntry *entries;
};

// The decode lock serialises the header mapping, the cache of mapped
// tables and every view into it within the process (take it with
// zil::ScopedLock).
pthread_mutex_t *decode_mutex();

// Find the table published for subsystem, mapping it into the cache (or
// switching the cache to a newer version). Call with the decode lock held.
bool table_find(uint32_t subsystem, TableView *view);

}  // namespace zil::cerr
