// Private to the red-black tree files (rbtree*.cpp): the tree record, the
// shared sentinel and the key helpers of the three modes. Never installed.
#pragma once

#include <zil/zil_rbtree.h>

#include <cstdint>

struct zil_rbtree {
  zil_rbtree_node *root;       // the sentinel when empty
  zil_rbtree_node *free_list;  // the sentinel when empty
  const char *last_error;      // message of the last failed structure check, or NULL
  // Nodes in the tree and on the free list: 32 bits, so counts never wrap.
  uint32_t active;
  uint32_t free_count;
  // Statistics: 16 bits wide, they wrap.
  uint16_t inserted;
  uint16_t deleted;
  uint16_t rotations;
  uint16_t splices;
  uint16_t returned;
  uint16_t search_max;
  uint32_t keyed_requests, keyed_nodes, keyed_max;
  uint32_t interval_requests, interval_nodes, interval_max;
  zil_rbtree_key_print_fn key_print;
  uint32_t interval_mode;
  uint32_t mode32;
  zil_rbtree_key_max_fn max;
  zil_rbtree_key_compare_fn compare;
  uint32_t owner;
  const char *name1;
  const char *name2;
  char *full_name;  // "<name1> <name2> RBTree"
  const uint32_t *check_flag;
};

namespace zil::rbtree {

// The sentinel shared by every tree: black, its links pointing at itself.
extern zil_rbtree_node nil;
inline zil_rbtree_node *NIL() { return &nil; }

constexpr uint32_t kBlack = 1;
constexpr uint32_t kRed = 0;

// Sizes of the text buffers the key print functions fill.
constexpr uint32_t kKeyTextSize = 81;

inline uint32_t start_of(uint32_t word) { return word >> 16; }
inline uint32_t end_of(uint32_t word) { return word & 0xFFFFu; }

// Order of keys a and b in the tree's mode: below 0, 0 or above 0.
inline int32_t compare(const zil_rbtree *tree, uint32_t a_low, uint32_t a_high, uint32_t b_low,
                       uint32_t b_high) {
  if (tree->interval_mode) {
    const uint32_t a = start_of(a_low), b = start_of(b_low);
    return a < b ? -1 : a > b;
  }
  if (tree->mode32) return a_low < b_low ? -1 : a_low > b_low;
  return tree->compare(a_low, a_high, b_low, b_high);
}

inline int32_t compare_nodes(const zil_rbtree *tree, const zil_rbtree_node *a,
                             const zil_rbtree_node *b) {
  return compare(tree, a->key_low, a->key_high, b->key_low, b->key_high);
}

// The process-wide words a tree's check flag points at.
extern const uint32_t check_off;
extern const uint32_t check_on;

// The structure check, run around changes while the tree's check flag is on.
inline void maybe_check(zil_rbtree *tree) {
  if (*tree->check_flag) zil_rbtree_valid(tree);
}

// The in-order successor through the tree links; NULL after the last node.
zil_rbtree_node *successor(zil_rbtree_node *n);
zil_rbtree_node *leftmost(zil_rbtree_node *n);

// The key text of a node, by the tree's key print function.
void key_text(const zil_rbtree *tree, const zil_rbtree_node *n, char (&out)[kKeyTextSize]);

}  // namespace zil::rbtree
