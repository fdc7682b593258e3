// The processes of this partition: a walk of next-process requests, each
// keyed by the previous answer, into a list of process records; their
// getters and the list's cleanup.
#include <cerrno>

#include "sysinfo_int.h"

namespace zil::sysinfo {
namespace {

// Offsets in the process data.
constexpr size_t kAllocatedAt = 24;
constexpr size_t kUsedAt = 28;
constexpr size_t kTotalAt = 32;
// The copy takes at most 63 characters, bytes 80 to 142, so it ends before the first CPU text at
// 144.
constexpr size_t kNameAt = 80;
// Indexed by Period::index, so the order must stay that of period_of: 5, 60, then 300 seconds.
constexpr size_t kCpuAt[3] = {144, 152, 160};

// A record from a response's process data (at least kProcessSize bytes).
zil_sysinfo_process *make_process(const Response &r, Period p) {
  auto *rec = static_cast<zil_sysinfo_process *>(
      _zil_named_tcalloc(1, sizeof(zil_sysinfo_process), kMem));
  if (!rec) return nullptr;
  // The word is sign-extended, so 0xFFFFFFFF becomes a pid of 0xFFFFFFFFFFFFFFFF, not 4294967295.
  rec->pid = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(be32(r.data, 4))));
  rec->allocated_memory = be32(r.data, kAllocatedAt);
  rec->used_memory = be32(r.data, kUsedAt);
  // The host sends a total, not the freed figure: a total of 1000 with 400 used gives 600. All
  // figures keep the host's unit.
  rec->freed_memory = uint64_t{be32(r.data, kTotalAt)} - rec->used_memory;
  rec->magic = kProcessMagic;
  // A negative interval has index -1, which must not reach kCpuAt; the text then stays empty, as
  // the record was allocated zeroed.
  if (p.index >= 0)
    copy_text(rec->cpu_utilization, sizeof rec->cpu_utilization, r.data, r.len, kCpuAt[p.index]);
  copy_text(rec->name, sizeof rec->name, r.data, r.len, kNameAt);
  return rec;
}

bool valid(const zil_sysinfo_process *rec, const void *out) {
  // The order matters: the magic is read only once the record is known not to be NULL.
  return rec && out && rec->magic == kProcessMagic;
}

}  // namespace
}  // namespace zil::sysinfo

using namespace zil::sysinfo;

extern "C" uint32_t zil_sysinfo_get_process_list_od(uint32_t, int32_t interval, zil_list **out,
                                                    uint32_t *interval_used) {
  if (!out || !interval_used) return EINVAL;
  // The period is stored before the walk, so the caller gets it even when the call later fails.
  const Period p = period_of(interval);
  *interval_used = p.seconds;
  if (zil_list_create(out, 0, "ZIL SYSINFO PROCESS LIST", ZIL_LIST_INDIRECT, nullptr) != 0) {
    *out = nullptr;
    return EFAULT;
  }
  // The first two words start at zero and are replaced by each answer; the words at 8 and 12 stay
  // the same for the whole walk.
  unsigned char key[kProcessKeySize] = {};
  put_be32(key, 8, 1);
  put_be32(key, 12, partition_id());
  for (uint32_t walked = 0; walked < kMaxWalk; ++walked) {
    const Request req{0xFE000000u, 91, 3621, 3, 2, key, sizeof key, kProcessSize};
    Response r;
    // This is also the normal end of the walk: the records gathered so far stand and the call
    // returns 0. If the very first request fails, the empty list turns into ENOENT below.
    if (request(req, &r) != 0) break;
    zil_sysinfo_process *rec = make_process(r, p);
    std::memcpy(key, r.data, 8);  // the next key: the answer's first two words
    // The answer can go now: the record holds copies of its figures and texts, and key has its own
    // eight bytes.
    zil_named_free(r.data);
    if (!rec || !zil_list_enqueue(*out, nullptr, rec)) {
      // A record that did not get into the list is out of cleanup_list's reach, so it is freed
      // separately. The records before it go too; no partial list is returned with ENOMEM.
      zil_named_free(rec);
      cleanup_list(out);
      return ENOMEM;
    }
    SYSINFO_EVENT("GET_PROCESS_LIST",
                  "PID   : %llu, FMEM  : %llu, UMEM  : %llu, AMEM  : %llu, CUTIL : %s, NAME  : %s",
                  static_cast<unsigned long long>(rec->pid),
                  static_cast<unsigned long long>(rec->freed_memory),
                  static_cast<unsigned long long>(rec->used_memory),
                  static_cast<unsigned long long>(rec->allocated_memory), rec->cpu_utilization,
                  rec->name);
  }
  // An empty list is never handed out, so after ENOENT the caller has nothing to clean up.
  if ((*out)->count == 0) {
    zil_list_destroy(out);
    *out = nullptr;
    return ENOENT;
  }
  return 0;
}

extern "C" uint32_t zil_sysinfo_cleanup_process_list_od(zil_list **list) {
  return cleanup_list(list);
}

extern "C" uint32_t zil_sysinfo_get_process_id(const zil_sysinfo_process *process,
                                               uint64_t *out) {
  if (!valid(process, out)) return EINVAL;
  *out = process->pid;
  return 0;
}

extern "C" uint32_t zil_sysinfo_get_process_freed_memory(const zil_sysinfo_process *process,
                                                         uint64_t *out) {
  if (!valid(process, out)) return EINVAL;
  *out = process->freed_memory;
  return 0;
}

extern "C" uint32_t zil_sysinfo_get_process_used_memory(const zil_sysinfo_process *process,
                                                        uint64_t *out) {
  if (!valid(process, out)) return EINVAL;
  *out = process->used_memory;
  return 0;
}

extern "C" uint32_t zil_sysinfo_get_process_allocated_memory(const zil_sysinfo_process *process,
                                                             uint64_t *out) {
  if (!valid(process, out)) return EINVAL;
  *out = process->allocated_memory;
  return 0;
}

extern "C" uint32_t zil_sysinfo_get_process_cpu_utilization(const zil_sysinfo_process *process,
                                                            const char **out) {
  // The text lies inside the record, so the pointer handed out lasts only until the process list
  // is cleaned up.
  if (!valid(process, out)) return EINVAL;
  *out = process->cpu_utilization;
  return 0;
}

extern "C" uint32_t zil_sysinfo_get_process_name(const zil_sysinfo_process *process,
                                                 const char **out) {
  if (!valid(process, out)) return EINVAL;
  *out = process->name;
  return 0;
}
