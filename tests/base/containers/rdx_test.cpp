// Radix tree: exact and longest-prefix matches over IPv4, IPv6 and odd key
// lengths, churn against a reference model, stepping, walks that change the
// tree from their callbacks, update, attributes and refusals.
#include <gtest/gtest.h>

#include <morv/host_ctl.h>
#include <zil/zil_rdx.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rdx_model.h"
#include "zil_testing.h"

namespace {

using rdx_model::Key;

// Status codes the tests compare against. kInvalid doubles as the "no such prefix" answer of
// searches, deletes and steps, so a miss and a bad argument look the same to a caller.
constexpr uint32_t kInvalid = 0xA0000016u;
constexpr uint32_t kExists = 0xA0000011u;
constexpr uint32_t kNoMemory = 0xA000000Cu;
constexpr uint32_t kNoNode = 0xA0000020u;

// Octets left out are zero, so v4(10, 1) is 10.1.0.0. The prefix length always travels separately
// from the key.
Key v4(uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0) { return {a, b, c, d}; }

// "2001:db8::1"-style text to 16 bytes (only the forms the tables use).
Key v6(const std::string &text) {
  // Words before "::" gather in head and words after it in tail; part points at the one being
  // filled. "2001:db8::1" gives head {2001, db8} and tail {1}.
  std::vector<uint16_t> head, tail;
  std::vector<uint16_t> *part = &head;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "::") == 0) {
      part = &tail;
      i += 2;
      continue;
    }
    size_t end = text.find(':', i);
    if (end == std::string::npos) end = text.size();
    part->push_back(static_cast<uint16_t>(std::stoul(text.substr(i, end - i), nullptr, 16)));
    // Stop on the first colon of "::" so the next turn sees both.
    i = end == text.size() || text.compare(end, 2, "::") == 0 ? end : end + 1;
  }
  std::vector<uint16_t> words = head;
  // Zeros fill the gap that "::" stands for: with one tail word, head grows to 7 words and the
  // tail makes 8. Head and tail together must not exceed 8 words, or the resize cuts head words
  // off.
  words.resize(8 - tail.size(), 0);
  words.insert(words.end(), tail.begin(), tail.end());
  Key k;
  // High byte first, so that prefix bits count from the top bit of the first byte, as in the IPv4
  // keys.
  for (uint16_t w : words) {
    k.push_back(static_cast<uint8_t>(w >> 8));
    k.push_back(static_cast<uint8_t>(w));
  }
  return k;
}

// Fixture that owns the trees handed out by make() and takes them down after each test, whatever
// prefixes the test left in them.
class RdxTree : public zil::test::MemoryBalance {
 protected:
  void TearDown() override {
    // Destroying a tree that still holds prefixes is refused, so each one is emptied first. This
    // happens before the base teardown, while the trees' memory can still be given back.
    for (zil_rdx_tree *&t : trees_) {
      empty(t);
      EXPECT_EQ(zil_rdx_tree_destroy(&t), 0u);
    }
    MemoryBalance::TearDown();
  }

  // Uses EXPECT and not ASSERT because gtest's fatal assertions work only in functions that return
  // void. A null destructor skips the setter, which refuses null, and leaves the default that
  // attr_init put there.
  zil_rdx_tree *make(uint32_t bits = 32, zil_rdx_aux_destructor_fn destructor = nullptr) {
    zil_rdx_tree_attr attr;
    EXPECT_EQ(zil_rdx_tree_attr_init(&attr), 0u);
    EXPECT_EQ(zil_rdx_tree_attr_set_keylen(&attr, bits), 0u);
    if (destructor) {
      EXPECT_EQ(zil_rdx_tree_attr_set_aux_destructor(&attr, destructor), 0u);
    }
    zil_rdx_tree *t = nullptr;
    EXPECT_EQ(zil_rdx_tree_create(&t, &attr), 0u);
    // The fixture keeps its own copy of the pointer, so a test must not succeed in destroying a
    // tree it got from here: teardown would use the pointer again.
    trees_.push_back(t);
    return t;
  }

  // Delete every prefix, from inside a walk.
  static void empty(zil_rdx_tree *t) {
    // Relies on the walk allowing its callback to delete the prefix it stands on. The walk's own
    // key pointer goes straight to the delete, and returning 0 keeps the walk going.
    zil_rdx_tree_walk(
        t, 0,
        [](zil_rdx_tree *tree, const void *key, uint32_t len, uintptr_t, uintptr_t) -> uint32_t {
          uintptr_t user = 0;
          EXPECT_EQ(zil_rdx_delete(tree, key, len, &user), 0u);
          return 0;
        },
        0);
  }

  std::vector<zil_rdx_tree *> trees_;
};

// A prefix to insert. It carries no user data, because load() derives that from the row's
// position.
struct Stored {
  const char *what;
  Key key;
  uint32_t len;
};

struct Lookup {
  const char *what;
  Key key;
  uint32_t len;       // asked prefix length
  uint32_t want_len;  // ~0u: no match
  uintptr_t want_user;
};

// User data is the row number counted from 1, since 0 is refused as user data. Expected values in
// the lookup tables are therefore positions in the stored list: the third row is found as 3.
// Reordering the rows changes those expectations.
void load(zil_rdx_tree *t, const std::vector<Stored> &stored) {
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].what);
    ASSERT_EQ(zil_rdx_insert(t, stored[i].key.data(), stored[i].len, i + 1), 0u);
  }
}

void check_lookups(zil_rdx_tree *t, const std::vector<Lookup> &lookups, size_t key_bytes) {
  for (const Lookup &c : lookups) {
    SCOPED_TRACE(c.what);
    // The result buffer has the tree's full key size, because the search writes a whole key there
    // and not just the matched bits.
    Key found(key_bytes);
    uint32_t found_len = 0;
    // A value that no table row uses, so the check for 0 after a miss shows that the search itself
    // cleared it.
    uintptr_t user = 99;
    const uint32_t rc = zil_rdx_search(t, c.key.data(), c.len, found.data(), &found_len, &user);
    if (c.want_len == ~0u) {
      EXPECT_EQ(rc, kInvalid);
      EXPECT_EQ(user, 0u);
      continue;
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(found_len, c.want_len);
    EXPECT_EQ(user, c.want_user);
    // The prefix reported must itself cover the key asked for. Matching length and user data alone
    // would not show that the right key bytes were copied out.
    EXPECT_TRUE(rdx_model::covers(found, found_len, c.key));
  }
}

TEST_F(RdxTree, Ipv4ExactAndLongestPrefixTable) {
  zil_rdx_tree *t = make();
  load(t, {{"default route", v4(0), 0},
           {"10/8", v4(10), 8},
           {"10.1/16", v4(10, 1), 16},
           {"10.1.2/24", v4(10, 1, 2), 24},
           {"host 10.1.2.3", v4(10, 1, 2, 3), 32},
           {"11/8, a sibling of 10/8", v4(11), 8},
           {"192.168.0/23 (not on a byte)", v4(192, 168, 0), 23},
           {"host 255.255.255.255", v4(255, 255, 255, 255), 32},
           {"0.0.0.0/32 beside the default route", v4(0), 32}});
  check_lookups(t,
                {{"host route wins", v4(10, 1, 2, 3), 32, 32, 5},
                 {"neighbour of the host falls to /24", v4(10, 1, 2, 4), 32, 24, 4},
                 {"/16 below the /24", v4(10, 1, 3, 1), 32, 16, 3},
                 {"/8 below the /16", v4(10, 2, 0, 1), 32, 8, 2},
                 {"asked length caps the match", v4(10, 1, 2, 3), 20, 16, 3},
                 {"asked length equal to a stored one", v4(10, 1, 2, 0), 24, 24, 4},
                 {"sibling /8", v4(11, 9, 9, 9), 32, 8, 6},
                 {"elsewhere: the default route", v4(12, 0, 0, 1), 32, 0, 1},
                 {"the /23 covers its second half", v4(192, 168, 1, 7), 32, 23, 7},
                 {"just past the /23", v4(192, 168, 2, 0), 32, 0, 1},
                 {"all-ones host", v4(255, 255, 255, 255), 32, 32, 8},
                 {"all-zero host", v4(0), 32, 32, 9},
                 {"length 0 asks for the default route", v4(10, 1, 2, 3), 0, 0, 1}},
                4);
  struct Exact {
    const char *what;
    Key key;
    uint32_t len;
    // Zero can stand for "absent" because no stored prefix may have it as user data. The same
    // field then gives both the expected status and the expected output.
    uintptr_t want;  // 0: absent
  };
  const Exact exact[] = {
      {"stored /16", v4(10, 1), 16, 3},
      {"bits past the length are not compared", v4(10, 1, 77, 77), 16, 3},
      {"a length that is not stored", v4(10, 1), 12, 0},
      {"a /24 that is not stored", v4(10, 1, 3), 24, 0},
      {"default route", v4(1, 2, 3, 4), 0, 1},
      {"host", v4(10, 1, 2, 3), 32, 5},
  };
  for (const Exact &c : exact) {
    SCOPED_TRACE(c.what);
    uintptr_t user = 99;
    EXPECT_EQ(zil_rdx_search_exact(t, c.key.data(), c.len, &user), c.want ? 0u : kInvalid);
    EXPECT_EQ(user, c.want);
    EXPECT_EQ(zil_rdx_get_node(t, c.key.data(), c.len), c.want ? 0u : kInvalid);
  }
}

TEST_F(RdxTree, NoDefaultRouteMeansNoMatchOutsideThePrefixes) {
  zil_rdx_tree *t = make();
  load(t, {{"10/8", v4(10), 8}, {"10.128/9", v4(10, 128), 9}});
  // 10.127 has the top bit of its second octet clear and stays with the /8, while 200 has it set
  // and reaches the /9. A question of 7 bits is shorter than both prefixes, so neither may answer,
  // although the address lies inside them.
  check_lookups(t,
                {{"outside", v4(9, 255, 255, 255), 32, ~0u, 0},
                 {"first half of 10/8", v4(10, 127), 32, 8, 1},
                 {"second half", v4(10, 200), 32, 9, 2},
                 {"shorter than every prefix", v4(10), 7, ~0u, 0}},
                4);
}

TEST_F(RdxTree, Ipv6ExactAndLongestPrefixTable) {
  zil_rdx_tree *t = make(128);
  load(t, {{"::/0", v6("::"), 0},
           {"2001:db8::/32", v6("2001:db8::"), 32},
           {"2001:db8:1::/48", v6("2001:db8:1::"), 48},
           {"2001:db8:1:2::/64", v6("2001:db8:1:2::"), 64},
           {"host 2001:db8:1:2::1", v6("2001:db8:1:2::1"), 128},
           {"fe80::/10", v6("fe80::"), 10},
           {"::1/128", v6("::1"), 128}});
  // For fe80::/10 the last two compared bits are the top two of the second byte: 80 and bf both
  // start with 10 and match, c0 starts with 11 and does not. The capped row asks 56 bits, which
  // rules out the /64 and leaves the /48.
  check_lookups(t,
                {{"host", v6("2001:db8:1:2::1"), 128, 128, 5},
                 {"its /64", v6("2001:db8:1:2::2"), 128, 64, 4},
                 {"the /48", v6("2001:db8:1:3::1"), 128, 48, 3},
                 {"the /32", v6("2001:db8:2::1"), 128, 32, 2},
                 {"link local, 10 bits", v6("febf::1"), 128, 10, 6},
                 {"just past link local", v6("fec0::1"), 128, 0, 1},
                 {"loopback", v6("::1"), 128, 128, 7},
                 {"::2 takes the default", v6("::2"), 128, 0, 1},
                 {"capped at 56", v6("2001:db8:1:2::1"), 56, 48, 3}},
                16);
  uintptr_t user = 0;
  EXPECT_EQ(zil_rdx_search_exact(t, v6("2001:db8:1::").data(), 48, &user), 0u);
  EXPECT_EQ(user, 3u);
  // The bits agree with the stored /48, but an exact search also needs the same length, so 47
  // misses.
  EXPECT_EQ(zil_rdx_search_exact(t, v6("2001:db8:1::").data(), 47, &user), kInvalid);
}

// One generator with a fixed seed is shared by all random tests, so a full run repeats exactly.
// Each test continues where the one before it stopped; running a single test or changing the order
// gives it other numbers.
std::mt19937 &rng() {
  static std::mt19937 r(20261227);
  return r;
}

// The mask 0xC3 keeps the two top and two bottom bits of the first byte, which leaves 16 possible
// values. Bits past len are cleared, so that equal prefixes have equal bytes.
Key random_prefix_key(uint32_t bytes, uint32_t len) {
  Key k(bytes);
  for (uint8_t &b : k) b = static_cast<uint8_t>(rng()());
  // Few distinct leading bits, so prefixes overlap and nest.
  if (bytes) k[0] &= 0xC3;
  return rdx_model::masked(k, len);
}

// One table-driven churn body for every key length: random inserts and
// deletes checked after each step against the model, then a full check of
// lookups, stepping and walk order. Key buffers are exactly key length / 8
// bytes, so a read past them shows under AddressSanitizer.
class RdxChurn : public RdxTree, public testing::WithParamInterface<uint32_t> {};

TEST_P(RdxChurn, MatchesTheModel) {
  const uint32_t bits = GetParam();
  const uint32_t bytes = bits / 8;
  zil_rdx_tree *t = make(bits);
  rdx_model::Table model;
  // Holds the same prefixes as the model, in a form that can be picked from by index. Both must
  // change together, or later deletes would name prefixes that are not stored.
  std::vector<std::pair<Key, uint32_t>> added;
  // The remainder runs from 0 to bits inclusive, so the zero-length prefix and full-length keys
  // both occur.
  auto random_len = [&] { return static_cast<uint32_t>(rng()() % (bits + 1)); };
  for (int step = 0; step < 3000; ++step) {
    // Two steps in three insert, so the tree tends to grow. With few distinct keys, above all at 8
    // bits, many inserts repeat a stored prefix and exercise the kExists answer.
    if (added.empty() || rng()() % 3 != 0) {
      const uint32_t len = random_len();
      const Key k = random_prefix_key(bytes, len);
      const uintptr_t user = static_cast<uintptr_t>(step + 1);
      const bool fresh = model.insert(k, len, user);
      ASSERT_EQ(zil_rdx_insert(t, k.data(), len, user), fresh ? 0u : kExists);
      if (fresh) added.emplace_back(k, len);
    } else {
      const size_t pick = rng()() % added.size();
      // Copied and not bound by reference, because the erase on the next line removes or
      // overwrites that element while the key is still needed.
      const auto [k, len] = added[pick];
      added.erase(added.begin() + static_cast<ptrdiff_t>(pick));
      const auto want = model.erase(k, len);
      uintptr_t user = 0;
      ASSERT_EQ(zil_rdx_delete(t, k.data(), len, &user), want ? 0u : kInvalid);
      ASSERT_EQ(user, want.value_or(0));
    }
  }
  // Lookups and stepping from random keys, stored or not.
  for (int q = 0; q < 500; ++q) {
    const uint32_t len = random_len();
    Key k(bytes);
    for (uint8_t &b : k) b = static_cast<uint8_t>(rng()());
    if (bytes) k[0] &= 0xC3;
    Key out(bytes);
    uint32_t out_len = 0;
    uintptr_t user = 0;
    // The key still has random bits past len here, so both sides must ignore them. Stepping below
    // uses the masked form.
    const rdx_model::Prefix *want = model.longest(k, len);
    ASSERT_EQ(zil_rdx_search(t, k.data(), len, out.data(), &out_len, &user), want ? 0u : kInvalid);
    if (want) {
      EXPECT_EQ(out_len, want->len);
      EXPECT_EQ(user, want->user);
    }
    const rdx_model::Key qk = rdx_model::masked(k, len);
    // In ascending order the 0 side of a branch comes before the 1 side, in descending order after
    // it. In both orders a prefix comes before the longer ones it covers: 10/8, 10.1/16, 11/8
    // going up and 11/8, 10/8, 10.1/16 going down.
    for (uint32_t first : {0u, 1u}) {
      SCOPED_TRACE(first ? "previous" : "next");
      const rdx_model::Prefix *after = model.after(qk, len, first);
      const uint32_t rc = first ? zil_rdx_key_previous_node(t, qk.data(), len, out.data(), &out_len, &user)
                                : zil_rdx_key_next_node(t, qk.data(), len, out.data(), &out_len, &user);
      ASSERT_EQ(rc, after ? 0u : kInvalid);
      if (after) {
        EXPECT_EQ(out, after->key);
        EXPECT_EQ(out_len, after->len);
      }
    }
  }
  // Stepping through the whole tree in both orders gives the model's order.
  for (uint32_t first : {0u, 1u}) {
    const auto order = model.in_order(first);
    Key k(bytes);
    uint32_t len = 0;
    uintptr_t user = 0;
    uint32_t rc = first ? zil_rdx_last_node(t, k.data(), &len, &user) : zil_rdx_first_node(t, k.data(), &len, &user);
    // Each turn checks the status of the step made before it, then takes the next one. After the
    // last prefix one more step has been made, and that one must find nothing.
    for (const rdx_model::Prefix *p : order) {
      ASSERT_EQ(rc, 0u);
      ASSERT_EQ(k, p->key);
      ASSERT_EQ(len, p->len);
      // A separate output buffer keeps the key being stepped from intact during the call. The
      // length can be reused because it is passed in by value and out by pointer.
      Key next(bytes);
      rc = first ? zil_rdx_previous_node(t, k.data(), len, next.data(), &len, &user)
                 : zil_rdx_next_node(t, k.data(), len, next.data(), &len, &user);
      k = next;
    }
    EXPECT_EQ(rc, kInvalid);
  }
  // A walk visits each prefix once, longer prefixes before those that cover them.
  struct Ctx {
    uint32_t bytes;
    std::vector<std::pair<Key, uint32_t>> seen;
  } ctx{bytes, {}};
  ASSERT_EQ(zil_rdx_tree_walk(
                t, 0,
                [](zil_rdx_tree *, const void *key, uint32_t len, uintptr_t, uintptr_t arg) -> uint32_t {
                  auto *c = reinterpret_cast<Ctx *>(arg);
                  const auto *b = static_cast<const uint8_t *>(key);
                  c->seen.emplace_back(Key(b, b + c->bytes), len);
                  return 0;
                },
                reinterpret_cast<uintptr_t>(&ctx)),
            0u);
  ASSERT_EQ(ctx.seen.size(), model.size());
  for (size_t i = 0; i < ctx.seen.size(); ++i) {
    // Checks every pair in visiting order. An earlier, shorter prefix that covers a later, longer
    // one is a failure: 10/8 seen before 10.1/16 would trip it. Unrelated prefixes may come in
    // either order.
    for (size_t j = i + 1; j < ctx.seen.size(); ++j) {
      const auto &[a, alen] = ctx.seen[i];
      const auto &[b, blen] = ctx.seen[j];
      ASSERT_FALSE(blen > alen && rdx_model::covers(a, alen, b)) << "a prefix came before one it covers";
    }
  }
}

// gtest accepts only letters, digits and underscores in these names and needs them to be unique.
std::string bits_name(const testing::TestParamInfo<uint32_t> &p) {
  return std::to_string(p.param) + "bits";
}
// Lengths must be whole bytes. 24 and 48 bits are included because they do not fill a power-of-two
// number of bytes.
INSTANTIATE_TEST_SUITE_P(KeyLengths, RdxChurn, testing::Values(8u, 16u, 24u, 32u, 48u, 128u),
                         bits_name);

// The three prefixes of the stepping examples: 10/8, 10.1/16, 11/8.
class RdxSmall : public RdxTree {
 protected:
  // The base setup runs first, before any tree is made. User data becomes 1 for 10/8, 2 for
  // 10.1/16 and 3 for 11/8, and the condition tests rely on those values.
  void SetUp() override {
    RdxTree::SetUp();
    t_ = make();
    load(t_, {{"10/8", v4(10), 8}, {"10.1/16", v4(10, 1), 16}, {"11/8", v4(11), 8}});
  }
  zil_rdx_tree *t_ = nullptr;
};

// Equality covers all key bytes as well as the length, so a walk that reported stray bits past the
// prefix would not compare equal.
struct Visit {
  Key key;
  uint32_t len;
  bool operator==(const Visit &) const = default;
};

// Callback that notes each visit in order. It reads four bytes of key, so it suits 32-bit trees
// only, and the recorder must stay in place until the walk returns because the walk holds its
// address.
struct Recorder {
  std::vector<Visit> seen;
  static uint32_t fn(zil_rdx_tree *, const void *key, uint32_t len, uintptr_t, uintptr_t arg) {
    const auto *b = static_cast<const uint8_t *>(key);
    reinterpret_cast<Recorder *>(arg)->seen.push_back({Key(b, b + 4), len});
    return 0;
  }
  uintptr_t arg() { return reinterpret_cast<uintptr_t>(this); }
};

TEST_F(RdxSmall, OrdersAndStepsFromKeysNotStored) {
  Key k(4);
  uint32_t len = 0;
  uintptr_t user = 0;
  ASSERT_EQ(zil_rdx_first_node(t_, k.data(), &len, &user), 0u);
  EXPECT_EQ(Visit({k, len}), Visit({v4(10), 8}));
  ASSERT_EQ(zil_rdx_last_node(t_, k.data(), &len, &user), 0u);
  EXPECT_EQ(Visit({k, len}), Visit({v4(11), 8}));
  struct Step {
    const char *what;
    Key key;
    uint32_t len;
    uint32_t first;
    Key want;  // empty: none follows
    uint32_t want_len;
  };
  // The start key need not be stored; it is placed where it would sort. 10/7 covers both /8s,
  // since 10 and 11 differ only in their eighth bit, so going down the 11 side follows it first.
  // 10.0/16 would sort after 10.1/16 going down, so nothing is left.
  const Step steps[] = {
      {"10/12 is not stored: next is 10.1/16", v4(10), 12, 0, v4(10, 1), 16},
      {"next of 10/8 is the /16 it covers", v4(10), 8, 0, v4(10, 1), 16},
      {"next of 10.1/16 is 11/8", v4(10, 1), 16, 0, v4(11), 8},
      {"next of 10.200/16 (not stored) is 11/8", v4(10, 200), 16, 0, v4(11), 8},
      {"nothing after 11/8", v4(11), 8, 0, {}, 0},
      {"0/0 comes before everything", v4(0), 0, 0, v4(10), 8},
      {"previous of 11/8 is 10/8", v4(11), 8, 1, v4(10), 8},
      {"previous of 10/8 is 10.1/16", v4(10), 8, 1, v4(10, 1), 16},
      {"nothing after 10.1/16 in descending order", v4(10, 1), 16, 1, {}, 0},
      {"previous of 12/8 (not stored) is 11/8", v4(12), 8, 1, v4(11), 8},
      {"previous of 10.2/16 (not stored) is 10.1/16", v4(10, 2), 16, 1, v4(10, 1), 16},
      {"10.0/16 (not stored) is last in descending order", v4(10, 0), 16, 1, {}, 0},
      {"previous of 10/7 (covers both /8s) is 11/8", v4(10), 7, 1, v4(11), 8},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    Key out(4);
    const uint32_t rc = s.first ? zil_rdx_key_previous_node(t_, s.key.data(), s.len, out.data(), &len, &user)
                                : zil_rdx_key_next_node(t_, s.key.data(), s.len, out.data(), &len, &user);
    if (s.want.empty()) {
      EXPECT_EQ(rc, kInvalid);
      continue;
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(Visit({out, len}), Visit({s.want, s.want_len}));
  }
}

TEST_F(RdxSmall, SubtreeAndReverseWalks) {
  Recorder sub;
  // A subtree walk includes the prefix it starts from and visits it last, after the longer ones
  // below it.
  EXPECT_EQ(zil_rdx_subtree_walk(t_, 0, v4(10).data(), 8, Recorder::fn, sub.arg()), 0u);
  EXPECT_EQ(sub.seen, (std::vector<Visit>{{v4(10, 1), 16}, {v4(10), 8}}));
  Recorder rev;
  // The reverse walk climbs from the given key through the prefixes that cover it, longest first.
  // It never reaches 11/8, which does not cover 10.1.
  EXPECT_EQ(zil_rdx_tree_walk_reverse(t_, 0, v4(10, 1).data(), 16, Recorder::fn, rev.arg()), 0u);
  EXPECT_EQ(rev.seen, (std::vector<Visit>{{v4(10, 1), 16}, {v4(10), 8}}));
  Recorder all;
  EXPECT_EQ(zil_rdx_tree_walk(t_, ZIL_RDX_WALK_SUSPEND, Recorder::fn, all.arg()), 0u);
  EXPECT_EQ(all.seen, (std::vector<Visit>{{v4(10, 1), 16}, {v4(10), 8}, {v4(11), 8}}));
  Recorder wide;
  // 10/7 is not stored, yet the walk still finds everything below that point, here the whole tree.
  // A start with nothing below it, as with 12/8 next, is not an error.
  EXPECT_EQ(zil_rdx_subtree_walk(t_, 0, v4(10).data(), 7, Recorder::fn, wide.arg()), 0u);
  EXPECT_EQ(wide.seen, all.seen);
  Recorder none;
  EXPECT_EQ(zil_rdx_subtree_walk(t_, 0, v4(12).data(), 8, Recorder::fn, none.arg()), 0u);
  EXPECT_TRUE(none.seen.empty());

  // A stopping callback: its result for the whole-tree walk, 0xA0000016 for the others.
  auto stop = [](zil_rdx_tree *, const void *, uint32_t, uintptr_t, uintptr_t) -> uint32_t { return 7; };
  EXPECT_EQ(zil_rdx_tree_walk(t_, 0, stop, 0), 7u);
  EXPECT_EQ(zil_rdx_subtree_walk(t_, 0, v4(10).data(), 8, stop, 0), kInvalid);
  EXPECT_EQ(zil_rdx_tree_walk_reverse(t_, 0, v4(10, 1).data(), 16, stop, 0), kInvalid);
}

TEST_F(RdxSmall, ConditionSkipsBelowANode) {
  // Skip below 10/8: 10.1/16 is not visited, 10/8 itself still is.
  auto cond = [](zil_rdx_tree *, const void *key, uint32_t len, uintptr_t user, uintptr_t,
                 uintptr_t) -> uint32_t {
    const auto *b = static_cast<const uint8_t *>(key);
    // Returning 0 keeps the walk from going below the node. The test on user data makes sure the
    // node is the stored 10/8 and not a branch that shows a borrowed key with user data 0.
    return !(b[0] == 10 && len == 8 && user == 1);
  };
  Recorder r;
  // The last argument reaches the visiting callback as its arg. It is also the last parameter of
  // the condition, so one context serves both.
  EXPECT_EQ(zil_rdx_tree_walk_cond(t_, 0, Recorder::fn, 0, cond, r.arg()), 0u);
  EXPECT_EQ(r.seen, (std::vector<Visit>{{v4(10), 8}, {v4(11), 8}}));
  Recorder s;
  EXPECT_EQ(zil_rdx_subtree_walk_cond(t_, 0, v4(10).data(), 8, Recorder::fn, 0, cond, s.arg()), 0u);
  EXPECT_EQ(s.seen, (std::vector<Visit>{{v4(10), 8}}));
}

TEST_F(RdxSmall, ConditionIsAskedAtBranchNodesWithTheirBorrowedKey) {
  struct Asked {
    std::vector<std::pair<Visit, uintptr_t>> calls;
  } asked;
  auto cond = [](zil_rdx_tree *, const void *key, uint32_t len, uintptr_t user, uintptr_t,
                 uintptr_t arg) -> uint32_t {
    const auto *b = static_cast<const uint8_t *>(key);
    reinterpret_cast<Asked *>(arg)->calls.push_back({{Key(b, b + 4), len}, user});
    return 1;
  };
  ASSERT_EQ(zil_rdx_tree_walk_cond(t_, 0, [](zil_rdx_tree *, const void *, uint32_t, uintptr_t,
                                             uintptr_t) -> uint32_t { return 0; },
                                   0, cond, reinterpret_cast<uintptr_t>(&asked)),
            0u);
  // The branch that parts 10/8 from 11/8 compares against the key inserted
  // last below it, 11/8, and has no user data; the bare root is not asked.
  ASSERT_EQ(asked.calls.size(), 4u);
  EXPECT_EQ(asked.calls[0].first, Visit({v4(11), 8}));
  EXPECT_EQ(asked.calls[0].second, 0u);
  uint32_t prefixes = 0;
  for (const auto &[visit, user] : asked.calls) prefixes += user != 0;
  EXPECT_EQ(prefixes, 3u);
}

// A walk whose callback deletes prefixes, its own or others, and re-inserts.
struct Mutator {
  enum Mode { kDeleteSelf, kDeleteAndReinsert, kDeleteAll, kInsertLonger };
  Mode mode;
  rdx_model::Table *model;
  std::vector<Visit> seen;
  static uint32_t fn(zil_rdx_tree *t, const void *key, uint32_t len, uintptr_t user, uintptr_t arg) {
    auto *m = reinterpret_cast<Mutator *>(arg);
    const auto *b = static_cast<const uint8_t *>(key);
    // The key is copied before anything changes, since the walk's pointer may not outlive the
    // delete.
    const Key k(b, b + 4);
    m->seen.push_back({k, len});
    uintptr_t old = 0;
    switch (m->mode) {
      case kDeleteSelf:
        EXPECT_EQ(zil_rdx_delete(t, k.data(), len, &old), 0u);
        EXPECT_EQ(old, user);
        m->model->erase(k, len);
        break;
      case kDeleteAndReinsert:
        EXPECT_EQ(zil_rdx_delete(t, k.data(), len, &old), 0u);
        // Initial user data is at most 300, so adding 1000 marks a re-inserted prefix and lets the
        // final check tell it from one that was never removed.
        EXPECT_EQ(zil_rdx_insert(t, k.data(), len, user + 1000), 0u);
        m->model->erase(k, len);
        m->model->insert(k, len, user + 1000);
        break;
      case kDeleteAll:
        // The tree is emptied first while the model stays untouched, because the list holds
        // pointers into the model. The prefix being visited goes too, so the walk has to end after
        // this visit.
        for (const rdx_model::Prefix *p : m->model->in_order(0)) {
          const Key pk = p->key;
          const uint32_t plen = p->len;
          EXPECT_EQ(zil_rdx_delete(t, pk.data(), plen, &old), 0u);
        }
        for (const rdx_model::Prefix *p : m->model->in_order(0)) {
          const Key pk = p->key;
          m->model->erase(pk, p->len);
        }
        break;
      case kInsertLonger:
        if (len < 32) {
          Key longer = k;
          longer[3] = static_cast<uint8_t>(longer[3] | 1);
          if (m->model->insert(longer, 32, 5000 + len)) {
            EXPECT_EQ(zil_rdx_insert(t, longer.data(), 32, 5000 + len), 0u);
          }
        }
        break;
    }
    return 0;
  }
};

std::string mode_name(const testing::TestParamInfo<Mutator::Mode> &p) {
  // Indexed by the enum value, so the names must keep the order of Mode.
  const char *const names[] = {"DeleteSelf", "DeleteAndReinsert", "DeleteAll", "InsertLonger"};
  return names[p.param];
}

class RdxWalkMutation : public RdxTree, public testing::WithParamInterface<Mutator::Mode> {};

TEST_P(RdxWalkMutation, EveryPrefixVisitedOnceAndTheTreeStaysSound) {
  zil_rdx_tree *t = make();
  rdx_model::Table model;
  for (int i = 0; i < 300; ++i) {
    const uint32_t len = static_cast<uint32_t>(rng()() % 33);
    const Key k = random_prefix_key(4, len);
    if (model.insert(k, len, static_cast<uintptr_t>(i + 1))) {
      ASSERT_EQ(zil_rdx_insert(t, k.data(), len, static_cast<uintptr_t>(i + 1)), 0u);
    }
  }
  // Taken before the walk, because the callback changes the model. It may be below 300, as
  // repeated random prefixes are not inserted.
  const size_t before = model.size();
  Mutator m{GetParam(), &model, {}};
  ASSERT_EQ(zil_rdx_tree_walk(t, 0, Mutator::fn, reinterpret_cast<uintptr_t>(&m)), 0u);
  // No prefix is visited twice.
  for (size_t i = 0; i < m.seen.size(); ++i)
    for (size_t j = i + 1; j < m.seen.size(); ++j)
      ASSERT_FALSE(m.seen[i] == m.seen[j]) << "visited twice";
  // Re-inserted prefixes are not visited again, so that mode counts the same as plain deletion. A
  // host added during the walk may or may not be visited, which is why the last case sets only a
  // lower bound.
  switch (GetParam()) {
    case Mutator::kDeleteSelf:
    case Mutator::kDeleteAndReinsert:
      EXPECT_EQ(m.seen.size(), before);
      break;
    case Mutator::kDeleteAll:
      EXPECT_EQ(m.seen.size(), 1u);
      break;
    case Mutator::kInsertLonger:
      EXPECT_GE(m.seen.size(), before);
      break;
  }
  // What is left is exactly the model, with its user data: a re-inserted
  // prefix survives the walk that stood on its node.
  Recorder r;
  ASSERT_EQ(zil_rdx_tree_walk(t, 0, Recorder::fn, r.arg()), 0u);
  // Equal counts, together with finding each model prefix below, leave no room for an extra prefix
  // in the tree.
  EXPECT_EQ(r.seen.size(), model.size());
  for (const rdx_model::Prefix *p : model.in_order(0)) {
    uintptr_t user = 0;
    EXPECT_EQ(zil_rdx_search_exact(t, p->key.data(), p->len, &user), 0u);
    EXPECT_EQ(user, p->user);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RdxWalkMutation,
                         testing::Values(Mutator::kDeleteSelf, Mutator::kDeleteAndReinsert,
                                         Mutator::kDeleteAll, Mutator::kInsertLonger),
                         mode_name);

TEST_F(RdxSmall, ReverseWalkMayDeleteWhatItVisits) {
  auto del = [](zil_rdx_tree *t, const void *key, uint32_t len, uintptr_t, uintptr_t arg) -> uint32_t {
    ++*reinterpret_cast<int *>(arg);
    uintptr_t old = 0;
    // The status of the delete is also the callback's result, so a failed delete would stop the
    // walk and show in its return value.
    return zil_rdx_delete(t, key, len, &old);
  };
  int calls = 0;
  // The start key is not stored. The climb meets 10.1/16 and then 10/8, deleting each while
  // standing on it, and leaves 11/8.
  EXPECT_EQ(zil_rdx_tree_walk_reverse(t_, 0, v4(10, 1, 2, 3).data(), 32, del, reinterpret_cast<uintptr_t>(&calls)), 0u);
  EXPECT_EQ(calls, 2);
  Recorder r;
  zil_rdx_tree_walk(t_, 0, Recorder::fn, r.arg());
  EXPECT_EQ(r.seen, (std::vector<Visit>{{v4(11), 8}}));
}

TEST_F(RdxTree, UpdateReplacesInPlaceAndNeverLosesAPrefix) {
  zil_rdx_tree *t = make();
  ASSERT_EQ(zil_rdx_insert(t, v4(10).data(), 8, 1), 0u);
  uintptr_t old = 99;
  // The arguments after the length are the new user data, whether to create a missing prefix, and
  // where the previous user data goes.
  EXPECT_EQ(zil_rdx_update(t, v4(10).data(), 8, 2, 0, &old), 0u);
  EXPECT_EQ(old, 1u);
  // Memory is short: an update of a stored prefix needs none.
  host_quillo_fail_next(100);
  host_slab_fail_next(100);
  EXPECT_EQ(zil_rdx_update(t, v4(10).data(), 8, 3, 1, &old), 0u);
  EXPECT_EQ(old, 2u);
  // A missing prefix cannot be created: 0xA000000C, and the tree is unchanged.
  EXPECT_EQ(zil_rdx_update(t, v4(11).data(), 8, 4, 1, &old), kNoMemory);
  EXPECT_EQ(old, 0u);
  // Switches off the failures that remain, since the create further down does need memory.
  host_quillo_fail_next(0);
  host_slab_fail_next(0);
  uintptr_t user = 0;
  EXPECT_EQ(zil_rdx_search_exact(t, v4(10).data(), 8, &user), 0u);
  EXPECT_EQ(user, 3u);
  EXPECT_EQ(zil_rdx_get_node(t, v4(11).data(), 8), kInvalid);
  // Missing without create; with create.
  EXPECT_EQ(zil_rdx_update(t, v4(12).data(), 8, 5, 0, &old), kInvalid);
  EXPECT_EQ(old, 0u);
  EXPECT_EQ(zil_rdx_update(t, v4(12).data(), 8, 5, 1, &old), 0u);
  EXPECT_EQ(zil_rdx_search_exact(t, v4(12).data(), 8, &user), 0u);
  EXPECT_EQ(user, 5u);
  // User data 0 is refused here as it is on insert, even for a stored prefix with create set.
  EXPECT_EQ(zil_rdx_update(t, v4(12).data(), 8, 0, 1, &old), kInvalid);
}

TEST_F(RdxTree, FailedInsertLeavesTheTreeAsItWas) {
  zil_rdx_tree *t = make();
  ASSERT_EQ(zil_rdx_insert(t, v4(10).data(), 8, 1), 0u);
  host_quillo_fail_next(1);
  EXPECT_EQ(zil_rdx_insert(t, v4(11).data(), 8, 2), kNoMemory);
  // The pool grows by slabs: take every free node first, then make growing fail.
  std::vector<Key> keys;
  uint32_t rc = 0;
  host_slab_fail_next(1000);
  // Stops at the first insert that fails, whose key is then the last in the list. The bound of 200
  // keeps the second octet within a byte and has to be more than the free nodes can serve.
  for (uint32_t i = 0; i < 200 && rc == 0; ++i) {
    keys.push_back(v4(20, static_cast<uint8_t>(i), 1));
    rc = zil_rdx_insert(t, keys.back().data(), 24, i + 10);
  }
  host_slab_fail_next(0);
  EXPECT_EQ(rc, kNoNode);
  // Drops the key that failed, after which the list size equals its index. If the insert with i =
  // 57 failed, 57 keys remain and 20.57.1/24 is the one that must be absent.
  keys.pop_back();
  EXPECT_EQ(zil_rdx_get_node(t, v4(20, static_cast<uint8_t>(keys.size()), 1).data(), 24), kInvalid);
  for (size_t i = 0; i < keys.size(); ++i) {
    uintptr_t user = 0;
    EXPECT_EQ(zil_rdx_search_exact(t, keys[i].data(), 24, &user), 0u);
    EXPECT_EQ(user, i + 10);
  }
}

// The aux destructor sees every record once, when its last reference goes;
// a record that a branch still borrows outlives its prefix and has no user data then.
struct AuxLog {
  // Static because the destructor gets only the entry and no context argument. The log lasts for
  // the whole process, so another test that logs here has to count from the size it finds at its
  // start.
  static std::vector<std::pair<uint32_t, uintptr_t>> &calls() {
    static std::vector<std::pair<uint32_t, uintptr_t>> c;
    return c;
  }
  static void fn(zil_rdx_entry *e) {
    uint32_t len = 0;
    EXPECT_EQ(rdx_get_key_prefixlen(e, &len), 0u);
    EXPECT_NE(rdx_get_key(e), nullptr);
    calls().emplace_back(len, rdx_get_user_data(e));
  }
};

TEST_F(RdxTree, AuxDestructorRunsWhenTheLastReferenceGoes) {
  zil_rdx_tree *t = make(32, AuxLog::fn);
  // 10.0 and 10.128 part at the first bit of the second octet, then 10.64 parts from 10.0 at the
  // next one. That puts two branches above 10.64, inserted last.
  ASSERT_EQ(zil_rdx_insert(t, v4(10).data(), 16, 1), 0u);
  ASSERT_EQ(zil_rdx_insert(t, v4(10, 128).data(), 16, 2), 0u);
  ASSERT_EQ(zil_rdx_insert(t, v4(10, 64).data(), 16, 3), 0u);
  uintptr_t old = 0;
  // 10.64/16 is borrowed by the branches above it: deleting it keeps its record.
  ASSERT_EQ(zil_rdx_delete(t, v4(10, 64).data(), 16, &old), 0u);
  ASSERT_EQ(zil_rdx_delete(t, v4(10, 128).data(), 16, &old), 0u);
  ASSERT_EQ(zil_rdx_delete(t, v4(10).data(), 16, &old), 0u);
  // Counted before teardown destroys the tree: removing the last prefix must by itself release the
  // records that branches had kept.
  EXPECT_EQ(AuxLog::calls().size(), 3u);
  for (const auto &[len, user] : AuxLog::calls()) {
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(user, 0u) << "a record without an owner has no user data";
  }
  EXPECT_EQ(rdx_get_user_data(nullptr), 0u);
}

TEST_F(RdxTree, RefusalsAndTheDefaultRoute) {
  zil_rdx_tree *t = make();
  const Key k = v4(10);
  uintptr_t user = 0;
  // Zero is what lookups report for "not found", so it cannot be stored.
  EXPECT_EQ(zil_rdx_insert(t, k.data(), 8, 0), kInvalid);
  EXPECT_EQ(zil_rdx_insert(t, k.data(), 33, 1), kInvalid);
  EXPECT_EQ(zil_rdx_insert(nullptr, k.data(), 8, 1), kInvalid);
  EXPECT_EQ(zil_rdx_insert(t, nullptr, 8, 1), kInvalid);
  EXPECT_EQ(zil_rdx_insert(t, k.data(), 8, 1), 0u);
  EXPECT_EQ(zil_rdx_insert(t, k.data(), 8, 2), kExists);
  EXPECT_EQ(zil_rdx_delete(t, v4(11).data(), 8, &user), kInvalid);
  EXPECT_EQ(zil_rdx_search_exact(t, k.data(), 8, nullptr), kInvalid);
  // The refused destroy leaves the tree and the pointer usable, as the calls below show.
  EXPECT_EQ(zil_rdx_tree_destroy(&t), kInvalid) << "not empty";
  Key out(4);
  uint32_t len = 0;
  // A null tree gives kNoNode here, whereas insert answers kInvalid for the same mistake.
  EXPECT_EQ(zil_rdx_last_node(nullptr, out.data(), &len, &user), kNoNode);
  EXPECT_EQ(zil_rdx_tree_walk(t, 0, nullptr, 0), kInvalid);
  // The zero-length prefix lives at the root and comes first.
  EXPECT_EQ(zil_rdx_insert(t, v4(99).data(), 0, 3), 0u);
  EXPECT_EQ(zil_rdx_first_node(t, out.data(), &len, &user), 0u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(user, 3u);
  EXPECT_EQ(zil_rdx_search(t, v4(200).data(), 32, out.data(), &len, &user), 0u);
  EXPECT_EQ(len, 0u);
  // With length 0 no key bits count, so a delete with key 1 removes the prefix that was inserted
  // with key 99.
  EXPECT_EQ(zil_rdx_delete(t, v4(1).data(), 0, &user), 0u);
  EXPECT_EQ(user, 3u);
  EXPECT_EQ(zil_rdx_search(t, v4(200).data(), 32, out.data(), &len, &user), kInvalid);
}

TEST_F(RdxTree, EmptyTreeAnswersAndDestroys) {
  zil_rdx_tree *t = nullptr;
  // Null attributes give a tree with 32-bit keys. It is created directly and not through make(),
  // so the test has to destroy it itself.
  ASSERT_EQ(zil_rdx_tree_create(&t, nullptr), 0u);
  Key out(4);
  uint32_t len = 0;
  uintptr_t user = 0;
  EXPECT_EQ(zil_rdx_first_node(t, out.data(), &len, &user), kInvalid);
  // On an empty tree the last-node call answers kExists while the first-node call answers
  // kInvalid, so code that looks for "empty" cannot test for one value in both directions.
  EXPECT_EQ(zil_rdx_last_node(t, out.data(), &len, &user), kExists);
  EXPECT_EQ(zil_rdx_key_next_node(t, v4(1).data(), 8, out.data(), &len, &user), kInvalid);
  EXPECT_EQ(zil_rdx_insert(t, v4(10).data(), 8, 1), 0u);
  EXPECT_EQ(zil_rdx_tree_destroy(&t), kInvalid);
  EXPECT_EQ(zil_rdx_delete(t, v4(10).data(), 8, &user), 0u);
  EXPECT_EQ(zil_rdx_tree_destroy(&t), 0u);
  zil_rdx_tree_attr attr;
  ASSERT_EQ(zil_rdx_tree_attr_init(&attr), 0u);
  // Written straight into the field to pass by the setter and reach the check in create. 136 is a
  // whole number of bytes, so the refusal is not about a partial byte.
  attr.key_bits = 136;
  EXPECT_EQ(zil_rdx_tree_create(&t, &attr), kInvalid);
  host_quillo_fail_next(1);
  EXPECT_EQ(zil_rdx_tree_create(&t, nullptr), kNoMemory);
}

TEST(RdxAttr, FieldsAndRefusals) {
  zil_rdx_tree_attr attr;
  ASSERT_EQ(zil_rdx_tree_attr_init(&attr), 0u);
  uint32_t v = 0;
  char name[32];
  EXPECT_EQ(zil_rdx_tree_attr_get_keylen(&attr, &v), 0u);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(zil_rdx_tree_attr_get_chunk_size(&attr, &v), 0u);
  EXPECT_EQ(v, 64u);
  EXPECT_EQ(zil_rdx_tree_attr_get_chunk_name(&attr, name, sizeof name), 0u);
  EXPECT_STREQ(name, "ZIL_RTREE");
  EXPECT_EQ(attr.aux_destructor, zil_rdx_default_aux_destructor);
  // Bits 12 are refused and the key length kept; the other fields still go in.
  EXPECT_EQ(zil_rdx_tree_attr_user_init(&attr, 12, nullptr, 128, "nodes", 6), kInvalid);
  // The refused 12 changed neither the bit count nor the byte count derived from it, so the two
  // still agree.
  EXPECT_EQ(attr.key_bits, 32u);
  EXPECT_EQ(attr.key_bytes, 4u);
  EXPECT_EQ(attr.chunk_step, 128u);
  EXPECT_STREQ(attr.chunk_name, "nodes");
  EXPECT_EQ(zil_rdx_tree_attr_user_init(&attr, 0, nullptr, 64, "n", 40), kInvalid);
  EXPECT_EQ(zil_rdx_tree_attr_user_init(&attr, 128, nullptr, 63, "six", 3), kInvalid);
  EXPECT_EQ(attr.key_bits, 128u);
  // Still the step from the first user_init call. Neither the 64 that came with a name length of
  // 40 nor the 63, which is below the minimum, replaced it.
  EXPECT_EQ(attr.chunk_step, 128u);
  EXPECT_STREQ(attr.chunk_name, "si") << "the length bounds the copy, terminator included";
  EXPECT_EQ(zil_rdx_tree_attr_user_init(&attr, 0, nullptr, 64, "x", 2), 0u);
  // A key length of 0 asks for the default, which brings 128 back to 32.
  EXPECT_EQ(attr.key_bits, 32u);
  EXPECT_EQ(zil_rdx_tree_attr_set_keylen(&attr, 7), kInvalid);
  EXPECT_EQ(zil_rdx_tree_attr_set_keylen(&attr, 48), 0u);
  EXPECT_EQ(attr.key_bytes, 6u);
  EXPECT_EQ(zil_rdx_tree_attr_set_chunk_size(&attr, 63), kInvalid);
  // The name length must lie between 1 and 32. Zero leaves no room even for the terminator, and 33
  // is one past the limit.
  EXPECT_EQ(zil_rdx_tree_attr_set_chunk_name(&attr, "n", 0), kInvalid);
  EXPECT_EQ(zil_rdx_tree_attr_set_chunk_name(&attr, "n", 33), kInvalid);
  EXPECT_EQ(zil_rdx_tree_attr_set_aux_destructor(&attr, nullptr), kInvalid);
  EXPECT_EQ(zil_rdx_tree_attr_init(nullptr), kInvalid);
  EXPECT_EQ(zil_rdx_tree_attr_get_keylen(&attr, nullptr), kInvalid);
}

}  // namespace
