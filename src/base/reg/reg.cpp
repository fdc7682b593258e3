// The zreg helpers: case tables, registration lists and the argument-pair
// checks of the registries.
#include <zil/zil_mem.h>
#include <zil/zil_reg.h>

#include <cerrno>

constexpr uint32_t kMem = ZIL_MEM_UTILS;

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_reg_case) == 12);
static_assert(sizeof(zil_reg_list_entry) == 12);
#endif

namespace {

zil_reg_list_entry *find_value(zil_queue *list, uint32_t value) {
  for (void *e = zil_queue_peek_head(list); e; e = zil_queue_get_next(e)) {
    auto *entry = static_cast<zil_reg_list_entry *>(e);
    if (entry->value == value) return entry;
  }
  return nullptr;
}

}  // namespace

// The case number is the index into the table, whose length is not known here, so the caller must
// keep it in range. A non-null handler marks a slot as taken: a second registration gets EINVAL
// and leaves the first in place.
uint32_t zil_reg_add_case(uint32_t case_num, zil_reg_handler handler, zil_reg_case *table) {
  if (!table || !handler || table[case_num].handler) return EINVAL;
  table[case_num].case_num = case_num;
  table[case_num].handler = handler;
  return 0;
}

uint32_t zil_reg_case_used(uint32_t case_num, zil_reg_case *table) {
  return table && table[case_num].handler;
}

uint32_t zil_reg_delete_case(uint32_t case_num, zil_reg_case *table) {
  if (!table || !table[case_num].handler) return EINVAL;
  // Clearing the whole slot nulls its handler, so the number can be registered again.
  table[case_num] = zil_reg_case{};
  return 0;
}

void default_zreg_return_void(void) {}

uint32_t default_zreg_return_0(void) { return 0; }

uint32_t zil_reg_add_list(zil_queue *list, uint32_t value) {
  if (!list || value == 0) return EINVAL;
  // A value already listed counts as success and adds nothing, so a single delete undoes repeated
  // adds.
  if (find_value(list, value)) return 0;
  auto *entry = static_cast<zil_reg_list_entry *>(_zil_named_tcalloc(1, sizeof(zil_reg_list_entry), kMem));
  if (!entry) return ENOMEM;
  entry->value = value;
  if (!zil_queue_enqueue(list, entry)) {
    // The queue did not take the entry, so it still belongs to this call and must be freed here.
    zil_named_free(entry);
    return EINVAL;
  }
  return 0;
}

uint32_t zil_reg_delete_list(zil_queue *list, uint32_t value) {
  if (!list || value == 0) return EINVAL;
  zil_reg_list_entry *entry = find_value(list, value);
  // An element the queue would not give back is still linked: keep it.
  if (!entry || !zil_queue_unqueue(list, entry)) return EINVAL;
  zil_named_free(entry);
  return 0;
}

// Compares set against unset, not the values: 5 and 9 give 1, 5 and 0 give 0.
uint32_t zil_is_both_set_or_both_unset(uint32_t a, uint32_t b) { return (a != 0) == (b != 0); }

// Returns -1 when both are set, 1 when exactly one is, 0 when neither is.
int32_t zil_is_either_or_neither_set(uint32_t a, uint32_t b) {
  if (a && b) return -1;
  return a || b;
}
