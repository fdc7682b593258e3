// Radix tree walks: whole tree, subtree, and the covering prefixes.
//
// A walk holds the node it stands on and the next one it will go to, so a
// callback may delete any prefix (held nodes are only marked and go when
// the walk lets go of them) and insert new ones; positions are always
// recomputed from the tree's links after a callback returns.
#include <zil/zil_rdx.h>
#include <zil/zil_thread.h>

#include "rdx_int.h"
#include "status_int.h"

namespace {

using zil::rdx::Node;
using zil::status::kInvalid;
using zil::status::kNotFound;

struct Walk {
  zil_rdx_tree *tree;
  uint32_t flags;
  zil_rdx_walk_fn fn;
  uintptr_t arg;
  zil_rdx_cond_fn cond;  // NULL: descend everywhere
  uintptr_t cond_arg;
  const uint8_t *key;    // NULL for the whole tree; else only what (key, len) covers
  uint32_t len;
};

bool descends(const Walk &w, const Node *n) {
  if (w.key && n->key && !zil::rdx::agree(n->key, w.key, n->bit < w.len ? n->bit : w.len))
    return false;
  if (w.cond && n->entry &&
      !w.cond(w.tree, n->key, n->entry->prefix_len, n->user_data, w.cond_arg, w.arg))
    return false;
  return true;
}

bool visits(const Walk &w, const Node *n) {
  if (!(n->flags & zil::rdx::kOwnPrefix)) return false;
  return !w.key || (n->bit >= w.len && zil::rdx::agree(n->key, w.key, w.len));
}

// The first node of x's subtree in post-order, not going below nodes the walk skips.
Node *first_post(const Walk &w, Node *x) {
  for (;;) {
    if (!descends(w, x)) return x;
    if (x->left)
      x = x->left;
    else if (x->right)
      x = x->right;
    else
      return x;
  }
}

Node *next_post(const Walk &w, Node *n, const Node *top) {
  if (n == top) return nullptr;
  Node *p = n->parent;
  if (n == p->left && p->right) return first_post(w, p->right);
  return p;
}

// Walk top's subtree. Returns the first non-zero result of the callback, or 0.
uint32_t run(const Walk &w, Node *top) {
  zil::rdx::hold(top);
  Node *cur = first_post(w, top);
  zil::rdx::hold(cur);
  uint32_t rc = 0;
  while (cur) {
    if (visits(w, cur)) rc = w.fn(w.tree, cur->key, cur->bit, cur->user_data, w.arg);
    if (rc) break;
    if (w.flags & ZIL_RDX_WALK_SUSPEND) zil_thread_check_and_suspend();
    Node *next = next_post(w, cur, top);
    if (next) zil::rdx::hold(next);
    zil::rdx::release(w.tree, cur);
    cur = next;
  }
  if (cur) zil::rdx::release(w.tree, cur);
  zil::rdx::release(w.tree, top);
  return rc;
}

// The deepest node whose bit position is at most len and whose key agrees
// with key on it: the root of what (key, len) covers.
Node *find_start(const zil_rdx_tree *tree, const uint8_t *key, uint32_t len) {
  Node *best = nullptr;
  for (Node *n = tree->root; n && n->bit <= len && (!n->key || zil::rdx::agree(n->key, key, n->bit));
       n = zil::rdx::child(n, zil::rdx::key_bit(key, n->bit))) {
    best = n;
    if (n->bit == len) break;
  }
  return best;
}

uint32_t subtree_walk(Walk w) {
  if (!w.tree || !w.fn || !w.key || w.len > w.tree->key_bits) return kInvalid;
  Node *start = find_start(w.tree, w.key, w.len);
  if (!start) return kNotFound;
  return run(w, start) ? kInvalid : 0;
}

}  // namespace

uint32_t zil_rdx_tree_walk(zil_rdx_tree *tree, uint32_t flags, zil_rdx_walk_fn fn, uintptr_t arg) {
  if (!tree || !fn) return kInvalid;
  return run(Walk{tree, flags, fn, arg, nullptr, 0, nullptr, 0}, tree->root);
}

uint32_t zil_rdx_tree_walk_cond(zil_rdx_tree *tree, uint32_t flags, zil_rdx_walk_fn fn,
                                uintptr_t cond_arg, zil_rdx_cond_fn cond, uintptr_t arg) {
  if (!tree || !fn) return kInvalid;
  return run(Walk{tree, flags, fn, arg, cond, cond_arg, nullptr, 0}, tree->root);
}

uint32_t zil_rdx_subtree_walk(zil_rdx_tree *tree, uint32_t flags, const void *key,
                              uint32_t prefix_len, zil_rdx_walk_fn fn, uintptr_t arg) {
  return subtree_walk(
      Walk{tree, flags, fn, arg, nullptr, 0, static_cast<const uint8_t *>(key), prefix_len});
}

uint32_t zil_rdx_subtree_walk_cond(zil_rdx_tree *tree, uint32_t flags, const void *key,
                                   uint32_t prefix_len, zil_rdx_walk_fn fn, uintptr_t cond_arg,
                                   zil_rdx_cond_fn cond, uintptr_t arg) {
  return subtree_walk(
      Walk{tree, flags, fn, arg, cond, cond_arg, static_cast<const uint8_t *>(key), prefix_len});
}

uint32_t zil_rdx_tree_walk_reverse(zil_rdx_tree *tree, uint32_t, const void *key,
                                   uint32_t prefix_len, zil_rdx_walk_fn fn, uintptr_t arg) {
  if (!tree || !fn || !key || prefix_len > tree->key_bits) return kInvalid;
  Node *cur = find_start(tree, static_cast<const uint8_t *>(key), prefix_len);
  if (cur) zil::rdx::hold(cur);
  uint32_t rc = 0;
  while (cur) {
    if (cur->flags & zil::rdx::kOwnPrefix) rc = fn(tree, cur->key, cur->bit, cur->user_data, arg);
    if (rc) break;
    Node *next = cur->parent;
    if (next) zil::rdx::hold(next);
    zil::rdx::release(tree, cur);
    cur = next;
  }
  if (cur) zil::rdx::release(tree, cur);
  return rc ? kInvalid : 0;
}
