// Large-data heaps: root carving, splits and merges, refusals of free, the
// table of heaps, dumps and handles resolved in a second process.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zil/zil_vchunk.h>

#include "heap_int.h"
#include "zil_testing.h"

namespace {

using zil::heap::kHeaderSize;
using zil::heap::kShmAreaPad;
// Drives the zil_mem_vchunk heaps through their calls and checks the outcome against the heap's
// own header, which header_of finds from a block. HeapTest::shared makes a heap with a chosen
// number of 256-byte units, and the binary digits of that number give the root blocks, largest
// first. The tests follow the free lists and the used figure as blocks split and merge, or write
// damage into the area. Handles are byte offsets from the header, which is why a second process
// can resolve them. TearDown closes the heaps listed in heaps_, so a test that closes its own must
// clear the list.
constexpr uint32_t kUnit = 256;
constexpr uint16_t kUnitReq = 232;  // 232 + 24 = 256

class HeapTest : public zil::test::MemoryBalance {
 protected:
  void TearDown() override {
    // A heap may have been opened more than once. The last close sets the handle to 0, which ends
    // the loop, and a refused close ends it too. This runs before the base class's TearDown, so no
    // heap is left open by the time that one looks.
    for (uint32_t &h : heaps_) {
      while (h != 0 && zil_mem_vchunk_close(&h) == 0) {}
    }
    MemoryBalance::TearDown();
  }
  uint32_t shared(const char *name, uint32_t units, uint32_t mode = 0) {
    uint32_t h = 0;
    // Pad and header are added on top, so the blocks get exactly the units asked for: 7 units are
    // 7 * 256 = 1792 bytes.
    EXPECT_EQ(zil_mem_vchunk_shm_create(name, kUnitReq, kShmAreaPad + kHeaderSize + units * kUnit, mode, &h), 0u);
    heaps_.push_back(h);
    return h;
  }
  // The heap's header, found through a block of it.
  static zil_mem_vchunk_heap *header_of(uint32_t heap, void *block) {
    // A handle is the distance from the header to the block, so taking it off the address gives
    // the header. The block must be an allocated one, since an address inside a block converts to
    // 0.
    return reinterpret_cast<zil_mem_vchunk_heap *>(static_cast<uint8_t *>(block) -
                                                   zil_mem_vchunk_addr_to_handle(heap, block));
  }
  static std::vector<uint32_t> free_lists(const zil_mem_vchunk_heap *h) {
    // Entry k counts the free blocks of 2^k units. The top class is in use itself, hence the <=.
    std::vector<uint32_t> counts;
    for (uint32_t k = 0; k <= h->top; ++k) counts.push_back(h->classes[k].free_blocks);
    return counts;
  }
  std::vector<uint32_t> heaps_;
};

// 7 units become roots of 4, 2 and 1 at units 0, 4 and 6, so the one-unit block lies in unit 6.
// The 24 in the handles is the block's own header: a request of 232 bytes fills one unit, while
// 233 makes 257 bytes and takes two.
TEST_F(HeapTest, AreaIsCarvedIntoRootBlocksLargestFirst) {
  const uint32_t heap = shared("h", 7);
  void *one = zil_mem_vchunk_malloc(heap, 232);  // one unit: takes the 1-unit root
  ASSERT_NE(one, nullptr);
  zil_mem_vchunk_heap *h = header_of(heap, one);
  EXPECT_EQ(h->top, 2u);
  EXPECT_EQ(h->unit, kUnit);
  EXPECT_EQ(zil_mem_vchunk_addr_to_handle(heap, one), kHeaderSize + 6 * kUnit + 24);
  EXPECT_EQ(free_lists(h), (std::vector<uint32_t>{0, 1, 1}));
  void *two = zil_mem_vchunk_malloc(heap, 233);  // two units: the 2-unit root
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(zil_mem_vchunk_addr_to_handle(heap, two), kHeaderSize + 4 * kUnit + 24);
  EXPECT_EQ(h->used, kHeaderSize + 3 * kUnit);
  EXPECT_EQ(h->overhead, kHeaderSize + 2 * 24);
  EXPECT_EQ(zil_mem_vchunk_malloc(heap, 4 * kUnit - 23), nullptr);  // above the top class
  EXPECT_EQ(zil_mem_vchunk_malloc(heap, 0xFFFFFFF0u), nullptr);     // units that overflow 32 bits
  EXPECT_EQ(zil_mem_vchunk_malloc(heap, 0), nullptr);
  EXPECT_EQ(zil_mem_vchunk_free(heap, one), 0u);
  EXPECT_EQ(zil_mem_vchunk_free(heap, two), 0u);
  EXPECT_EQ(free_lists(h), (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(h->used, kHeaderSize);
}

TEST_F(HeapTest, SplitBlocksMergeBackButRootsNeverMerge) {
  const uint32_t heap = shared("h", 4 + 2);  // roots of 4 and 2 units
  // 10 + 24 bytes take one unit. No root has that size, so the smaller root of 2 is split, and a
  // and b get a half each.
  void *a = zil_mem_vchunk_malloc(heap, 10);
  void *b = zil_mem_vchunk_malloc(heap, 10);
  ASSERT_TRUE(a && b);
  zil_mem_vchunk_heap *h = header_of(heap, a);
  EXPECT_EQ(free_lists(h), (std::vector<uint32_t>{0, 0, 1}));  // the 2-unit root split in two
  // The root of 4 becomes 2 + 1 + 1; c takes one of the single units, which leaves one block of 1
  // and one of 2 free.
  void *c = zil_mem_vchunk_malloc(heap, 10);                   // splits the 4-unit root
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(free_lists(h), (std::vector<uint32_t>{1, 1, 0}));
  // The order shows both cases. b finds its other half, a, still in use and stays single; c joins
  // its half and then the block of 2 into the root of 4; a at last joins b into the root of 2.
  for (void *p : {b, c, a}) ASSERT_EQ(zil_mem_vchunk_free(heap, p), 0u);
  // Back to the two roots, each whole: they never merge with each other.
  EXPECT_EQ(free_lists(h), (std::vector<uint32_t>{0, 1, 1}));
  EXPECT_EQ(h->used, kHeaderSize);
  EXPECT_EQ(h->classes[0].allocated, 3u);
  EXPECT_EQ(h->classes[0].freed, 3u);
}

TEST_F(HeapTest, RandomAllocationsAndFreesReturnToTheRoots) {
  const uint32_t heap = shared("h", 64 + 32 + 5);
  std::mt19937 rng(7);
  std::vector<void *> live;
  zil_mem_vchunk_heap *h = nullptr;
  for (int step = 0; step < 4000; ++step) {
    if (live.empty() || rng() % 2) {
      // Sizes run from 1 to 2048 bytes; the largest makes 2072 with its header, nine units, and so
      // takes a block of 16. A full heap returns null and the step is passed over.
      void *p = zil_mem_vchunk_malloc(heap, 1 + rng() % (8 * kUnit));
      if (p) {
        if (!h) h = header_of(heap, p);
        // The smallest block has 232 usable bytes, so writing 200 stays inside the block whatever
        // size was asked for.
        std::memset(p, 0x77, 200);
        live.push_back(p);
      }
    } else {
      const size_t i = rng() % live.size();
      ASSERT_EQ(zil_mem_vchunk_free(heap, live[i]), 0u);
      live.erase(live.begin() + static_cast<long>(i));
    }
  }
  for (void *p : live) ASSERT_EQ(zil_mem_vchunk_free(heap, p), 0u);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->used, kHeaderSize);
  // One free block each in classes 6, 5, 2 and 0. A merge that was missed would leave more blocks
  // in the lower classes.
  EXPECT_EQ(free_lists(h), (std::vector<uint32_t>{1, 0, 1, 0, 0, 1, 1}));  // 64 + 32 + 4 + 1
}

TEST_F(HeapTest, FreeRefusesAnythingButAnAllocatedBlock) {
  const uint32_t heap = shared("h", 8);
  void *a = zil_mem_vchunk_malloc(heap, 100);
  void *b = zil_mem_vchunk_malloc(heap, 100);
  ASSERT_TRUE(a && b);
  zil_mem_vchunk_heap *h = header_of(heap, a);
  uint8_t *base = reinterpret_cast<uint8_t *>(h);
  // b is freed before the snapshot, so it is the free block of the first case, and the bytes
  // compared later already include that free. a stays allocated for the last check.
  ASSERT_EQ(zil_mem_vchunk_free(heap, b), 0u);
  std::vector<uint8_t> before(base, base + kHeaderSize + 8 * kUnit);
  int on_stack = 0;
  // A block's address lies 24 bytes after the start of a unit. a + 8 misses that place; the
  // address past the area has it, but in unit 8, one after the last.
  struct Case {
    const char *what;
    void *addr;
  } cases[] = {
      {"a second free", b},
      {"a foreign address", &on_stack},
      {"inside a block", static_cast<uint8_t *>(a) + 8},
      {"the header", base + 64},
      {"below the area", base},
      {"past the area", base + kHeaderSize + 8 * kUnit + 24},
      {"NULL", nullptr},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zil_mem_vchunk_free(heap, c.addr), 22u) << c.what;
    EXPECT_EQ(std::memcmp(before.data(), base, before.size()), 0) << c.what << " changed the heap";
  }
  EXPECT_EQ(zil_mem_vchunk_free(0, a), 22u);
  EXPECT_EQ(zil_mem_vchunk_free(heap, a), 0u);
}

TEST_F(HeapTest, HandlesConvertOnlyInsideTheArea) {
  const uint32_t heap = shared("h", 4);
  void *a = zil_mem_vchunk_malloc(heap, 10);
  ASSERT_NE(a, nullptr);
  const uint32_t handle = zil_mem_vchunk_addr_to_handle(heap, a);
  EXPECT_EQ(zil_mem_vchunk_handle_to_addr(heap, handle), a);
  const uint32_t capacity = kHeaderSize + 4 * kUnit;
  // The values lie around the limits: before the end of the header, 8 bytes off a block's place,
  // the first offset past the area and one unit further. 0 is also the answer for a refused
  // address, so it never names a block.
  for (uint32_t bad : {0u, 100u, kHeaderSize - 1, handle + 8, capacity, capacity + kUnit, ~0u})
    EXPECT_EQ(zil_mem_vchunk_handle_to_addr(heap, bad), nullptr) << bad;
  EXPECT_EQ(zil_mem_vchunk_addr_to_handle(heap, static_cast<uint8_t *>(a) + 4), 0u);
  EXPECT_EQ(zil_mem_vchunk_handle_to_addr(0, handle), nullptr);
  EXPECT_EQ(zil_mem_vchunk_free(heap, a), 0u);
}

TEST_F(HeapTest, DumpText) {
  const uint32_t heap = shared("h", 7);
  void *a = zil_mem_vchunk_malloc(heap, 300);
  ASSERT_NE(a, nullptr);
  testing::internal::CaptureStdout();
  zil_mem_vchunk_dump(heap);
  char want[1024];
  // 300 + 24 = 324 bytes take two units, which uses up the root of 2: the 512 row has 1 allocated,
  // 0 freed, 1 used and none free, while the rows of 256 and 1024 keep one free block.
  // min_chunk_size is in bytes, max_chunk_size in units.
  std::snprintf(want, sizeof want,
                "min_chunk_size=256\tmax_chunk_size=4\tmem_heap_capacity=%u\tmem_heap_used=%u\t"
                "mem_heap_overhead=%u\t\n%15s%15s%15s%15s%15s"
                "\n%15u%15u%15u%15u%15u\n%15u%15u%15u%15u%15u\n%15u%15u%15u%15u%15u\n\n",
                kHeaderSize + 7 * kUnit, kHeaderSize + 2 * kUnit, kHeaderSize + 24, "Element size", "Alloced",
                "Freed", "Used", "Free list", 256u, 0u, 0u, 0u, 1u, 512u, 1u, 0u, 1u, 0u, 1024u, 0u, 0u, 0u, 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
  EXPECT_EQ(zil_mem_vchunk_free(heap, a), 0u);
}

TEST_F(HeapTest, TableOfHeaps) {
  const uint32_t first = shared("h", 4);
  uint32_t same = 0;
  // The same name and unit give the same handle and count one more open, although the size here
  // leaves out kShmAreaPad. The first close takes one open off and leaves the handle as it was.
  ASSERT_EQ(zil_mem_vchunk_shm_create("h", kUnitReq, kHeaderSize + 4 * kUnit, 0, &same), 0u);
  EXPECT_EQ(same, first);
  EXPECT_EQ(zil_mem_vchunk_close(&same), 0u);  // one of two opens
  EXPECT_EQ(same, first);
  EXPECT_NE(zil_mem_vchunk_iszero(first), 0u);
  EXPECT_EQ(zil_mem_vchunk_shm_create("h", 1000, kHeaderSize + 4 * kUnit, 0, &same), 22u);  // another unit
  uint32_t other;
  EXPECT_EQ(zil_mem_vchunk_create("h", kUnitReq, kHeaderSize + 4 * kUnit, 0, &other), 14u);  // another kind

  // Two sizes are too small in different ways: the header alone gives 22, the header with 255
  // bytes, one short of a unit, gives 12.
  struct Refusal {
    const char *name;
    uint32_t size, mode, want;
  } refusals[] = {
      {nullptr, kHeaderSize + kUnit, 0, 22}, {"", kHeaderSize + kUnit, 0, 22},
      {"x", kHeaderSize, 0, 22},             {"x", kHeaderSize + kUnit, 2, 22},
      {"x", kHeaderSize + kUnit - 1, 0, 12},
  };
  for (const Refusal &r : refusals)
    EXPECT_EQ(zil_mem_vchunk_shm_create(r.name, kUnitReq, r.size, r.mode, &other), r.want) << r.size;
  EXPECT_EQ(zil_mem_vchunk_create("x", kUnitReq, kHeaderSize + kUnit, 4, &other), 22u);

  // 31 more fill the table.
  std::vector<uint32_t> more;
  // Heap "h" holds one entry, so 31 more make 32, and the next creation gets 12.
  for (int i = 0; i < 31; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(zil_mem_vchunk_create(("p" + std::to_string(i)).c_str(), kUnitReq, kHeaderSize + kUnit, 0, &h), 0u);
    more.push_back(h);
  }
  EXPECT_EQ(zil_mem_vchunk_create("full", kUnitReq, kHeaderSize + kUnit, 0, &other), 12u);
  // The low word of a handle is its index in the table. It is taken before the loop, because close
  // sets the handles to 0.
  const uint32_t index = more[5] & 0xFFFFu;
  for (uint32_t &h : more) ASSERT_EQ(zil_mem_vchunk_close(&h), 0u);
  EXPECT_EQ(more[5], 0u);
  EXPECT_EQ(zil_mem_vchunk_iszero(index), 0u);
  EXPECT_EQ(zil_mem_vchunk_iszero(0), 1u);
  EXPECT_EQ(zil_mem_vchunk_iszero(40), 22u);

  // stale has the index of first but another high word, and the close must refuse it; 40 lies
  // beyond the 32 entries.
  uint32_t zero = 0, stale = first + 0x10000u, bad = 40;
  EXPECT_EQ(zil_mem_vchunk_close(nullptr), 22u);
  EXPECT_EQ(zil_mem_vchunk_close(&zero), 1u);
  EXPECT_EQ(zil_mem_vchunk_close(&stale), 1u);
  EXPECT_EQ(zil_mem_vchunk_close(&bad), 22u);
}

TEST_F(HeapTest, CloseWithBlocksOutstandingIsBusyAndStopsAllocation) {
  uint32_t heap = shared("h", 4);
  // This test closes the heap itself, so its handle must not stay in the list that TearDown
  // closes.
  heaps_.clear();
  void *a = zil_mem_vchunk_malloc(heap, 10);
  ASSERT_NE(a, nullptr);
  // The refused close keeps the handle but already stops new blocks. Frees still go through, and
  // once the last block is back the close can be repeated.
  EXPECT_EQ(zil_mem_vchunk_close(&heap), 16u);
  EXPECT_NE(heap, 0u);
  EXPECT_EQ(zil_mem_vchunk_malloc(heap, 10), nullptr);
  EXPECT_EQ(zil_mem_vchunk_free(heap, a), 0u);
  EXPECT_EQ(zil_mem_vchunk_close(&heap), 0u);
  EXPECT_EQ(heap, 0u);
  EXPECT_EQ(zil_mem_vchunk_destroy("h"), uint32_t{ENOENT});  // the last close removed the name
}

TEST_F(HeapTest, ZeroFillAndProcessMemoryModes) {
  const uint32_t heap = shared("z", 4, ZIL_VCHUNK_ZERO);
  auto *p = static_cast<uint8_t *>(zil_mem_vchunk_malloc(heap, 200));
  ASSERT_NE(p, nullptr);
  // Filled with 0xff and freed, so that a reused block would show the old bytes if the second
  // allocation did not clear it.
  std::memset(p, 0xff, 200);
  ASSERT_EQ(zil_mem_vchunk_free(heap, p), 0u);
  p = static_cast<uint8_t *>(zil_mem_vchunk_malloc(heap, 200));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::count(p, p + 200, 0), 200);
  ASSERT_EQ(zil_mem_vchunk_free(heap, p), 0u);

  uint32_t local = 0;
  ASSERT_EQ(zil_mem_vchunk_create("local", kUnitReq, kHeaderSize + 4 * kUnit,
                                  ZIL_VCHUNK_PROCESS | ZIL_VCHUNK_ZERO, &local),
            0u);
  heaps_.push_back(local);
  // 100000 bytes are far more than the 1024 of the area, so in process mode a block can lie
  // outside it, and addr_to_handle has no offset to give for it.
  auto *big = static_cast<uint8_t *>(zil_mem_vchunk_malloc(local, 100000));  // not bound by the area
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big[99999], 0);
  EXPECT_EQ(zil_mem_vchunk_addr_to_handle(local, big), 0u);
  EXPECT_EQ(zil_mem_vchunk_free(local, big), 0u);
}

// Another process may write anything into the area: random damage to the
// header's figures, the class descriptors and the blocks (the mutex aside)
// is refused or tolerated, never followed out of the area.
TEST_F(HeapTest, DamagedAreaIsNeverFollowed) {
  const uint32_t heap = shared("damaged", 64 + 7);
  void *first = zil_mem_vchunk_malloc(heap, 10);
  ASSERT_NE(first, nullptr);
  auto *base = reinterpret_cast<uint8_t *>(header_of(heap, first));
  const uint32_t bytes = kHeaderSize + 71 * kUnit;
  const size_t mutex_at = offsetof(zil_mem_vchunk_heap, mutex);
  std::mt19937 rng(77);
  std::vector<void *> live{first};
  // One byte is damaged in every eighth round, 2500 in all, and the calls in between work on
  // whatever damage has built up.
  for (int round = 0; round < 20000; ++round) {
    if (round % 8 == 0) {
      size_t at;
      // A position inside the mutex is drawn again, since a damaged mutex could block the next
      // call for ever.
      do {
        // Mostly the header and the first blocks' headers, where the links live.
        at = rng() % 2 ? rng() % (kHeaderSize + 64) : kHeaderSize + (rng() % 71) * kUnit + rng() % 24;
      } while (at >= mutex_at && at < mutex_at + sizeof(pthread_mutex_t));
      base[at] = static_cast<uint8_t>(rng());
    }
    if (rng() % 2) {
      void *p = zil_mem_vchunk_malloc(heap, 1 + rng() % (4 * kUnit));
      if (p) {
        ASSERT_GE(static_cast<uint8_t *>(p), base + kHeaderSize);
        ASSERT_LE(static_cast<uint8_t *>(p), base + bytes);
        live.push_back(p);
      }
    } else if (!live.empty()) {
      const size_t i = rng() % live.size();
      // About one free in four goes to a random address in the area. The result is ignored,
      // because damage may make a refusal the right answer, and the entry leaves live either way.
      zil_mem_vchunk_free(heap, rng() % 4 ? live[i] : base + rng() % bytes);
      live.erase(live.begin() + static_cast<long>(i));
    }
    // Offsets reach up to 99 past the end; the call has to return, with whatever result.
    zil_mem_vchunk_handle_to_addr(heap, static_cast<uint32_t>(rng() % (bytes + 100)));
  }
  testing::internal::CaptureStdout();
  zil_mem_vchunk_dump(heap);
  testing::internal::GetCapturedStdout();
  heaps_.clear();  // its figures are damaged: close may not balance
  uint32_t h = heap;
  zil_mem_vchunk_close(&h);
  zil_mem_vchunk_destroy("damaged");
}

// A second process attaches the heap by name and resolves the handles this
// one hands it; its allocations are visible here.
TEST_F(HeapTest, SecondProcessResolvesHandles) {
  const uint32_t heap = shared("h", 16);
  auto *mine = static_cast<char *>(zil_mem_vchunk_malloc(heap, 64));
  ASSERT_NE(mine, nullptr);
  std::strcpy(mine, "from the parent");
  const uint32_t handle = zil_mem_vchunk_addr_to_handle(heap, mine);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  // The child leaves through _exit, so it runs none of the test's teardown and does not flush
  // output copied from the parent. Codes 1 to 5 tell which step failed.
  if (child == 0) {
    close(pipefd[0]);
    uint32_t h = 0;
    if (zil_mem_vchunk_shm_create("h", kUnitReq, kShmAreaPad + kHeaderSize + 16 * kUnit, 0, &h) != 0) _exit(1);
    // The handle is an offset, so it holds wherever the child has the heap mapped.
    auto *seen = static_cast<char *>(zil_mem_vchunk_handle_to_addr(h, handle));
    if (!seen || std::strcmp(seen, "from the parent") != 0) _exit(2);
    auto *theirs = static_cast<char *>(zil_mem_vchunk_malloc(h, 64));
    if (!theirs) _exit(3);
    std::strcpy(theirs, "from the child");
    if (zil_mem_vchunk_free(h, seen) != 0) _exit(4);  // frees work from any process
    const uint32_t back = zil_mem_vchunk_addr_to_handle(h, theirs);
    _exit(write(pipefd[1], &back, sizeof back) == sizeof back ? 0 : 5);
  }
  // The parent gives up its write end, so a child that fails early gives end of file and a failed
  // ASSERT instead of an endless read.
  close(pipefd[1]);
  uint32_t back = 0;
  ASSERT_EQ(read(pipefd[0], &back, sizeof back), static_cast<ssize_t>(sizeof back));
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  auto *theirs = static_cast<char *>(zil_mem_vchunk_handle_to_addr(heap, back));
  ASSERT_NE(theirs, nullptr);
  EXPECT_STREQ(theirs, "from the child");
  EXPECT_EQ(zil_mem_vchunk_free(heap, mine), 22u);  // already freed by the child
  // The block outlives the child that allocated it and is freed from this process.
  EXPECT_EQ(zil_mem_vchunk_free(heap, theirs), 0u);
}

}  // namespace
