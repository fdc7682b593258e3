// Decoding codes into texts, in a buffer of the calling thread, so that
// threads decode at once without sharing any text.
#include "cerr_int.h"

#include <zil/zil_mem.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

using namespace zil::cerr;

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;
constexpr const char *kUndecodable = "Unable to decode cerrno";
constexpr uint32_t kErrnoMask = 0x1FF;
constexpr uint32_t kNoKey = 0xFFFFFFFFu;  // the key is not created yet
// The key is kept in a 32-bit atomic and handed back to pthread calls as it is, which loses
// nothing only while the two sizes agree.
static_assert(sizeof(pthread_key_t) == sizeof(uint32_t));

// Indexed by the top three bits of a code, so it needs all eight entries.
constexpr const char *kSeverities[8] = {
    "success", "informational", "warning", "unknown",
    "try again", "fatal", "resource not available", "unknown",
};

pthread_mutex_t g_key_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint32_t> g_key{kNoKey};

// A code holds, from the top, severity (3 bits), subsystem (from bit 15), index (6 bits from bit
// 9) and errno (9 bits). 0xC001060C splits into severity 6 "resource not available", subsystem 2,
// index 3 and errno 12.
uint32_t subsystem_of(uint32_t code) { return (code >> 15) & ZIL_CERRNO_SUBSYSTEM_MAX; }
uint32_t index_of(uint32_t code) { return (code >> 9) & 0x3F; }
bool has_more_than_errno(uint32_t code) { return (code & ~kErrnoMask) != 0; }

// Destructor of the key: pthreads runs it at thread exit with that thread's buffer. The message is
// a separate block, so it goes first, while the buffer can still be read.
void cerr_thread_buffer_free(void *data) {
  auto *buffer = static_cast<cerr_thread_buffer *>(data);
  zil_named_free(buffer->message);
  zil_named_free(buffer);
}

// The first load avoids the mutex once the key exists. The second, under the mutex, keeps two
// racing threads from creating two keys. A failed creation stores nothing, so the next call tries
// again.
uint32_t thread_key() {
  uint32_t key = g_key.load(std::memory_order_acquire);
  if (key != kNoKey) return key;
  const zil::ScopedLock hold(&g_key_mutex);
  if (hold.error() != 0) return kNoKey;
  key = g_key.load(std::memory_order_relaxed);
  pthread_key_t created;
  if (key == kNoKey && pthread_key_create(&created, cerr_thread_buffer_free) == 0) {
    key = created;
    g_key.store(key, std::memory_order_release);
  }
  return key;
}

// The system's text of an errno, or "Unknown Error(<errno>)" in the buffer
// when the system has none.
const char *errno_text(cerr_thread_buffer *buffer, uint32_t error) {
  const char *text = strerror(static_cast<int>(error));
  if (text && std::strcmp(text, "Unknown error") != 0) return text;
  std::snprintf(buffer->errno_text, sizeof buffer->errno_text, "Unknown Error(%d)",
                static_cast<int>(error));
  return buffer->errno_text;
}

// Fill the subsystem and code texts from the subsystem's table. Called
// with the decode lock held: the view is only valid under it.
void fill_from_table(cerr_thread_buffer *buffer, uint32_t subsystem, uint32_t index) {
  TableView view;
  if (!table_find(subsystem, &view)) return;
  // The name may fill its field without a NUL, so its length is bounded here and passed as the
  // precision.
  const int name_length = static_cast<int>(strnlen(view.name, sizeof buffer->subsystem_text - 1));
  std::snprintf(buffer->subsystem_text, sizeof buffer->subsystem_text, "%.*s", name_length, view.name);
  for (uint32_t i = 0; i < view.count; ++i) {
    if (view.entries[i].code != index) continue;
    const int length = static_cast<int>(strnlen(view.entries[i].text, sizeof buffer->code_text - 1));
    std::snprintf(buffer->code_text, sizeof buffer->code_text, "%.*s", length, view.entries[i].text);
    return;
  }
}

const char *or_empty(const char *text) { return text ? text : ""; }

}  // namespace

// The calling thread's buffer, created on first use; nullptr when the key, the memory or the
// registration fails. cerr_strerror reads message and message_size before setting them, so the
// buffer has to start zeroed.
cerr_thread_buffer *cerr_threadspecific(void) {
  const uint32_t key = thread_key();
  if (key == kNoKey) return nullptr;
  if (void *held = pthread_getspecific(key)) return static_cast<cerr_thread_buffer *>(held);
  auto *buffer = static_cast<cerr_thread_buffer *>(_zil_named_tcalloc(1, sizeof(cerr_thread_buffer), kMem));
  if (!buffer) return nullptr;
  if (pthread_setspecific(key, buffer) != 0) {
    // An unregistered buffer would never reach the key's destructor.
    zil_named_free(buffer);
    return nullptr;
  }
  return buffer;
}

// The strings live in the thread's buffer, and a later call in the same thread overwrites them.
// *out is set before the table is consulted, so an error for subsystem 0 or the lock still leaves
// usable texts.
uint32_t cerr_getstrings(zil_cerrno_code code, cerr_strings **out) {
  if (!out) return kErrInvalid;
  cerr_thread_buffer *buffer = cerr_threadspecific();
  if (!buffer) return kErrNoHeap;
  cerr_strings *strings = &buffer->strings;
  const char *error = errno_text(buffer, code & kErrnoMask);
  if (!has_more_than_errno(code)) {
    *strings = {0, nullptr, nullptr, nullptr, error};
    *out = strings;
    return 0;
  }
  const uint32_t subsystem = subsystem_of(code);
  const uint32_t index = index_of(code);
  // Defaults, which stay when the table or the entry is not found.
  std::snprintf(buffer->subsystem_text, sizeof buffer->subsystem_text, "Unknown Subsystem(%d)",
                static_cast<int>(subsystem));
  std::snprintf(buffer->code_text, sizeof buffer->code_text, "Unknown Code(%d)", static_cast<int>(index));
  *strings = {1, kSeverities[code >> 29], buffer->subsystem_text, buffer->code_text, error};
  *out = strings;
  if (subsystem == 0) return kErrInvalid;

  zil::ScopedLock hold(decode_mutex());
  if (const int rc = hold.error()) return kErrLock | static_cast<uint32_t>(rc);
  fill_from_table(buffer, subsystem, index);
  // Unlocked by hand so that a failure can be reported. The texts are already copied, so they
  // outlive the lock.
  if (const int rc = hold.unlock()) return kErrLock | static_cast<uint32_t>(rc);
  return 0;
}

const char *cerr_strerror(zil_cerrno_code code) {
  cerr_thread_buffer *buffer = cerr_threadspecific();
  if (!buffer) return kUndecodable;
  if (!has_more_than_errno(code) || index_of(code) == 0) return errno_text(buffer, code & kErrnoMask);

  cerr_strings *strings = nullptr;
  // An error that still delivered strings is good enough for a message.
  if (cerr_getstrings(code, &strings) != 0 && !strings) return kUndecodable;
  const char *subsystem = or_empty(strings->subsystem);
  const char *severity = or_empty(strings->severity);
  const char *condition = or_empty(strings->code);
  const char *error = or_empty(strings->errno_text);
  // The longer format has 33 fixed characters, so 50 covers them and the NUL.
  const size_t needed =
      50 + std::strlen(subsystem) + std::strlen(severity) + std::strlen(condition) + std::strlen(error);
  // The message block only grows and is reused, so a returned message lasts until this thread's
  // next call. Clearing the size first keeps it in step with a null message if the allocation
  // fails.
  if (needed > buffer->message_size) {
    zil_named_free(buffer->message);
    buffer->message_size = 0;
    buffer->message = static_cast<char *>(_zil_named_tmalloc(static_cast<uint32_t>(needed), kMem));
    if (!buffer->message) return kUndecodable;
    buffer->message_size = static_cast<uint32_t>(needed);
  }
  if (code & kErrnoMask)
    std::snprintf(buffer->message, buffer->message_size, "'%s' detected the '%s' condition '%s': %s",
                  subsystem, severity, condition, error);
  else
    std::snprintf(buffer->message, buffer->message_size, "'%s' detected the '%s' condition '%s'",
                  subsystem, severity, condition);
  return buffer->message;
}
