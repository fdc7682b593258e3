// AVL library stand-in: an intrusive AVL tree with parent links, so that
// stepping from a node needs no stack and no search. The two words that
// tarn_init takes besides the comparator are only recorded; this host has
// no options for them to select.
#include <morv/tarn.h>

namespace {

constexpr uint32_t kEqual = 0;
constexpr uint32_t kAfter = 1;

// The child to descend to for a comparison result other than equal. An
// index rather than a branch: the direction of a search is a coin toss the
// branch predictor loses half the time.
int side(uint32_t c) { return c == kAfter ? TARN_RIGHT : TARN_LEFT; }

tarn_node *node_of(void *p) { return static_cast<tarn_node *>(p); }

// The word that points at n: its parent's child link, or the root.
tarn_node **link_to(tarn_tree *tree, tarn_node *n) {
  tarn_node *p = n->parent;
  if (!p) return &tree->root;
  return p->link[TARN_LEFT] == n ? &p->link[TARN_LEFT] : &p->link[TARN_RIGHT];
}

tarn_node *leftmost(tarn_node *n) {
  while (n->link[TARN_LEFT]) n = n->link[TARN_LEFT];
  return n;
}

tarn_node *rightmost(tarn_node *n) {
  while (n->link[TARN_RIGHT]) n = n->link[TARN_RIGHT];
  return n;
}

tarn_node *successor(tarn_node *n) {
  if (n->link[TARN_RIGHT]) return leftmost(n->link[TARN_RIGHT]);
  while (n->parent && n->parent->link[TARN_RIGHT] == n) n = n->parent;
  return n->parent;
}

tarn_node *predecessor(tarn_node *n) {
  if (n->link[TARN_LEFT]) return rightmost(n->link[TARN_LEFT]);
  while (n->parent && n->parent->link[TARN_LEFT] == n) n = n->parent;
  return n->parent;
}

int32_t max0(int32_t v) { return v > 0 ? v : 0; }
int32_t min0(int32_t v) { return v < 0 ? v : 0; }

// Rotations keep the balance words exact for any balances of x and its
// child (not only the ones insertion meets), so deletion can use them too.
tarn_node *rotate_left(tarn_tree *tree, tarn_node *x) {
  tarn_node *z = x->link[TARN_RIGHT];
  *link_to(tree, x) = z;
  z->parent = x->parent;
  x->link[TARN_RIGHT] = z->link[TARN_LEFT];
  if (z->link[TARN_LEFT]) z->link[TARN_LEFT]->parent = x;
  z->link[TARN_LEFT] = x;
  x->parent = z;
  x->balance = x->balance - 1 - max0(z->balance);
  z->balance = z->balance - 1 + min0(x->balance);
  return z;
}

tarn_node *rotate_right(tarn_tree *tree, tarn_node *x) {
  tarn_node *z = x->link[TARN_LEFT];
  *link_to(tree, x) = z;
  z->parent = x->parent;
  x->link[TARN_LEFT] = z->link[TARN_RIGHT];
  if (z->link[TARN_RIGHT]) z->link[TARN_RIGHT]->parent = x;
  z->link[TARN_RIGHT] = x;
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
    tarn_node *z = x->link[TARN_RIGHT];
    *shorter = z->balance != 0;
    if (z->balance < 0) rotate_right(tree, z);
    return rotate_left(tree, x);
  }
  tarn_node *z = x->link[TARN_LEFT];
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
    left_side = p->parent && p->parent->link[TARN_LEFT] == p;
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
    left_side = p->parent && p->parent->link[TARN_LEFT] == p;
    p = p->parent;
  }
}

void unlink(tarn_tree *tree, tarn_node *n) {
  if (n->link[TARN_LEFT] && n->link[TARN_RIGHT]) {
    // The successor takes n's place and n's balance.
    tarn_node *s = leftmost(n->link[TARN_RIGHT]);
    tarn_node *from;
    bool left_side;
    if (s == n->link[TARN_RIGHT]) {
      from = s;
      left_side = false;
    } else {
      from = s->parent;
      left_side = true;
      from->link[TARN_LEFT] = s->link[TARN_RIGHT];
      if (s->link[TARN_RIGHT]) s->link[TARN_RIGHT]->parent = from;
      s->link[TARN_RIGHT] = n->link[TARN_RIGHT];
      n->link[TARN_RIGHT]->parent = s;
    }
    *link_to(tree, n) = s;
    s->parent = n->parent;
    s->link[TARN_LEFT] = n->link[TARN_LEFT];
    n->link[TARN_LEFT]->parent = s;
    s->balance = n->balance;
    shrunk(tree, from, left_side);
  } else {
    tarn_node *child = n->link[TARN_LEFT] ? n->link[TARN_LEFT] : n->link[TARN_RIGHT];
    tarn_node *p = n->parent;
    const bool left_side = p && p->link[TARN_LEFT] == n;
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
  __builtin_prefetch(n->link[TARN_LEFT]);
  __builtin_prefetch(n->link[TARN_RIGHT]);
}

tarn_node *find(const tarn_tree *tree, const void *key) {
  tarn_node *n = tree->root;
  while (n) {
    prefetch_children(n);
    const uint32_t c = tree->compare(key, n);
    if (c == kEqual) return n;
    n = n->link[side(c)];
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
    at = &p->link[side(c)];
  }
  n->parent = p;
  n->link[TARN_LEFT] = n->link[TARN_RIGHT] = nullptr;
  n->balance = 0;
  *at = n;
  ++tree->count;
  if (p) grown(tree, p, at == &p->link[TARN_LEFT]);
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
    const bool before = c != kEqual && c != kAfter;
    if (before) best = n;
    n = n->link[before ? TARN_LEFT : TARN_RIGHT];
  }
  return best;
}

void *tarn_get_prev_from_node(tarn_tree *tree, const void *key) {
  if (!tree || !key) return nullptr;
  tarn_node *best = nullptr;
  for (tarn_node *n = tree->root; n;) {
    const bool after = tree->compare(key, n) == kAfter;
    if (after) best = n;
    n = n->link[after ? TARN_RIGHT : TARN_LEFT];
  }
  return best;
}
