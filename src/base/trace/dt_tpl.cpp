// The tracepoint list "zil_trace.tpl": one table of format definitions for
// every process of the system, appended without locks, and its mapping in
// this process.
#include <zil/zil_dt.h>
#include <zil/zil_shm.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "dt_ring_int.h"
#include "lock_int.h"

static_assert(sizeof(zil_dt_tp_def) == 144);
static_assert(offsetof(zil_dt_tp_def, fixed_size) == 4);
static_assert(offsetof(zil_dt_tp_def, advanced) == 7);
static_assert(offsetof(zil_dt_tp_def, types_lo) == 8);
static_assert(offsetof(zil_dt_tp_def, format) == 16);
static_assert(offsetof(zil_dt_tp_list, defs) == 12);
static_assert(sizeof(zil_dt_tp_list) == 720012);

namespace {

using zil::dt::cas;
using zil::dt::copy_words;
using zil::dt::load;
using zil::dt::record_word;
using zil::dt::store;

constexpr const char *kListName = "zil_trace.tpl";
constexpr uint32_t kListVersion = 0xA1BEEF00;
constexpr uint32_t kListFormat = 2;

// An entry's length word while its claimer copies the definition in: in
// use, but not readable yet. A claimer that died leaves it so for good.
constexpr uint32_t kClaiming = 0x80000000u;
constexpr uint32_t kClaimWaitYields = 1000;

constexpr zil_dt_tag kTags[] = {
    {"{ipv4}", 7, ZIL_DT_ARG_IPV4_VALUE},
    {"{ipv6}", 7, ZIL_DT_ARG_IPV6},
    {"{mac}", 6, ZIL_DT_ARG_MAC},
};

pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
zil_shm_hdl g_list_shm;  // under g_list_mutex
uint32_t g_list_opens;   // under g_list_mutex
std::atomic<zil_dt_tp_list *> g_list{nullptr};

int32_t list_init(zil_shm_hdl *view, void *) {
  auto *list = static_cast<zil_dt_tp_list *>(view->addr);
  list->version = kListFormat;
  list->completed = 0;
  list->capacity = ZIL_DT_TP_CAPACITY;
  return 0;
}

bool published(uint32_t length) { return length != 0 && length < kClaiming; }

// Wait a little for a claimer to finish its copy; its length word then.
uint32_t settled_length(const zil_dt_tp_def *entry) {
  uint32_t length = load(&entry->length);
  for (uint32_t i = 0; (length & kClaiming) && i < kClaimWaitYields; ++i) {
    sched_yield();
    length = load(&entry->length);
  }
  return length;
}

// Whether entry holds def's head and text (its words up to the text's
// last character), read word by word with atomic loads: a scan of this
// process may meet an entry that a peer rewrites.
bool holds(const zil_dt_tp_def *entry, const zil_dt_tp_def *def) {
  const size_t words = (offsetof(zil_dt_tp_def, format) + def->length + 3) / sizeof(uint32_t);
  const auto *theirs = reinterpret_cast<const record_word *>(entry);
  const auto *mine = reinterpret_cast<const record_word *>(def);
  for (size_t i = 1; i < words; ++i)
    if (__atomic_load_n(&theirs[i], __ATOMIC_RELAXED) != mine[i]) return false;
  return true;
}

// The body goes in word by word, with atomic stores, before the length
// publishes it: readers that scan entries without the length's acquire
// (zil_dt_check_int_tp on a raw entry) never meet a plain write.
void fill(zil_dt_tp_list *list, zil_dt_tp_def *entry, const zil_dt_tp_def *def) {
  copy_words(reinterpret_cast<unsigned char *>(entry) + sizeof(uint32_t),
             reinterpret_cast<const unsigned char *>(def) + sizeof(uint32_t),
             sizeof(zil_dt_tp_def) - sizeof(uint32_t));
  store(&entry->length, def->length);
  zil::dt::add(&list->completed, 1);
}

}  // namespace

const uint32_t zil_dt_tag_count = sizeof kTags / sizeof kTags[0];

const zil_dt_tag *zil_dt_get_tag(const char *text) {
  if (!text || text[0] != '{') return nullptr;
  for (const zil_dt_tag &tag : kTags) {
    if (std::strncmp(text, tag.text, std::strlen(tag.text)) == 0) return &tag;
  }
  return nullptr;
}

uint32_t zil_dt_tp_list_open(void) {
  const zil::ScopedLock hold(&g_list_mutex);
  uint32_t rc = 0;
  if (g_list_opens == 0) {
    rc = zil_shm_safe_open(kListName, ZIL_SHM_CREATE | ZIL_SHM_EXACT_SIZE,
                           sizeof(zil_dt_tp_list), kListVersion, list_init, nullptr,
                           zil::dt::kInitWaitPolls, &g_list_shm);
    if (rc == 0) g_list.store(static_cast<zil_dt_tp_list *>(g_list_shm.addr));
  }
  if (rc == 0) ++g_list_opens;
  return rc;
}

uint32_t zil_dt_tp_list_close(void) {
  const zil::ScopedLock hold(&g_list_mutex);
  if (g_list_opens > 0 && --g_list_opens == 0) {
    g_list.store(nullptr);
    zil_shm_close(&g_list_shm);
  }
  return 0;
}

zil_dt_tp_list *zil_dt_tp_list_get(void) { return g_list.load(std::memory_order_acquire); }

int32_t zil_dt_add_tp_to_list(const zil_dt_tp_def *def) {
  zil_dt_tp_list *list = zil_dt_tp_list_get();
  if (!list || !def || !published(def->length) || def->length > ZIL_DT_TP_FORMAT_SIZE) return -1;
  for (uint32_t i = 0; i < ZIL_DT_TP_CAPACITY; ++i) {
    zil_dt_tp_def *entry = &list->defs[i];
    uint32_t length = load(&entry->length);
    if (length == 0) {
      if (cas(&entry->length, 0, kClaiming)) {
        fill(list, entry, def);
        return static_cast<int32_t>(i);
      }
      length = load(&entry->length);  // another writer just took it: look at it again
    }
    if (length & kClaiming) length = settled_length(entry);
    if (length == def->length && holds(entry, def)) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

const zil_dt_tp_def *completed_entry(const zil_dt_tp_list *list, uint32_t id) {
  if (!list || id >= ZIL_DT_TP_CAPACITY) return nullptr;
  const zil_dt_tp_def *entry = &list->defs[id];
  return published(load(&entry->length)) ? entry : nullptr;
}

// Every word read once, atomically: def may be an entry of the list that
// another thread or process is writing.
bool sound(const zil_dt_tp_def *def) {
  const uint32_t length = load(&def->length);
  const uint32_t fixed_size = __atomic_load_n(&def->fixed_size, __ATOMIC_RELAXED);
  const uint32_t arg_count = __atomic_load_n(&def->arg_count, __ATOMIC_RELAXED);
  const uint32_t zero = __atomic_load_n(&def->zero, __ATOMIC_RELAXED);
  return length <= ZIL_DT_TP_FORMAT_SIZE && arg_count <= ZIL_DT_TP_MAX_ARGS && zero == 0 &&
         fixed_size <= 8u * arg_count;
}

}  // namespace

namespace zil::dt {

uint32_t definition_agrees(uint32_t id, const zil_dt_tp_def *own) {
  const zil_dt_tp_list *list = g_list.load(std::memory_order_acquire);
  if (!list || id >= ZIL_DT_TP_CAPACITY) return EINVAL;
  const zil_dt_tp_def *entry = &list->defs[id];
  const uint32_t length = load(&entry->length);
  if (!published(length)) return EINVAL;
  return length == own->length && holds(entry, own) ? 0 : EFAULT;
}

}  // namespace zil::dt

const zil_dt_tp_def *zil_dt_get_int_tp(const zil_dt_tp_list *list, uint32_t id) {
  return completed_entry(list ? list : zil_dt_tp_list_get(), id);
}

uint32_t zil_dt_check_int_tp(const zil_dt_tp_def *def) { return def && sound(def) ? 1 : 0; }
