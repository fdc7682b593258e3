// Debug flags: the tree of named switches, the terminals that enable them
// with or without filter requests, and the delivery of trace calls to them.
#include <zil/zil_dt_flag.h>
#include <zil/zil_mem.h>
#include <zil/zil_queue.h>
#include <zil/zil_reg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dt_int.h"
#include "lock_int.h"

constexpr uint32_t kMem = ZIL_MEM_ZDT;

pthread_mutex_t zdt_dbg_lock = PTHREAD_MUTEX_INITIALIZER;

struct zil_dt_flag {
  zil_dt_flag *link;  // in the parent's children
  uint32_t magic;
  char name[64];
  uint32_t options;
  uint32_t supported;    // mask of filter types
  zil_queue terminals;   // of Terminal
  zil_dt_flag *parent;   // NULL for a root (group) flag
  zil_queue children;    // of zil_dt_flag
};

namespace {

constexpr uint32_t kMagic = 0xABABABABu;
constexpr uint32_t kMagicDestroyed = 0xDEADBEEFu;
constexpr uint32_t kFilterTypes = ZIL_DT_FILTER_INT | ZIL_DT_FILTER_PAIR | ZIL_DT_FILTER_STRING;
// Refused in any trace call, whatever the flag supports.
constexpr uint32_t kRefusedCallType = 0x40u;
// Strings of filter requests are kept, and compared, over this many bytes.
constexpr size_t kFilterStringBytes = 128;

struct Request {
  Request *link;
  uint32_t unconditional;  // 1: matches every call; its type is then 0
  uint32_t type;
  uintptr_t value1;  // the integer, or the address of a kFilterStringBytes copy
  uint32_t value2;   // the second integer of a pair; 0 otherwise
};

struct Terminal {
  Terminal *link;
  char name[128];  // "" is the default terminal
  zil_queue requests;
};

// The stored form of a terminal name (cut to 127 characters).
struct TerminalName {
  char text[sizeof Terminal::name];
};

bool valid(const zil_dt_flag *flag) { return flag && flag->magic == kMagic; }

// One of the three filter types, and one the flag supports.
bool filter_type_usable(const zil_dt_flag *flag, uint32_t type) {
  return (type == ZIL_DT_FILTER_INT || type == ZIL_DT_FILTER_PAIR ||
          type == ZIL_DT_FILTER_STRING) &&
         (flag->supported & type);
}

template <typename T>
T *alloc() {
  return static_cast<T *>(_zil_named_tcalloc(1, sizeof(T), kMem));
}

template <typename T>
T *head_of(const zil_queue &q) {
  return static_cast<T *>(q.head);
}

const char *string_value(uintptr_t value) {
  const char *s = reinterpret_cast<const char *>(value);
  return s ? s : "";
}

void free_request(Request *r) {
  if (r->type == ZIL_DT_FILTER_STRING) zil_named_free(reinterpret_cast<void *>(r->value1));
  zil_named_free(r);
}

void free_terminal(Terminal *t) {
  while (auto *r = static_cast<Request *>(zil_queue_dequeue(&t->requests))) free_request(r);
  zil_named_free(t);
}

// A request: unconditional for type 0, else of the type with its values.
// NULL when memory runs out (nothing is left allocated).
Request *new_request(uint32_t type, uintptr_t value1, uint32_t value2) {
  auto *r = alloc<Request>();
  if (!r) return nullptr;
  if (type == 0) {
    r->unconditional = 1;
    return r;
  }
  r->type = type;
  if (type == ZIL_DT_FILTER_STRING) {
    auto *copy = static_cast<char *>(_zil_named_tcalloc(1, kFilterStringBytes, kMem));
    if (!copy) {
      zil_named_free(r);
      return nullptr;
    }
    const char *s = string_value(value1);
    std::memcpy(copy, s, strnlen(s, kFilterStringBytes));
    r->value1 = reinterpret_cast<uintptr_t>(copy);
  } else {
    r->value1 = static_cast<uint32_t>(value1);
    if (type == ZIL_DT_FILTER_PAIR) r->value2 = value2;
  }
  return r;
}

// Does a conditional request take a call of this filter type and values?
bool zdt_flag_filter_match(const Request *r, uint32_t type, uintptr_t value1, uint32_t value2) {
  if (r->unconditional || r->type != type) return false;
  switch (type) {
    case ZIL_DT_FILTER_INT:
      return r->value1 == static_cast<uint32_t>(value1);
    case ZIL_DT_FILTER_PAIR:
      return r->value1 == static_cast<uint32_t>(value1) && r->value2 == value2;
    case ZIL_DT_FILTER_STRING:
      return std::strncmp(reinterpret_cast<const char *>(r->value1), string_value(value1),
                          kFilterStringBytes) == 0;
    default:
      return false;
  }
}

// A new terminal record holding request r, or NULL (r is then freed too).
Terminal *new_terminal(const TerminalName &name, Request *r) {
  if (!r) return nullptr;
  auto *t = alloc<Terminal>();
  if (!t || !zil_queue_enqueue(&t->requests, r)) {
    zil_named_free(t);
    free_request(r);
    return nullptr;
  }
  std::memcpy(t->name, name.text, sizeof t->name);
  return t;
}

// Put a new terminal record at the end of the flag's terminals.
uint32_t add_terminal(zil_dt_flag *flag, const TerminalName &name, Request *r) {
  Terminal *t = new_terminal(name, r);
  if (!t) return ENOMEM;
  if (!zil_queue_enqueue(&flag->terminals, t)) {
    free_terminal(t);
    return ENOMEM;
  }
  return 0;
}

Terminal *find_terminal(const zil_dt_flag *flag, const TerminalName &name) {
  for (auto *t = head_of<Terminal>(flag->terminals); t; t = t->link)
    if (std::strncmp(t->name, name.text, sizeof t->name) == 0) return t;
  return nullptr;
}

void remove_terminal(zil_dt_flag *flag, Terminal *t) {
  if (zil_queue_unqueue(&flag->terminals, t)) free_terminal(t);
}

// NULL or "" names the flag's first terminal, or the default one.
TerminalName resolve_terminal(const zil_dt_flag *flag, const char *terminal) {
  TerminalName name{};
  if (terminal && *terminal) {
    sstrncpy(name.text, terminal, sizeof name.text);
  } else if (const Terminal *first = head_of<Terminal>(flag->terminals)) {
    std::memcpy(name.text, first->name, sizeof name.text);
  }
  return name;
}

// Run step on the flag, then depth first on its descendants: all of them,
// or only those a parent's enable or filter reaches. The first failure
// stops the walk.
template <typename Step>
uint32_t walk(zil_dt_flag *flag, bool all, const Step &step) {
  if (const uint32_t rc = step(flag)) return rc;
  for (auto *child = head_of<zil_dt_flag>(flag->children); child; child = child->link) {
    if (!all && (child->options & ZIL_DT_FLAG_OPT_NO_INHERIT)) continue;
    if (const uint32_t rc = walk(child, all, step)) return rc;
  }
  return 0;
}

uint32_t enable_one(zil_dt_flag *flag, const TerminalName &name) {
  Terminal *old = find_terminal(flag, name);
  if (const uint32_t rc = add_terminal(flag, name, new_request(0, 0, 0))) return rc;
  if (old) remove_terminal(flag, old);
  return 0;
}

// Remove the first request of this filter before the first unconditional
// one; a terminal left without requests goes.
void remove_filter(zil_dt_flag *flag, Terminal *t, uint32_t type, uintptr_t value1,
                   uint32_t value2) {
  Request *prev = nullptr;
  for (auto *r = head_of<Request>(t->requests); r && !r->unconditional; prev = r, r = r->link) {
    if (!zdt_flag_filter_match(r, type, value1, value2)) continue;
    if (zil_queue_remove(&t->requests, r, prev)) free_request(r);
    break;
  }
  if (zil_queue_empty(&t->requests)) remove_terminal(flag, t);
}

// Replace a terminal's conditional requests by the new one. A terminal with
// an unconditional request keeps it and gets nothing new: it already takes
// every call.
uint32_t replace_filter(Terminal *t, uint32_t type, uintptr_t value1, uint32_t value2) {
  bool has_unconditional = false;
  for (const auto *r = head_of<Request>(t->requests); r; r = r->link)
    has_unconditional |= r->unconditional != 0;
  Request *added = nullptr;
  if (!has_unconditional) {
    added = new_request(type, value1, value2);
    if (!added) return ENOMEM;
    if (!zil_queue_enqueue(&t->requests, added)) {
      free_request(added);
      return ENOMEM;
    }
  }
  // The conditional requests in front go; the new one or an unconditional
  // one ends the run.
  for (auto *r = head_of<Request>(t->requests); r && r != added && !r->unconditional;
       r = head_of<Request>(t->requests)) {
    zil_queue_dequeue(&t->requests);
    free_request(r);
  }
  return 0;
}

uint32_t set_filter_one(zil_dt_flag *flag, const TerminalName &name, uint32_t add, uint32_t type,
                        uintptr_t value1, uint32_t value2) {
  Terminal *t = find_terminal(flag, name);
  if (add == 0) {
    if (t) remove_filter(flag, t, type, value1, value2);
    return 0;
  }
  if (t) return replace_filter(t, type, value1, value2);
  return add_terminal(flag, name, new_request(type, value1, value2));
}

uint32_t set_filter_or_one(zil_dt_flag *flag, const TerminalName &name, uint32_t type,
                           uintptr_t value1, uint32_t value2) {
  Terminal *t = find_terminal(flag, name);
  if (!t) return add_terminal(flag, name, new_request(type, value1, value2));
  for (const auto *r = head_of<Request>(t->requests); r; r = r->link)
    if (r->unconditional || zdt_flag_filter_match(r, type, value1, value2)) return 0;
  Request *r = new_request(type, value1, value2);
  if (!r) return ENOMEM;
  if (!zil_queue_enqueue(&t->requests, r)) {
    free_request(r);
    return ENOMEM;
  }
  return 0;
}

// Children first, then the flag's terminals; the flag leaves its parent.
void destroy_tree(zil_dt_flag *flag) {
  while (auto *child = static_cast<zil_dt_flag *>(zil_queue_dequeue(&flag->children))) {
    child->parent = nullptr;  // already off this flag's children
    destroy_tree(child);
  }
  while (auto *t = static_cast<Terminal *>(zil_queue_dequeue(&flag->terminals))) free_terminal(t);
  if (flag->parent) zil_queue_unqueue(&flag->parent->children, flag);
  flag->magic = kMagicDestroyed;
  zil_named_free(flag);
}

void print_request(const Request *r, uint32_t index, uint32_t count) {
  std::printf("      ~ Req [%u/%u] Uncond: %u Type: 0x%x", index, count, r->unconditional, r->type);
  switch (r->type) {
    case ZIL_DT_FILTER_INT:
      std::printf(", Value: %lu", static_cast<unsigned long>(r->value1));
      break;
    case ZIL_DT_FILTER_PAIR:
      std::printf(", Value: %llu",
                  static_cast<unsigned long long>(r->value2) << 32 | static_cast<uint32_t>(r->value1));
      break;
    case ZIL_DT_FILTER_STRING:
      std::printf(", Value: %.*s", static_cast<int>(kFilterStringBytes),
                  reinterpret_cast<const char *>(r->value1));
      break;
    default:
      break;
  }
  std::printf("\n");
}

}  // namespace

uint32_t zil_dt_flag_init(zil_dt_flag **out, const char *name, zil_dt_flag *parent,
                          const uint32_t *supported, uint32_t options) {
  if (!out || !name || !*name || options > ZIL_DT_FLAG_OPT_NO_INHERIT) return EINVAL;
  const uint32_t types = supported ? *supported : 0;
  zil::ScopedLock hold(&zdt_dbg_lock);
  if (parent && !valid(parent)) return EINVAL;
  if (types & ~kFilterTypes) return EOPNOTSUPP;
  char cut[sizeof zil_dt_flag::name];
  sstrncpy(cut, name, sizeof cut);
  if (parent) {
    for (auto *child = head_of<zil_dt_flag>(parent->children); child; child = child->link)
      if (std::strncmp(child->name, cut, sizeof cut) == 0) return EEXIST;
  }
  auto *flag = alloc<zil_dt_flag>();
  if (flag && parent && !zil_queue_enqueue(&parent->children, flag)) {
    zil_named_free(flag);
    flag = nullptr;
  }
  if (!flag) {
    *out = nullptr;
    return ENOMEM;
  }
  flag->magic = kMagic;
  std::memcpy(flag->name, cut, sizeof cut);
  flag->options = options;
  flag->supported = types;
  flag->parent = parent;
  *out = flag;
  return 0;
}

uint32_t zil_dt_flag_enable(zil_dt_flag *flag, const char *terminal) {
  zil::ScopedLock hold(&zdt_dbg_lock);
  if (!valid(flag)) return EINVAL;
  const TerminalName name = resolve_terminal(flag, terminal);
  return walk(flag, false, [&](zil_dt_flag *f) { return enable_one(f, name); });
}

uint32_t zil_dt_flag_disable(zil_dt_flag *flag, const char *terminal) {
  zil::ScopedLock hold(&zdt_dbg_lock);
  if (!valid(flag)) return EINVAL;
  const TerminalName name = resolve_terminal(flag, terminal);
  return walk(flag, true, [&](zil_dt_flag *f) {
    if (Terminal *t = find_terminal(f, name)) remove_terminal(f, t);
    return 0u;
  });
}

uint32_t zil_dt_flag_set_filter(zil_dt_flag *flag, uint32_t add, uint32_t type, uintptr_t value1,
                                uint32_t value2, const char *terminal) {
  zil::ScopedLock hold(&zdt_dbg_lock);
  if (!valid(flag) || !filter_type_usable(flag, type)) return EINVAL;
  const TerminalName name = resolve_terminal(flag, terminal);
  return walk(flag, false, [&](zil_dt_flag *f) {
    return set_filter_one(f, name, add, type, value1, value2);
  });
}

uint32_t zil_dt_flag_set_filter_or(zil_dt_flag *flag, uint32_t type, uintptr_t value1,
                                   uint32_t value2, const char *terminal) {
  zil::ScopedLock hold(&zdt_dbg_lock);
  if (!valid(flag) || !filter_type_usable(flag, type)) return EINVAL;
  const TerminalName name = resolve_terminal(flag, terminal);
  return walk(flag, false, [&](zil_dt_flag *f) {
    return set_filter_or_one(f, name, type, value1, value2);
  });
}

uint32_t zil_dt_flag_destroy(zil_dt_flag **flag) {
  zil::ScopedLock hold(&zdt_dbg_lock);
  if (!flag || !valid(*flag)) return EINVAL;
  destroy_tree(*flag);
  *flag = nullptr;
  return 0;
}

uint32_t zil_dt_flag_enabled(const zil_dt_flag *flag) {
  zil::ScopedLock hold(&zdt_dbg_lock);
  return valid(flag) && flag->terminals.count > 0;
}

uint32_t zil_dt_flag_print_state(const zil_dt_flag *flag) {
  if (!flag) return EINVAL;
  zil::ScopedLock hold(&zdt_dbg_lock);
  const bool good = flag->magic == kMagic;
  std::printf("Flag: %p\n", static_cast<const void *>(flag));
  std::printf("  - Name: %.*s, Magic: 0x%x (%s\n", static_cast<int>(sizeof flag->name - 1),
              flag->name, flag->magic, good ? "good)" : "BAD!)");
  // Whatever else a damaged record holds is not to be followed.
  if (good) {
    std::printf("  - Parent: %p, Child Count: %u, Options: 0x%x, Supported Filters: 0x%x\n",
                static_cast<const void *>(flag->parent), flag->children.count, flag->options,
                flag->supported);
    std::printf("  - Active TTY Count: %u\n", flag->terminals.count);
    uint32_t ti = 0;
    for (const auto *t = head_of<Terminal>(flag->terminals); t; t = t->link) {
      std::printf("    * TTY [%u/%u] Name: %s, Requests: %u\n", ++ti, flag->terminals.count,
                  t->name, t->requests.count);
      uint32_t ri = 0;
      for (const auto *r = head_of<Request>(t->requests); r; r = r->link)
        print_request(r, ++ri, t->requests.count);
    }
  }
  std::fflush(stdout);
  return 0;
}

namespace zil::dt {

uint32_t zdt_flag_deliver(zil_dt_flag *flag, uint32_t filter_type, uintptr_t value1,
                          uint32_t value2, const char *format, va_list args) {
  zil::ScopedLock hold(&zdt_dbg_lock);
  if (!valid(flag) || !format || (filter_type & kRefusedCallType) || !flag->parent) return EINVAL;
  if (filter_type != 0 && (filter_type & ~flag->supported)) return EINVAL;
  for (const auto *t = head_of<Terminal>(flag->terminals); t; t = t->link) {
    for (const auto *r = head_of<Request>(t->requests); r; r = r->link) {
      if (!r->unconditional && !zdt_flag_filter_match(r, filter_type, value1, value2)) continue;
      va_list each;
      va_copy(each, args);
      const int32_t rc = log_call(t->name, format, each);
      va_end(each);
      if (rc != 0) return static_cast<uint32_t>(rc);
      break;
    }
  }
  return 0;
}

}  // namespace zil::dt
