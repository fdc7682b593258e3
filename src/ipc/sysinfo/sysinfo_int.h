// Private to the system-information family (src/ipc/sysinfo/sysinfo_*.cpp):
// its records, traces, the host requests and the readers of host data that
// every file shares; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zil/zil_dt.h>
#include <zil/zil_dt_flag.h>
#include <zil/zil_list.h>
#include <zil/zil_mem.h>
#include <zil/zil_sysinfo.h>

#include "dt_log_int.h"

struct zil_sysinfo_fru {
  char alarm_type[256];
  char fw_version[256];
  char sw_version[256];
  char hw_version[256];
  char part_no[64];
  char serial_no[64];
  char product_id[64];
  int64_t slot;
  uint32_t magic;
};

struct zil_sysinfo_process {
  uint64_t pid;
  uint64_t freed_memory;
  uint64_t used_memory;
  uint64_t allocated_memory;
  uint32_t magic;
  char cpu_utilization[64];
  char name[64];
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(zil_sysinfo_fru, slot) == 1216 && offsetof(zil_sysinfo_fru, magic) == 1224);
static_assert(offsetof(zil_sysinfo_process, magic) == 32 &&
              offsetof(zil_sysinfo_process, cpu_utilization) == 36 &&
              offsetof(zil_sysinfo_process, name) == 100);
#endif

namespace zil::sysinfo {

constexpr uint32_t kFruMagic = 0xC2050F20u;
constexpr uint32_t kProcessMagic = 0xC205920Cu;
// Records and response copies are tracked as the library's utilities.
constexpr uint32_t kMem = ZIL_MEM_UTILS;

// The buffers and the debug flag of the family; NULL until made.
extern zil_dt_buffer_hdl *dt_errors;
extern zil_dt_buffer_hdl *dt_events;
extern zil_dt_flag *dt_flag;

constexpr const char *kErrorBuffer = "zil.sysinfo.buffer.errors";
constexpr const char *kEventBuffer = "zil.sysinfo.buffer.events";
constexpr uint32_t kBufferSize = 32768;

// The events buffer, made on the first event (a family without a start).
void make_event_buffer();

// The host message layout (big-endian): a 112-byte header with the
// operation at 0, the payload length at 4 and, in a response, the status
// at 8; the data follow the header.
constexpr uint32_t kHeaderSize = 112;

// The records a response must hold whole.
constexpr uint32_t kStatisticsSize = 144;
constexpr uint32_t kProcessSize = 168;
constexpr uint32_t kEntitySize = 2780;
constexpr uint32_t kProcessKeySize = 80;

// A walk stops after this many records, so that a host answering without
// end cannot hold the caller or its memory.
constexpr uint32_t kMaxWalk = 65536;

// One request: where it goes and what it carries.
struct Request {
  uint32_t node;
  uint32_t sap;
  uint32_t opcode;
  uint32_t wait_bound;  // seconds
  uint32_t operation;
  const void *payload;  // NULL when payload_len is 0
  uint32_t payload_len;
  uint32_t min_len;  // the response's data must hold this many bytes
};

// A response's data, copied (tracked memory, freed with zil_named_free).
struct Response {
  unsigned char *data = nullptr;
  uint32_t len = 0;
};

// Bind a queue, send, wait for the answer, unbind. Returns 0 with the
// response's data in *out; EFAULT (14) on any failure, traced, with
// nothing left behind (every taken message dropped, the queue unbound).
uint32_t request(const Request &req, Response *out);

// Check a delivered response of delivered bytes (payload may be NULL) and
// copy its data: min(the header's length, delivered - 112) bytes, which
// must be at least min_len (and 1). Returns 0 with *out; EINVAL for no
// payload, EFAULT for a bad status or a short response, ENOMEM.
uint32_t parse_response(const void *payload, uint32_t delivered, uint32_t min_len,
                        Response *out);

// Big-endian readers of a buffer the caller has checked holds off + 4 bytes.
inline uint32_t be32(const unsigned char *p, size_t off) {
  return uint32_t{p[off]} << 24 | uint32_t{p[off + 1]} << 16 | uint32_t{p[off + 2]} << 8 |
         p[off + 3];
}
inline void put_be32(unsigned char *p, size_t off, uint32_t v) {
  p[off] = static_cast<unsigned char>(v >> 24);
  p[off + 1] = static_cast<unsigned char>(v >> 16);
  p[off + 2] = static_cast<unsigned char>(v >> 8);
  p[off + 3] = static_cast<unsigned char>(v);
}

// Copy the text at off of a len-byte buffer into dst (room bytes, room > 0):
// at most room - 1 characters, stopping at the buffer's end, terminated.
void copy_text(char *dst, size_t room, const unsigned char *buf, size_t len, size_t off);

// The interval rule: the period that interval picks (0, 5, 60 or 300) and
// which of the three figures (0, 1, 2) it is; -1 for none.
struct Period {
  uint32_t seconds;
  int index;
};
Period period_of(int32_t interval);

// Free every record of a list (freeing each with zil_named_free), destroy
// it and set *list to NULL. Returns 0; EINVAL for a NULL list.
uint32_t cleanup_list(zil_list **list);

// The partition service: this partition's id, and its MAC address.
uint16_t partition_id();
uint32_t partition_mac(uint8_t *mac);

}  // namespace zil::sysinfo

// Failures: "ERROR: <tag>: <text>" into the family's error buffer.
#define SYSINFO_ERROR(tag, format, ...)                                                       \
  ZIL_DT_LOG(::zil::sysinfo::dt_flag, &::zil::sysinfo::dt_errors, ::zil::sysinfo::kErrorBuffer, \
             nullptr, ::zil::sysinfo::kBufferSize, ZIL_DT_LEVEL_ERR, "ERROR: %s: " format,    \
             tag __VA_OPT__(, ) __VA_ARGS__)

// Results: "<tag>: <text>" into the family's events buffer, at the info level.
#define SYSINFO_EVENT(tag, format, ...)                                                       \
  do {                                                                                        \
    ::zil::sysinfo::make_event_buffer();                                                      \
    ZIL_DT_LOG(::zil::sysinfo::dt_flag, &::zil::sysinfo::dt_events,                           \
               ::zil::sysinfo::kEventBuffer, nullptr, ::zil::sysinfo::kBufferSize,            \
               ZIL_DT_LEVEL_INFO, "%s: " format, tag __VA_OPT__(, ) __VA_ARGS__);             \
  } while (0)
