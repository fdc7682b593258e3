// The free queue of a pool: a FIFO of entries linked through their first
// word, so that a freed entry is reused as late as possible.
#include "base/idm_int.h"

namespace zil::idm {

namespace {

Entry *next_of(const Entry *e) { return static_cast<Entry *>(e->ctx); }

}  // namespace

void free_queue_push(FreeQueue &q, Entry *e) {
  e->ctx = nullptr;
  if (q.tail != nullptr) {
    q.tail->ctx = e;
  } else {
    q.head = e;
  }
  q.tail = e;
  ++q.count;
}

Entry *free_queue_pop(FreeQueue &q) {
  Entry *e = q.head;
  if (e == nullptr) return nullptr;
  q.head = next_of(e);
  if (q.head == nullptr) q.tail = nullptr;
  e->ctx = nullptr;
  --q.count;
  return e;
}

bool free_queue_unlink(FreeQueue &q, Entry *e) {
  Entry *prev = nullptr;
  for (Entry *at = q.head; at != nullptr; prev = at, at = next_of(at)) {
    if (at != e) continue;
    if (prev != nullptr) {
      prev->ctx = e->ctx;
    } else {
      q.head = next_of(e);
    }
    if (q.tail == e) q.tail = prev;
    e->ctx = nullptr;
    --q.count;
    return true;
  }
  return false;
}

void free_queue_clear(FreeQueue &q) { q = {}; }

}  // namespace zil::idm
