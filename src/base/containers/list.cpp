// Bounded lists: set-up, teardown, adding and removing. The host's queue
// does the linking; the kinds, the bound and the owner marks are kept here.
#include "list_int.h"
#include "status_int.h"

#include <zil/zil_mem.h>

#include <cstring>

namespace {

using namespace zil::list;

constexpr uint32_t kMem = ZIL_MEM_UTILS;
constexpr const char *kUnnamed = "(unknown)";

// Element pool of an indirect list: zero-filled elements, 30 to start
// with, growing on demand.
constexpr uint32_t kPoolCount = 30;
constexpr uint32_t kPoolFlags = ZIL_MEM_CHUNK_ZEROED | 0x10u | ZIL_MEM_CHUNK_GROW;
constexpr const char *kPoolName = "List Elements";

// The element that is to hold new data: the caller's on a direct list, one
// from the pool on an indirect list. NULL for every refusal of an add.
zil_list_elem *element_for(zil_list *list, zil_list_elem *elem, const void *data) {
  if (!valid(list) || !data || zil_list_is_full(list)) return nullptr;
  if (indirect(list)) {
    if (elem) return nullptr;
    return static_cast<zil_list_elem *>(zil_mem_chunk_malloc(list->pool));
  }
  return elem && !elem->owner ? elem : nullptr;
}

// Give back an element that was taken for a call that then refused.
void give_back(zil_list *list, zil_list_elem *elem) {
  if (indirect(list)) zil_mem_chunk_free(list->pool, elem);
}

zil_list_elem *link_after(zil_list *list, zil_list_elem *after, zil_list_elem *elem, void *data) {
  elem->data = data;
  elem->owner = list;
  dlq_enqueue_elem(host(list), host(after), host(elem));
  return elem;
}

// Unlink an element of this list; an indirect list's element goes back
// to the pool. Returns: its data.
void *take_off(zil_list *list, zil_list_elem *elem) {
  void *data = elem->data;
  dlq_dequeue_elem(host(list), host(elem));
  elem->owner = nullptr;
  give_back(list, elem);
  return data;
}

}  // namespace

uint32_t zil_list_init(zil_list *list, uint32_t max, const char *name, uint32_t flags,
                       zil_list_print_handler *print_handler) {
  if (!list) return zil::status::kInvalid;
  std::memset(list, 0, sizeof *list);
  const bool is_indirect = flags & ZIL_LIST_INDIRECT;
  if (is_indirect) {
    list->pool = zil_mem_chunk_create(sizeof(zil_list_elem), kPoolCount, kPoolFlags, 0, 0, kPoolName);
    if (!list->pool) return zil::status::kNoMemory;
  }
  list->max = max;
  list->flags = static_cast<uint16_t>((flags & ZIL_LIST_USER_FLAGS) | (is_indirect ? ZIL_LIST_INDIRECT : 0));
  list->name = name ? name : kUnnamed;
  if (print_handler) zil_list_set_print_handler(list, *print_handler);
  list->state = ZIL_LIST_STATE_VALID;
  return 0;
}

uint32_t zil_list_create(zil_list **out, uint32_t max, const char *name, uint32_t flags,
                         zil_list_print_handler *print_handler) {
  if (!out) return zil::status::kInvalid;
  *out = nullptr;
  auto *list = static_cast<zil_list *>(_zil_named_tcalloc(1, sizeof(zil_list), kMem));
  if (!list) return zil::status::kNoMemory;
  const uint32_t rc = zil_list_init(list, max, name, flags, print_handler);
  if (rc != 0) {
    zil_named_free(list);
    return rc;
  }
  list->state |= ZIL_LIST_STATE_ALLOCATED;
  *out = list;
  return 0;
}

uint32_t zil_list_destroy(zil_list **list) {
  if (!list || !*list) return zil::status::kInvalid;
  zil_list *l = *list;
  if (l->head || l->count) return zil::status::kBusy;
  // Elements of this pool that a merge or move handed to another list are
  // still out: the pool lives on until they come back.
  if (l->pool) {
    if (!zil_mem_chunk_destroy(l->pool)) return zil::status::kBusy;
    l->pool = nullptr;
  }
  if (l->state & ZIL_LIST_STATE_ALLOCATED) {
    zil_named_free(l);
    *list = nullptr;
    return 0;
  }
  l->flags = 0;
  return 0;
}

zil_list_elem *zil_list_enqueue(zil_list *list, zil_list_elem *elem, void *data) {
  zil_list_elem *e = element_for(list, elem, data);
  return e ? link_after(list, list->tail, e, data) : nullptr;
}

zil_list_elem *zil_list_requeue(zil_list *list, zil_list_elem *elem, void *data) {
  zil_list_elem *e = element_for(list, elem, data);
  return e ? link_after(list, nullptr, e, data) : nullptr;
}

zil_list_elem *zil_list_insert(zil_list *list, zil_list_elem *elem, void *data,
                               zil_list_compare_fn compare) {
  if (!compare) return nullptr;
  zil_list_elem *e = element_for(list, elem, data);
  if (!e) return nullptr;
  for (zil_list_elem *at = list->head; at; at = at->next) {
    const int32_t r = compare(at->data, data);
    if (r == 0) {
      give_back(list, e);
      return nullptr;
    }
    if (r > 0) return link_after(list, at->prev, e, data);
  }
  return link_after(list, list->tail, e, data);
}

void *zil_list_dequeue(zil_list *list) {
  if (!valid(list) || !list->head) return nullptr;
  return take_off(list, list->head);
}

void *zil_list_remove(zil_list *list, zil_list_elem *elem, void *data) {
  if (!valid(list) || !list->head || (!elem && !data)) return nullptr;
  if (!elem) {
    for (elem = list->head; elem && elem->data != data;) elem = elem->next;
    if (!elem) return nullptr;
  } else if (elem->owner != list) {
    return nullptr;
  }
  return take_off(list, elem);
}

uint32_t zil_list_remove_element(zil_list *list, zil_list_elem *elem) {
  dlq_dequeue_elem(host(list), host(elem));
  elem->owner = nullptr;
  return 0;
}

zil_list_elem *zil_list_element_insert(zil_list *list, zil_list_elem *elem, zil_list_elem *after) {
  elem->owner = list;
  dlq_enqueue_elem(host(list), host(after), host(elem));
  return elem;
}

uint32_t zil_list_move(zil_list *dest, zil_list_elem *elem) {
  if (!elem) return zil::status::kInvalid;
  zil_list *from = elem->owner;
  if (!valid(from) || !valid(dest) || !from->head) return 0;
  dlq_dequeue_elem(host(from), host(elem));
  elem->owner = dest;
  dlq_enqueue_elem(host(dest), host(dest->tail), host(elem));
  return 0;
}

uint32_t zil_list_merge(zil_list *dest, zil_list *src) {
  // A list merged into itself would link its tail to its own head.
  if (!valid(dest) || !valid(src) || dest == src || indirect(dest) != indirect(src))
    return zil::status::kInvalid;
  if (!src->head) return 1;
  if (dest->max && uint64_t{dest->count} + src->count > dest->max) return zil::status::kNoRoom;
  for (zil_list_elem *e = src->head; e; e = e->next) e->owner = dest;
  if (!dest->head) {
    dest->head = src->head;
  } else {
    dest->tail->next = src->head;
    src->head->prev = dest->tail;
  }
  dest->tail = src->tail;
  dest->count += src->count;
  src->head = nullptr;
  src->tail = nullptr;
  src->count = 0;
  return 0;
}

zil_list_elem *zil_list_get_head(zil_list *list) { return list ? elem_of(dlq_peek_head(host(list))) : nullptr; }

zil_list_elem *zil_list_get_tail(zil_list *list) { return list ? list->tail : nullptr; }

uint32_t zil_list_get_size(zil_list *list) { return list ? list->count : 0; }

uint32_t zil_list_is_empty(zil_list *list) { return !list || !list->head; }

uint32_t zil_list_is_full(zil_list *list) { return list && list->max && list->count >= list->max; }

uint32_t zil_list_is_valid(zil_list *list) { return valid(list); }

uint32_t zil_list_is_indirect(zil_list *list) { return list && indirect(list); }
