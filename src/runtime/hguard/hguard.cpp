// Handler guards: one process-wide table of live owners by key, and the
// visits that handlers make to them (see hguard_int.h).
#include "hguard_int.h"

#include "lock_int.h"

namespace zil::hguard {
namespace {

constexpr uintptr_t kBuckets = 64;

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_visit_ended = PTHREAD_COND_INITIALIZER;
Entry *g_buckets[kBuckets];  // singly headed lists through next/prev
uintptr_t g_last_key = 0;
thread_local Visit *t_innermost = nullptr;

Entry **bucket_of(uintptr_t key) { return &g_buckets[key % kBuckets]; }

Entry *find(uintptr_t key) {
  for (Entry *e = *bucket_of(key); e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

}  // namespace

uintptr_t enroll(Entry *entry, void *owner) {
  ScopedLock hold(&g_mutex);
  // Keys wrap after 2^32 enrolments on i386; a key still in use is skipped.
  do {
    ++g_last_key;
  } while (g_last_key == 0 || find(g_last_key));
  entry->key = g_last_key;
  entry->owner = owner;
  entry->running = 0;
  Entry **head = bucket_of(entry->key);
  entry->prev = nullptr;
  entry->next = *head;
  if (*head) (*head)->prev = entry;
  *head = entry;
  return entry->key;
}

void withdraw(Entry *entry) {
  ScopedLock hold(&g_mutex);
  if (entry->key == 0 || find(entry->key) != entry) return;
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    *bucket_of(entry->key) = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  entry->next = entry->prev = nullptr;
  entry->key = 0;
  // This thread's own visits end later; they must not wait for themselves.
  uint32_t own = 0;
  for (Visit *v = t_innermost; v; v = v->outer_) {
    if (v->entry_ == entry && !v->gone_) {
      v->gone_ = true;
      ++own;
    }
  }
  entry->running -= own;
  while (entry->running != 0) pthread_cond_wait(&g_visit_ended, &g_mutex);
}

Visit::Visit(void *ctx) {
  ScopedLock hold(&g_mutex);
  const auto key = reinterpret_cast<uintptr_t>(ctx);
  if (key != 0) entry_ = find(key);
  if (entry_) {
    ++entry_->running;
    owner_ = entry_->owner;
  }
  outer_ = t_innermost;
  t_innermost = this;
}

Visit::~Visit() {
  ScopedLock hold(&g_mutex);
  t_innermost = outer_;
  if (entry_ && !gone_ && --entry_->running == 0) pthread_cond_broadcast(&g_visit_ended);
}

}  // namespace zil::hguard
