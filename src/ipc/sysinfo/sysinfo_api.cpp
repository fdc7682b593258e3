// The exported front ends: each hands its arguments unchanged to its _od
// back end. Also the back ends that need no host walk: the global MAC
// address and the compute nodes (not supported).
#include <cerrno>

#include "sysinfo_int.h"

using namespace zil::sysinfo;

// Gives callers the exported system-information entry points, with argument checks, error codes
// and list ownership decided in the back ends. The list, CPU and memory calls pass through to back
// ends that ask the host afresh each time. The MAC address is answered from the partition service,
// and both compute-node calls refuse at once. Nothing is kept here between calls.
extern "C" uint32_t zil_sysinfo_get_global_mac_od(uint8_t *mac) {
  if (!mac) return EINVAL;
  // partition_mac writes six bytes through the pointer without testing it, so the NULL check has
  // to come first. A failed lookup gives EFAULT and leaves mac as it was.
  return partition_mac(mac);
}

extern "C" uint32_t zil_sysinfo_get_compute_node_list_od(uint32_t, zil_list **) {
  // The list pointer is left unwritten, so a caller must not read it after this code.
  return EOPNOTSUPP;
}

extern "C" uint32_t zil_sysinfo_cleanup_compute_node_list_od(zil_list **) { return EOPNOTSUPP; }

extern "C" uint32_t zil_sysinfo_get_system_cpu_utilization(uint32_t unused, int32_t interval,
                                                           uint64_t *utilization,
                                                           uint32_t *interval_used) {
  // The period used can differ from the one asked for: an interval of 30 reports 5, and a negative
  // one reports 0.
  return zil_sysinfo_get_system_cpu_utilization_od(unused, interval, utilization, interval_used);
}

extern "C" uint32_t zil_sysinfo_get_free_system_memory(uint32_t unused, uint64_t *bytes) {
  return zil_sysinfo_get_free_system_memory_od(unused, bytes);
}

extern "C" uint32_t zil_sysinfo_get_total_system_memory(uint32_t unused, uint64_t *bytes) {
  return zil_sysinfo_get_total_system_memory_od(unused, bytes);
}

extern "C" uint32_t zil_sysinfo_get_process_list(uint32_t unused, int32_t interval,
                                                 zil_list **out, uint32_t *interval_used) {
  return zil_sysinfo_get_process_list_od(unused, interval, out, interval_used);
}

extern "C" uint32_t zil_sysinfo_cleanup_process_list(zil_list **list) {
  return zil_sysinfo_cleanup_process_list_od(list);
}

extern "C" uint32_t zil_sysinfo_get_fru_list(uint32_t unused, zil_list **out) {
  return zil_sysinfo_get_fru_list_od(unused, out);
}

extern "C" uint32_t zil_sysinfo_cleanup_fru_list(zil_list **list) {
  return zil_sysinfo_cleanup_fru_list_od(list);
}

extern "C" uint32_t zil_sysinfo_get_global_mac(uint8_t *mac) {
  return zil_sysinfo_get_global_mac_od(mac);
}

extern "C" uint32_t zil_sysinfo_get_compute_node_list(uint32_t unused, zil_list **out) {
  return zil_sysinfo_get_compute_node_list_od(unused, out);
}

extern "C" uint32_t zil_sysinfo_cleanup_compute_node_list(zil_list **list) {
  return zil_sysinfo_cleanup_compute_node_list_od(list);
}
