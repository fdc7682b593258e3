// Doubly linked queue stand-in: plain links kept by the header, nothing
// tested. An unlinked element has both links cleared, so that a walk that
// still holds it sees at once that it left its queue.
#include <morv/dlq.h>

void dlq_enqueue_elem(dlq_hdr *q, dlq_elem *after, dlq_elem *elem) {
  dlq_elem *next = after ? after->next : q->head;
  elem->prev = after;
  elem->next = next;
  if (after)
    after->next = elem;
  else
    q->head = elem;
  if (next)
    next->prev = elem;
  else
    q->tail = elem;
  ++q->count;
}

void dlq_enqueue_tail(dlq_hdr *q, dlq_elem *elem) { dlq_enqueue_elem(q, q->tail, elem); }

void dlq_enqueue_head(dlq_hdr *q, dlq_elem *elem) { dlq_enqueue_elem(q, nullptr, elem); }

void dlq_dequeue_elem(dlq_hdr *q, dlq_elem *elem) {
  if (elem->prev)
    elem->prev->next = elem->next;
  else
    q->head = elem->next;
  if (elem->next)
    elem->next->prev = elem->prev;
  else
    q->tail = elem->prev;
  elem->prev = nullptr;
  elem->next = nullptr;
  --q->count;
}

dlq_elem *dlq_dequeue_head(dlq_hdr *q) {
  dlq_elem *head = q->head;
  if (head) dlq_dequeue_elem(q, head);
  return head;
}

dlq_elem *dlq_peek_head(const dlq_hdr *q) { return q->head; }
