// Radix tree stepping: first and last prefix, and the prefix after or
// before any (key, length), stored or not.
//
// The ascending order is the pre-order of the tree with the 0 side first:
// every node's subtree is one run of the order that starts at the node's
// own position. The descending order is the same with the 1 side first, so
// both are one function over "the side that comes first".
#include <zil/zil_rdx.h>

#include <initializer_list>

#include "rdx_int.h"
#include "status_int.h"

namespace {

using zil::rdx::child;
using zil::rdx::Node;
using zil::status::kExists;
using zil::status::kInvalid;

constexpr uint32_t kNoArgument = zil::status::from_errno(32);  // 0xA0000020

// The first node with its own prefix in x's subtree, first side first.
Node *first_in(Node *x, uint32_t first) {
  Node *n = x;
  for (;;) {
    if (n->flags & zil::rdx::kOwnPrefix) return n;
    if (Node *c = child(n, first)) {
      n = c;
      continue;
    }
    if (Node *c = child(n, first ^ 1u)) {
      n = c;
      continue;
    }
    for (;;) {
      if (n == x) return nullptr;
      Node *p = n->parent;
      if (n == child(p, first) && child(p, first ^ 1u)) {
        n = child(p, first ^ 1u);
        break;
      }
      n = p;
    }
  }
}

Node *first_of(Node *x, uint32_t first, Node *otherwise) {
  Node *f = first_in(x, first);
  return f ? f : otherwise;
}

// The first stored prefix after (key, len) in the order where side `first` comes first.
Node *after(const zil_rdx_tree *tree, const uint8_t *key, uint32_t len, uint32_t first) {
  Node *best = nullptr;  // the first prefix of the nearest subtree known to lie after (key, len)
  Node *x = tree->root;
  while (x) {
    const uint32_t m = x->bit < len ? x->bit : len;
    const uint32_t d = x->key ? zil::rdx::first_diff(key, x->key, m) : m;
    if (d < m) {
      // Apart from x's subtree: all of it lies after (key, len) or all of it before.
      return zil::rdx::key_bit(key, d) == first ? first_of(x, first, best) : best;
    }
    if (len < x->bit) return first_of(x, first, best);  // (key, len) covers all of x's subtree
    if (len == x->bit) {
      // (key, len) stands at x: what follows is x's subtree below x.
      for (uint32_t side : {first, first ^ 1u}) {
        if (Node *c = child(x, side)) {
          if (Node *f = first_in(c, first)) return f;
        }
      }
      return best;
    }
    const uint32_t side = zil::rdx::key_bit(key, x->bit);
    if (side == first) {
      if (Node *other = child(x, first ^ 1u)) best = first_of(other, first, best);
    }
    x = child(x, side);
  }
  return best;
}

uint32_t report(const zil_rdx_tree *tree, const Node *n, void *key, uint32_t *len,
                uintptr_t *user_data) {
  zil::rdx::copy_key(tree, key, n);
  *len = n->bit;
  *user_data = n->user_data;
  return 0;
}

uint32_t step(zil_rdx_tree *tree, const void *key, uint32_t prefix_len, void *out_key,
              uint32_t *out_len, uintptr_t *user_data, uint32_t first) {
  if (!tree || !key || prefix_len > tree->key_bits || !out_key || !out_len || !user_data)
    return kInvalid;
  Node *n = after(tree, static_cast<const uint8_t *>(key), prefix_len, first);
  return n ? report(tree, n, out_key, out_len, user_data) : kInvalid;
}

}  // namespace

uint32_t zil_rdx_first_node(zil_rdx_tree *tree, void *key, uint32_t *prefix_len,
                            uintptr_t *user_data) {
  if (!tree || !key || !prefix_len || !user_data) return kInvalid;
  Node *n = first_in(tree->root, 0);
  return n ? report(tree, n, key, prefix_len, user_data) : kInvalid;
}

uint32_t zil_rdx_last_node(zil_rdx_tree *tree, void *key, uint32_t *prefix_len,
                           uintptr_t *user_data) {
  if (!tree || !key || !prefix_len || !user_data) return kNoArgument;
  Node *n = first_in(tree->root, 1);
  return n ? report(tree, n, key, prefix_len, user_data) : kExists;
}

uint32_t zil_rdx_key_next_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                               void *next_key, uint32_t *next_len, uintptr_t *user_data) {
  return step(tree, key, prefix_len, next_key, next_len, user_data, 0);
}

uint32_t zil_rdx_key_previous_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                   void *prev_key, uint32_t *prev_len, uintptr_t *user_data) {
  return step(tree, key, prefix_len, prev_key, prev_len, user_data, 1);
}

uint32_t zil_rdx_next_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                           void *next_key, uint32_t *next_len, uintptr_t *user_data) {
  return step(tree, key, prefix_len, next_key, next_len, user_data, 0);
}

uint32_t zil_rdx_previous_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                               void *prev_key, uint32_t *prev_len, uintptr_t *user_data) {
  return step(tree, key, prefix_len, prev_key, prev_len, user_data, 1);
}
