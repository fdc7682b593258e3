// Augmented red-black tree: insert, delete, the lookups, iteration and the
// free list. Balancing is the textbook scheme over a shared sentinel; every
// node also keeps its subtree's size and summary (the largest key, or the
// smallest start and largest end of its intervals).
#include <zil/zil_mem.h>
#include <zil/zil_rbtree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rbtree_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

using zil::rbtree::kBlack;
using zil::rbtree::kRed;
using zil::rbtree::NIL;

// The sentinel's links lead back to itself, so following a child of a missing node stays on the
// sentinel. Its size of 0 lets subtree sizes be added up without testing for missing children.
void reset_nil() {
  zil_rbtree_node *n = NIL();
  std::memset(n, 0, sizeof *n);
  n->parent = n->left = n->right = n->free_link = n;
  n->colour = kBlack;
}

void print_ulong(char *buffer, uint32_t low, uint32_t) { zil_rbtree_key_print_ulong(buffer, low); }

// Fold summary (low, high) of a child into node n's summary (out).
void absorb(const zil_rbtree *tree, uint32_t out[2], uint32_t low, uint32_t high) {
  // Intervals are packed with the start in the upper 16 bits and the end in the lower. Folding
  // 0x00050018 into 0x00100020 takes the smaller start 0x0005 and the larger end 0x0020, giving
  // 0x00050020.
  if (tree->interval_mode) {
    uint32_t start = zil::rbtree::start_of(out[0]), end = zil::rbtree::end_of(out[0]);
    if (zil::rbtree::start_of(low) < start) start = zil::rbtree::start_of(low);
    if (zil::rbtree::end_of(low) > end) end = zil::rbtree::end_of(low);
    out[0] = start << 16 | end;
  } else if (tree->mode32) {
    // Only the low word decides here; the high word just travels with the winner.
    if (low > out[0]) {
      out[0] = low;
      out[1] = high;
    }
  } else {
    uint32_t larger[2];
    // Reached only when mode32 is 0, which zil_rbtree_non_32bit sets together with a non-null max.
    tree->max(larger, out[0], out[1], low, high);
    out[0] = larger[0];
    out[1] = larger[1];
  }
}

// Reads only the two children, so they must be correct first: callers work from the bottom up.
void recompute(const zil_rbtree *tree, zil_rbtree_node *n) {
  n->size = 1 + n->left->size + n->right->size;
  uint32_t s[2] = {n->key_low, n->key_high};
  // The sentinel's summary is skipped because its zero words would count as a real key, and a
  // start of 0 would win every interval minimum.
  if (n->left != NIL()) absorb(tree, s, n->left->summary_low, n->left->summary_high);
  if (n->right != NIL()) absorb(tree, s, n->right->summary_low, n->right->summary_high);
  n->summary_low = s[0];
  n->summary_high = s[1];
}

void set_child(zil_rbtree *tree, zil_rbtree_node *parent, zil_rbtree_node *old,
               zil_rbtree_node *replacement) {
  // A parent of NIL means that old was the root. Only the downward link is changed; the
  // replacement's parent is the caller's job.
  if (parent == NIL())
    tree->root = replacement;
  else if (parent->left == old)
    parent->left = replacement;
  else
    parent->right = replacement;
}

// x must have a real right child. The in-order sequence stays the same, so the next and prev links
// need no change.
void rotate_left(zil_rbtree *tree, zil_rbtree_node *x) {
  zil_rbtree_node *y = x->right;
  x->right = y->left;
  // The test keeps the sentinel's parent intact, which delete_fixup may still need.
  if (y->left != NIL()) y->left->parent = x;
  y->parent = x->parent;
  set_child(tree, x->parent, x, y);
  y->left = x;
  x->parent = y;
  // x is now a child of y, so its size and summary must be settled before y's are computed from
  // them.
  recompute(tree, x);
  recompute(tree, y);
  ++tree->rotations;
}

void rotate_right(zil_rbtree *tree, zil_rbtree_node *x) {
  zil_rbtree_node *y = x->left;
  x->left = y->right;
  if (y->right != NIL()) y->right->parent = x;
  y->parent = x->parent;
  set_child(tree, x->parent, x, y);
  y->right = x;
  x->parent = y;
  recompute(tree, x);
  recompute(tree, y);
  ++tree->rotations;
}

void insert_fixup(zil_rbtree *tree, zil_rbtree_node *z) {
  // The only rule that can be broken is a red z under a red parent. The loop ends at the root
  // because the sentinel above it is black, and a red parent is never the root, so the grandparent
  // is a real node.
  while (z->parent->colour == kRed) {
    zil_rbtree_node *p = z->parent;
    zil_rbtree_node *g = p->parent;
    if (p == g->left) {
      zil_rbtree_node *uncle = g->right;
      if (uncle->colour == kRed) {
        // With a red uncle the blackness of g moves down to both its children. That keeps black
        // heights equal but may clash one level up, so the check resumes at g.
        p->colour = uncle->colour = kBlack;
        g->colour = kRed;
        z = g;
        continue;
      }
      // An inner grandchild is first rotated to the outside, since the single rotation at g only
      // repairs a red pair that leans the same way.
      if (z == p->right) {
        z = p;
        rotate_left(tree, z);
        p = z->parent;
      }
      p->colour = kBlack;
      g->colour = kRed;
      rotate_right(tree, g);
    } else {
      zil_rbtree_node *uncle = g->left;
      if (uncle->colour == kRed) {
        p->colour = uncle->colour = kBlack;
        g->colour = kRed;
        z = g;
        continue;
      }
      if (z == p->left) {
        z = p;
        rotate_right(tree, z);
        p = z->parent;
      }
      p->colour = kBlack;
      g->colour = kRed;
      rotate_left(tree, g);
    }
  }
  // Recolouring may have turned the root red. Blackening it adds one to every path alike.
  tree->root->colour = kBlack;
}

void delete_fixup(zil_rbtree *tree, zil_rbtree_node *x) {
  // Paths through x are one black node short. x may be the sentinel, so its parent link must have
  // been set by the delete before this runs.
  while (x != tree->root && x->colour == kBlack) {
    zil_rbtree_node *p = x->parent;
    if (x == p->left) {
      zil_rbtree_node *w = p->right;
      // A red sibling is rotated above p, which gives x a black sibling and leaves the cases below
      // to deal with.
      if (w->colour == kRed) {
        w->colour = kBlack;
        p->colour = kRed;
        rotate_left(tree, p);
        w = p->right;
      }
      // Turning w red takes one black from its side too, so the shortage now belongs to p. If p is
      // red the loop ends and the last line blackens it.
      if (w->left->colour == kBlack && w->right->colour == kBlack) {
        w->colour = kRed;
        x = p;
        continue;
      }
      // Only the near child of w is red; this rotation moves the red to the far side, where the
      // final rotation needs it.
      if (w->right->colour == kBlack) {
        w->left->colour = kBlack;
        w->colour = kRed;
        rotate_right(tree, w);
        w = p->right;
      }
      // The rotation puts w in p's place with p's colour and adds a black node on x's side, so the
      // shortage is gone.
      w->colour = p->colour;
      p->colour = kBlack;
      w->right->colour = kBlack;
      rotate_left(tree, p);
    } else {
      zil_rbtree_node *w = p->left;
      if (w->colour == kRed) {
        w->colour = kBlack;
        p->colour = kRed;
        rotate_right(tree, p);
        w = p->left;
      }
      if (w->right->colour == kBlack && w->left->colour == kBlack) {
        w->colour = kRed;
        x = p;
        continue;
      }
      if (w->left->colour == kBlack) {
        w->right->colour = kBlack;
        w->colour = kRed;
        rotate_left(tree, w);
        w = p->left;
      }
      w->colour = p->colour;
      p->colour = kBlack;
      w->left->colour = kBlack;
      rotate_right(tree, p);
    }
    x = tree->root;
  }
  x->colour = kBlack;
}

// Whether a subtree summary may have held the key words of gone: only then
// can its removal change the summary.
bool summary_may_hold(const zil_rbtree *tree, const zil_rbtree_node *n, const zil_rbtree_node *gone) {
  // Either end of the interval can have supplied its half of the summary. A match may also come
  // from another node with the same value, which costs only an unneeded recompute.
  if (tree->interval_mode)
    return zil::rbtree::start_of(n->summary_low) == zil::rbtree::start_of(gone->key_low) ||
           zil::rbtree::end_of(n->summary_low) == zil::rbtree::end_of(gone->key_low);
  return n->summary_low == gone->key_low && (tree->mode32 || n->summary_high == gone->key_high);
}

// After z left the tree (y took its place when it had two children), every
// node from the spot that lost a node up to the root holds one node less.
// Sizes are counted down without reading the siblings; a summary is only
// recomputed where the key that left the subtree may have been its extreme:
// y's key below y's new place, z's key from there up.
void shrink_path(zil_rbtree *tree, zil_rbtree_node *from, zil_rbtree_node *y, zil_rbtree_node *z) {
  // When z had two children, y left its old spot and z left the tree, so two different keys
  // disappear from different stretches of the path. If y was z's own right child, the walk starts
  // at y itself.
  const zil_rbtree_node *gone = y == z ? z : y;
  for (zil_rbtree_node *n = from; n != NIL(); n = n->parent) {
    if (n == y && y != z) {
      recompute(tree, n);  // y's subtree is z's old one without y
      gone = z;
      continue;
    }
    --n->size;
    if (summary_may_hold(tree, n, gone)) recompute(tree, n);
  }
}

void transplant(zil_rbtree *tree, zil_rbtree_node *u, zil_rbtree_node *v) {
  set_child(tree, u->parent, u, v);
  v->parent = u->parent;  // may write the sentinel's parent: the fix-up reads it
}

// Link a prepared single red node into the tree.
zil_rbtree_node *insert_node(zil_rbtree *tree, zil_rbtree_node *node) {
  // Sizes and summaries are raised on the way down, before the node is linked. Nothing may refuse
  // the node after this point, and it must not already be in a tree.
  zil_rbtree_node *y = NIL();
  zil_rbtree_node *x = tree->root;
  int32_t side = 0;
  while (x != NIL()) {
    ++x->size;
    uint32_t s[2] = {x->summary_low, x->summary_high};
    absorb(tree, s, node->key_low, node->key_high);
    x->summary_low = s[0];
    x->summary_high = s[1];
    y = x;
    side = zil::rbtree::compare_nodes(tree, node, x);
    x = side < 0 ? x->left : x->right;  // equal keys go after the ones already there
  }
  node->parent = y;
  if (y == NIL()) {
    tree->root = node;
    node->next = node->prev = nullptr;
  } else if (side < 0) {
    y->left = node;
    // A new left child comes directly before its parent in key order and a new right child
    // directly after it. Putting 15 to the left of 20 in a tree of 10 and 20 links it between the
    // two without a search.
    node->next = y;
    node->prev = y->prev;
    if (y->prev) y->prev->next = node;
    y->prev = node;
  } else {
    y->right = node;
    node->prev = y;
    node->next = y->next;
    if (y->next) y->next->prev = node;
    y->next = node;
  }
  ++tree->active;
  ++tree->inserted;
  insert_fixup(tree, node);
  zil::rbtree::maybe_check(tree);
  return node;
}

// The parent, next and prev links are left to insert_node. Any protection count still on the node
// is dropped here.
void prepare(zil_rbtree_node *node, uint32_t low, uint32_t high) {
  node->key_low = node->summary_low = low;
  node->key_high = node->summary_high = high;
  node->size = 1;
  node->protect = 0;
  node->colour = kRed;
  node->left = node->right = node->free_link = NIL();
}

// Count one lookup's visits into the keyed or interval statistics.
void count_visits(zil_rbtree *tree, uint32_t visited, uint32_t *total, uint32_t *max) {
  *total += visited;
  if (visited > *max) *max = visited;
  // The cast to 16 bits loses nothing: a lookup visits at most one node per level, and a balanced
  // tree with 32-bit sizes stays far below 65536 levels.
  if (visited > tree->search_max) tree->search_max = static_cast<uint16_t>(visited);
}

// lexi (larger = true) or best (larger = false) lookup.
zil_rbtree_node *nearest(zil_rbtree *tree, uint32_t low, uint32_t high, bool larger) {
  if (!tree) return nullptr;
  zil_rbtree_node *remembered = nullptr;
  zil_rbtree_node *x = tree->root;
  uint32_t visited = 0;
  while (x != NIL()) {
    ++visited;
    // Among keys 10, 20 and 30, a query of 25 remembers 30 when larger is true and 20 when it is
    // false; a query of 20 finds 20 either way. The last node remembered on the way down is the
    // closest one. Among equal keys, the first met from the root is returned.
    const int32_t c = zil::rbtree::compare(tree, low, high, x->key_low, x->key_high);
    if (c == 0) {
      remembered = x;
      break;
    }
    if (c < 0) {
      if (larger) remembered = x;
      x = x->left;
    } else {
      if (!larger) remembered = x;
      x = x->right;
    }
  }
  count_visits(tree, visited, &tree->keyed_nodes, &tree->keyed_max);
  return remembered;
}

uint32_t iterate(zil_rbtree_node_fn fn, uintptr_t arg, zil_rbtree *tree, zil_rbtree_node *start,
                 uint32_t protect, bool til_false) {
  if (!tree || !fn || tree->root == NIL()) return 1;
  zil_rbtree_node *cur = start ? start : zil::rbtree::leftmost(tree->root);
  // Protection keeps a node that the callback deletes from being handed out or freed from the free
  // list while this loop still uses it.
  if (protect && cur) zil_rbtree_node_protect(cur, 1);
  while (cur) {
    // Taken before the callback, because deleting cur clears all its links.
    zil_rbtree_node *next = zil::rbtree::successor(cur);
    if (protect && next) zil_rbtree_node_protect(next, 1);
    const uint32_t keep_going = fn(cur, arg);
    // Balances the count taken when cur was the start or the previous round's next.
    if (protect) zil_rbtree_node_protect(cur, 0);
    if (til_false && !keep_going) {
      if (protect && next) zil_rbtree_node_protect(next, 0);
      return 0;
    }
    // A next node that the callback deleted has left the tree: nothing follows it.
    if (next && next->size == 0) {
      if (protect) zil_rbtree_node_protect(next, 0);
      break;
    }
    cur = next;
  }
  return 1;
}

}  // namespace

namespace zil::rbtree {

// Starts in the state that reset_nil restores, so the sentinel can be used before any tree is
// created.
zil_rbtree_node nil = {&nil, &nil, &nil, &nil, nullptr, nullptr, 0, 0, 0, 0, 0, kBlack, 0};

zil_rbtree_node *leftmost(zil_rbtree_node *n) {
  while (n->left != NIL()) n = n->left;
  return n;
}

// Climbs while n is a right child. The first ancestor reached from its left side is the successor;
// arriving at the sentinel means n was last, and the answer is null.
zil_rbtree_node *successor(zil_rbtree_node *n) {
  if (n->right != NIL()) return leftmost(n->right);
  zil_rbtree_node *p = n->parent;
  while (p != NIL() && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p == NIL() ? nullptr : p;
}

void key_text(const zil_rbtree *tree, const zil_rbtree_node *n, char (&out)[kKeyTextSize]) {
  out[0] = '\0';
  if (tree->key_print) tree->key_print(out, n->key_low, n->key_high);
}

}  // namespace zil::rbtree

zil_rbtree *zil_rbtree_create(uint32_t owner, const char *name1, const char *name2,
                              zil_rbtree_key_print_fn print) {
  // The sentinel is shared by all trees, so this must not run while a delete in another tree has
  // its parent link borrowed.
  reset_nil();
  if (!owner || !name1 || !name2) return nullptr;
  // The first pass only measures. Names "a" and "b" give "a b RBTree", 10 characters, so 11 bytes
  // are allocated.
  const int len = std::snprintf(nullptr, 0, "%s %s RBTree", name1, name2);
  if (len < 0) return nullptr;
  auto *full = static_cast<char *>(_zil_named_tmalloc(static_cast<uint32_t>(len) + 1, kMem));
  auto *tree = full ? static_cast<zil_rbtree *>(_zil_named_tcalloc(1, sizeof(zil_rbtree), kMem)) : nullptr;
  if (!tree) {
    zil_named_free(full);
    return nullptr;
  }
  std::snprintf(full, static_cast<size_t>(len) + 1, "%s %s RBTree", name1, name2);
  tree->root = tree->free_list = NIL();
  tree->key_print = print ? print : print_ulong;
  // By default only the low key word orders the tree; zil_rbtree_non_32bit switches to both words.
  tree->mode32 = 1;
  tree->compare = zil_rbtree_key_compare_ulong;
  tree->owner = owner;
  // name1 and name2 are kept as pointers, so the caller's strings must outlive the tree. full_name
  // is the tree's own copy, freed by zil_rbtree_destroy.
  tree->name1 = name1;
  tree->name2 = name2;
  tree->full_name = full;
  tree->check_flag = &zil::rbtree::check_off;
  return tree;
}

// Call this while the tree is empty: nodes already inserted were placed and summarised under the
// old ordering.
zil_rbtree *zil_rbtree_non_32bit(zil_rbtree *tree, zil_rbtree_key_max_fn max,
                                 zil_rbtree_key_compare_fn compare) {
  if (!tree || !max || !compare) return nullptr;
  tree->max = max;
  tree->compare = compare;
  tree->mode32 = 0;
  return tree;
}

// The node's memory comes from the caller and must be suitable for std::free, because trimming the
// free list releases it that way. Duplicate keys are accepted.
zil_rbtree_node *zil_rbtree_insert(uint32_t key_low, uint32_t key_high, zil_rbtree *tree,
                                   zil_rbtree_node *node) {
  if (!tree || !node) return nullptr;
  // The mode applies to the whole tree and decides how every summary is read, so keyed and
  // interval inserts must not be mixed in one tree.
  tree->interval_mode = 0;
  prepare(node, key_low, key_high);
  return insert_node(tree, node);
}

zil_rbtree_node *zil_rbtree_int_insert(uint16_t start, uint16_t end, zil_rbtree *tree,
                                       zil_rbtree_node *node) {
  if (!tree || !node) return nullptr;
  zil::rbtree::maybe_check(tree);
  tree->interval_mode = 1;
  // An end of 0 means a single point: start 5 with end 0 is stored as 0x00050005, while 5 to 9 is
  // stored as 0x00050009.
  prepare(node, uint32_t{start} << 16 | (end ? end : start), 0);
  node->parent = NIL();
  return insert_node(tree, node);
}

void zil_rbtree_delete(zil_rbtree *tree, zil_rbtree_node *z) {
  // Membership is not checked beyond this: z must currently be in this very tree.
  if (!tree || !z || z == NIL()) return;
  zil::rbtree::maybe_check(tree);
  if (z->prev) z->prev->next = z->next;
  if (z->next) z->next->prev = z->prev;
  zil_rbtree_node *y = z;
  uint32_t removed_colour = y->colour;
  zil_rbtree_node *x;
  if (z->left == NIL()) {
    x = z->right;
    transplant(tree, z, z->right);
  } else if (z->right == NIL()) {
    x = z->left;
    transplant(tree, z, z->left);
  } else {
    // y is z's successor and has no left child. The node itself is moved into z's place rather
    // than its key copied, so pointers to all other nodes stay valid.
    y = zil::rbtree::leftmost(z->right);
    ++tree->splices;
    removed_colour = y->colour;
    x = y->right;
    if (y->parent == z) {
      // This looks redundant but matters when x is the sentinel, whose parent the size walk and
      // the fix-up both start from.
      x->parent = y;
    } else {
      transplant(tree, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    transplant(tree, z, y);
    y->left = z->left;
    y->left->parent = y;
    // With z's colour in z's place, the only colour missing from the tree is the one y had at its
    // old spot.
    y->colour = z->colour;
  }
  // Must come before the fix-up, whose rotations recompute nodes from their children's sizes and
  // summaries.
  shrink_path(tree, x->parent, y, z);
  if (removed_colour == kBlack) delete_fixup(tree, x);
  NIL()->parent = NIL();
  --tree->active;
  ++tree->deleted;
  // The key words are left in place, but the links are cleared and the size becomes 0, which is
  // how iterate recognises a deleted node.
  z->parent = z->left = z->right = NIL();
  z->next = z->prev = nullptr;
  z->size = 0;
  z->summary_low = z->summary_high = 0;
  // Protected nodes go on the free list as well; they are passed over when nodes are reused or
  // freed.
  z->free_link = tree->free_list;
  tree->free_list = z;
  ++tree->free_count;
  zil::rbtree::maybe_check(tree);
}

zil_rbtree_node *zil_rbtree_search(zil_rbtree *tree, uint32_t key_low, uint32_t key_high) {
  if (!tree) return nullptr;
  ++tree->keyed_requests;
  zil_rbtree_node *x = tree->root;
  uint32_t visited = 0;
  while (x != NIL()) {
    ++visited;
    const int32_t c = zil::rbtree::compare(tree, key_low, key_high, x->key_low, x->key_high);
    if (c == 0) break;
    x = c < 0 ? x->left : x->right;
  }
  count_visits(tree, visited, &tree->keyed_nodes, &tree->keyed_max);
  if (x == NIL()) return nullptr;
  // When a child of x has the same key, the answer is x's direct neighbour in key order: the node
  // just before x if the left child matches, otherwise the one just after it. It need not be the
  // first of the duplicates.
  if (x->left != NIL() && zil::rbtree::compare_nodes(tree, x->left, x) == 0) {
    zil_rbtree_node *n = x->left;
    while (n->right != NIL()) n = n->right;
    return n;
  }
  if (x->right != NIL() && zil::rbtree::compare_nodes(tree, x->right, x) == 0)
    return zil::rbtree::leftmost(x->right);
  return x;
}

zil_rbtree_node *zil_rbtree_lexi_node(zil_rbtree *tree, uint32_t key_low, uint32_t key_high) {
  return nearest(tree, key_low, key_high, true);
}

zil_rbtree_node *zil_rbtree_best_node(zil_rbtree *tree, uint32_t key_low, uint32_t key_high) {
  return nearest(tree, key_low, key_high, false);
}

zil_rbtree_node *zil_rbtree_int_search(zil_rbtree *tree, uint32_t query) {
  if (!tree) return nullptr;
  ++tree->interval_requests;
  const uint32_t a = zil::rbtree::start_of(query), b = zil::rbtree::end_of(query);
  zil_rbtree_node *x = tree->root;
  zil_rbtree_node *found = nullptr;
  uint32_t visited = 0;
  while (x != NIL()) {
    ++visited;
    // Both ends are inclusive: a node of 10 to 20 matches a query of 12 to 14, since 20 >= 12 and
    // 10 <= 14. The first overlap on the way down is returned, which need not be the lowest.
    if (zil::rbtree::end_of(x->key_low) >= a && zil::rbtree::start_of(x->key_low) <= b) {
      found = x;
      break;
    }
    // The summary spans the whole subtree, so a query outside it cannot match anything below.
    if (zil::rbtree::end_of(x->summary_low) < a || zil::rbtree::start_of(x->summary_low) > b) break;
    // This rests on nodes being ordered by start. If the left side reaches a but holds no overlap,
    // its intervals reaching a begin after b, and so does everything to the right; one path is
    // therefore enough.
    x = x->left != NIL() && zil::rbtree::end_of(x->left->summary_low) >= a ? x->left : x->right;
  }
  count_visits(tree, visited, &tree->interval_nodes, &tree->interval_max);
  return found;
}

zil_rbtree_node *zil_rbtree_first_node(zil_rbtree *tree) {
  if (!tree || tree->root == NIL()) return nullptr;
  return zil::rbtree::leftmost(tree->root);
}

zil_rbtree_node *zil_rbtree_next_node(zil_rbtree_node *node) {
  // Follows the stored link instead of climbing the tree. A deleted node has no next, so fetch it
  // before deleting.
  return node && node != NIL() ? node->next : nullptr;
}

uint32_t zil_rbtree_for_each_node(zil_rbtree_node_fn fn, uintptr_t arg, zil_rbtree *tree,
                                  uint32_t protect) {
  return iterate(fn, arg, tree, nullptr, protect, false);
}

// A null start begins at the smallest key. The result is 0 only when the callback stopped the
// walk, and 1 otherwise, even if there was nothing to visit.
uint32_t zil_rbtree_for_each_node_til_false(zil_rbtree_node_fn fn, uintptr_t arg,
                                            zil_rbtree *tree, zil_rbtree_node *start,
                                            uint32_t protect) {
  return iterate(fn, arg, tree, start, protect, true);
}

uint32_t zil_rbtree_node_protect(zil_rbtree_node *node, uint32_t on) {
  if (!node || node == NIL()) return 0;
  // Protection is a count, so nested holders each need their own release. Releasing at 0 leaves it
  // at 0.
  if (on)
    ++node->protect;
  else if (node->protect)
    --node->protect;
  return node->protect != 0;
}

uint32_t zil_rbtree_node_protected(const zil_rbtree_node *node) {
  return node && node->protect != 0;
}

zil_rbtree_node *zil_rbtree_get_free_node(zil_rbtree *tree) {
  if (!tree) return nullptr;
  // link points at the pointer that leads to n, so the head of the list and later nodes are
  // unlinked the same way. The most recently deleted unprotected node is returned and passes to
  // the caller.
  for (zil_rbtree_node **link = &tree->free_list; *link != NIL(); link = &(*link)->free_link) {
    zil_rbtree_node *n = *link;
    if (n->protect) continue;
    *link = n->free_link;
    n->free_link = NIL();
    --tree->free_count;
    return n;
  }
  return nullptr;
}

uint32_t zil_rbtree_node_deleted(zil_rbtree *tree, const zil_rbtree_node *node) {
  if (!tree || !node) return 0;
  // Compares addresses along the list and never reads the node itself.
  for (const zil_rbtree_node *n = tree->free_list; n != NIL(); n = n->free_link)
    if (n == node) return 1;
  return 0;
}

uint32_t zil_rbtree_released_node_count(zil_rbtree *tree) {
  if (!tree) return 0;
  uint32_t count = 0;
  // With three nodes on the list and one of them protected this gives 2, while
  // zil_rbtree_free_node_count gives 3.
  for (const zil_rbtree_node *n = tree->free_list; n != NIL(); n = n->free_link) count += !n->protect;
  return count;
}

uint32_t zil_rbtree_free_node_count(zil_rbtree *tree) { return tree ? tree->free_count : 0; }

uint32_t zil_rbtree_trim_free_list(zil_rbtree *tree) {
  if (!tree) return 0;
  zil_rbtree_node **link = &tree->free_list;
  while (*link != NIL()) {
    zil_rbtree_node *n = *link;
    if (n->protect) {
      // Steps past a protected node, which stays on the list for a later trim.
      link = &n->free_link;
      continue;
    }
    *link = n->free_link;
    --tree->free_count;
    ++tree->returned;
    std::free(n);
  }
  // Non-zero means that protected nodes remain, which zil_rbtree_destroy relies on.
  return tree->free_list != NIL();
}

zil_rbtree *zil_rbtree_destroy(zil_rbtree *tree) {
  if (!tree) return nullptr;
  zil_rbtree_node *n = zil_rbtree_first_node(tree);
  while (n) {
    // Read first, because the delete clears n->next.
    zil_rbtree_node *next = n->next;
    zil_rbtree_delete(tree, n);
    n = next;
  }
  // Protected nodes keep the tree alive: it comes back empty but valid, and the caller can destroy
  // it again once they are released. Null means that the tree is gone.
  if (zil_rbtree_trim_free_list(tree)) return tree;
  zil_named_free(tree->full_name);
  zil_named_free(tree);
  return nullptr;
}

int32_t zil_rbtree_get_size(zil_rbtree *tree) {
  if (!tree) return -1;
  return static_cast<int32_t>(tree->root->size);  // the sentinel's size is 0
}

int32_t zil_rbtree_key_compare_ulong(uint32_t a_low, uint32_t, uint32_t b_low, uint32_t) {
  // The second comparison yields 1 or 0, which covers both larger and equal.
  return a_low < b_low ? -1 : a_low > b_low;
}

int32_t zil_rbtree_key_compare_ulonglong(uint32_t a_low, uint32_t a_high, uint32_t b_low,
                                         uint32_t b_high) {
  // The high word weighs more: high 1 with low 0 ranks above high 0 with low 0xFFFFFFFF.
  const uint64_t a = uint64_t{a_high} << 32 | a_low, b = uint64_t{b_high} << 32 | b_low;
  return a < b ? -1 : a > b;
}

void zil_rbtree_key_max_ulonglong(uint32_t out[2], uint32_t a_low, uint32_t a_high, uint32_t b_low,
                                  uint32_t b_high) {
  // On a tie the first key is taken. Both words are chosen together, so the result is one of the
  // two keys and never a mixture.
  const bool a_larger = zil_rbtree_key_compare_ulonglong(a_low, a_high, b_low, b_high) >= 0;
  out[0] = a_larger ? a_low : b_low;
  out[1] = a_larger ? a_high : b_high;
}
