// Private to the bounded lists (list*.cpp): the seam to the host's doubly
// linked queues. Never installed.
#pragma once

#include <zil/zil_list.h>

#include <morv/dlq.h>

#include <cstddef>

namespace zil::list {

// The header's first words are the host's queue header and an element's
// first words its links, so both are handed to the host as they are.
static_assert(offsetof(zil_list, head) == offsetof(dlq_hdr, head));
static_assert(offsetof(zil_list, tail) == offsetof(dlq_hdr, tail));
static_assert(offsetof(zil_list, count) == offsetof(dlq_hdr, count));
static_assert(offsetof(zil_list_elem, prev) == offsetof(dlq_elem, prev));
static_assert(offsetof(zil_list_elem, next) == offsetof(dlq_elem, next));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_list_elem) == 16);
#endif

inline dlq_hdr *host(zil_list *list) { return reinterpret_cast<dlq_hdr *>(list); }
inline dlq_elem *host(zil_list_elem *elem) { return reinterpret_cast<dlq_elem *>(elem); }
inline zil_list_elem *elem_of(dlq_elem *link) { return reinterpret_cast<zil_list_elem *>(link); }

inline bool valid(const zil_list *list) { return list && (list->state & ZIL_LIST_STATE_VALID); }
inline bool indirect(const zil_list *list) { return list->flags & ZIL_LIST_INDIRECT; }

}  // namespace zil::list
