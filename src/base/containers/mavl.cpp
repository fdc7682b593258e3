// Multi-index AVL trees: one AVL tree per index, every object carrying one
// node per index. Every refusal is traced into the general error buffer
// with its own "WAVL<n>" tag; the AVL layer's own answers are not.
#include <zil/zil_avl.h>
#include <zil/zil_dt.h>
#include <zil/zil_mem.h>

#include <cstdarg>
#include <cstdio>

#include "dt_log_int.h"
#include "status_int.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
// node_at steps through an object by this size, so a change to the node's layout moves the nodes
// of every index above 0.
static_assert(sizeof(zil_wavl_node) == 24);
#endif

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

using zil::status::kIncompatible;
using zil::status::kInvalid;
using zil::status::kNoMemory;

#define WAVL_ERROR(format, ...)                                                          \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define WAVL_INVALID(tag, what) WAVL_ERROR("%s invalid argument \"%s\"", tag, what)

constexpr const char *kEventBuffer = "zil.gen.buffer.events";
constexpr const char *kEventSizeKey = "zil.gen.buffer.events.size";
constexpr uint32_t kEventSize = 0x10000;

// Stands in when init gets no user function, so tree->user is non-null once a tree is initialised.
uintptr_t same_word(uintptr_t word) { return word; }

// An object starts with an array holding one node per index. The index is not checked here, so
// callers keep it below num_threads.
zil_wavl_node *node_at(zil_wavl_node *object, uint32_t index) { return object + index; }

// Tags are "WAVL" and the number of the check.
struct Tag {
  // Room for "WAVL", seven digits and the terminator. snprintf would cut a longer number short
  // rather than overrun.
  char text[12];
  explicit Tag(uint32_t n) { std::snprintf(text, sizeof text, "WAVL%u", static_cast<unsigned>(n)); }
};

// The temporary Tag lives until the end of the full expression that makes it, so its text must not
// be kept beyond that.
void invalid(uint32_t tag, const char *what) { WAVL_INVALID(Tag(tag).text, what); }

// The checks of the calls on one index, in their order: a NULL tree (tag
// null_tag), then an uninitialised tree, an index out of range and an index
// without a tree (three consecutive tags from state_tag).
zil_avl_tree *index_tree(zil_wavl_tree *tree, uint32_t index, uint32_t null_tag,
                         uint32_t state_tag) {
  if (!tree) {
    invalid(null_tag, "handle");
    return nullptr;
  }
  // Compared with exactly 1, so a zeroed or finished handle is refused here before its thread
  // array is read.
  if (tree->initialized != 1) {
    invalid(state_tag, "handle");
    return nullptr;
  }
  if (index >= tree->num_threads) {
    invalid(state_tag + 1, "thread");
    return nullptr;
  }
  zil_avl_tree *t = tree->threads[index];
  if (!t) invalid(state_tag + 2, "thread");
  return t;
}

// The checks of the calls on every index: a NULL tree, a NULL object, an
// uninitialised tree.
bool whole_tree_ok(zil_wavl_tree *tree, zil_wavl_node *object, uint32_t first_tag,
                   const char *object_text) {
  // The three tags are consecutive: insert passes 23 and so uses 23, 24 and 25, while delete
  // passes 26 and uses 26 to 28.
  if (!tree) {
    invalid(first_tag, "handle");
    return false;
  }
  if (!object) {
    invalid(first_tag + 1, object_text);
    return false;
  }
  if (tree->initialized != 1) {
    invalid(first_tag + 2, "handle");
    return false;
  }
  return true;
}

// Releases the index trees and then the array that holds them. Objects still linked into a tree
// belong to the caller and are not touched, so their in_tree flags stay set.
void free_indexes(zil_avl_tree **threads, uint32_t n) {
  if (!threads) return;
  for (uint32_t i = 0; i < n; ++i) zil_named_free(threads[i]);
  zil_named_free(threads);
}

// The comparators come from an array or from the variadic arguments.
class Comparators {
 public:
  explicit Comparators(const zil_avl_compare_fn *array) : array_(array) {}
  // Holds a pointer to the caller's va_list, so the read position advances in the caller's own
  // list and the caller still ends it with va_end.
  explicit Comparators(va_list *args) : args_(args) {}
  // With variadic arguments i is ignored and the next argument is consumed, so calls must come
  // once per index, in rising order. A null array yields a null comparator for every index.
  zil_avl_compare_fn next(uint32_t i) {
    if (args_) return va_arg(*args_, zil_avl_compare_fn);
    return array_ ? array_[i] : nullptr;
  }

 private:
  const zil_avl_compare_fn *array_ = nullptr;
  va_list *args_ = nullptr;
};

uint32_t init(zil_wavl_tree *tree, uint32_t n, zil_wavl_user_fn user, Comparators source) {
  // Both buffers are fetched before the first check, because the refusals below log into the error
  // buffer.
  zil::dt::buffer_get(&zil_gen_event_buffer, kEventBuffer, kEventSizeKey, kEventSize);
  zil::dt::buffer_get(&zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY,
                      ZIL_DT_ERROR_SIZE);
  if (n == 0) {
    invalid(4, "num_threads");
    return kInvalid;
  }
  if (!tree) {
    invalid(5, "handle");
    return kInvalid;
  }
  // This reads the handle before anything is written to it, so a new handle must not hold 1 here
  // by chance; zeroed memory will do. Initialising a live tree of 3 indexes again with 3 gives
  // kIncompatible, with any other non-zero count kInvalid. Either way the live tree is left as it
  // was.
  if (tree->initialized == 1) {
    if (tree->num_threads == n) {
      WAVL_ERROR("%s attempt to re-initialize handle %p", Tag(6).text, static_cast<void *>(tree));
      return kIncompatible;
    }
    invalid(7, "num_threads");
    return kInvalid;
  }
  *tree = zil_wavl_tree{};
  auto *compare = static_cast<zil_avl_compare_fn *>(_zil_named_tcalloc(n, sizeof(zil_avl_compare_fn), kMem));
  if (!compare) {
    WAVL_ERROR("%s out of memory", Tag(40).text);
    return kNoMemory;
  }
  // All comparators are collected before any tree is made, which keeps the variadic reads in
  // argument order and apart from the failure handling below.
  for (uint32_t i = 0; i < n; ++i) compare[i] = source.next(i);

  // Unmade trees stay NULL in the zero-filled array, so one free serves
  // every way out.
  uint32_t rc = 0;
  auto *threads = static_cast<zil_avl_tree **>(_zil_named_tcalloc(n, sizeof(zil_avl_tree *), kMem));
  if (!threads) rc = kNoMemory;
  // The first failure sets rc and ends the loop, leaving the later slots NULL.
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    threads[i] = static_cast<zil_avl_tree *>(_zil_named_tcalloc(1, sizeof(zil_avl_tree), kMem));
    rc = threads[i] ? zil_avl_tree_init(threads[i], compare[i]) : kNoMemory;
  }
  // The array was only a staging area; the trees were given their comparators in the loop above.
  zil_named_free(compare);
  if (rc != 0) {
    free_indexes(threads, n);
    return rc;
  }
  // The handle is filled in only after everything has succeeded. A failed call leaves it zeroed,
  // so the caller can try again.
  tree->num_threads = n;
  tree->threads = threads;
  tree->num_threads2 = n;
  tree->user = user ? user : same_word;
  tree->initialized = 1;
  return 0;
}

// The AVL walk hands its callback a single word, so the user's function, its argument and the
// index travel together behind one pointer.
struct WalkArg {
  zil_wavl_walk_fn fn;
  uintptr_t arg;
  uint32_t index;
};

// Turns the index's node back into the start of its object before calling the user's function, and
// passes that function's result back to the AVL walk unchanged.
uint32_t walk_object(zil_avl_node *node, uintptr_t arg) {
  const auto *w = reinterpret_cast<const WalkArg *>(arg);
  return w->fn(zil_avl_to_wavl(node, w->index), w->arg);
}

}  // namespace

uint32_t zil_wavl_tree_vinit(zil_wavl_tree *tree, uint32_t num_threads, zil_wavl_user_fn user,
                             const zil_avl_compare_fn *compare) {
  return init(tree, num_threads, user, Comparators(compare));
}

// The caller must pass num_threads comparators after user, each of type zil_avl_compare_fn. Their
// number and types cannot be checked here.
uint32_t zil_wavl_tree_init(zil_wavl_tree *tree, uint32_t num_threads, zil_wavl_user_fn user, ...) {
  va_list args;
  va_start(args, user);
  const uint32_t rc = init(tree, num_threads, user, Comparators(&args));
  va_end(args);
  return rc;
}

// A second call does nothing, since initialized is already 0. Objects keep their in_tree flags, so
// they need zil_wavl_init before they go into another tree, or insert would skip those indexes.
void zil_wavl_tree_finish(zil_wavl_tree *tree) {
  if (!tree || tree->initialized != 1) return;
  free_indexes(tree->threads, tree->num_threads);
  tree->threads = nullptr;
  tree->initialized = 0;
}

// Must run before an object's first insert, because insert reads the in_tree flags. On an object
// that is still in a tree it would wipe the links that tree depends on.
uint32_t zil_wavl_init(zil_wavl_node *object, uint32_t num_threads) {
  if (!object) return kInvalid;
  for (uint32_t i = 0; i < num_threads; ++i) object[i] = zil_wavl_node{};
  return 0;
}

zil_wavl_node *zil_wavl_insert(zil_wavl_tree *tree, zil_wavl_node *object) {
  if (!whole_tree_ok(tree, object, 23, "node")) return nullptr;
  // The in-tree flags are set only once every index has taken the object:
  // until then a flag of 0 marks exactly the indexes this call inserts
  // into, so a refusal takes the object out of those and no others.
  for (uint32_t i = 0; i < tree->num_threads; ++i) {
    zil_avl_tree *t = tree->threads[i];
    // An index that already holds the object is skipped, so a partly inserted object can be
    // completed. If every index holds it, the call succeeds and changes nothing.
    if (!t || node_at(object, i)->in_tree) continue;
    if (zil_avl_insert(t, &node_at(object, i)->avl) == 0) continue;
    // With the object already in index 0 and index 2 refusing it, only index 1 is undone: index 0
    // has its flag set and j stops before 2.
    for (uint32_t j = 0; j < i; ++j) {
      zil_avl_tree *earlier = tree->threads[j];
      if (earlier && !node_at(object, j)->in_tree)
        zil_avl_delete(earlier, &node_at(object, j)->avl, nullptr);
    }
    return nullptr;
  }
  for (uint32_t i = 0; i < tree->num_threads; ++i)
    if (tree->threads[i]) node_at(object, i)->in_tree = 1;
  return object;
}

zil_wavl_node *zil_wavl_insert_thread(zil_wavl_tree *tree, uint32_t index, zil_wavl_node *object) {
  if (!tree) {
    invalid(29, "handle");
    return nullptr;
  }
  if (!object) {
    invalid(30, "node");
    return nullptr;
  }
  // The null tree was dealt with above so that tag 29 comes before the null object's 30. What
  // remains here are tags 31 to 33.
  zil_avl_tree *t = index_tree(tree, index, 29, 31);
  if (!t) return nullptr;
  zil_wavl_node *node = node_at(object, index);
  if (node->in_tree) {
    WAVL_ERROR("%s attempt to insert a duplicate node, tree %p, thread %d, node %p", Tag(34).text,
               static_cast<void *>(tree), static_cast<int>(index), static_cast<void *>(object));
    return nullptr;
  }
  // The flag is set only after the AVL layer accepts the node, so a refused node can be offered
  // again.
  if (zil_avl_insert(t, &node->avl) != 0) return nullptr;
  node->in_tree = 1;
  return object;
}

zil_wavl_node *zil_wavl_delete(zil_wavl_tree *tree, zil_wavl_node *object) {
  if (!whole_tree_ok(tree, object, 26, "node")) return nullptr;
  bool removed = false;
  for (uint32_t i = 0; i < tree->num_threads; ++i) {
    zil_wavl_node *node = node_at(object, i);
    if (!tree->threads[i] || !node->in_tree) continue;
    // A failed removal does not stop the loop. That index keeps its flag, and the object is still
    // returned if at least one other index let it go.
    if (zil_avl_delete(tree->threads[i], &node->avl, nullptr) == 0) {
      node->in_tree = 0;
      removed = true;
    }
  }
  return removed ? object : nullptr;
}

zil_wavl_node *zil_wavl_delete_thread(zil_wavl_tree *tree, uint32_t index, zil_wavl_node *object) {
  if (!tree) {
    invalid(35, "handle");
    return nullptr;
  }
  if (!object) {
    invalid(36, "handle?handle:node");
    return nullptr;
  }
  zil_avl_tree *t = index_tree(tree, index, 35, 37);
  if (!t) return nullptr;
  zil_wavl_node *node = node_at(object, index);
  if (!node->in_tree) {
    WAVL_ERROR("%s WAVL node not in thread node %p thread %d handle %p", Tag(41).text,
               static_cast<void *>(object), static_cast<int>(index), static_cast<void *>(tree));
    return nullptr;
  }
  zil_avl_node *removed = nullptr;
  if (zil_avl_delete(t, &node->avl, &removed) != 0) return nullptr;
  node->in_tree = 0;
  // The answer is built from the node the AVL layer reports as removed, moved back to the start of
  // its object.
  return zil_avl_to_wavl(removed, index);
}

zil_wavl_node *zil_wavl_search(zil_wavl_tree *tree, zil_wavl_node *probe, uint32_t index) {
  zil_avl_tree *t = index_tree(tree, index, 11, 12);
  if (!t) return nullptr;
  // Starts as null and the search's status is not looked at, so a search that stores nothing comes
  // back as a null object.
  zil_avl_node *found = nullptr;
  zil_avl_search(t, zil_wavl_to_avl(probe, index), &found);
  return zil_avl_to_wavl(found, index);
}

zil_wavl_node *zil_wavl_get_first(zil_wavl_tree *tree, uint32_t index) {
  zil_avl_tree *t = index_tree(tree, index, 15, 16);
  if (!t) return nullptr;
  return zil_avl_to_wavl(zil_avl_get_first(t), index);
}

zil_wavl_node *zil_wavl_get_next(zil_wavl_tree *tree, zil_wavl_node *object, uint32_t index) {
  zil_avl_tree *t = index_tree(tree, index, 19, 20);
  if (!t) return nullptr;
  return zil_avl_to_wavl(zil_avl_get_next(t, zil_wavl_to_avl(object, index)), index);
}

uint32_t zil_wavl_tree_walk(zil_wavl_tree *tree, uint32_t index, zil_wavl_walk_fn fn,
                            uintptr_t arg) {
  // The checks of index_tree are spelled out here because this call answers with a status instead
  // of a pointer.
  if (!tree) {
    invalid(8, "handle");
    return kInvalid;
  }
  if (tree->initialized != 1) {
    invalid(9, "handle");
    return kInvalid;
  }
  if (index >= tree->num_threads) {
    invalid(10, "thread");
    return kInvalid;
  }
  if (!fn) return kInvalid;  // the AVL layer's refusal, not traced
  // Lives on this stack frame, which is enough because it is only needed while the walk below
  // runs.
  const WalkArg w{fn, arg, index};
  return zil_avl_tree_walk(tree->threads[index], walk_object, reinterpret_cast<uintptr_t>(&w));
}

zil_avl_node *zil_wavl_to_avl(zil_wavl_node *object, uint32_t index) {
  return object ? &node_at(object, index)->avl : nullptr;
}

zil_wavl_node *zil_avl_to_wavl(zil_avl_node *node, uint32_t index) {
  return zil_wavl_normalize(node, index);
}

zil_wavl_node *zil_wavl_normalize(const void *node, uint32_t index) {
  if (!node) return nullptr;
  // zil_avl_node is the first field of zil_wavl_node.
  auto *n = static_cast<zil_wavl_node *>(const_cast<void *>(node));
  // Undoes node_at. With 24-byte nodes, the node of index 2 lies 48 bytes into the object and 48
  // bytes are taken off again. The index must be the one the node belongs to, otherwise the result
  // points outside or into the middle of the object.
  return n - index;
}
