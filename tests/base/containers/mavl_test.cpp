// Multi-index AVL trees: one object in several orders at once, insertion
// with rollback when an index refuses, removal from one or every index,
// and the tag and text of every refusal's trace.
#include <zil/zil_avl.h>
#include <zil/zil_dt.h>

#include <gtest/gtest.h>
#include <morv/host_ctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "../trace/dt_ring_view.h"
#include "zil_testing.h"

namespace {

constexpr uint32_t kInvalid = 0xA0000016u;
constexpr uint32_t kAgain = 0xA0000001u;
constexpr uint32_t kNoMemory = 0xA000000Cu;

// Also serves as the first index out of range in the refusal tests, the valid ones being 0 to 2.
constexpr uint32_t kIndexes = 3;

// Three nodes, then the keys: index i orders by key[i].
struct Obj {
  // Must stay the first member: the tree hands out pointers to nodes[0], and the casts in w() and
  // obj() rely on the object starting at the same address.
  zil_wavl_node nodes[kIndexes];
  uint32_t key[kIndexes];
  const char *name;
};

// The comparator convention of the trees: 0 for equal, 1 if the first key is larger, 2 if it is
// smaller. So order(9, 5) is 1 and order(5, 9) is 2, with no negative results.
uint32_t order(uint32_t a, uint32_t b) { return a == b ? 0 : a > b ? 1 : 2; }

template <uint32_t I>
uint32_t by_key(const void *a, const void *b) {
  const auto *x = reinterpret_cast<const Obj *>(zil_wavl_normalize(a, I));
  const auto *y = reinterpret_cast<const Obj *>(zil_wavl_normalize(b, I));
  return order(x->key[I], y->key[I]);
}

zil_wavl_node *w(Obj &o) { return o.nodes; }
Obj *obj(zil_wavl_node *n) { return reinterpret_cast<Obj *>(n); }

Obj make(const char *name, uint32_t a, uint32_t b, uint32_t c) {
  Obj o{};
  // The nodes are initialised before the object is in any tree, so it can still be returned by
  // value. Once inserted it has to stay at its address, because the trees link to the nodes inside
  // it.
  zil_wavl_init(o.nodes, kIndexes);
  o.key[0] = a, o.key[1] = b, o.key[2] = c;
  o.name = name;
  return o;
}

// One record of the general error buffer: its format and string arguments.
struct Trace {
  std::string format;
  std::vector<std::string> strings;
};

// Decodes every record in the error buffer, oldest call included. The result is empty when the
// buffer does not exist, so a test that expects a trace then fails on the count.
std::vector<Trace> error_traces() {
  std::vector<Trace> out;
  if (!zil_gen_error_buffer) return out;
  zil::test::RingView view("zil.gen.buffer.errors");
  for (const zil::test::DtRecord &r : view.committed()) {
    // The record carries only an id. The format and the size of the fixed part come from the
    // definition registered under it, and records without one are skipped.
    const zil_dt_tp_def *def = zil_dt_get_int_tp(nullptr, r.tp_id);
    if (!def) continue;
    Trace t{def->format, {}};
    // Fixed-size values first, then the strings, each ending in a NUL.
    for (size_t at = def->fixed_size; at < r.data.size();) {
      const char *s = reinterpret_cast<const char *>(r.data.data() + at);
      // With a fixed part of 8 bytes, a record for WAVL5 and handle is read at 8 (length 5), then
      // at 14 (length 6), and ends at 21. The bound keeps the scan inside the record.
      const size_t len = strnlen(s, r.data.size() - at);
      // A length that reaches the end of the data means that no NUL was found, so the remainder is
      // not taken as a string.
      if (len == r.data.size() - at) break;
      t.strings.emplace_back(s, len);
      at += len + 1;
    }
    out.push_back(t);
  }
  return out;
}

// Holds one tree with three indexes and a mark in the error buffer. Each test reads only the
// traces added since that mark, so it has to consume the ones it expects before it calls
// expect_no_trace().
class Wavl : public zil::test::FamilyMemoryBalance {
 protected:
  void SetUp() override {
    FamilyMemoryBalance::SetUp();
    // Comparators are given in index order, one for each index counted by the second argument.
    ASSERT_EQ(zil_wavl_tree_init(&tree_, kIndexes, nullptr, by_key<0>, by_key<1>, by_key<2>), 0u);
    // Traces that were in the buffer before the test are counted here and left out of
    // new_traces().
    seen_ = error_traces().size();
  }
  void TearDown() override {
    // Runs even for a test that finished the tree itself, since finishing twice is allowed.
    zil_wavl_tree_finish(&tree_);
    FamilyMemoryBalance::TearDown();
  }

  // The traces since the last call.
  std::vector<Trace> new_traces() {
    std::vector<Trace> all = error_traces();
    // Skips by count, which assumes that the records counted earlier are still in the buffer and
    // still come first.
    std::vector<Trace> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  void expect_invalid(const char *tag, const char *what) {
    const std::vector<Trace> t = new_traces();
    // Exactly one trace is required, so a call that reports the same refusal twice fails as well.
    // Reading the traces also moves the mark, which leaves a clean start for the next check.
    ASSERT_EQ(t.size(), 1u) << tag;
    EXPECT_EQ(t[0].format, "%s invalid argument \"%s\"");
    EXPECT_EQ(t[0].strings, (std::vector<std::string>{tag, what}));
  }
  void expect_no_trace() { EXPECT_TRUE(new_traces().empty()); }

  // Names of the objects of one index, in order.
  std::vector<std::string> index_order(uint32_t index) {
    std::vector<std::string> names;
    // Steps with the same first and next calls that the tests check, so a broken successor link
    // shows up as a wrong or short list of names.
    for (zil_wavl_node *n = zil_wavl_get_first(&tree_, index); n;
         n = zil_wavl_get_next(&tree_, n, index))
      names.push_back(obj(n)->name);
    return names;
  }

  zil_wavl_tree tree_{};
  size_t seen_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(Wavl, EachIndexHasItsOwnOrder) {
  // Keys by index are 1, 9, 5 for p and 2, 8, 4 for q: p comes first in index 0, q in indexes 1
  // and 2.
  Obj p = make("p", 1, 9, 5), q = make("q", 2, 8, 4);
  ASSERT_EQ(zil_wavl_insert(&tree_, w(p)), w(p));
  ASSERT_EQ(zil_wavl_insert(&tree_, w(q)), w(q));
  EXPECT_EQ(zil_wavl_get_first(&tree_, 0), w(p));
  EXPECT_EQ(zil_wavl_get_first(&tree_, 1), w(q));
  EXPECT_EQ(index_order(2), (Names{"q", "p"}));
  for (uint32_t i = 0; i < kIndexes; ++i) {
    EXPECT_EQ(p.nodes[i].in_tree, 1u);
    EXPECT_EQ(zil_avl_is_threaded(&p.nodes[i].avl), 1u);
  }

  // Search and step by a probe that holds only the index's key.
  Obj key = make("key", 0, 8, 0);
  // The probe was never inserted. Only its key for the index searched matters, here 8, which is
  // q's.
  EXPECT_EQ(zil_wavl_search(&tree_, w(key), 1), w(q));
  key.key[1] = 7;
  EXPECT_EQ(zil_wavl_search(&tree_, w(key), 1), nullptr);
  // Stepping does not need an exact match: after 7 the smallest larger key in index 1 is q's 8.
  EXPECT_EQ(zil_wavl_get_next(&tree_, w(key), 1), w(q)) << "a probe between keys steps to the larger";
  key.key[2] = 5;
  // In index 2 the key 5 equals p's, the largest there, so nothing follows. A miss like this is an
  // ordinary result and leaves no trace.
  EXPECT_EQ(zil_wavl_get_next(&tree_, w(key), 2), nullptr);
  expect_no_trace();

  EXPECT_EQ(zil_wavl_delete(&tree_, w(p)), w(p));
  EXPECT_EQ(zil_wavl_delete(&tree_, w(q)), w(q));
  EXPECT_EQ(zil_wavl_get_first(&tree_, 0), nullptr);
}

// A refusal at index i takes the object out of exactly the indexes this
// call put it in, through each index's own node, and leaves the other
// objects and the indexes it was in before as they were.
TEST_F(Wavl, RefusedInsertRollsBackOnlyWhatItInserted) {
  Obj p = make("p", 1, 9, 5), q = make("q", 2, 8, 4);
  ASSERT_EQ(zil_wavl_insert(&tree_, w(p)), w(p));
  ASSERT_EQ(zil_wavl_insert(&tree_, w(q)), w(q));

  struct Case {
    const char *what;
    uint32_t a, b, c;
  };
  // The stored keys are 1 and 2 in index 0, 9 and 8 in index 1, 5 and 4 in index 2. So the first
  // case clashes with p at once, the second with p's 9 after one insertion, and the third with q's
  // 4 after two.
  const Case cases[] = {
      {"equal in index 0: in no index", 1, 1, 1},
      {"equal in index 1 only: index 0 rolled back", 3, 9, 1},
      {"equal in index 2 only: indexes 0 and 1 rolled back", 3, 3, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Obj r = make("r", c.a, c.b, c.c);
    EXPECT_EQ(zil_wavl_insert(&tree_, w(r)), nullptr);
    for (uint32_t i = 0; i < kIndexes; ++i) {
      // Both the flag in each node and the links must be reset, or a later insert would take the
      // object for one that is already in the tree.
      EXPECT_EQ(r.nodes[i].in_tree, 0u);
      EXPECT_EQ(zil_avl_is_threaded(&r.nodes[i].avl), 0u);
    }
    EXPECT_EQ(index_order(0), (Names{"p", "q"}));
    EXPECT_EQ(index_order(1), (Names{"q", "p"}));
    EXPECT_EQ(index_order(2), (Names{"q", "p"}));
  }

  // Already in index 0 before the call, refused at index 2: it stays in
  // index 0 and leaves index 1 again.
  Obj s = make("s", 0, 7, 4);
  // Enters index 0 on its own first. The full insert below then skips that index, adds 7 to index
  // 1 and is refused at index 2 by q's 4.
  ASSERT_EQ(zil_wavl_insert_thread(&tree_, 0, w(s)), w(s));
  EXPECT_EQ(zil_wavl_insert(&tree_, w(s)), nullptr);
  EXPECT_EQ(s.nodes[0].in_tree, 1u);
  EXPECT_EQ(s.nodes[1].in_tree, 0u);
  EXPECT_EQ(index_order(0), (Names{"s", "p", "q"}));
  EXPECT_EQ(index_order(1), (Names{"q", "p"}));
  expect_no_trace();

  // Once the clash is gone the same object goes into the rest.
  s.key[2] = 3;
  // Changing that key was allowed because the object is not in index 2. A key must not change
  // while its index holds the node, since the position in the tree depends on it.
  EXPECT_EQ(zil_wavl_insert(&tree_, w(s)), w(s));
  EXPECT_EQ(index_order(1), (Names{"s", "q", "p"}));
  EXPECT_EQ(index_order(2), (Names{"s", "q", "p"}));
  // The objects are locals, so they have to leave the tree before this function returns. TearDown
  // touches the tree only later.
  for (Obj *o : {&p, &q, &s}) EXPECT_EQ(zil_wavl_delete(&tree_, w(*o)), w(*o));
}

TEST_F(Wavl, OneIndexAtATime) {
  Obj p = make("p", 1, 9, 5);
  ASSERT_EQ(zil_wavl_insert_thread(&tree_, 1, w(p)), w(p));
  EXPECT_EQ(index_order(0), Names{});
  EXPECT_EQ(index_order(1), Names{"p"});
  expect_no_trace();

  // The very same node again is reported as an error with a trace, while a different object with
  // an equal key, tried below, is refused silently.
  EXPECT_EQ(zil_wavl_insert_thread(&tree_, 1, w(p)), nullptr);
  std::vector<Trace> t = new_traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].format, "%s attempt to insert a duplicate node, tree %p, thread %d, node %p");
  // The tag is the only string argument. The tree, thread and node belong to the fixed part of the
  // record, which error_traces() does not decode.
  EXPECT_EQ(t[0].strings, Names{"WAVL34"});

  Obj twin = make("twin", 2, 9, 6);
  EXPECT_EQ(zil_wavl_insert_thread(&tree_, 1, w(twin)), nullptr) << "an equal object";
  expect_no_trace();

  // The object is in index 1 only, so removing it from index 0 is refused and traced.
  EXPECT_EQ(zil_wavl_delete_thread(&tree_, 0, w(p)), nullptr);
  t = new_traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].format, "%s WAVL node not in thread node %p thread %d handle %p");
  EXPECT_EQ(t[0].strings, Names{"WAVL41"});

  EXPECT_EQ(zil_wavl_delete_thread(&tree_, 1, w(p)), w(p));
  EXPECT_EQ(p.nodes[1].in_tree, 0u);
  EXPECT_EQ(index_order(1), Names{});
  // Deleting from the whole tree is milder than deleting from one index: an object that is in none
  // gives nullptr but no trace.
  EXPECT_EQ(zil_wavl_delete(&tree_, w(p)), nullptr) << "in no index";
  expect_no_trace();
}

struct Seen {
  std::vector<std::string> names;
  // The count is compared after a name is added and is therefore at least 1, so the default of 0
  // never stops a walk.
  uint32_t stop_after = 0;
};

// The walk passes its argument through as an integer, which carries the address of the Seen
// record. Any nonzero result stops the walk, and 9 is picked so that the test can recognise it.
uint32_t note(zil_wavl_node *object, uintptr_t arg) {
  auto *s = reinterpret_cast<Seen *>(arg);
  s->names.push_back(obj(object)->name);
  return s->names.size() == s->stop_after ? 9 : 0;
}

TEST_F(Wavl, WalkVisitsOneIndexInOrderAndStops) {
  Obj p = make("p", 1, 9, 5), q = make("q", 2, 8, 4), r = make("r", 3, 7, 6);
  for (Obj *o : {&p, &q, &r}) ASSERT_EQ(zil_wavl_insert(&tree_, w(*o)), w(*o));
  Seen s;
  EXPECT_EQ(zil_wavl_tree_walk(&tree_, 1, note, reinterpret_cast<uintptr_t>(&s)), 0u);
  EXPECT_EQ(s.names, (Names{"r", "q", "p"}));
  s = Seen{{}, 2};
  // Index 2 orders the objects q (4), p (5), r (6). The walk stops at the second name and returns
  // the callback's 9, so r is not visited.
  EXPECT_EQ(zil_wavl_tree_walk(&tree_, 2, note, reinterpret_cast<uintptr_t>(&s)), 9u);
  EXPECT_EQ(s.names, (Names{"q", "p"}));
  // A missing callback is refused by status alone, without the trace that a bad tree or index
  // produces.
  EXPECT_EQ(zil_wavl_tree_walk(&tree_, 0, nullptr, 0), kInvalid);
  expect_no_trace();
  for (Obj *o : {&p, &q, &r}) EXPECT_EQ(zil_wavl_delete(&tree_, w(*o)), w(*o));
}

TEST_F(Wavl, ConversionsStepByOneNodeRecord) {
  Obj p = make("p", 1, 2, 3);
  // Index 2 is two whole node records into the object, and the AVL part begins at the start of its
  // record, so the distance is exactly two records.
  zil_avl_node *n2 = zil_wavl_to_avl(w(p), 2);
  EXPECT_EQ(reinterpret_cast<char *>(n2) - reinterpret_cast<char *>(&p),
            static_cast<std::ptrdiff_t>(2 * sizeof(zil_wavl_node)));
  // With 32-bit pointers a node record takes 24 bytes, which puts the third one at 48. On other
  // pointer sizes only the relative check above applies.
  if constexpr (sizeof(void *) == 4) {
    EXPECT_EQ(2 * sizeof(zil_wavl_node), 48u);
  }
  EXPECT_EQ(zil_wavl_normalize(n2, 2), w(p));
  EXPECT_EQ(zil_avl_to_wavl(n2, 2), w(p));
  // Null has to stay null in each direction. Plain pointer arithmetic would turn it into an
  // address two records away from zero.
  EXPECT_EQ(zil_wavl_to_avl(nullptr, 2), nullptr);
  EXPECT_EQ(zil_avl_to_wavl(nullptr, 2), nullptr);
  EXPECT_EQ(zil_wavl_normalize(nullptr, 1), nullptr);
  EXPECT_EQ(zil_wavl_init(nullptr, 3), kInvalid);
}

TEST_F(Wavl, InitialisationRefusals) {
  // The tree from SetUp is still live. The same number of indexes gives the again code, while a
  // different number, tried next, counts as an invalid argument.
  EXPECT_EQ(zil_wavl_tree_init(&tree_, kIndexes, nullptr, by_key<0>, by_key<1>, by_key<2>), kAgain);
  std::vector<Trace> t = new_traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].format, "%s attempt to re-initialize handle %p");
  EXPECT_EQ(t[0].strings, Names{"WAVL6"});
  EXPECT_EQ(zil_wavl_tree_init(&tree_, 1, nullptr, by_key<0>), kInvalid);
  expect_invalid("WAVL7", "num_threads");
  EXPECT_EQ(tree_.num_threads, kIndexes) << "a refused re-initialisation leaves the tree";

  zil_wavl_tree other{};
  EXPECT_EQ(zil_wavl_tree_init(&other, 0, nullptr), kInvalid);
  expect_invalid("WAVL4", "num_threads");
  EXPECT_EQ(zil_wavl_tree_init(nullptr, 1, nullptr, by_key<0>), kInvalid);
  expect_invalid("WAVL5", "handle");

  // A NULL comparator: the AVL layer's refusal, nothing left allocated.
  const zil_avl_compare_fn some[] = {by_key<0>, nullptr, by_key<2>};
  // The null comparator sits in the middle, so index 0 has a good one and must not survive the
  // failure. The fixture's memory balance would show anything left behind.
  EXPECT_EQ(zil_wavl_tree_vinit(&other, 3, nullptr, some), kInvalid);
  EXPECT_EQ(other.initialized, 0u);
  expect_no_trace();

  const zil_avl_compare_fn two[] = {by_key<0>, by_key<1>};
  host_quillo_fail_next(1);
  // The failure is armed just before the call, so it hits the first allocation made for the new
  // tree, and it is reported with a tag of its own.
  EXPECT_EQ(zil_wavl_tree_vinit(&other, 2, nullptr, two), kNoMemory);
  t = new_traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].format, "%s out of memory");
  EXPECT_EQ(t[0].strings, Names{"WAVL40"});

  // Finished, the record takes another number of indexes.
  zil_wavl_tree_finish(&tree_);
  EXPECT_EQ(tree_.initialized, 0u);
  // A second finish on the same record must have no effect.
  zil_wavl_tree_finish(&tree_);
  // Only the first entry of the array is read for a tree with one index, so the null in its second
  // place does not matter here.
  EXPECT_EQ(zil_wavl_tree_vinit(&tree_, 1, nullptr, some), 0u);
  // The null passed for the user function is replaced by a default that returns its argument
  // unchanged.
  EXPECT_NE(tree_.user, nullptr);
  EXPECT_EQ(tree_.user(42), 42u);
}

// Every call refuses a NULL tree, an uninitialised one and an index out of
// range (one past the last), each with its own tag; the checks come in the
// order the tags count.
TEST_F(Wavl, RefusalsCarryTheirTagsInCheckOrder) {
  Obj p = make("p", 1, 2, 3);
  zil_wavl_tree blank{};
  // One refusal: the trace it must leave and the call that causes it. The lambdas capture nothing
  // so that they convert to plain function pointers, and they get the live tree, the blank one and
  // the object as arguments.
  struct Row {
    const char *tag;
    // Compared character by character with the traced argument, which is why the row for WAVL36
    // holds a whole expression instead of a single name.
    const char *what;
    // Returns true when the call was refused, which hides whether it reports by status code or by
    // null pointer.
    bool (*call)(zil_wavl_tree *tree, zil_wavl_tree *blank, zil_wavl_node *p);
  };
  // The tags missing from this sequence need other conditions. 14, 18, 22, 33 and 39 follow below
  // with a damaged tree, and 34 is the duplicate node in OneIndexAtATime.
  const Row rows[] = {
      {"WAVL8", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *) {
         return zil_wavl_tree_walk(nullptr, 0, note, 0) == kInvalid; }},
      {"WAVL9", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *) {
         return zil_wavl_tree_walk(b, 0, note, 0) == kInvalid; }},
      {"WAVL10", "thread", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *) {
         return zil_wavl_tree_walk(t, kIndexes, note, 0) == kInvalid; }},
      {"WAVL11", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_search(nullptr, o, 0); }},
      {"WAVL12", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *o) {
         return !zil_wavl_search(b, o, 0); }},
      {"WAVL13", "thread", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_search(t, o, kIndexes); }},
      {"WAVL15", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *) {
         return !zil_wavl_get_first(nullptr, 0); }},
      {"WAVL16", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *) {
         return !zil_wavl_get_first(b, 0); }},
      {"WAVL17", "thread", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *) {
         return !zil_wavl_get_first(t, kIndexes); }},
      {"WAVL19", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_get_next(nullptr, o, 0); }},
      {"WAVL20", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *o) {
         return !zil_wavl_get_next(b, o, 0); }},
      {"WAVL21", "thread", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_get_next(t, o, kIndexes); }},
      {"WAVL23", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_insert(nullptr, o); }},
      {"WAVL24", "node", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *) {
         return !zil_wavl_insert(t, nullptr); }},
      {"WAVL25", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *o) {
         return !zil_wavl_insert(b, o); }},
      {"WAVL26", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_delete(nullptr, o); }},
      {"WAVL27", "node", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *) {
         return !zil_wavl_delete(t, nullptr); }},
      {"WAVL28", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *o) {
         return !zil_wavl_delete(b, o); }},
      {"WAVL29", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_insert_thread(nullptr, 0, o); }},
      {"WAVL30", "node", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *) {
         return !zil_wavl_insert_thread(t, 0, nullptr); }},
      {"WAVL31", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *o) {
         return !zil_wavl_insert_thread(b, 0, o); }},
      {"WAVL32", "thread", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_insert_thread(t, kIndexes, o); }},
      {"WAVL35", "handle", [](zil_wavl_tree *, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_delete_thread(nullptr, 0, o); }},
      {"WAVL36", "handle?handle:node", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *) {
         return !zil_wavl_delete_thread(t, 0, nullptr); }},
      {"WAVL37", "handle", [](zil_wavl_tree *, zil_wavl_tree *b, zil_wavl_node *o) {
         return !zil_wavl_delete_thread(b, 0, o); }},
      {"WAVL38", "thread", [](zil_wavl_tree *t, zil_wavl_tree *, zil_wavl_node *o) {
         return !zil_wavl_delete_thread(t, kIndexes, o); }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.tag);
    EXPECT_TRUE(r.call(&tree_, &blank, w(p)));
    // Consumes this row's trace, so each row starts from an empty set and cannot pass on the trace
    // of the one before.
    expect_invalid(r.tag, r.what);
  }
  EXPECT_EQ(p.nodes[0].in_tree, 0u) << "no refused call touched the object";
  EXPECT_EQ(zil_wavl_get_first(&tree_, 0), nullptr);

  // An index without a tree (a record the caller damaged) is refused too.
  zil_avl_tree *saved = tree_.threads[1];
  // The index number 1 is still in range, so these calls get past the range check and reach the
  // later one for a missing tree.
  tree_.threads[1] = nullptr;
  EXPECT_EQ(zil_wavl_search(&tree_, w(p), 1), nullptr);
  expect_invalid("WAVL14", "thread");
  EXPECT_EQ(zil_wavl_get_first(&tree_, 1), nullptr);
  expect_invalid("WAVL18", "thread");
  EXPECT_EQ(zil_wavl_get_next(&tree_, w(p), 1), nullptr);
  expect_invalid("WAVL22", "thread");
  EXPECT_EQ(zil_wavl_insert_thread(&tree_, 1, w(p)), nullptr);
  expect_invalid("WAVL33", "thread");
  EXPECT_EQ(zil_wavl_delete_thread(&tree_, 1, w(p)), nullptr);
  expect_invalid("WAVL39", "thread");
  // The whole-tree calls skip it.
  EXPECT_EQ(zil_wavl_insert(&tree_, w(p)), w(p));
  // Insert reported success although the object is in two of the three indexes only, so success
  // does not promise a place in an index that has no tree.
  EXPECT_EQ(p.nodes[1].in_tree, 0u);
  EXPECT_EQ(zil_wavl_delete(&tree_, w(p)), w(p));
  // Must be put back before TearDown, because finish can release only the trees it finds in the
  // record.
  tree_.threads[1] = saved;
  expect_no_trace();
}

}  // namespace
