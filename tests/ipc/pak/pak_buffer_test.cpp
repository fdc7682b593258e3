// Packet buffers: allocation and release, registered parameters, header
// fields, named offsets, head and tail room, duplication.
#include <zil/zil_mem.h>
#include <zil/zil_pak.h>

#include <gtest/gtest.h>
#include <morv/quillo_ctl.h>

#include <cstdlib>
#include <cstring>

#include "pak_testing.h"

namespace {

using namespace zil::test;

using PakBuffer = PakTest;

// Drives packet buffers through their whole life and checks three things after each call: the
// result code, the datagram size and the named offsets. Packets start with headroom in front of
// the datagram. Trims turn datagram bytes into room, adds take that room back, and the offsets
// have to follow. Table rows each get a fresh packet, so no row depends on another. Registered
// parameters and the counting allocator's totals are shared by the whole process, so the tests
// that use them rely on starting from an unregistered state and on registering before they
// allocate.
TEST_F(PakBuffer, RoomWithoutRegisteredParameters) {
  Pak pak(100);
  void *data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(zil_pak_get_data_ptr_lnx(pak, &data, &len), 0u);
  EXPECT_EQ(len, 100u);
  // 96 bytes of headroom right behind the header record, no tailroom.
  EXPECT_EQ(static_cast<unsigned char *>(data), reinterpret_cast<unsigned char *>(pak.p + 1) + 96);
  const auto zeros = std::vector<unsigned char>(100, 0);
  EXPECT_EQ(std::memcmp(data, zeros.data(), 100), 0);
  // Names 0 to 3 are the ones that exist, and on a new packet they all read as the datagram's
  // start.
  for (uint32_t name = 0; name < 4; ++name) EXPECT_EQ(offset(pak, name), 0u);

  EXPECT_EQ(zil_pak_add_tail(pak, 1), kNoMemory);
  // The refused 97 must not use up any room: the size stays 100, and the full 96 still fits right
  // after it.
  EXPECT_EQ(zil_pak_add_head(pak, 97), kNoMemory);
  EXPECT_EQ(size(pak), 100u);
  EXPECT_EQ(zil_pak_add_head(pak, 96), 0u);
  EXPECT_EQ(size(pak), 196u);
  EXPECT_EQ(zil_pak_add_head(pak, 1), kNoMemory);
  // The headroom is used up by now, so the 10 trimmed bytes are the packet's only room. That is
  // why 11 fails and 10 brings the size back to 196.
  EXPECT_EQ(zil_pak_trim_tail(pak, 10), 0u);
  EXPECT_EQ(zil_pak_add_tail(pak, 11), kNoMemory);
  EXPECT_EQ(zil_pak_add_tail(pak, 10), 0u);
  EXPECT_EQ(size(pak), 196u);
}

// One row: make a packet of len bytes, apply both trims, then call op with n. want_size is checked
// after refusals too, so a refused call has to leave the size as the trims left it.
struct RoomCase {
  const char *what;
  uint32_t len;
  uint32_t trim_head, trim_tail;  // applied first
  uint32_t (*op)(zil_pak *, uint32_t);
  uint32_t n;
  uint32_t want_rc;
  uint32_t want_size;
};

// Trimming 30 head bytes from 100 leaves 70 and makes 96 + 30 = 126 bytes of headroom, so adding
// 126 gives 196. With the huge n, 70 + 0xFFFFFFFF would wrap to 69 in 32 bits and look as if it
// fitted. The rows at 65,535 still have free headroom, so they fail with kInvalid for the length
// and not with kNoMemory for the room.
const RoomCase kRoomCases[] = {
    {"trim head of the whole datagram leaves size 0", 100, 0, 0, zil_pak_trim_head, 100, 0, 0},
    {"trim head past the datagram is refused", 100, 0, 0, zil_pak_trim_head, 101, kInvalid, 100},
    {"trim tail past the datagram is refused", 100, 0, 0, zil_pak_trim_tail, 101, kInvalid, 100},
    {"trimmed head bytes are headroom again", 100, 30, 0, zil_pak_add_head, 126, 0, 196},
    {"one byte beyond the grown headroom", 100, 30, 0, zil_pak_add_head, 127, kNoMemory, 70},
    {"trimmed tail bytes are tailroom again", 100, 0, 30, zil_pak_add_tail, 30, 0, 100},
    {"one byte beyond the tailroom", 100, 0, 30, zil_pak_add_tail, 31, kNoMemory, 70},
    {"a huge n is no room, not a wrapped bound", 100, 0, 30, zil_pak_add_tail, 0xFFFFFFFFu,
     kNoMemory, 70},
    {"the head may not take the datagram past 65,535", 65535, 0, 0, zil_pak_add_head, 1, kInvalid,
     65535},
    {"a 65,535-byte datagram trimmed and grown back", 65535, 0, 5, zil_pak_add_tail, 5, 0, 65535},
    {"head room up to exactly 65,535", 65500, 0, 0, zil_pak_add_head, 35, 0, 65535},
    {"head room one past 65,535", 65500, 0, 0, zil_pak_add_head, 36, kInvalid, 65500},
};

TEST_F(PakBuffer, HeadAndTailRoom) {
  for (const RoomCase &c : kRoomCases) {
    SCOPED_TRACE(c.what);
    Pak pak(c.len);
    // Most rows have no trim and pass 0 here, so a trim of 0 bytes has to succeed and change
    // nothing.
    ASSERT_EQ(zil_pak_trim_head(pak, c.trim_head), 0u);
    ASSERT_EQ(zil_pak_trim_tail(pak, c.trim_tail), 0u);
    EXPECT_EQ(c.op(pak, c.n), c.want_rc);
    EXPECT_EQ(size(pak), c.want_size);
  }
}

TEST_F(PakBuffer, LengthsAreBoundedBySixteenBits) {
  zil_pak *pak = nullptr;
  EXPECT_EQ(zil_pak_get_buffer(0, &pak), kInvalid);
  EXPECT_EQ(zil_pak_get_buffer(65536, &pak), kInvalid);
  EXPECT_EQ(zil_pak_get_buffer(10, nullptr), kInvalid);
  // None of the refusals may leave a packet in the caller's pointer.
  EXPECT_EQ(pak, nullptr);
  ASSERT_EQ(zil_pak_get_buffer(65535, &pak), 0u);
  EXPECT_EQ(size(pak), 65535u);
  // The call takes the address of the pointer and clears it. A second return through the same
  // variable is then refused instead of releasing the block twice.
  EXPECT_EQ(zil_pak_return_buffer(&pak), 0u);
  EXPECT_EQ(pak, nullptr);
  EXPECT_EQ(zil_pak_return_buffer(&pak), kInvalid);
  EXPECT_EQ(zil_pak_return_buffer(nullptr), kInvalid);
}

TEST_F(PakBuffer, TrimsMoveOffsetsIntoTheDatagram) {
  Pak pak(100);
  ASSERT_EQ(zil_pak_set_offset(pak, 1, 14), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 2, 34), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 3, 90), 0u);
  // The network offset lies before the new start: it moves to it; the others
  // keep their bytes.
  ASSERT_EQ(zil_pak_trim_head(pak, 20), 0u);
  // After 20 bytes go, 14 would be negative and is clamped to 0, 34 becomes 14, and 90 becomes 70.
  EXPECT_EQ(offset(pak, 1), 0u);
  EXPECT_EQ(offset(pak, 2), 14u);
  EXPECT_EQ(offset(pak, 3), 70u);
  // The application offset lies beyond the new end: back to the start.
  ASSERT_EQ(zil_pak_trim_tail(pak, 10), 0u);
  // The size falls from 80 to 70, so offset 70 is now one past the last byte, 69. An offset equal
  // to the size already counts as outside.
  EXPECT_EQ(size(pak), 70u);
  EXPECT_EQ(offset(pak, 3), 0u);
  EXPECT_EQ(offset(pak, 2), 14u);
  // Growing the head keeps offsets on their bytes: their byte offsets grow.
  ASSERT_EQ(zil_pak_add_head(pak, 8), 0u);
  // 14 + 8 = 22. Name 0 is the datagram's start itself, so it stays 0 however the head moves.
  EXPECT_EQ(offset(pak, 2), 22u);
  EXPECT_EQ(offset(pak, 0), 0u);
}

// One offset case on a 100-byte packet. After a refusal want_offset equals the starting value,
// which shows that a failed call does not move the offset.
struct OffsetCase {
  const char *what;
  uint32_t name;
  uint32_t start;  // set first (names 1..3)
  bool adjust;     // adjust by value, else set to value
  uint32_t value;
  uint32_t want_rc;
  uint32_t want_offset;
};

// Valid offsets run from 0 to size - 1, here 99. A delta is added modulo 2^32: 10 + (2^32 - 10)
// wraps to exactly 0 and is accepted, while a delta of -11 would land one byte before the start.
// 0xFFFFFF00 is -256, which takes 99 to -157, so it is refused.
const OffsetCase kOffsetCases[] = {
    {"set to the last byte", 1, 0, false, 99, 0, 99},
    {"set to the datagram size is refused", 1, 5, false, 100, kInvalid, 5},
    {"the datagram offset cannot be set", 0, 0, false, 5, kInvalid, 0},
    {"name 4 does not exist", 4, 0, false, 5, kInvalid, 0},
    {"adjust forward", 2, 10, true, 20, 0, 30},
    {"adjust back by a two's-complement delta", 3, 10, true, static_cast<uint32_t>(-10), 0, 0},
    {"adjust back before the start is refused", 3, 10, true, static_cast<uint32_t>(-11), kInvalid,
     10},
    {"adjust to the datagram size is refused", 1, 10, true, 90, kInvalid, 10},
    {"adjust to the last byte", 1, 10, true, 89, 0, 99},
    {"a delta near 2^32 that wraps past the start is refused", 2, 99, true, 0xFFFFFF00u,
     kInvalid, 99},
    {"the datagram offset cannot be adjusted", 0, 0, true, 1, kInvalid, 0},
};

TEST_F(PakBuffer, SetAndAdjustOffsets) {
  for (const OffsetCase &c : kOffsetCases) {
    SCOPED_TRACE(c.what);
    Pak pak(100);
    // Names 0 and 4 cannot be given a starting offset, since the set call itself refuses them.
    if (c.name >= 1 && c.name <= 3) {
      ASSERT_EQ(zil_pak_set_offset(pak, c.name, c.start), 0u);
    }
    const uint32_t rc = c.adjust ? zil_pak_adjust_offset(pak, c.name, c.value)
                                 : zil_pak_set_offset(pak, c.name, c.value);
    EXPECT_EQ(rc, c.want_rc);
    // Name 4 has no offset to read back, so for that row only the result code counts.
    if (c.name < 4) {
      EXPECT_EQ(offset(pak, c.name), c.want_offset);
    }
  }
  uint32_t out;
  EXPECT_EQ(zil_pak_get_offset(nullptr, 0, &out), kInvalid);
  Pak pak(10);
  EXPECT_EQ(zil_pak_get_offset(pak, 4, &out), kInvalid);
  EXPECT_EQ(zil_pak_get_offset(pak, 0, nullptr), kInvalid);
}

TEST_F(PakBuffer, HeaderFields) {
  Pak pak(10);
  uint32_t v = 0;
  uint64_t ifh = 0;
  ASSERT_EQ(zil_pak_set_priority(pak, -3), 0u);
  ASSERT_EQ(zil_pak_get_priority(pak, &v), 0u);
  // A negative priority comes back through the unsigned out parameter with the same 32 bits,
  // 0xFFFFFFFD.
  EXPECT_EQ(v, static_cast<uint32_t>(-3));
  ASSERT_EQ(zil_pak_set_proto_id(pak, 0x800), 0u);
  ASSERT_EQ(zil_pak_get_proto_id(pak, &v), 0u);
  EXPECT_EQ(v, 0x800u);
  // Both interface values have bits set above the low 32, so a handle cut to 32 bits anywhere on
  // the way would fail the comparison.
  ASSERT_EQ(zil_pak_set_if_input(pak, 0xE000000100000007ull), 0u);
  ASSERT_EQ(zil_pak_get_if_input(pak, &ifh), 0u);
  EXPECT_EQ(ifh, 0xE000000100000007ull);
  ASSERT_EQ(zil_pak_set_if_output(pak, 0x2000000000000009ull), 0u);
  ASSERT_EQ(zil_pak_get_if_output(pak, &ifh), 0u);
  EXPECT_EQ(ifh, 0x2000000000000009ull);

  EXPECT_EQ(zil_pak_get_priority(pak, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_get_priority(nullptr, &v), kInvalid);
  EXPECT_EQ(zil_pak_set_priority(nullptr, 1), kInvalid);
  EXPECT_EQ(zil_pak_get_if_input(pak, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_set_if_output(nullptr, 1), kInvalid);
  void *data;
  EXPECT_EQ(zil_pak_get_data_ptr_lnx(pak, &data, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_get_datagram_size(pak, nullptr), kInvalid);
}

TEST_F(PakBuffer, FromBufferCopiesAndRefusesWithoutAllocating) {
  const auto bytes = counting(40);
  zil_pak *raw = nullptr;
  ASSERT_EQ(zil_pak_from_buf_lnx(bytes.data(), 40, &raw), 0u);
  Pak pak(raw);
  void *data;
  uint32_t len;
  ASSERT_EQ(zil_pak_get_data_ptr_lnx(pak, &data, &len), 0u);
  ASSERT_EQ(len, 40u);
  EXPECT_EQ(std::memcmp(data, bytes.data(), 40), 0);
  zil_pak *none = nullptr;
  EXPECT_EQ(zil_pak_from_buf_lnx(nullptr, 40, &none), kInvalid);
  // Length 0 is refused here just as it is when an empty buffer is requested.
  EXPECT_EQ(zil_pak_from_buf_lnx(bytes.data(), 0, &none), kInvalid);
  EXPECT_EQ(none, nullptr);  // and the fixture sees no block left behind
}

TEST_F(PakBuffer, DuplicateCopiesDatagramOffsetsProtoAndInterfacesOnly) {
  Pak pak(64);
  const auto bytes = counting(64);
  uint32_t done;
  ASSERT_EQ(zil_pak_write(pak, 0, 0, bytes.data(), 64, &done), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 1, 14), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 2, 34), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 3, 42), 0u);
  ASSERT_EQ(zil_pak_set_proto_id(pak, 17), 0u);
  ASSERT_EQ(zil_pak_set_priority(pak, 6), 0u);
  ASSERT_EQ(zil_pak_set_if_input(pak, 0x11), 0u);
  ASSERT_EQ(zil_pak_set_if_output(pak, 0x22), 0u);
  uint32_t kind;
  ASSERT_EQ(zil_pak_ctx_register("dup.ctx", 8, &kind), 0u);
  ASSERT_EQ(zil_pak_ctx_set(kind, pak, "abc", 3), 0u);
  // The source's headroom differs from the copy's: only byte offsets travel.
  ASSERT_EQ(zil_pak_trim_head(pak, 4), 0u);

  // Both functions must meet the same expectations. They run on the same source in turn, so the
  // first copy must leave the source unchanged for the second.
  for (auto dup_fn : {zil_pak_duplicate, zil_pak_clone}) {
    zil_pak *raw = nullptr;
    ASSERT_EQ(dup_fn(pak, &raw), 0u);
    Pak dup(raw);
    EXPECT_EQ(size(dup), 60u);
    void *data;
    uint32_t len;
    ASSERT_EQ(zil_pak_get_data_ptr_lnx(dup, &data, &len), 0u);
    // The 4 trimmed bytes are not part of the copy: it starts at source byte 4 and is 60 long, and
    // the offsets 14, 34 and 42 read 10, 30 and 38.
    EXPECT_EQ(std::memcmp(data, bytes.data() + 4, 60), 0);
    EXPECT_EQ(offset(dup, 1), 10u);
    EXPECT_EQ(offset(dup, 2), 30u);
    EXPECT_EQ(offset(dup, 3), 38u);
    uint32_t v;
    uint64_t ifh;
    ASSERT_EQ(zil_pak_get_proto_id(dup, &v), 0u);
    EXPECT_EQ(v, 17u);
    ASSERT_EQ(zil_pak_get_priority(dup, &v), 0u);
    // The source has priority 6, so 0 shows that the copy starts with the default.
    EXPECT_EQ(v, 0u);
    ASSERT_EQ(zil_pak_get_if_input(dup, &ifh), 0u);
    EXPECT_EQ(ifh, 0x11u);
    ASSERT_EQ(zil_pak_get_if_output(dup, &ifh), 0u);
    EXPECT_EQ(ifh, 0x22u);
    // The context stays with the source and is not shared or moved.
    EXPECT_EQ(zil_pak_ctx_exist(kind, dup), 0u);
    EXPECT_EQ(zil_pak_ctx_exist(kind, pak), 1u);
  }
  zil_pak *raw = nullptr;
  EXPECT_EQ(zil_pak_duplicate(nullptr, &raw), kInvalid);
  EXPECT_EQ(zil_pak_duplicate(pak, nullptr), kInvalid);
  // A source trimmed to nothing cannot be duplicated.
  ASSERT_EQ(zil_pak_trim_head(pak, 60), 0u);
  EXPECT_EQ(zil_pak_duplicate(pak, &raw), kInvalid);
  EXPECT_EQ(raw, nullptr);
}

TEST_F(PakBuffer, NoMemory) {
  {
    zil_pak *pak = nullptr;
    // Makes the next allocation fail and no later one, so the packet made a few lines below
    // succeeds.
    host_quillo_fail_next(1);
    EXPECT_EQ(zil_pak_get_buffer(64, &pak), kNoMemory);
    EXPECT_EQ(pak, nullptr);
    Pak ok(64);
    uint32_t kind;
    ASSERT_EQ(zil_pak_ctx_register("nomem", 4, &kind), 0u);
    // Armed only after the packet and the kind exist, so the failure hits the context's block. The
    // kind stays registered and can still be unregistered.
    host_quillo_fail_next(1);
    EXPECT_EQ(zil_pak_ctx_set(kind, ok, "abcd", 4), kNoMemory);
    EXPECT_EQ(zil_pak_ctx_exist(kind, ok), 0u);
    EXPECT_EQ(zil_pak_ctx_unregister(kind), 0u);
  }
  // A registration whose copy failed leaves nothing registered.
  const zil_pak_params p{nullptr, nullptr, 8};
  host_quillo_fail_next(1);
  EXPECT_EQ(zil_pak_params_register_lnx(&p), kNoMemory);
  // The same call now returns 0 and not kBusy, which it would if the failed attempt had counted as
  // the one registration.
  EXPECT_EQ(zil_pak_params_register_lnx(&p), 0u);
  restart_balance();
}

// --- registered parameters: each test is a process of its own ---

struct Counting {
  // These totals are never reset. Exact checks such as one allocation and one release hold only if
  // nothing else in the process has used the callbacks.
  static inline int allocs = 0;
  static inline int frees = 0;
  static void *alloc(uint32_t bytes) {
    ++allocs;
    return std::calloc(1, bytes);
  }
  static void release(void *block) {
    ++frees;
    std::free(block);
  }
};

TEST_F(PakBuffer, RegistrationRefusals) {
  zil_pak_params p{};
  // One more than the largest accepted headroom: 512 is registered successfully in another test.
  p.encap_headroom = 513;
  EXPECT_EQ(zil_pak_params_register_lnx(&p), kInvalid);
  EXPECT_EQ(zil_pak_params_register_lnx(nullptr), kInvalid);
  // The two callbacks come as a pair: both set, or both null for the library's own allocator.
  p = {Counting::alloc, nullptr, 0};
  EXPECT_EQ(zil_pak_params_register_lnx(&p), kInvalid);
  // A release callback alone would be handed blocks it never made.
  p = {nullptr, Counting::release, 0};
  EXPECT_EQ(zil_pak_params_register_lnx(&p), kInvalid);
  // Nothing was registered: packets keep the default headroom.
  Pak pak(10);
  EXPECT_EQ(zil_pak_add_head(pak, 96), 0u);
  EXPECT_EQ(zil_pak_add_head(pak, 1), kNoMemory);
}

TEST_F(PakBuffer, SecondRegistrationIsBusyAndFreesTheMutex) {
  const zil_pak_params p{nullptr, nullptr, 512};
  ASSERT_EQ(zil_pak_params_register_lnx(&p), 0u);
  restart_balance();  // the copy lives as long as the process
  // Parameters can be registered once per process, and even identical ones are refused the second
  // time.
  EXPECT_EQ(zil_pak_params_register_lnx(&p), kBusy);
  // The packet mutex is free again: the context table takes it.
  uint32_t kind;
  ASSERT_EQ(zil_pak_ctx_register("after.busy", 4, &kind), 0u);
  EXPECT_EQ(zil_pak_ctx_unregister(kind), 0u);
  Pak pak(10);
  // The registered 512 bytes replace the default 96 and are not added to them.
  EXPECT_EQ(zil_pak_add_head(pak, 512), 0u);
  EXPECT_EQ(zil_pak_add_head(pak, 1), kNoMemory);
}

TEST_F(PakBuffer, EachPacketGoesBackToTheAllocatorThatMadeIt) {
  // Allocated before the callbacks are registered, so this packet belongs to the library's
  // allocator even though it is returned after the switch.
  zil_pak *before = nullptr;
  ASSERT_EQ(zil_pak_get_buffer(50, &before), 0u);
  const zil_pak_params p{Counting::alloc, Counting::release, 16};
  ASSERT_EQ(zil_pak_params_register_lnx(&p), 0u);
  {
    // The packet of the tracked allocator goes back to it, not to the
    // client's callback: the balance of ZIL_MEM_PAK shows it.
    const auto pak_blocks = library_blocks()[ZIL_MEM_PAK];
    ASSERT_EQ(zil_pak_return_buffer(&before), 0u);
    EXPECT_EQ(library_blocks()[ZIL_MEM_PAK], pak_blocks - 1);
    EXPECT_EQ(Counting::frees, 0);
  }
  restart_balance();
  zil_pak *after = nullptr;
  ASSERT_EQ(zil_pak_get_buffer(50, &after), 0u);
  // Checked before any context is set, so the single allocation is the packet's own block.
  EXPECT_EQ(Counting::allocs, 1);
  EXPECT_EQ(zil_pak_add_head(after, 17), kNoMemory);
  EXPECT_EQ(zil_pak_add_head(after, 16), 0u);
  uint32_t kind;
  ASSERT_EQ(zil_pak_ctx_register("cb.ctx", 4, &kind), 0u);
  ASSERT_EQ(zil_pak_ctx_set(kind, after, "abcd", 4), 0u);
  // Context blocks are the library's, the packet block the client's.
  ASSERT_EQ(zil_pak_return_buffer(&after), 0u);
  // Exactly one release although a context was still attached: its block was freed without going
  // through the client's callback.
  EXPECT_EQ(Counting::frees, 1);
}

}  // namespace
