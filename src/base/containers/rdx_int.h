// Private to the radix tree files (rdx_*.cpp): the tree's records and the
// helpers they share. Never installed.
#pragma once

#include <zil/zil_mem.h>
#include <zil/zil_rdx.h>

#include <cstdint>

namespace zil::rdx {

constexpr uint32_t kOwnPrefix = 0x001;  // the node holds its own prefix
constexpr uint32_t kDeferred = 0x002;   // removal waits until no walk holds the node
constexpr uint32_t kRoot = 0x100;

struct Allocator;
struct Node;

}  // namespace zil::rdx

struct zil_rdx_entry {
  void *link;                 // not used by the tree (0)
  zil::rdx::Node *owner;      // the node whose prefix this is; NULL once deleted
  uint32_t refcount;          // nodes whose entry this is
  uint8_t *key;               // key_bytes bytes
  uint32_t prefix_len;
};

namespace zil::rdx {

struct Allocator {
  zil_mem_chunk_hdl pool;
  void *(*alloc)(zil_mem_chunk_hdl);
  uint32_t (*free)(zil_mem_chunk_hdl, void *);
  zil_mem_chunk_hdl arg;
  zil_rdx_aux_destructor_fn aux_destructor;
};

struct Node {
  Node *left;             // keys with 0 at this node's bit position
  Node *right;            // keys with 1 there
  Node *parent;           // NULL for the root
  zil_rdx_entry *entry;   // own key record or one borrowed from below; NULL only at the root
  Allocator *allocator;
  uint32_t flags;         // kOwnPrefix, kDeferred, kRoot
  uint32_t bit;           // prefix length of the node (0 for the root)
  uint32_t hold;          // walks standing on the node
  uintptr_t user_data;    // 0 on nodes without a prefix
  const uint8_t *key;     // entry->key, kept here so a lookup touches one record per level
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(Node) == 40, "the radix node is 40 bytes on 32-bit x86");
#endif

inline Node *child(const Node *n, uint32_t side) { return side ? n->right : n->left; }
inline Node *&child_ref(Node *n, uint32_t side) { return side ? n->right : n->left; }

// Bit i of a key: bit 7 - (i mod 8) of byte i / 8.
inline uint32_t key_bit(const uint8_t *key, uint32_t i) { return (key[i >> 3] >> (7 - (i & 7))) & 1u; }

// The first bit below limit where a and b differ, or limit when they agree
// on all of them. Reads only the bytes that hold those bits.
uint32_t first_diff(const uint8_t *a, const uint8_t *b, uint32_t limit);

inline bool agree(const uint8_t *a, const uint8_t *b, uint32_t bits) {
  return first_diff(a, b, bits) == bits;
}

}  // namespace zil::rdx

struct zil_rdx_tree {
  zil::rdx::Node *root;
  uint32_t key_bits;
  zil_rdx_aux_destructor_fn aux_destructor;
  uint32_t chunk_step;
  char chunk_name[ZIL_RDX_CHUNK_NAME_SIZE];
  uint8_t key_bytes;
  zil::rdx::Allocator *allocator;
};

namespace zil::rdx {

// The node holding exactly (key, len), or NULL.
Node *find_exact(const zil_rdx_tree *tree, const uint8_t *key, uint32_t len);

// Drop one reference to a key record; the last one calls the aux destructor and frees it.
void entry_release(zil_rdx_tree *tree, zil_rdx_entry *entry);

// Let a node that has just lost its prefix (or its last walk hold) go:
// deferred while a walk holds it, turned into a branch when it keeps two
// children, else unlinked, with every ancestor that is left as a useless
// branch after it.
void node_remove(zil_rdx_tree *tree, Node *n);

inline void hold(Node *n) { ++n->hold; }
// Give up a hold; a deferred node nobody holds any more is removed.
void release(zil_rdx_tree *tree, Node *n);

inline void copy_key(const zil_rdx_tree *tree, void *out, const Node *n) {
  __builtin_memcpy(out, n->key, tree->key_bytes);
}

}  // namespace zil::rdx
