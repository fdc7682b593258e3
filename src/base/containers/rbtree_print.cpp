// Red-black tree printing: the structure with its fault lines, the
// statistics, and the two key print functions. Everything goes to standard
// output; the structure printer keeps process-wide state, so one print runs
// at a time in the process.
#include <zil/zil_rbtree.h>

#include <cstdio>
#include <initializer_list>

#include "rbtree_int.h"

namespace {

using zil::rbtree::kKeyTextSize;
using zil::rbtree::kRed;
using zil::rbtree::NIL;

// Longest text of the 32-bit key printer: '#', 10 digits, a comma and space, 8 hex digits and the
// terminator make 22.
constexpr uint32_t kUlongTextSize = 22;

// Totals and the previously printed key, shared by all levels of the recursion. Only a print
// started at depth 0 resets them.
struct PrintState {
  uint32_t nodes, red, black;
  uint32_t min_leaf_depth, max_leaf_depth;
  bool have_previous;
  uint32_t previous_low, previous_high;
};
PrintState state;

// Zero takes the plural too: "0 nodes".
const char *plural(uint32_t count) { return count == 1 ? "" : "s"; }

// Prints the left subtree, the node, then the right subtree, so lines come out in key order. The
// protect call with 1 is paired with the one with 0 after the right subtree. Faults are reported
// as lines and do not stop the print.
void print_node(zil_rbtree_node *n, uint32_t depth, zil_rbtree *tree) {
  // Each level needs its own buffer, because the text is used again after the left subtree has
  // been printed.
  char text[kKeyTextSize];
  zil_rbtree_node_protect(n, 1);
  zil::rbtree::key_text(tree, n, text);
  if (zil_rbtree_node_deleted(tree, n)) std::printf("\n%s: Tree FAULT! deleted node found=%s", tree->name1, text);
  for (zil_rbtree_node *c : {n->left, n->right}) {
    if (n->colour == kRed && c != NIL() && c->colour == kRed) {
      char child[kKeyTextSize];
      zil::rbtree::key_text(tree, c, child);
      std::printf(c == n->left ? "\n%s: Tree FAULT! depth=%u,node=%s node->l=%s"
                               : "\n%s: Tree FAULT! depth=%u,node=%s node->r=%s",
                  tree->name1, depth, text, child);
    }
  }
  // The two pointers have unrelated types, so the addresses are compared as void pointers.
  if (static_cast<void *>(n) == static_cast<void *>(tree))
    std::printf("\n%s: Tree FAULT! Head node found within tree", tree->name1);
  if (n->left != NIL()) print_node(n->left, depth + 1, tree);
  // Compares with the node printed just before, which may be far from n in the tree; equal keys
  // pass. The previous key must be replaced only after this test.
  if (state.have_previous &&
      zil::rbtree::compare(tree, n->key_low, n->key_high, state.previous_low, state.previous_high) < 0)
    std::printf("\n%s: Tree FAULT! invalid key found node=%s", tree->name1, text);
  state.have_previous = true;
  state.previous_low = n->key_low;
  state.previous_high = n->key_high;
  // The blank is printed in a field 4 * depth wide: 4 columns for the top node at depth 1, 12 at
  // depth 3.
  std::printf("\n%*ckey,(%s) %s, %s%d ref%s", static_cast<int>(4 * depth), ' ', text,
              n->colour == kRed ? "Red" : "Black", n->free_link != NIL() ? "deleted, " : "",
              int{n->protect}, plural(n->protect));
  ++state.nodes;
  ++(n->colour == kRed ? state.red : state.black);
  // Only nodes without children count towards the leaf depths, so a lone root gives 1 for both.
  if (n->left == NIL() && n->right == NIL()) {
    if (depth < state.min_leaf_depth) state.min_leaf_depth = depth;
    if (depth > state.max_leaf_depth) state.max_leaf_depth = depth;
  }
  if (n->right != NIL()) print_node(n->right, depth + 1, tree);
  zil_rbtree_node_protect(n, 0);
}

}  // namespace

// Depth 0 prints the header, the tree from node (or from the root when node is null) and the
// summary. Any other depth prints just that subtree and adds to the totals already in state.
void zil_rbtree_print(zil_rbtree_node *node, uint32_t depth, zil_rbtree *tree) {
  if (!tree) return;
  if (depth != 0) {
    if (node && node != NIL()) print_node(node, depth, tree);
    return;
  }
  zil_rbtree_node *top = node ? node : tree->root;
  if (tree->key_print) {
    char text[kKeyTextSize];
    zil::rbtree::key_text(tree, top, text);
    std::printf("\nInternal Tree Structure:          (Root [%s])", text);
  } else {
    std::printf("\nInternal Tree Structure: don't know how to decode key");
  }
  // The minimum starts at UINT32_MAX so that the first leaf always lowers it; the summary prints 0
  // instead when no node was counted.
  state = PrintState{0, 0, 0, UINT32_MAX, 0, false, 0, 0};
  if (top != NIL()) print_node(top, 1, tree);
  std::printf("\n  Tree summary: %3u nodes, max depth %u , min depth %u", state.nodes,
              state.max_leaf_depth, state.nodes ? state.min_leaf_depth : 0);
  std::printf("\n                %3u red nodes, %3u black nodes", state.red, state.black);
}

void zil_rbtree_stats(zil_rbtree *tree, const char *label) {
  std::printf("\n%s Tree Statistics:", label ? label : "");
  if (!tree) {
    std::printf("\n      Tree is not allocated.");
    return;
  }
  // The check rewrites last_error, so the message printed here belongs to the tree as it is now.
  if (!zil_rbtree_valid(tree))
    std::printf("\n      Tree structure is INVALID! (%s)", tree->last_error);
  else if (tree->last_error)
    std::printf("\n      Last tree structure error: %s", tree->last_error);
  const uint32_t active = tree->active, free_nodes = tree->free_count;
  std::printf("\n  Tree contains %d active node%s", static_cast<int>(active), plural(active));
  if (free_nodes) {
    std::printf(" and %d free node%s", static_cast<int>(free_nodes), plural(free_nodes));
    // Free nodes not counted as released are shown as busy: 5 free and 3 released print "but 2 are
    // busy".
    const uint32_t busy = free_nodes - zil_rbtree_released_node_count(tree);
    if (busy) std::printf(" but %d %s busy", static_cast<int>(busy), busy == 1 ? "is" : "are");
  }
  // These counters are 16 bits wide, so after 65537 insertions the line says 1 node.
  std::printf(".\n Tree has had %d node%s inserted and %d node%s deleted.", tree->inserted,
              plural(tree->inserted), tree->deleted, plural(tree->deleted));
  std::printf("\n  Tree has had %d node%s returned to the free memory pool.", tree->returned,
              plural(tree->returned));
  std::printf("\n  Tree required %d node rotation%s and %d splice%s.", tree->rotations,
              plural(tree->rotations), tree->splices, plural(tree->splices));
  std::printf("\n  Tree searches required accessing a maximum of %d node%s.", tree->search_max,
              plural(tree->search_max));
  // The figures are the children's size fields, which count nodes; a missing child is the sentinel
  // and shows 0.
  if (tree->root != NIL())
    std::printf("\n      Subtree depth of root[left] is %d, and root[right] is %d.",
                static_cast<int>(tree->root->left->size), static_cast<int>(tree->root->right->size));
  std::printf("\n  Tree search statistics:");
  // The test also keeps the division from a zero divisor. The average is cut to a whole number: 7
  // nodes over 2 requests print 3.
  if (tree->keyed_requests) {
    std::printf("\n      Keyed searches accessed %u nodes for %u requests(%u ave).", tree->keyed_nodes,
                tree->keyed_requests, tree->keyed_nodes / tree->keyed_requests);
    std::printf("\n      Keyed searches accessed a maximum of %u nodes.", tree->keyed_max);
  }
  if (tree->interval_requests) {
    std::printf("\n      Interval searches accessed %u nodes for %u requests (%u ave).",
                tree->interval_nodes, tree->interval_requests,
                tree->interval_nodes / tree->interval_requests);
    std::printf("\n      Interval searches accessed a maximum %u nodes.", tree->interval_max);
  }
}

// The buffer must hold 22 bytes. Key 255 gives "#255, 000000ff".
void zil_rbtree_key_print_ulong(char *buffer, uint32_t key) {
  if (buffer) std::snprintf(buffer, kUlongTextSize, "#%u, %08x", key, key);
}

// The buffer must hold kKeyTextSize bytes. Both halves are padded to 8 hex digits so they read as
// one 64-bit number: high 1 and low 2 give "#1#2, 0000000100000002".
void zil_rbtree_key_print_ulonglong(char *buffer, uint32_t low, uint32_t high) {
  if (buffer)
    std::snprintf(buffer, kKeyTextSize, "#%llu#%llu, %08llx%08llx",
                  static_cast<unsigned long long>(high), static_cast<unsigned long long>(low),
                  static_cast<unsigned long long>(high), static_cast<unsigned long long>(low));
}
