/*
 * Drives the list API through lists of both kinds and checks contents, return codes and memory
 * after each operation. Lists store pointers to ints, so the checks compare either the value read
 * through the stored pointer or the pointer itself. The fixture builds one direct and one indirect
 * list before each test, and at the end drains and destroys both and compares the number of live
 * pools with the count at the start. Tests that build further lists on the stack empty them before
 * returning, because the element records belong to the fixture.
 */
#include <zil/zil_list.h>

#include <morv/host_ctl.h>
#include <morv/slab.h>

#include <gtest/gtest.h>

#include "zil_testing.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Calls that return a status are compared with these codes. Calls that return an element or a data
// pointer report a refusal as nullptr only, so those checks cannot tell one reason from another.
constexpr uint32_t kInvalid = 0xA0000016u;
constexpr uint32_t kNoMemory = 0xA000000Cu;
constexpr uint32_t kNotEmpty = 0xA0000010u;
constexpr uint32_t kNoRoom = 0xA000001Cu;
constexpr uint32_t kNoHandler = 0xA0000026u;
constexpr uint32_t kHandlerFailed = 0xA0000020u;

// Three-way comparison built from two tests instead of a subtraction, so no pair of ints can
// overflow. 5 against 3 gives 1 - 0 = 1, 3 against 5 gives 0 - 1 = -1, and equal values give 0,
// which insert treats as a duplicate and lookup as a hit.
int32_t by_value(void *existing, void *data) {
  const int a = *static_cast<int *>(existing), b = *static_cast<int *>(data);
  return (a > b) - (a < b);
}

// Elements of the pool of an indirect list that are out.
uint32_t pool_out(const zil_list *list) {
  // Goes through the list's pool handle, so it is asked only of indirect lists.
  return slab_in_use(reinterpret_cast<slab_pool *>(zil_mem_chunk_hdl_to_slab_morv(list->pool)));
}

// Values 0..9 to hand in as data, a direct and an indirect list, and a
// walk that checks the links both ways against the header.
class ListTest : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    // Sampled before the indirect list is created, so the pool made for that list has to be gone
    // again when TearDown compares.
    pools_at_start_ = host_slab_live_pools();
    for (int i = 0; i < 10; ++i) v[i] = i;
    ASSERT_EQ(zil_list_init(&direct, 0, "direct", 0, nullptr), 0u);
    ASSERT_EQ(zil_list_create(&indirect, 0, "indirect", ZIL_LIST_INDIRECT, nullptr), 0u);
  }
  // Both lists must be drained first, since destroy refuses a list that still holds elements. The
  // loops can use the returned data pointer as their condition because enqueue refuses NULL data,
  // so nullptr means the list is empty.
  void TearDown() override {
    while (zil_list_dequeue(indirect)) {
    }
    while (zil_list_dequeue(&direct)) {
    }
    EXPECT_EQ(zil_list_destroy(&indirect), 0u);
    // Destroy takes the address of a list pointer, so the header embedded in the fixture needs a
    // local pointer to pass.
    zil_list *d = &direct;
    EXPECT_EQ(zil_list_destroy(&d), 0u);
    EXPECT_EQ(host_slab_live_pools(), pools_at_start_);
    // The base class closes its balance last, after both lists have given back what they held.
    MemoryBalance::TearDown();
  }

  // Returns the ints in list order and checks prev, owner, tail, size and emptiness on the way. It
  // only reads, so tests call it freely between operations.
  static std::vector<int> values(zil_list *list) {
    std::vector<int> out;
    zil_list_elem *prev = nullptr;
    // The size limit ends the walk after 21 values even if the links form a ring. No test here
    // builds a list near that length, and the size check below would then report the mismatch.
    for (zil_list_elem *e = zil_list_get_head(list); e && out.size() <= 20; e = e->next) {
      EXPECT_EQ(e->prev, prev);
      EXPECT_EQ(e->owner, list);
      out.push_back(*static_cast<int *>(e->data));
      prev = e;
    }
    // prev now holds the last element visited, or nullptr if there was none, so an empty list must
    // report a null tail.
    EXPECT_EQ(zil_list_get_tail(list), prev);
    EXPECT_EQ(zil_list_get_size(list), out.size());
    EXPECT_EQ(zil_list_is_empty(list), out.empty() ? 1u : 0u);
    return out;
  }

  // Passes no element, so it works only on an indirect list, which takes one from its pool. A
  // failed ASSERT here leaves this helper but not the calling test.
  void fill(zil_list *list, std::initializer_list<int> order) {
    for (int i : order) ASSERT_NE(zil_list_enqueue(list, nullptr, &v[i]), nullptr);
  }

  using Values = std::vector<int>;
  // The lists keep the addresses of these ints, and tests compare returned pointers with &v[i] to
  // show that the very same data came back.
  int v[10];
  zil_list direct;
  zil_list *indirect = nullptr;
  // Element records for lists that do not supply their own. Zeroed, so each starts with a null
  // owner, which marks an element as being on no list.
  zil_list_elem e[10] = {};
  uint32_t pools_at_start_ = 0;
};

TEST_F(ListTest, InitKeepsTheCallersFlagsAndNamesTheUnnamed) {
  zil_list *list = nullptr;
  // All sixteen low bits are set in the request, so the flags read back show which ones init
  // accepts. The indirect bit is among them, which is why the list has a pool to inspect below.
  ASSERT_EQ(zil_list_create(&list, 5, nullptr, 0xFFFFu, nullptr), 0u);
  EXPECT_STREQ(list->name, "(unknown)");
  EXPECT_EQ(list->flags, 0xFF02u);  // bits 0 and 2-7 dropped, the indirect bit kept
  EXPECT_EQ(list->state, ZIL_LIST_STATE_VALID | ZIL_LIST_STATE_ALLOCATED);
  EXPECT_EQ(list->max, 5u);
  EXPECT_EQ(zil_list_is_indirect(list), 1u);
  EXPECT_STREQ(host_slab_name(zil_mem_chunk_hdl_to_slab_morv(list->pool)), "List Elements");
  // The pool's elements have the size of the link record alone, since the data stays with the
  // caller.
  EXPECT_EQ(host_slab_element_size(zil_mem_chunk_hdl_to_slab_morv(list->pool)), sizeof(zil_list_elem));
  EXPECT_EQ(zil_list_destroy(&list), 0u);
  EXPECT_EQ(list, nullptr);

  // The refusals come in three forms: no header, no place to store the result, and a valid place
  // that holds a null list pointer.
  EXPECT_EQ(zil_list_init(nullptr, 0, nullptr, 0, nullptr), kInvalid);
  EXPECT_EQ(zil_list_create(nullptr, 0, nullptr, 0, nullptr), kInvalid);
  EXPECT_EQ(zil_list_destroy(nullptr), kInvalid);
  list = nullptr;
  EXPECT_EQ(zil_list_destroy(&list), kInvalid);
}

TEST_F(ListTest, PoolFailureLeavesTheHeaderInvalidAndFreesIt) {
  // Left uninitialised on purpose: the validity check after the failed init can give 0 reliably
  // only if init wrote the state itself.
  zil_list header;
  host_slab_fail_next(1);
  EXPECT_EQ(zil_list_init(&header, 0, "x", ZIL_LIST_INDIRECT, nullptr), kNoMemory);
  EXPECT_EQ(zil_list_is_valid(&header), 0u);
  EXPECT_EQ(zil_list_enqueue(&header, nullptr, &v[0]), nullptr);

  // Starts non-null so that the later nullptr checks prove that a failed create overwrites the
  // caller's pointer.
  zil_list *list = &header;
  host_slab_fail_next(1);
  EXPECT_EQ(zil_list_create(&list, 0, "x", ZIL_LIST_INDIRECT, nullptr), kNoMemory);
  EXPECT_EQ(list, nullptr);
  // The list asked for here is direct, so the failure is armed in the general allocator instead of
  // the slab one.
  host_quillo_fail_next(1);
  EXPECT_EQ(zil_list_create(&list, 0, "x", 0, nullptr), kNoMemory);
  EXPECT_EQ(list, nullptr);
}

TEST_F(ListTest, KindsTakeTheirOwnElements) {
  // The two kinds are strict in opposite ways: a direct list needs an element from the caller, and
  // an indirect list refuses one.
  EXPECT_EQ(zil_list_enqueue(&direct, nullptr, &v[0]), nullptr);
  EXPECT_EQ(zil_list_enqueue(indirect, &e[0], &v[0]), nullptr);
  EXPECT_EQ(zil_list_enqueue(&direct, &e[0], &v[1]), &e[0]);
  // Requeue adds at the head where enqueue adds at the tail, so 0 ends up before the 1 that was
  // added first.
  EXPECT_EQ(zil_list_requeue(&direct, &e[1], &v[0]), &e[1]);
  EXPECT_EQ(values(&direct), (Values{0, 1}));

  zil_list_elem *got = zil_list_enqueue(indirect, nullptr, &v[5]);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data, &v[5]);
  EXPECT_NE(zil_list_requeue(indirect, nullptr, &v[4]), nullptr);
  EXPECT_EQ(values(indirect), (Values{4, 5}));
  EXPECT_EQ(pool_out(indirect), 2u);
  // Dequeue takes from the head, so the requeued 4 leaves before the 5.
  EXPECT_EQ(zil_list_dequeue(indirect), &v[4]);
  EXPECT_EQ(pool_out(indirect), 1u);  // back in the pool
}

// Every add that must refuse, on a list bounded at 2 that holds 2.
TEST_F(ListTest, AddsRefuseAndChangeNothing) {
  zil_list bounded;
  ASSERT_EQ(zil_list_init(&bounded, 2, "bounded", 0, nullptr), 0u);
  ASSERT_EQ(zil_list_enqueue(&bounded, &e[0], &v[0]), &e[0]);
  ASSERT_EQ(zil_list_enqueue(&bounded, &e[1], &v[1]), &e[1]);
  // Puts e[2] on the other list, so that the cases below can offer an element with a foreign owner
  // as well as one already on the target.
  ASSERT_EQ(zil_list_enqueue(&direct, &e[2], &v[2]), &e[2]);
  zil_list zeroed{};

  struct Case {
    const char *what;
    zil_list_elem *got;
  };
  // The calls run here, top to bottom, while the array is being initialised. The loop afterwards
  // only looks at the results, so every case meets the state its predecessors left, and e[3] can
  // be offered again and again only because each refusal leaves it without an owner.
  const Case cases[] = {
      {"enqueue on a full list", zil_list_enqueue(&bounded, &e[3], &v[3])},
      {"requeue on a full list", zil_list_requeue(&bounded, &e[3], &v[3])},
      {"insert on a full list", zil_list_insert(&bounded, &e[3], &v[3], by_value)},
      {"enqueue of an element on another list", zil_list_enqueue(&direct, &e[0], &v[0])},
      {"enqueue of an element already on this list", zil_list_enqueue(&direct, &e[2], &v[2])},
      {"insert of an element on another list", zil_list_insert(&direct, &e[0], &v[0], by_value)},
      {"enqueue of NULL data", zil_list_enqueue(&direct, &e[3], nullptr)},
      {"insert without comparator", zil_list_insert(&direct, &e[3], &v[3], nullptr)},
      {"enqueue on a list never initialised", zil_list_enqueue(&zeroed, &e[3], &v[3])},
      {"requeue on a NULL list", zil_list_requeue(nullptr, &e[3], &v[3])},
      {"insert on an indirect list with an element", zil_list_insert(indirect, &e[3], &v[3], by_value)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, nullptr);
  }
  EXPECT_EQ(values(&bounded), (Values{0, 1}));
  EXPECT_EQ(values(&direct), (Values{2}));
  EXPECT_EQ(e[3].owner, nullptr);
  EXPECT_EQ(zil_list_is_full(&bounded), 1u);

  // The raw insert tests neither the bound nor the owner.
  EXPECT_EQ(zil_list_element_insert(&bounded, &e[3], &e[0]), &e[3]);
  // The raw insert takes no data argument, so the pointer is set by hand before values() reads
  // through it.
  e[3].data = &v[3];
  EXPECT_EQ(values(&bounded), (Values{0, 3, 1}));
  EXPECT_EQ(zil_list_remove_element(&bounded, &e[3]), 0u);
  EXPECT_EQ(e[3].owner, nullptr);
  // The header is a local, while e[] lives in the fixture. Draining clears the owners before the
  // header goes out of scope.
  while (zil_list_dequeue(&bounded)) {
  }
}

TEST_F(ListTest, InsertKeepsOrderAndRefusesDuplicates) {
  // This order covers each place an insert can land: 5 goes into an empty list, 1 becomes the
  // head, 9 the tail, and 3 and 7 go in the middle.
  for (int i : {5, 1, 9, 3, 7}) ASSERT_NE(zil_list_insert(indirect, nullptr, &v[i], by_value), nullptr);
  EXPECT_EQ(values(indirect), (Values{1, 3, 5, 7, 9}));
  EXPECT_NE(zil_list_insert(indirect, nullptr, &v[0], by_value), nullptr);  // new head
  // Equal in value to v[7] but at another address, so the refusal must come from the comparator
  // and not from comparing pointers.
  int dup = 7;
  EXPECT_EQ(zil_list_insert(indirect, nullptr, &dup, by_value), nullptr);
  EXPECT_EQ(pool_out(indirect), 6u);  // the duplicate's element went back
  EXPECT_EQ(values(indirect), (Values{0, 1, 3, 5, 7, 9}));

  ASSERT_EQ(zil_list_insert(&direct, &e[4], &v[4], by_value), &e[4]);
  ASSERT_EQ(zil_list_insert(&direct, &e[2], &v[2], by_value), &e[2]);
  // The same int is accepted here because the direct list holds no 7 yet. Then the roles swap and
  // v[7] is the duplicate.
  EXPECT_EQ(zil_list_insert(&direct, &e[5], &dup, by_value), &e[5]);
  EXPECT_EQ(zil_list_insert(&direct, &e[6], &v[7], by_value), nullptr);
  EXPECT_EQ(e[6].owner, nullptr);
  EXPECT_EQ(values(&direct), (Values{2, 4, 7}));
}

TEST_F(ListTest, RemoveByElementOrByData) {
  fill(indirect, {0, 1, 2, 3});
  zil_list_elem *second = zil_list_get_head(indirect)->next;
  // Either argument can name the victim, and the return value is its data pointer. With both null
  // nothing is removed.
  EXPECT_EQ(zil_list_remove(indirect, second, nullptr), &v[1]);
  EXPECT_EQ(zil_list_remove(indirect, nullptr, &v[3]), &v[3]);
  int stranger = 2;  // equal value, other pointer: removal is by pointer
  EXPECT_EQ(zil_list_remove(indirect, nullptr, &stranger), nullptr);
  EXPECT_EQ(zil_list_remove(indirect, nullptr, nullptr), nullptr);
  EXPECT_EQ(values(indirect), (Values{0, 2}));
  EXPECT_EQ(pool_out(indirect), 2u);

  ASSERT_EQ(zil_list_enqueue(&direct, &e[0], &v[0]), &e[0]);
  // e[0] belongs to the direct list. The refusal leaves it there, as the next removal shows by
  // returning its data.
  EXPECT_EQ(zil_list_remove(indirect, &e[0], nullptr), nullptr);  // not on this list
  EXPECT_EQ(zil_list_remove(&direct, &e[0], nullptr), &v[0]);
  EXPECT_EQ(e[0].owner, nullptr);
  EXPECT_EQ(zil_list_remove(&direct, &e[0], nullptr), nullptr);  // empty now
  EXPECT_EQ(zil_list_dequeue(&direct), nullptr);
}

TEST_F(ListTest, DestroyRefusesANonEmptyList) {
  fill(indirect, {1});
  EXPECT_EQ(zil_list_destroy(&indirect), kNotEmpty);
  // A refused destroy must not clear the caller's pointer, or the list and its elements could no
  // longer be reached.
  ASSERT_NE(indirect, nullptr);
  EXPECT_EQ(values(indirect), (Values{1}));

  // A list in caller memory stays valid as an empty direct list.
  zil_list header;
  // 0x100 is one of the bits that init keeps, so flags reading 0 afterwards shows that destroy
  // clears all of them, not just the indirect bit.
  ASSERT_EQ(zil_list_init(&header, 0, "mine", ZIL_LIST_INDIRECT | 0x100u, nullptr), 0u);
  zil_list *p = &header;
  EXPECT_EQ(zil_list_destroy(&p), 0u);
  // Unlike a list made by create, whose pointer becomes nullptr, a header in caller memory is not
  // freed and the pointer stays.
  EXPECT_EQ(p, &header);
  EXPECT_EQ(header.flags, 0u);
  EXPECT_EQ(zil_list_is_valid(&header), 1u);
  // The header was indirect before. Taking a caller's element now proves that it has become
  // direct.
  EXPECT_EQ(zil_list_enqueue(&header, &e[0], &v[0]), &e[0]);
  EXPECT_EQ(zil_list_dequeue(&header), &v[0]);
}

TEST_F(ListTest, MergeAppendsInOrderAndEmptiesTheSource) {
  ASSERT_EQ(zil_list_enqueue(&direct, &e[0], &v[0]), &e[0]);
  zil_list other;
  ASSERT_EQ(zil_list_init(&other, 0, "other", 0, nullptr), 0u);
  // An empty source gives 1, which is neither success nor one of the error codes.
  EXPECT_EQ(zil_list_merge(&direct, &other), 1u);  // empty source
  ASSERT_EQ(zil_list_enqueue(&other, &e[1], &v[1]), &e[1]);
  ASSERT_EQ(zil_list_enqueue(&other, &e[2], &v[2]), &e[2]);
  EXPECT_EQ(zil_list_merge(&direct, &other), 0u);
  EXPECT_EQ(values(&direct), (Values{0, 1, 2}));
  EXPECT_EQ(values(&other), Values{});
  // Merging has to rewrite the owner of each element it takes over, since later removals check
  // that field.
  EXPECT_EQ(e[2].owner, &direct);

  // Into an empty destination.
  EXPECT_EQ(zil_list_merge(&other, &direct), 0u);
  EXPECT_EQ(values(&other), (Values{0, 1, 2}));
  // Moves everything back into the fixture's list, so the local header ends empty and TearDown
  // drains the elements.
  EXPECT_EQ(zil_list_merge(&direct, &other), 0u);
}

TEST_F(ListTest, MergeRefusals) {
  zil_list bounded, two;
  ASSERT_EQ(zil_list_init(&bounded, 3, "bounded", 0, nullptr), 0u);
  ASSERT_EQ(zil_list_init(&two, 0, "two", 0, nullptr), 0u);
  for (int i : {0, 1}) ASSERT_NE(zil_list_enqueue(&bounded, &e[i], &v[i]), nullptr);
  for (int i : {2, 3}) ASSERT_NE(zil_list_enqueue(&two, &e[i], &v[i]), nullptr);
  zil_list zeroed{};
  // Two elements plus two would make 4 against a bound of 3. The merge is refused as a whole, and
  // neither list changes.
  EXPECT_EQ(zil_list_merge(&bounded, &two), kNoRoom);
  // Lists of different kinds do not merge, whichever of them is the destination.
  EXPECT_EQ(zil_list_merge(&direct, indirect), kInvalid);
  EXPECT_EQ(zil_list_merge(indirect, &two), kInvalid);
  EXPECT_EQ(zil_list_merge(&two, &two), kInvalid);  // would make a ring of it
  EXPECT_EQ(zil_list_merge(&zeroed, &two), kInvalid);
  EXPECT_EQ(zil_list_merge(&two, nullptr), kInvalid);
  EXPECT_EQ(values(&bounded), (Values{0, 1}));
  EXPECT_EQ(values(&two), (Values{2, 3}));
  while (zil_list_dequeue(&bounded)) {
  }
  while (zil_list_dequeue(&two)) {
  }
}

// Elements that a merge or a move hands to another indirect list go home to
// their own pool when removed there; the first list's pool lives until then.
TEST_F(ListTest, IndirectElementsMoveBetweenPools) {
  zil_list *second = nullptr;
  ASSERT_EQ(zil_list_create(&second, 0, "second", ZIL_LIST_INDIRECT, nullptr), 0u);
  fill(indirect, {0, 1, 2});
  fill(second, {5});
  // The destination comes first. Its own 5 stays in front and the three elements of the source
  // follow in their order.
  EXPECT_EQ(zil_list_merge(second, indirect), 0u);
  EXPECT_EQ(values(second), (Values{5, 0, 1, 2}));
  // The list itself is empty now, but three elements from its pool are still linked elsewhere, so
  // destroying the pool would pull them out from under the second list.
  EXPECT_EQ(zil_list_destroy(&indirect), kNotEmpty);  // its elements are on second
  ASSERT_NE(indirect, nullptr);

  // Move one back, then take the rest off the second list.
  zil_list_elem *one = zil_list_get_head(second)->next->next;
  // The second list reads 5, 0, 1, 2, so two steps from the head is the element of 1. It returns
  // to the list whose pool it came from.
  EXPECT_EQ(zil_list_move(indirect, one), 0u);
  EXPECT_EQ(values(indirect), (Values{1}));
  EXPECT_EQ(values(second), (Values{5, 0, 2}));
  // Removes 5, 0 and 2 here. The first goes back to this list's pool and the other two to the
  // first list's, which is why both counts can reach 0 below.
  while (zil_list_dequeue(second)) {
  }
  EXPECT_EQ(zil_list_dequeue(indirect), &v[1]);
  EXPECT_EQ(pool_out(indirect), 0u);
  EXPECT_EQ(pool_out(second), 0u);
  EXPECT_EQ(zil_list_destroy(&second), 0u);
}

TEST_F(ListTest, MoveChecksTheListsButNotTheBound) {
  zil_list bounded;
  ASSERT_EQ(zil_list_init(&bounded, 1, "bounded", 0, nullptr), 0u);
  ASSERT_EQ(zil_list_enqueue(&bounded, &e[0], &v[0]), &e[0]);
  for (int i : {1, 2, 3}) ASSERT_NE(zil_list_enqueue(&direct, &e[i], &v[i]), nullptr);
  // The destination is already full at 1, yet it takes a second element: move does not apply the
  // bound that enqueue does.
  EXPECT_EQ(zil_list_move(&bounded, &e[1]), 0u);
  EXPECT_EQ(values(&bounded), (Values{0, 1}));
  // The direct list holds 2, 3 at this point. Moving 2 within it unlinks the element and adds it
  // at the tail.
  EXPECT_EQ(zil_list_move(&direct, &e[2]), 0u);  // to the tail of its own list
  EXPECT_EQ(values(&direct), (Values{3, 2}));

  EXPECT_EQ(zil_list_move(&direct, nullptr), kInvalid);
  EXPECT_EQ(zil_list_move(&direct, &e[5]), 0u);  // on no list: nothing happens
  EXPECT_EQ(e[5].owner, nullptr);
  zil_list zeroed{};
  // With an invalid destination the result is also 0, so it does not tell whether anything moved.
  // The contents checked next show that e[3] stayed where it was.
  EXPECT_EQ(zil_list_move(&zeroed, &e[3]), 0u);
  EXPECT_EQ(values(&direct), (Values{3, 2}));
  while (zil_list_dequeue(&bounded)) {
  }
}

TEST_F(ListTest, WalkSurvivesTheCallbackUnlinkingItsElement) {
  fill(indirect, {0, 1, 2, 3, 4});
  // Static so that a lambda without captures can reach it, as only such a lambda converts to the
  // plain function pointer that walk takes. Cleared first because it outlives a single run of the
  // test.
  static std::vector<int> seen;
  seen.clear();
  auto unlink_odd = [](zil_list *list, zil_list_elem *elem, zil_list_elem *, uint32_t) -> uint32_t {
    const int value = *static_cast<int *>(elem->data);
    seen.push_back(value);
    // This hands the element back to the pool during the visit, so the walk can no longer rely on
    // its next link afterwards.
    if (value % 2) zil_list_remove(list, elem, nullptr);
    return 0;
  };
  EXPECT_EQ(zil_list_walk(indirect, unlink_odd, 0), 0u);
  EXPECT_EQ(seen, (Values{0, 1, 2, 3, 4}));
  EXPECT_EQ(values(indirect), (Values{0, 2, 4}));

  auto stop_at = [](zil_list *, zil_list_elem *elem, zil_list_elem *, uint32_t arg) -> uint32_t {
    return *static_cast<int *>(elem->data) == static_cast<int>(arg) ? 77u : 0u;
  };
  // A nonzero result from the callback ends the walk and is passed on unchanged. No element equals
  // 9, so the second walk reaches the end and gives 0.
  EXPECT_EQ(zil_list_walk(indirect, stop_at, 2), 77u);
  EXPECT_EQ(zil_list_walk(indirect, stop_at, 9), 0u);
  EXPECT_EQ(zil_list_walk(indirect, nullptr, 0), kInvalid);
  zil_list zeroed{};
  EXPECT_EQ(zil_list_walk(&zeroed, stop_at, 0), kInvalid);
}

TEST_F(ListTest, CheckedWalkNoticesARemovedNextElement) {
  for (int i : {0, 1, 2}) ASSERT_NE(zil_list_enqueue(&direct, &e[i], &v[i]), nullptr);
  zil_list_elem *current = zil_list_get_head(&direct);
  zil_list_elem *next = current->next;
  void *data = current->data;
  // Each call moves the triple one step: next becomes current, and data and next are reloaded from
  // it.
  ASSERT_EQ(zil_list_check(&current, &next, &data), 1u);
  EXPECT_EQ(current, &e[1]);
  EXPECT_EQ(data, &v[1]);
  EXPECT_EQ(next, &e[2]);
  ASSERT_EQ(zil_list_check(&current, &next, &data), 1u);
  EXPECT_EQ(current, &e[2]);
  EXPECT_EQ(next, nullptr);
  // Current is null both at the end and after a disturbance. Only the return value, 1 or 0, tells
  // the two apart.
  EXPECT_EQ(zil_list_check(&current, &next, &data), 1u);  // the end
  EXPECT_EQ(current, nullptr);

  // Sets up the state of a walk standing on e[0] that has remembered e[1], which is then removed
  // behind its back.
  current = &e[0];
  next = &e[1];
  data = &v[0];
  zil_list_remove(&direct, &e[1], nullptr);
  EXPECT_EQ(zil_list_check(&current, &next, &data), 0u);
  EXPECT_EQ(current, nullptr);

  current = &e[0];
  // The links are right this time, since e[2] now follows e[0]. Only the remembered data pointer
  // differs from the &v[0] stored in the element.
  next = &e[2];
  data = &v[5];  // the current element's data changed
  EXPECT_EQ(zil_list_check(&current, &next, &data), 0u);
  EXPECT_EQ(current, nullptr);
}

// The element handed to a lookup may be on a list: it is never written.
TEST_F(ListTest, LookupLeavesTheCallersElementAlone) {
  for (int i : {1, 3, 5}) ASSERT_NE(zil_list_enqueue(&direct, &e[i], &v[i]), nullptr);
  int three = 3, four = 4;
  // The element passed in is a live member of this very list, so writing the search key into it
  // would corrupt the entry for 1.
  EXPECT_EQ(zil_list_lookup(&direct, &e[1], &three, by_value), &v[3]);
  EXPECT_EQ(zil_list_lookup(&direct, &e[1], &four, by_value), nullptr);
  EXPECT_EQ(e[1].data, &v[1]);
  EXPECT_EQ(values(&direct), (Values{1, 3, 5}));

  EXPECT_EQ(zil_list_lookup(&direct, nullptr, &three, by_value), nullptr);  // a direct list asks for one
  EXPECT_EQ(zil_list_lookup(&direct, &e[1], &three, nullptr), nullptr);
  EXPECT_EQ(zil_list_lookup(nullptr, &e[1], &three, by_value), nullptr);

  fill(indirect, {2, 3});
  EXPECT_EQ(zil_list_lookup(indirect, nullptr, &three, by_value), &v[3]);
  // Two elements for two entries: the lookup kept nothing from the pool.
  EXPECT_EQ(pool_out(indirect), 2u);
}

// Print handler with nonzero for success and 0 for failure. The value 9 stands in for an element
// that cannot be printed, and 80 matches the buffer the test passes to zil_list_elem_print.
uint32_t print_value(zil_list *, zil_list_elem *elem, char *buffer) {
  const int value = *static_cast<int *>(elem->data);
  if (value == 9) return 0;
  std::snprintf(buffer, 80, "value %d", value);
  return 1;
}

TEST_F(ListTest, PrintNeedsAHandlerAndStopsAtItsFirstFailure) {
  fill(indirect, {1, 2});
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_list_print(indirect), kNoHandler);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(zil_list_print(nullptr), kInvalid);

  EXPECT_EQ(zil_list_set_print_handler(indirect, print_value), 0u);
  EXPECT_EQ(zil_list_set_print_handler(indirect, nullptr), 0u);  // ignored
  EXPECT_EQ(zil_list_get_print_handler(indirect), print_value);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_list_print(indirect), 0u);
  zil_list_elem *head = zil_list_get_head(indirect);
  char expected[200];
  // The addresses differ from run to run, so the expected text is built with the same %p
  // conversion.
  std::snprintf(expected, sizeof expected,
                "List indirect, size: 2\n\tElement %p data: value 1\n\tElement %p data: value 2\n",
                static_cast<void *>(head), static_cast<void *>(head->next));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

  // The list now reads 1, 2, 9, 3. The handler fails at 9, so 3 must never reach the output.
  fill(indirect, {9, 3});
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_list_print(indirect), kHandlerFailed);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("value 3"), std::string::npos);

  // A handler given at init, by its address.
  zil_list_print_handler handler = print_value;
  zil_list header;
  ASSERT_EQ(zil_list_init(&header, 0, "h", 0, &handler), 0u);
  char buffer[80];
  ASSERT_EQ(zil_list_enqueue(&header, &e[0], &v[4]), &e[0]);
  EXPECT_EQ(zil_list_elem_print(&header, &e[0], buffer), 0u);
  EXPECT_STREQ(buffer, "value 4");
  // The handler is taken from the list passed in, not from the one the element is on.
  EXPECT_EQ(zil_list_elem_print(&direct, &e[0], buffer), kNoHandler);
  zil_list_dequeue(&header);
}

}  // namespace
