// AVL trees over the host AVL library: argument checks with the family's
// codes, the threaded bit on every node, walks a callback can stop, and
// stepping from a key that is not in the tree.
#include <zil/zil_avl.h>
#include <zil/zil_mem.h>

#include <morv/tarn.h>

#include <cstddef>
#include <cstring>

#include "status_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

using zil::status::kExists;
using zil::status::kInvalid;
using zil::status::kNoMemory;
// Informational: a search found nothing.
constexpr uint32_t kAbsent = 0x40000000u | EEXIST;

}  // namespace

// The records the caller embeds are the host's own: the tree's fourth word
// is its comparator and its eighth its count; a node's four leading words
// are the host's node, its second and third the child links.
static_assert(sizeof(zil_avl_tree) == sizeof(tarn_tree));
static_assert(offsetof(zil_avl_tree, host_root) == offsetof(tarn_tree, root));
static_assert(offsetof(zil_avl_tree, compare) == offsetof(tarn_tree, compare));
static_assert(offsetof(zil_avl_tree, count) == offsetof(tarn_tree, count));
static_assert(offsetof(zil_avl_node, host_link[0]) == offsetof(tarn_node, parent));
static_assert(offsetof(zil_avl_node, host_link[1]) == offsetof(tarn_node, link[TARN_RIGHT]));
static_assert(offsetof(zil_avl_node, host_link[2]) == offsetof(tarn_node, link[TARN_LEFT]));
static_assert(offsetof(zil_avl_node, host_word) == offsetof(tarn_node, balance));
// On x86_64 the flags word lies in the host node's tail padding, which the
// host never writes.
static_assert(offsetof(zil_avl_node, flags) == offsetof(tarn_node, balance) + sizeof(int32_t));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_avl_tree) == 32);
static_assert(sizeof(zil_avl_node) == 20);
#endif

namespace {

tarn_tree *host(zil_avl_tree *tree) { return reinterpret_cast<tarn_tree *>(tree); }

zil_avl_node *node_of(void *p) { return static_cast<zil_avl_node *>(p); }

// The host takes its keys as const records; stepping never writes them.
void *key_of(const zil_avl_node *node) { return const_cast<zil_avl_node *>(node); }

constexpr uint32_t kLibraryFlags = 0xFFu;

// Search tree (or a copy of it) for key; the result as zil_avl_search gives it.
uint32_t search_in(tarn_tree *tree, const zil_avl_node *key, zil_avl_node **out) {
  void *found = nullptr;
  if (!tarn_search_for_node(tree, key, &found)) {
    *out = nullptr;
    return kAbsent;
  }
  *out = node_of(found);
  return 0;
}

zil_avl_node *step(zil_avl_tree *tree, zil_avl_node *node, bool forward) {
  if (!tree || !node) return nullptr;
  if (!zil_avl_is_threaded(node))
    return node_of(forward ? tarn_get_next_from_node(host(tree), node)
                           : tarn_get_prev_from_node(host(tree), node));
  tarn_iterator it;
  it.node = reinterpret_cast<tarn_node *>(node);
  return node_of(forward ? tarn_get_next_node(host(tree), &it)
                         : tarn_get_previous_node(host(tree), &it));
}

// The subtree under the third word first, then the node, then on down the
// second word without recursing, so the depth of the recursion is the
// height of the tree at most.
uint32_t walk_subtree(zil_avl_node *n, zil_avl_walk_fn fn, uintptr_t arg) {
  for (; n; n = n->host_link[1]) {
    if (n->host_link[2])
      if (const uint32_t rc = walk_subtree(n->host_link[2], fn, arg)) return rc;
    if (const uint32_t rc = fn(n, arg)) return rc;
  }
  return 0;
}

}  // namespace

uint32_t zil_avl_tree_init(zil_avl_tree *tree, zil_avl_compare_fn compare) {
  if (!tree || !compare) return kInvalid;
  return tarn_init(host(tree), 0, 0, compare) ? 0 : kInvalid;
}

uint32_t zil_avl_init(zil_avl_node *node) {
  if (!node) return kInvalid;
  *node = zil_avl_node{};
  return 0;
}

uint32_t zil_avl_insert(zil_avl_tree *tree, zil_avl_node *node) {
  if (!tree || !node) return kInvalid;
  if (!tarn_insert(host(tree), node)) return kExists;
  node->flags |= ZIL_AVL_THREADED;
  return 0;
}

uint32_t zil_avl_delete(zil_avl_tree *tree, zil_avl_node *key, zil_avl_node **out) {
  if (!tree || !key) {
    if (out) *out = nullptr;
    return kInvalid;
  }
  void *removed = nullptr;
  if (!tarn_delete_node(host(tree), key, &removed)) return kExists;
  node_of(removed)->flags &= ~kLibraryFlags;
  if (out) *out = node_of(removed);
  return 0;
}

uint32_t zil_avl_search(zil_avl_tree *tree, const zil_avl_node *key, zil_avl_node **out) {
  if (!out) return kInvalid;
  if (!tree || !key) {
    *out = nullptr;
    return kInvalid;
  }
  return search_in(host(tree), key, out);
}

uint32_t zil_avl_search_custom(zil_avl_tree *tree, const zil_avl_node *key, zil_avl_node **out,
                               zil_avl_compare_fn compare) {
  if (!out) return kInvalid;
  if (!tree || !key || !compare) {
    *out = nullptr;
    return kInvalid;
  }
  // The host searches with the comparator of the record it is given: a copy
  // of the tree's words with the other comparator shares the nodes and
  // leaves the tree itself alone.
  auto *copy = static_cast<zil_avl_tree *>(_zil_named_tmalloc(sizeof(zil_avl_tree), kMem));
  if (!copy) return kNoMemory;
  std::memcpy(copy, tree, sizeof *copy);
  copy->compare = compare;
  const uint32_t rc = search_in(host(copy), key, out);
  zil_named_free(copy);
  return rc;
}

zil_avl_node *zil_avl_get_first(zil_avl_tree *tree) {
  if (!tree) return nullptr;
  tarn_iterator it;
  tarn_init_iterator(host(tree), &it);
  return node_of(tarn_get_first_node(host(tree), &it));
}

zil_avl_node *zil_avl_get_next(zil_avl_tree *tree, const zil_avl_node *node) {
  if (!tree || !node) return nullptr;
  return node_of(tarn_get_next_from_node(host(tree), key_of(node)));
}

zil_avl_node *zil_avl_get_prev(zil_avl_tree *tree, const zil_avl_node *node) {
  if (!tree || !node) return nullptr;
  return node_of(tarn_get_prev_from_node(host(tree), key_of(node)));
}

zil_avl_node *zil_avl_get_next_from_node(zil_avl_tree *tree, zil_avl_node *node) {
  return step(tree, node, true);
}

zil_avl_node *zil_avl_get_prev_from_node(zil_avl_tree *tree, zil_avl_node *node) {
  return step(tree, node, false);
}

uint32_t zil_avl_is_threaded(const zil_avl_node *node) {
  return node && (node->flags & ZIL_AVL_THREADED) ? 1 : 0;
}

uint32_t zil_avl_tree_get_size(const zil_avl_tree *tree, uint32_t *out) {
  if (!out) return kInvalid;
  if (!tree) {
    *out = 0;
    return kInvalid;
  }
  *out = tree->count;
  return 0;
}

uint32_t zil_avl_tree_walk(zil_avl_tree *tree, zil_avl_walk_fn fn, uintptr_t arg) {
  if (!tree || !fn) return kInvalid;
  tarn_iterator it;
  tarn_init_iterator(host(tree), &it);
  for (void *n = tarn_get_first_node(host(tree), &it); n; n = tarn_get_next_node(host(tree), &it))
    if (const uint32_t rc = fn(node_of(n), arg)) return rc;
  return 0;
}

uint32_t zil_avl_subtree_walk(zil_avl_tree *tree, zil_avl_node *node, zil_avl_walk_fn fn,
                              uintptr_t arg) {
  if (!tree || !node || !fn) return kInvalid;
  return walk_subtree(node, fn, arg);
}

uint32_t zil_avl_tree_destroy(zil_avl_tree *tree, zil_avl_walk_fn fn, uintptr_t arg) {
  if (!tree || !fn) return kInvalid;
  while (zil_avl_node *first = zil_avl_get_first(tree)) {
    zil_avl_node *removed = nullptr;
    if (zil_avl_delete(tree, first, &removed) != 0) break;  // a comparator that cannot find its own node
    fn(removed, arg);
  }
  return 0;
}
