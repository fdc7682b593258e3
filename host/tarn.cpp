// AVL library stand-in: an intrusive AVL tree with parent links, so that
// stepping from a node needs no stack and no search. The two words that
// tarn_init takes besides the comparator are only recorded; this host has
// no options for them to select.
#include <morv/tarn.h>

namespace {

constexpr uint32_t kEqual = 0;
constexpr uint32_t kAfter = 1;

tarn_node *node_of(void *p) { return static_cast<tarn_node *>(p); }

// The word that points at n: its parent's child link, or the root.
tarn_node **link_to(tarn_tree *tree, tarn_node *n) {
  tarn_node *p = n->parent;
  if (!p) return &tree->root;
  return p->left == n ? &p->left : &p->right;
}

tarn_node *leftmost(tarn_node *n) {
  while (n->left) n = n->left;
  return n;
}

tarn_node *rightmost(tarn_node *n) {
  while (n->right) n = n->right;
  return n;
}

tarn_node *successor(tarn_node *n) {
  if (n->right) return leftmost(n->right);
  while (n->parent && n->parent->right == n) n = n->parent;
  return n->parent;
}

tarn_node *predecessor(tarn_node *n) {
  if (n->left) return rightmost(n->left);
  while (n->parent && n->parent->left == n) n = n->parent;
  return n->parent;
}

int32_t max0(int32_t v) { return v > 0 ? v : 0; }
int32_t min0(int32_t v) { return v < 0 ? v : 0; }

// Rotations keep the balance words exact for any balances of x and its
// child (not only the ones insertion meets), so deletion can use them too.
tarn_node *rotate_left(tarn_tree *tree, tarn_node *x) {
  tarn_node *z = x->right;
  *link_to(tree, x) = z;
  z->parent = x->parent;
  x->right = z->left;
  if (z->left) z->left->parent = x;
  z->left = x;
  x->parent = z;
  x->balance = x->balance - 1 - max0(z->balance);
  z->balance = z->balance - 1 + min0(x->balance);
  return z;
}

tarn_node *rotate_right(tarn_tree *tree, tarn_node *x) {
  tarn_node *z = x->left;
  *link_to(tree, x) = z;
  z->parent = x->parent;
  x->left = z->right;
  if (z->right) z->right->parent = x;
  z->right = x;
  x->parent = z;
  x->balance = x->balance + 1 - min0(z->balance);
  z->balance = z->balance + 1 + max0(x->balance);
  return z;
}

// Restore x, whose balance is +2 or -2. Returns the subtree's new root;
// *shorter tells whether the subtree lost height against before the
// imbalance arose from a deletion.
tarn_node *rebalance(tarn_tree *tree, tarn_node *x, bool *shorter) {
  if (x->balance > 0) {
    tarn_node *z = x->right;
    *shorter = z->balance != 0;
    if (z->balance < 0) rotate_right(tree, z);
    return rotate_left(tree, x);
  }
  tarn_node *z = x->left;
  *shorter = z->balance != 0;
  if (z->balance > 0) rotate_left(tree, z);
  return rotate_right(tree, x);
}

// The subtree under one side of p grew by one level.
void grown(tarn_tree *tree, tarn_node *p, bool left_side) {
  while (p) {
    p->balance += left_side ? -1 : 1;
    if (p->balance == 0) return;
    if (p->balance == 2 || p->balance == -2) {
      bool shorter;
      rebalance(tree, p, &shorter);
      return;  // an insertion's rotation gives the subtree its old height back
    }
    left_side = p->parent && p->parent->left == p;
    p = p->parent;
  }
}

// The subtree under one side of p lost one level.
void shrunk(tarn_tree *tree, tarn_node *p, bool left_side) {
  while (p) {
    p->balance += left_side ? 1 : -1;
    if (p->balance == 1 || p->balance == -1) return;
    if (p->balance != 0) {
      bool shorter;
      p = rebalance(tree, p, &shorter);
      if (!shorter) return;
    }
    left_side = p->parent && p->parent->left == p;
    p = p->parent;
  }
}

void unlink(tarn_tree *tree, tarn_node *n) {
  if (n->left && n->right) {
    // The successor takes n's place and n's balance.
    tarn_node *s = leftmost(n->right);
    tarn_node *from;
    bool left_side;
    if (s == n->right) {
      from = s;
      left_side = false;
    } else {
      from = s->parent;
      left_side = true;
      from->left = s->right;
      if (s->right) s->right->parent = from;
      s->right = n->right;
      n->right->parent = s;
    }
    *link_to(tree, n) = s;
    s->parent = n->parent;
    s->left = n->left;
    n->left->parent = s;
    s->balance = n->balance;
    shrunk(tree, from, left_side);
  } else {
    tarn_node *child = n->left ? n->left : n->right;
    tarn_node *p = n->parent;
    const bool left_side = p && p->left == n;
    *link_to(tree, n) = child;
    if (child) child->parent = p;
    shrunk(tree, p, left_side);
  }
  --tree->count;
}

// Asking for both children while the comparator reads the node lets the
// next level's cache miss overlap this one's: a search of a large tree is
// a chain of misses otherwise.
void prefetch_children(const tarn_node *n) {
  __builtin_prefetch(n->left);
  __builtin_prefetch(n->right);
}

tarn_node *find(const tarn_tree *tree, const void *key) {
  tarn_node *n = tree->root;
  while (n) {
    prefetch_children(n);
    const uint32_t c = tree->compare(key, n);
    if (c == kEqual) return n;
    n = c == kAfter ? n->right : n->left;
  }
  return nullptr;
}

}  // namespace

int tarn_init(tarn_tree *tree, uint32_t flags, uint32_t reserved, tarn_compare_fn compare) {
  if (!tree || !compare) return 0;
  *tree = tarn_tree{};
  tree->flags = flags;
  tree->reserved = reserved;
  tree->compare = compare;
  return 1;
}

int tarn_insert(tarn_tree *tree, void *node) {
  if (!tree || !node) return 0;
  tarn_node *n = node_of(node);
  tarn_node *p = nullptr;
  tarn_node **at = &tree->root;
  while (*at) {
    p = *at;
    prefetch_children(p);
    const uint32_t c = tree->compare(n, p);
    if (c == kEqual) return 0;
    at = c == kAfter ? &p->right : &p->left;
  }
  n->parent = p;
  n->left = n->right = nullptr;
  n->balance = 0;
  *at = n;
  ++tree->count;
  if (p) grown(tree, p, at == &p->left);
  return 1;
}

int tarn_delete_node(tarn_tree *tree, const void *key, void **out) {
  if (!tree || !key || !out) return 0;
  tarn_node *n = find(tree, key);
  if (!n) return 0;
  unlink(tree, n);
  *out = n;
  return 1;
}

int tarn_search_for_node(tarn_tree *tree, const void *key, void **out) {
  if (!tree || !key || !out) return 0;
  tarn_node *n = find(tree, key);
  if (!n) return 0;
  *out = n;
  return 1;
}

void tarn_init_iterator(tarn_tree *, tarn_iterator *it) {
  if (it) it->node = nullptr;
}

void *tarn_get_first_node(tarn_tree *tree, tarn_iterator *it) {
  if (!tree || !it) return nullptr;
  it->node = tree->root ? leftmost(tree->root) : nullptr;
  return it->node;
}

void *tarn_get_next_node(tarn_tree *, tarn_iterator *it) {
  if (!it || !it->node) return nullptr;
  it->node = successor(it->node);
  return it->node;
}

void *tarn_get_previous_node(tarn_tree *, tarn_iterator *it) {
  if (!it || !it->node) return nullptr;
  it->node = predecessor(it->node);
  return it->node;
}

void *tarn_get_next_from_node(tarn_tree *tree, const void *key) {
  if (!tree || !key) return nullptr;
  tarn_node *best = nullptr;
  for (tarn_node *n = tree->root; n;) {
    const uint32_t c = tree->compare(key, n);
    if (c == kEqual || c == kAfter) {
      n = n->right;
    } else {
      best = n;
      n = n->left;
    }
  }
  return best;
}

void *tarn_get_prev_from_node(tarn_tree *tree, const void *key) {
  if (!tree || !key) return nullptr;
  tarn_node *best = nullptr;
  for (tarn_node *n = tree->root; n;) {
    const uint32_t c = tree->compare(key, n);
    if (c == kAfter) {
      best = n;
      n = n->right;
    } else {
      n = n->left;
    }
  }
  return best;
}
