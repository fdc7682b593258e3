// Radix tree: creation, insert, update, delete and the lookups.
#include <zil/zil_mem.h>
#include <zil/zil_rdx.h>
#include <zil/zil_reg.h>

#include <cstring>

#include "rdx_int.h"
#include "status_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

using zil::rdx::Node;
using zil::status::kExists;
using zil::status::kInvalid;
using zil::status::kNoMemory;

constexpr uint32_t kNoNode = zil::status::from_errno(32);  // 0xA0000020: no node for an insert
constexpr char kNoAttrPoolName[] = "ZIL RTREE";
// Pool flags: may grow, zero-filled, and 0x010, which the pool accepts and ignores.
constexpr uint32_t kPoolFlags = 0x111;

Node *node_alloc(zil_rdx_tree *tree) {
  zil::rdx::Allocator *a = tree->allocator;
  auto *n = static_cast<Node *>(a->alloc(a->arg));
  if (n) n->allocator = a;
  return n;
}

void node_free(Node *n) { n->allocator->free(n->allocator->arg, n); }

// Make n refer to entry (one more reference), dropping what it referred to.
void node_set_entry(zil_rdx_tree *tree, Node *n, zil_rdx_entry *entry) {
  zil_rdx_entry *old = n->entry;
  ++entry->refcount;
  n->entry = entry;
  n->key = entry->key;
  if (old) zil::rdx::entry_release(tree, old);
}

// Branch ancestors borrow a key from their subtree: going up from n, each
// ancestor with a borrowed key takes entry instead, until one holds its own
// prefix, has no key record (the root) or already refers to entry.
void refresh_borrowers(zil_rdx_tree *tree, Node *n, zil_rdx_entry *entry) {
  for (; n && n->entry && !(n->flags & zil::rdx::kOwnPrefix) && n->entry != entry; n = n->parent)
    node_set_entry(tree, n, entry);
}

// Put replacement where n hangs under its parent.
void replace_in_parent(Node *n, Node *replacement) {
  Node *p = n->parent;
  if (p->left == n)
    p->left = replacement;
  else
    p->right = replacement;
  if (replacement) replacement->parent = p;
}

void attach(zil_rdx_tree *tree, Node *n, zil_rdx_entry *entry, uint32_t len, uintptr_t user_data) {
  entry->owner = n;
  entry->prefix_len = len;
  node_set_entry(tree, n, entry);
  n->user_data = user_data;
  // A node that gets a prefix again is no longer on its way out.
  n->flags = (n->flags | zil::rdx::kOwnPrefix) & ~zil::rdx::kDeferred;
  refresh_borrowers(tree, n->parent, entry);
}

zil_rdx_entry *entry_create(const zil_rdx_tree *tree, const uint8_t *key) {
  auto *entry = static_cast<zil_rdx_entry *>(_zil_named_tcalloc(1, sizeof(zil_rdx_entry), kMem));
  if (!entry) return nullptr;
  // A tree of 0-bit keys still gets a block to point at.
  const uint32_t bytes = tree->key_bytes ? tree->key_bytes : 1;
  entry->key = static_cast<uint8_t *>(_zil_named_tmalloc(bytes, kMem));
  if (!entry->key) {
    zil_named_free(entry);
    return nullptr;
  }
  std::memcpy(entry->key, key, tree->key_bytes);
  return entry;
}

// A record that never got a reference: nobody has seen it.
void entry_discard(zil_rdx_entry *entry) {
  zil_named_free(entry->key);
  zil_named_free(entry);
}

// Link (key, len) into the tree, or answer kExists when it is stored.
//
// One descent by the key's bits finds the path; every node on it agrees on
// its own bit position with the key of the last one, so a single
// comparison with that key gives the first bit d where the new key leaves
// the path, and the place follows from the bit positions alone:
// - a node below bit d on the path: a branch at bit d takes its place, with
//   it and a new leaf as children;
// - a node at bit position len: it takes the prefix (it must not hold one);
// - a node past len: a new node with bit position len goes above it;
// - the path ends: a new leaf hangs below its last node.
uint32_t link_prefix(zil_rdx_tree *tree, const uint8_t *key, uint32_t len, uintptr_t user_data) {
  Node *path[ZIL_RDX_MAX_KEY_BITS + 2];  // bit positions grow strictly along a path
  size_t depth = 0;
  Node *n = tree->root;
  path[depth++] = n;
  while (n->bit < len) {
    Node *c = zil::rdx::child(n, zil::rdx::key_bit(key, n->bit));
    if (!c) break;
    path[depth++] = n = c;
  }
  const uint8_t *ref = n->key;  // NULL only for the bare root, which compares on 0 bits
  const uint32_t d = ref ? zil::rdx::first_diff(key, ref, n->bit < len ? n->bit : len) : 0;
  enum { kBranch, kTake, kAbove, kLeaf } place = kLeaf;
  Node *x = path[depth - 1];
  for (size_t i = 0; i < depth; ++i) {
    Node *p = path[i];
    const uint32_t m = p->bit < len ? p->bit : len;
    if (d < m) {
      place = kBranch;
    } else if (len == p->bit) {
      if (p->flags & zil::rdx::kOwnPrefix) return kExists;
      place = kTake;
    } else if (len < p->bit) {
      place = kAbove;
    } else {
      continue;
    }
    x = p;
    break;
  }

  zil_rdx_entry *entry = entry_create(tree, key);
  if (!entry) return kNoMemory;
  Node *added = x;
  if (place != kTake) {
    added = node_alloc(tree);
    Node *branch = added && place == kBranch ? node_alloc(tree) : nullptr;
    if (!added || (place == kBranch && !branch)) {
      if (added) node_free(added);
      entry_discard(entry);
      return kNoNode;
    }
    added->bit = len;
    if (place == kBranch) {
      // x diverges from the key at bit d: the branch takes x's place.
      branch->bit = d;
      replace_in_parent(x, branch);
      node_set_entry(tree, branch, x->entry);
      const uint32_t side = zil::rdx::key_bit(ref, d);
      zil::rdx::child_ref(branch, side) = x;
      zil::rdx::child_ref(branch, side ^ 1u) = added;
      x->parent = branch;
      added->parent = branch;
    } else if (place == kAbove) {
      replace_in_parent(x, added);
      zil::rdx::child_ref(added, zil::rdx::key_bit(ref, len)) = x;
      x->parent = added;
    } else {
      added->parent = x;
      zil::rdx::child_ref(x, zil::rdx::key_bit(key, x->bit)) = added;
    }
  }
  // A node that takes the prefix (a branch, the bare root or one on its way out) drops what it borrowed.
  attach(tree, added, entry, len, user_data);
  return 0;
}

bool key_args_ok(const zil_rdx_tree *tree, const void *key, uint32_t len) {
  return tree && key && len <= tree->key_bits;
}

}  // namespace

namespace zil::rdx {

uint32_t first_diff(const uint8_t *a, const uint8_t *b, uint32_t limit) {
  const uint32_t whole = limit >> 3;
  uint32_t i = 0;
  for (; i < whole; ++i) {
    if (a[i] != b[i]) return i * 8 + static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(a[i] ^ b[i])) - 24);
  }
  const uint32_t rest = limit & 7;
  if (rest) {
    const uint32_t x = (a[i] ^ b[i]) & (0xFF00u >> rest) & 0xFFu;
    if (x) return i * 8 + static_cast<uint32_t>(__builtin_clz(x) - 24);
  }
  return limit;
}

Node *find_exact(const zil_rdx_tree *tree, const uint8_t *key, uint32_t len) {
  Node *n = tree->root;
  while (n && n->bit <= len) {
    if (n->bit == len)
      return (n->flags & kOwnPrefix) && agree(n->key, key, len) ? n : nullptr;
    n = child(n, key_bit(key, n->bit));
  }
  return nullptr;
}

void entry_release(zil_rdx_tree *tree, zil_rdx_entry *entry) {
  if (--entry->refcount != 0) return;
  tree->allocator->aux_destructor(entry);
  zil_named_free(entry->key);
  zil_named_free(entry);
}

void node_remove(zil_rdx_tree *tree, Node *n) {
  while (!(n->flags & (kOwnPrefix | kRoot))) {
    if (n->hold != 0) {
      n->flags |= kDeferred;
      return;
    }
    if (n->left && n->right) {
      // Still a branch: it compares against a key of its subtree.
      n->flags &= ~kDeferred;
      if (n->entry != n->left->entry) node_set_entry(tree, n, n->left->entry);
      refresh_borrowers(tree, n->parent, n->entry);
      return;
    }
    Node *p = n->parent;
    replace_in_parent(n, n->left ? n->left : n->right);
    entry_release(tree, n->entry);
    node_free(n);
    n = p;
    if (n->left && n->right) return;  // a branch that keeps two children stays as it is
  }
}

void release(zil_rdx_tree *tree, Node *n) {
  if (--n->hold == 0 && (n->flags & kDeferred)) node_remove(tree, n);
}

}  // namespace zil::rdx

uint32_t zil_rdx_tree_create(zil_rdx_tree **out, const zil_rdx_tree_attr *attr) {
  if (!out || (attr && attr->key_bits > ZIL_RDX_MAX_KEY_BITS)) return kInvalid;
  auto *tree = static_cast<zil_rdx_tree *>(_zil_named_tcalloc(1, sizeof(zil_rdx_tree), kMem));
  if (!tree) return kNoMemory;
  if (attr) {
    tree->key_bits = attr->key_bits;
    tree->key_bytes = static_cast<uint8_t>(attr->key_bits / 8);
    tree->aux_destructor = attr->aux_destructor ? attr->aux_destructor : zil_rdx_default_aux_destructor;
    tree->chunk_step = attr->chunk_step;
    sstrncpy(tree->chunk_name, attr->chunk_name, sizeof tree->chunk_name);
  } else {
    tree->key_bits = 32;
    tree->key_bytes = 4;
    tree->aux_destructor = zil_rdx_default_aux_destructor;
    tree->chunk_step = ZIL_RDX_MIN_CHUNK_STEP;
    sstrncpy(tree->chunk_name, kNoAttrPoolName, sizeof tree->chunk_name);
  }
  auto *a = static_cast<zil::rdx::Allocator *>(
      _zil_named_tcalloc(1, sizeof(zil::rdx::Allocator), kMem));
  zil_mem_chunk_hdl pool =
      a ? zil_mem_chunk_create(sizeof(Node), tree->chunk_step, kPoolFlags, 0, 8, tree->chunk_name)
        : nullptr;
  auto *root = pool ? static_cast<Node *>(_zil_named_tcalloc(1, sizeof(Node), kMem)) : nullptr;
  if (!root) {
    if (pool) zil_mem_chunk_destroy(pool);
    zil_named_free(a);
    zil_named_free(tree);
    return kNoMemory;
  }
  a->pool = pool;
  a->alloc = zil_mem_chunk_malloc;
  a->free = zil_mem_chunk_free;
  a->arg = pool;
  a->aux_destructor = tree->aux_destructor;
  root->flags = zil::rdx::kRoot;
  root->allocator = a;
  tree->allocator = a;
  tree->root = root;
  *out = tree;
  return 0;
}

uint32_t zil_rdx_tree_destroy(zil_rdx_tree **treep) {
  if (!treep || !*treep) return kInvalid;
  zil_rdx_tree *tree = *treep;
  Node *root = tree->root;
  if (root->left || root->right || (root->flags & zil::rdx::kOwnPrefix)) return kInvalid;
  zil_mem_chunk_destroy(tree->allocator->pool);
  zil_named_free(tree->allocator);
  zil_named_free(root);
  zil_named_free(tree);
  return 0;
}

uint32_t zil_rdx_insert(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                        uintptr_t user_data) {
  if (!key_args_ok(tree, key, prefix_len) || user_data == 0) return kInvalid;
  return link_prefix(tree, static_cast<const uint8_t *>(key), prefix_len, user_data);
}

uint32_t zil_rdx_update(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                        uintptr_t user_data, uint32_t create, uintptr_t *old) {
  if (!key_args_ok(tree, key, prefix_len) || !old || user_data == 0) return kInvalid;
  const auto *k = static_cast<const uint8_t *>(key);
  // In place: a stored prefix is never taken out, so no failure can lose it.
  if (Node *n = zil::rdx::find_exact(tree, k, prefix_len)) {
    *old = n->user_data;
    n->user_data = user_data;
    return 0;
  }
  *old = 0;
  if (!create) return kInvalid;
  return link_prefix(tree, k, prefix_len, user_data) == 0 ? 0 : kNoMemory;
}

uint32_t zil_rdx_delete(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                        uintptr_t *user_data) {
  if (!key_args_ok(tree, key, prefix_len) || !user_data) return kInvalid;
  Node *n = zil::rdx::find_exact(tree, static_cast<const uint8_t *>(key), prefix_len);
  if (!n) {
    *user_data = 0;
    return kInvalid;
  }
  *user_data = n->user_data;
  n->user_data = 0;
  n->entry->owner = nullptr;
  n->flags &= ~zil::rdx::kOwnPrefix;
  if (n == tree->root) {
    zil_rdx_entry *entry = n->entry;
    n->entry = nullptr;
    n->key = nullptr;
    zil::rdx::entry_release(tree, entry);
    return 0;
  }
  // The node keeps its key record until it really goes: a walk may still stand on it.
  zil::rdx::node_remove(tree, n);
  return 0;
}

uint32_t zil_rdx_get_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len) {
  if (!key_args_ok(tree, key, prefix_len)) return kInvalid;
  return zil::rdx::find_exact(tree, static_cast<const uint8_t *>(key), prefix_len) ? 0 : kInvalid;
}

uint32_t zil_rdx_search_exact(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                              uintptr_t *user_data) {
  if (!user_data) return kInvalid;
  Node *n = key_args_ok(tree, key, prefix_len)
                ? zil::rdx::find_exact(tree, static_cast<const uint8_t *>(key), prefix_len)
                : nullptr;
  *user_data = n ? n->user_data : 0;
  return n ? 0 : kInvalid;
}

uint32_t zil_rdx_search(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                        void *found_key, uint32_t *found_len, uintptr_t *user_data) {
  if (!key_args_ok(tree, key, prefix_len) || !found_key || !found_len || !user_data)
    return kInvalid;
  const auto *k = static_cast<const uint8_t *>(key);
  // Every node on the path agrees with the last one's key on its own bit
  // position, so one comparison with that key tells which of them cover k:
  // those whose bit position is at most the first differing bit.
  Node *n = tree->root;
  Node *last = n;
  while (n->bit < prefix_len) {
    Node *next = zil::rdx::child(n, zil::rdx::key_bit(k, n->bit));
    if (!next) break;
    last = n = next;
  }
  uint32_t limit = prefix_len;
  if (last->key) {
    const uint32_t m = last->bit < prefix_len ? last->bit : prefix_len;
    limit = zil::rdx::first_diff(k, last->key, m);
  }
  for (n = last; n; n = n->parent) {
    if ((n->flags & zil::rdx::kOwnPrefix) && n->bit <= limit) {
      zil::rdx::copy_key(tree, found_key, n);
      *found_len = n->bit;
      *user_data = n->user_data;
      return 0;
    }
  }
  *user_data = 0;
  return kInvalid;
}

const void *rdx_get_key(const zil_rdx_entry *entry) { return entry ? entry->key : nullptr; }

uint32_t rdx_get_key_prefixlen(const zil_rdx_entry *entry, uint32_t *prefix_len) {
  if (!entry || !prefix_len) return kInvalid;
  *prefix_len = entry->prefix_len;
  return 0;
}

uintptr_t rdx_get_user_data(const zil_rdx_entry *entry) {
  return entry && entry->owner ? entry->owner->user_data : 0;
}
