// Bounded lists: lookup, walks, the verified walk step and printing.
#include "list_int.h"
#include "status_int.h"

#include <cstdio>

namespace {

using namespace zil::list;

constexpr uint32_t kNoHandler = zil::status::from_errno(ENOSYS);     // 0xA0000026
constexpr uint32_t kHandlerFailed = zil::status::from_errno(EPIPE);  // 0xA0000020
constexpr size_t kPrintBufferSize = 80;

}  // namespace

void *zil_list_lookup(zil_list *list, zil_list_elem *elem, void *data, zil_list_compare_fn compare) {
  // The caller's element is never written: it may well be on a list.
  if (!list || !compare || (!elem && !indirect(list))) return nullptr;
  for (zil_list_elem *e = list->head; e; e = e->next) {
    if (compare(e->data, data) == 0) return e->data;
  }
  return nullptr;
}

uint32_t zil_list_walk(zil_list *list, zil_list_walk_fn fn, uint32_t arg) {
  if (!valid(list) || !fn) return zil::status::kInvalid;
  for (zil_list_elem *e = list->head, *next; e; e = next) {
    next = e->next;
    if (const uint32_t rc = fn(list, e, next, arg)) return rc;
  }
  return 0;
}

uint32_t zil_list_check(zil_list_elem **current, zil_list_elem **next, void **data) {
  if (!current || !next || !data) return 0;
  zil_list_elem *n = *next;
  if (!n) {
    *current = nullptr;
    return 1;
  }
  // Read n only once c still links to it, so that an element removed
  // (and maybe given back to its pool) is never followed.
  zil_list_elem *c = *current;
  if (c && c != n && c->data == *data && c->next == n && n->prev == c && c->owner == n->owner) {
    *current = n;
    *data = n->data;
    *next = n->next;
    return 1;
  }
  *current = nullptr;
  return 0;
}

uint32_t zil_list_set_print_handler(zil_list *list, zil_list_print_handler handler) {
  if (!list) return zil::status::kInvalid;
  if (handler) list->print = handler;
  return 0;
}

zil_list_print_handler zil_list_get_print_handler(zil_list *list) { return list ? list->print : nullptr; }

uint32_t zil_list_elem_print(zil_list *list, zil_list_elem *elem, char *buffer) {
  if (!list || !elem || !buffer) return zil::status::kInvalid;
  if (!list->print) return kNoHandler;
  return list->print(list, elem, buffer) ? 0 : kHandlerFailed;
}

uint32_t zil_list_print(zil_list *list) {
  if (!list) return zil::status::kInvalid;
  if (!list->print) return kNoHandler;
  std::printf("List %s, size: %d\n", list->name, static_cast<int>(list->count));
  for (zil_list_elem *e = list->head; e; e = e->next) {
    char buffer[kPrintBufferSize] = "";
    if (const uint32_t rc = zil_list_elem_print(list, e, buffer)) return rc;
    buffer[kPrintBufferSize - 1] = '\0';
    std::printf("\tElement %p data: %s\n", static_cast<void *>(e), buffer);
  }
  return 0;
}
