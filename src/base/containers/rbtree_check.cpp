// Red-black tree structure check: the first broken invariant is recorded
// as the tree's last error. The checks run in a fixed order, so a damaged
// tree always reports the same first fault.
#include <zil/zil_rbtree.h>

#include "rbtree_int.h"

namespace {

using zil::rbtree::end_of;
using zil::rbtree::kBlack;
using zil::rbtree::kRed;
using zil::rbtree::NIL;
using zil::rbtree::start_of;

// The summary words a node should have: its key folded with its children's summaries.
bool summary_ok(const zil_rbtree *tree, const zil_rbtree_node *n) {
  if (tree->interval_mode) {
    // An interval's start sits in the upper 16 bits of the word and its end in the lower 16, so
    // the summary must carry the largest end in the subtree: key 0x00100020 with a left summary
    // ending at 0x35 needs 0x35.
    uint32_t end = end_of(n->key_low);
    if (n->left != NIL() && end_of(n->left->summary_low) > end) end = end_of(n->left->summary_low);
    if (n->right != NIL() && end_of(n->right->summary_low) > end) end = end_of(n->right->summary_low);
    return end_of(n->summary_low) == end;
  }
  // Outside interval mode the largest key lies furthest right, so the right child's summary is
  // carried up, and the node's own key counts only when there is no right child.
  const zil_rbtree_node *from = n->right != NIL() ? n->right : n;
  const uint32_t want_low = from == n ? n->key_low : from->summary_low;
  const uint32_t want_high = from == n ? n->key_high : from->summary_high;
  return n->summary_low == want_low && (tree->mode32 || n->summary_high == want_high);
}

// Runs before the tree is walked, because later tests read size and colour through the sentinel
// without asking whether a child exists.
const char *check_sentinel() {
  const zil_rbtree_node *s = NIL();
  if (s->right != s) return "Right pointer invalid";
  if (s->left != s) return "Left pointer invalid";
  if (s->parent != s) return "Parent pointer invalid";
  if (s->free_link != s) return "FreeList pointer invalid";
  if (s->key_low || s->key_high) return "Key value invalid";
  if (s->summary_low || s->summary_high) return "Key summary value invalid";
  if (s->size) return "Size value invalid";
  if (s->colour != kBlack) return "Color is invalid";
  return nullptr;
}

const char *check_node(const zil_rbtree *tree, const zil_rbtree_node *n, const zil_rbtree_node *before) {
  const zil_rbtree_node *p = n->parent;
  // A parent's size counts n's whole subtree plus the parent itself, so it must be strictly
  // larger.
  if (p != NIL() && p->size <= n->size) return "Parent size is wrong";
  if (n->left == NIL()) {
    // The smallest start travels up the left side unchanged: it is the node's own start here, and
    // the left child's summary start in the other branch.
    if (tree->interval_mode && start_of(n->summary_low) != start_of(n->key_low))
      return "Min subkey not equal to low key";
  } else {
    if (n->left->parent != n) return "Left child has bad parent ptr";
    if (tree->interval_mode) {
      if (start_of(n->left->key_low) > start_of(n->key_low)) return "Left child has larger key";
      if (start_of(n->left->summary_low) != start_of(n->summary_low)) return "Left child min subkey differs";
    }
  }
  if (n->right != NIL()) {
    if (n->right->parent != n) return "Right child has bad parent ptr";
    if (tree->interval_mode && start_of(n->right->key_low) < start_of(n->key_low))
      return "Right child has smaller key";
  }
  if (!summary_ok(tree, n))
    return n->right != NIL() ? "Right child max subkey differs" : "Max subkey not equal to high key";
  if (n->colour == kRed) {
    // The sentinel is black, so a missing child or the root's parent never trips these tests.
    if (n->left->colour == kRed || n->right->colour == kRed) return "Red node and red child (violates #3)";
    if (p->colour == kRed) return "Red node and red parent (violates #3)";
  }
  if (p == NIL() ? tree->root != n : p->left != n && p->right != n) return "Node is not a sibling of the parent";
  if (n->free_link != NIL()) return "Node has an invalid freelist pointer";
  if (n->size < 1) return "Node has an invalid size (less than 1)";
  if (n->size == 1 && (n->left != NIL() || n->right != NIL())) return "Leaf node has child(ren)";
  // The next and prev chain ends in null, not in the sentinel as the tree links do.
  if (n->next && n->next->prev != n) return "Previous link of next node doesn't point to us";
  if (n->prev && n->prev->next != n) return "Next link of previous node doesn't point to us";
  // Equal keys pass; only a key below its predecessor is a fault.
  if (before && zil::rbtree::compare_nodes(tree, n, before) < 0) return "Nodes are out of order";
  if (n->size != n->left->size + n->right->size + 1) return "Size value is wrong";
  return nullptr;
}

const char *check(const zil_rbtree *tree) {
  if (const char *e = check_sentinel()) return e;
  const zil_rbtree_node *root = tree->root;
  if (tree->active) {
    // A sentinel root with a nonzero active count fails here too, since its size is 0.
    if (root->size != tree->active) return "Root size differs from active count";
    if (root->parent != NIL()) return "Root node has non-NIL parent";
  } else if (root != NIL()) {
    return "Tree empty but root not NIL";
  }
  if (root != NIL()) {
    zil_rbtree_node *first = zil::rbtree::leftmost(tree->root);
    if (tree->interval_mode && start_of(first->key_low) != start_of(root->summary_low))
      return "Smallest key is not root min subkey";
    // In key order through the tree links; at most active nodes, so a cycle cannot hold us.
    const zil_rbtree_node *before = nullptr;
    // Nodes are ordered by start, so the last one need not reach furthest: with 1..9 and 3..5 the
    // last is 3..5, but the largest end is 9.
    uint32_t largest_end = 0;
    uint32_t seen = 0;
    for (zil_rbtree_node *n = first; n; n = zil::rbtree::successor(n)) {
      if (++seen > tree->active) return "Root size differs from active count";
      if (const char *e = check_node(tree, n, before)) return e;
      if (end_of(n->key_low) > largest_end) largest_end = end_of(n->key_low);
      before = n;
    }
    // After the loop, before is the last node in key order, which outside interval mode must hold
    // the largest key.
    const bool largest_ok = tree->interval_mode
                                ? largest_end == end_of(root->summary_low)
                                : before->key_low == root->summary_low &&
                                      (tree->mode32 || before->key_high == root->summary_high);
    if (!largest_ok) return "Largest key is not root max subkey";
  }
  if (tree->free_count == 0 && tree->free_list != NIL()) return "Free list empty but not NIL";
  uint32_t on_list = 0;
  for (const zil_rbtree_node *n = tree->free_list; n != NIL(); n = n->free_link) {
    if (n->parent != NIL() || n->left != NIL() || n->right != NIL()) return "Non-nil links for free node";
    // Stopping one past free_count ends a looped list: with a count of 2 the loop leaves at 3 and
    // the comparison below fails.
    if (++on_list > tree->free_count) break;
  }
  if (on_list != tree->free_count) return "Free node count wrong";
  return nullptr;
}

}  // namespace

namespace zil::rbtree {
// The extern declarations in rbtree_int.h give these constants external linkage; without them a
// const at namespace scope would be local to this file.
const uint32_t check_off = 0;
const uint32_t check_on = 1;
}  // namespace zil::rbtree

void zil_rbtree_set_debug_flag(zil_rbtree *tree, uint32_t on) {
  if (tree) tree->check_flag = on ? &zil::rbtree::check_on : &zil::rbtree::check_off;
}

// Returns 1 for a sound tree, 0 for a null tree or a fault. The messages are string literals, so
// last_error needs no freeing, and a passing check clears an earlier message.
uint32_t zil_rbtree_valid(zil_rbtree *tree) {
  if (!tree) return 0;
  tree->last_error = nullptr;
  tree->last_error = check(tree);
  return tree->last_error == nullptr;
}
