// The header fields of a packet, its named offsets, and its head and tail
// room. Every bound is computed on byte offsets from the datagram start.
#include <zil/zil_pak.h>

#include "pak_int.h"

using namespace zil;

namespace {

// The header-field calls refuse a NULL packet or output pointer with their words.
#define PAK_REFUSE_NULL(pak, out, words) \
  do {                                   \
    if (!(pak) || !(out)) {              \
      PAK_INVALID(words);                \
      return status::kInvalid;           \
    }                                    \
  } while (0)

// Headroom and tailroom in bytes, from the block's own bounds.
uint32_t headroom(const zil_pak *pak) {
  // The packet structure is followed by its head space in the same block, so the distance from the
  // structure's end to the datagram start is what add_head may claim.
  const auto *header_end = reinterpret_cast<const unsigned char *>(pak + 1);
  return static_cast<uint32_t>(pak->offset[0] - header_end);
}
uint32_t tailroom(const zil_pak *pak) {
  // data_end is the last usable byte itself, hence the 1. Counting from one base, a data_end at
  // 1999, a start at 100 and a size of 500 leave 2000 - 600 = 1400 bytes.
  return static_cast<uint32_t>(pak->data_end + 1 - (pak->offset[0] + pak->datagram_size));
}

}  // namespace

// Gives out the packet's own bytes, not a copy. After zil_pak_trim_head or zil_pak_add_head the
// pointer no longer marks the start, and any resize outdates the length, so callers must ask
// again.
uint32_t zil_pak_get_data_ptr_lnx(const zil_pak *pak, void **data, uint32_t *len) {
  if (!pak || !data || !len) {
    PAK_INVALID("data ptr from native");
    return status::kInvalid;
  }
  *data = pak->offset[0];
  *len = pak->datagram_size;
  PAK_EVENT(pak::kGetters, "get data ptr ok, pak=%p, buf=%p", static_cast<const void *>(pak), *data);
  return 0;
}

uint32_t zil_pak_get_datagram_size(const zil_pak *pak, uint32_t *out) {
  // The macro returns from this function on NULL, so the lines after it can use both pointers.
  PAK_REFUSE_NULL(pak, out, "dgram size get");
  *out = pak->datagram_size;
  PAK_EVENT(pak::kGetters, "get dgram size ok, pak=%p, len=%lu", static_cast<const void *>(pak),
            static_cast<unsigned long>(*out));
  return 0;
}

uint32_t zil_pak_get_priority(const zil_pak *pak, uint32_t *out) {
  PAK_REFUSE_NULL(pak, out, "priority get");
  *out = pak->priority;
  PAK_EVENT(pak::kGetters, "get priority ok, pak=%p, prio=%d", static_cast<const void *>(pak),
            static_cast<int>(*out));
  return 0;
}

uint32_t zil_pak_set_priority(zil_pak *pak, int32_t priority) {
  // There is no output pointer here, so the packet fills both places of the check.
  PAK_REFUSE_NULL(pak, pak, "priority set");
  // Signed on the way in, unsigned in the packet: -1 is stored as 0xFFFFFFFF, the getter returns
  // that value, and the trace shows it as -1 again.
  pak->priority = static_cast<uint32_t>(priority);
  PAK_EVENT(pak::kGetters, "set priority ok, pak=%p, prio=%d", static_cast<void *>(pak),
            static_cast<int>(priority));
  return 0;
}

uint32_t zil_pak_get_proto_id(const zil_pak *pak, uint32_t *out) {
  PAK_REFUSE_NULL(pak, out, "proto id get");
  *out = pak->proto_id;
  PAK_EVENT(pak::kGetters, "get proto id ok, pak=%p, id=%d", static_cast<const void *>(pak),
            static_cast<int>(*out));
  return 0;
}

uint32_t zil_pak_set_proto_id(zil_pak *pak, int32_t proto_id) {
  PAK_REFUSE_NULL(pak, pak, "proto id set");
  // Kept bit for bit like the priority, with no range check.
  pak->proto_id = static_cast<uint32_t>(proto_id);
  PAK_EVENT(pak::kGetters, "set proto id ok, pak=%p, id=%d", static_cast<void *>(pak),
            static_cast<int>(proto_id));
  return 0;
}

// Interface handles are printed whole (64 bits) in both builds.
uint32_t zil_pak_get_if_input(const zil_pak *pak, uint64_t *out) {
  PAK_REFUSE_NULL(pak, out, "if input get");
  *out = pak->if_input;
  PAK_EVENT(pak::kGetters, "get if input ok, pak=%p, ifh=0x%llx", static_cast<const void *>(pak),
            static_cast<unsigned long long>(*out));
  return 0;
}

uint32_t zil_pak_set_if_input(zil_pak *pak, uint64_t ifh) {
  PAK_REFUSE_NULL(pak, pak, "if input set");
  // Stored as given; nothing here checks that such an interface exists.
  pak->if_input = ifh;
  PAK_EVENT(pak::kGetters, "set if input ok, pak=%p, ifh=0x%llx", static_cast<void *>(pak),
            static_cast<unsigned long long>(ifh));
  return 0;
}

uint32_t zil_pak_get_if_output(const zil_pak *pak, uint64_t *out) {
  PAK_REFUSE_NULL(pak, out, "if output get");
  *out = pak->if_output;
  PAK_EVENT(pak::kGetters, "get if output ok, pak=%p, ifh=0x%llx", static_cast<const void *>(pak),
            static_cast<unsigned long long>(*out));
  return 0;
}

uint32_t zil_pak_set_if_output(zil_pak *pak, uint64_t ifh) {
  PAK_REFUSE_NULL(pak, pak, "if output set");
  pak->if_output = ifh;
  PAK_EVENT(pak::kGetters, "set if output ok, pak=%p, ifh=0x%llx", static_cast<void *>(pak),
            static_cast<unsigned long long>(ifh));
  return 0;
}

uint32_t zil_pak_get_offset(const zil_pak *pak, uint32_t name, uint32_t *out) {
  // Name 0, the datagram start, may be read here, while setting or adjusting it is refused.
  if (!pak || !out || name >= pak::kNames) {
    PAK_INVALID("offset get");
    return status::kInvalid;
  }
  // A null pointer marks an offset that has no position yet. zil_pak_dump asks for all the
  // offsets, so one such name makes its header part fail.
  if (!pak->offset[name]) {
    PAK_INVALID("offset get named");
    return status::kInvalid;
  }
  *out = pak::offset_of(pak, name);
  PAK_EVENT(pak::kGetters, "get offset ok, pak=%p, type=%d, offset=%lu",
            static_cast<const void *>(pak), static_cast<int>(name),
            static_cast<unsigned long>(*out));
  return 0;
}

uint32_t zil_pak_set_offset(zil_pak *pak, uint32_t name, uint32_t off) {
  // The offset must name an existing byte: in a datagram of 100 bytes 99 is accepted and 100
  // refused, and an empty datagram accepts none. Name 0 is left to the head calls, which keep the
  // size in step with the start.
  if (!pak || name == 0 || name >= pak::kNames || off >= pak->datagram_size) {
    PAK_INVALID("offset set");
    return status::kInvalid;
  }
  // Kept as a pointer, so it stays on the same byte when the start moves.
  pak->offset[name] = pak->offset[0] + off;
  PAK_EVENT(pak::kGetters, "set offset ok, pak=%p, type=%d, offset=%lu", static_cast<void *>(pak),
            static_cast<int>(name), static_cast<unsigned long>(off));
  return 0;
}

uint32_t zil_pak_adjust_offset(zil_pak *pak, uint32_t name, uint32_t delta) {
  static constexpr const char *kWords[pak::kNames] = {"offset adjust", "offset adjust net",
                                                      "offset adjust trans", "offset adjust app"};
  if (!pak || name == 0 || name >= pak::kNames || !pak->offset[name]) {
    // A null packet or a name past the table uses entry 0, so the array is never read out of
    // bounds.
    PAK_INVALID(kWords[pak && name < pak::kNames ? name : 0]);
    return status::kInvalid;
  }
  // Modulo 2^32 on the byte offset: a two's-complement delta moves back,
  // and a move before the start wraps to a large offset that is refused.
  const uint32_t now = pak->offset[name] < pak->offset[0] ? UINT32_MAX : pak::offset_of(pak, name);
  // From offset 20, a delta of 0xFFFFFFF6 (-10) gives 10, while -30 wraps to 4294967286 and fails
  // the size check.
  const uint32_t moved = now + delta;
  if (moved >= pak->datagram_size) {
    PAK_INVALID(kWords[name]);
    return status::kInvalid;
  }
  pak->offset[name] = pak->offset[0] + moved;
  PAK_EVENT(pak::kGetters, "adjust offset ok, pak=%p, type=%d, offset=%lu",
            static_cast<void *>(pak), static_cast<int>(name), static_cast<unsigned long>(moved));
  return 0;
}

uint32_t zil_pak_trim_head(zil_pak *pak, uint32_t n) {
  // Trimming the whole datagram is allowed and leaves a size of 0.
  if (!pak || n > pak->datagram_size) {
    PAK_INVALID("trim head");
    return status::kInvalid;
  }
  unsigned char *start = pak->offset[0] + n;
  // Offsets left behind by the new start are pulled up to it. After trimming 20 bytes, one at 14
  // becomes 0, and one at 34 keeps its byte and now reads as 14.
  for (uint32_t name = 1; name < pak::kNames; ++name)
    if (pak->offset[name] < start) pak->offset[name] = start;
  pak->offset[0] = start;
  pak->datagram_size = static_cast<uint16_t>(pak->datagram_size - n);
  PAK_EVENT(pak::kChanges, "trim head ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
            static_cast<unsigned long>(n));
  return 0;
}

uint32_t zil_pak_add_head(zil_pak *pak, uint32_t n) {
  if (!pak) {
    PAK_INVALID("add head");
    return status::kInvalid;
  }
  // Missing room in the block is reported as no memory; exceeding the datagram limit below is an
  // invalid call.
  if (n > headroom(pak)) {
    PAK_NO_MEMORY("pak add head");
    return status::kNoMemory;
  }
  // Subtracting from the limit, rather than adding n to the size, avoids overflow, and keeps the
  // new size within the limit before it is narrowed to 16 bits.
  if (n > ZIL_PAK_MAX_DATAGRAM - pak->datagram_size) {
    PAK_INVALID("add head");
    return status::kInvalid;
  }
  // The bytes gained are not cleared, so the caller has to fill them. Named offsets keep their
  // bytes and so count higher: after adding 14, an offset of 20 reads as 34.
  pak->offset[0] -= n;
  pak->datagram_size = static_cast<uint16_t>(pak->datagram_size + n);
  PAK_EVENT(pak::kChanges, "add head ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
            static_cast<unsigned long>(n));
  return 0;
}

uint32_t zil_pak_trim_tail(zil_pak *pak, uint32_t n) {
  if (!pak || n > pak->datagram_size) {
    PAK_INVALID("trim tail");
    return status::kInvalid;
  }
  pak->datagram_size = static_cast<uint16_t>(pak->datagram_size - n);
  // Taken after the size has shrunk, so this is one past the last remaining byte.
  const unsigned char *end = pak->offset[0] + pak->datagram_size;
  // Offsets that lost their byte go back to the start, not to the new end. Cutting 40 from 100
  // bytes leaves one at 59 alone and sends those at 60 and 80 to 0.
  for (uint32_t name = 1; name < pak::kNames; ++name)
    if (pak->offset[name] >= end) pak->offset[name] = pak->offset[0];
  PAK_EVENT(pak::kChanges, "trim tail ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
            static_cast<unsigned long>(n));
  return 0;
}

uint32_t zil_pak_add_tail(zil_pak *pak, uint32_t n) {
  if (!pak) {
    PAK_INVALID("add tail");
    return status::kInvalid;
  }
  // Must come before the size grows, since tailroom is worked out from the current size.
  if (n > tailroom(pak)) {
    PAK_NO_MEMORY("pak add tail");
    return status::kNoMemory;
  }
  if (n > ZIL_PAK_MAX_DATAGRAM - pak->datagram_size) {
    PAK_INVALID("add tail");
    return status::kInvalid;
  }
  // Only the size changes: the start and the named offsets stay put, and the new bytes hold
  // whatever the block had there until the caller writes them.
  pak->datagram_size = static_cast<uint16_t>(pak->datagram_size + n);
  PAK_EVENT(pak::kChanges, "add tail ok, pak=%p, bytes=%lu", static_cast<void *>(pak),
            static_cast<unsigned long>(n));
  return 0;
}
