// The system's CPU utilisation and memory, from one statistics request each.
#include <cerrno>

#include "sysinfo_int.h"

namespace zil::sysinfo {
namespace {

// The figures of the statistics data that are used.
struct Statistics {
  // Both memory figures are in units of 1024 bytes; the exported calls convert them to bytes.
  uint32_t total_kb;
  uint32_t free_kb;
  uint32_t cpu[3];  // over 5, 60 and 300 seconds
};

uint32_t statistics(Statistics *out) {
  // No payload, so the message is the bare header. The required 144 bytes cover the last word read
  // below, at 140 to 143.
  const Request req{0xFE000000u, 91, 3612, 3, 1, nullptr, 0, kStatisticsSize};
  Response r;
  // On failure *out stays unset, so callers must return before using it.
  if (request(req, &r) != 0) return EFAULT;
  out->total_kb = be32(r.data, 96);
  out->free_kb = be32(r.data, 104);
  out->cpu[0] = be32(r.data, 132);
  out->cpu[1] = be32(r.data, 136);
  out->cpu[2] = be32(r.data, 140);
  zil_named_free(r.data);
  return 0;
}

}  // namespace
}  // namespace zil::sysinfo

using namespace zil::sysinfo;

extern "C" uint32_t zil_sysinfo_get_system_cpu_utilization_od(uint32_t, int32_t interval,
                                                              uint64_t *utilization,
                                                              uint32_t *interval_used) {
  if (!utilization || !interval_used) return EINVAL;
  Statistics s;
  if (statistics(&s) != 0) return EFAULT;
  // An interval of 120 picks index 1 and reports 60 seconds. A negative one still costs a host
  // request, but gives 0 for both results.
  const Period p = period_of(interval);
  *utilization = p.index < 0 ? 0 : s.cpu[p.index];
  *interval_used = p.seconds;
  SYSINFO_EVENT("CPU_UTILIZATION", "CPU Utilization : %llu. Sample Interval : %d",
                static_cast<unsigned long long>(*utilization), static_cast<int>(p.seconds));
  return 0;
}

// The count is widened to 64 bits before multiplying: 4194304 units give 4294967296 bytes, where
// 32-bit arithmetic would wrap to 0.
extern "C" uint32_t zil_sysinfo_get_free_system_memory_od(uint32_t, uint64_t *bytes) {
  if (!bytes) return EINVAL;
  Statistics s;
  if (statistics(&s) != 0) return EFAULT;
  *bytes = uint64_t{s.free_kb} * 1024u;
  SYSINFO_EVENT("FREE_SYSTEM_MEMORY", "Free System Memory : %llu",
                static_cast<unsigned long long>(*bytes));
  return 0;
}

extern "C" uint32_t zil_sysinfo_get_total_system_memory_od(uint32_t, uint64_t *bytes) {
  if (!bytes) return EINVAL;
  // This is a fresh request, so total and free memory read by two calls come from different
  // moments.
  Statistics s;
  if (statistics(&s) != 0) return EFAULT;
  *bytes = uint64_t{s.total_kb} * 1024u;
  SYSINFO_EVENT("TOTAL_SYSTEM_MEMORY", "Total System Memory : %llu",
                static_cast<unsigned long long>(*bytes));
  return 0;
}
