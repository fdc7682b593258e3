/*
 * zil_sysinfo.h - system information from the host: the switch's
 * field-replaceable units (FRUs), the processes of this partition with their
 * memory and CPU use, the system's CPU utilisation and memory, and the
 * partition's MAC address.
 *
 * Every call asks the host services and waits for their answers (a few
 * seconds at most per request; an entity request up to a minute), on the
 * caller's thread. Each request uses a queue of its own, so calls from any
 * number of threads share no state. Lists handed out are indirect zil_list
 * lists of records (zil_sysinfo_process, zil_sysinfo_fru) that belong to the
 * caller: read them with the getters, free them with the cleanup calls.
 *
 * Conventions of this header:
 * - Results are bare errno values: 0, 22 (EINVAL) invalid argument, 14
 *   (EFAULT) a host request failed, 12 (ENOMEM) no memory, 2 (ENOENT)
 *   nothing found, 95 (EOPNOTSUPP) not supported. Arguments are checked
 *   before the host is asked: a NULL output gives 22.
 * - Each call has a back end of the same name ending in _od, with the same
 *   arguments and results, which does the work.
 * - Intervals are in seconds: below 0 gives no utilisation (0, interval 0),
 *   0-59 the 5-second figure, 60-299 the 60-second one, 300 and more the
 *   300-second one; the interval used (0, 5, 60 or 300) is reported.
 * - Failures are traced into "zil.sysinfo.buffer.errors"; results into
 *   "zil.sysinfo.buffer.events".
 */
#ifndef ZIL_SYSINFO_H
#define ZIL_SYSINFO_H

#include <stdint.h>

#include <zil/zil_defs.h>
#include <zil/zil_list.h>

ZIL_BEGIN_DECLS

/* A process of this partition; opaque, read with the getters. */
typedef struct zil_sysinfo_process zil_sysinfo_process;

/* A field-replaceable unit; opaque, read with the getters. */
typedef struct zil_sysinfo_fru zil_sysinfo_fru;

/*
 * The system's CPU utilisation (percent) over the period that interval
 * picks.
 *
 * unused         not looked at
 * interval       seconds (see the header comment)
 * utilization    receives the utilisation (0 for a negative interval)
 * interval_used  receives 0, 5, 60 or 300
 * Returns: 0; 22 for a NULL output; 14 when the host did not answer.
 */
ZIL_API uint32_t zil_sysinfo_get_system_cpu_utilization(uint32_t unused, int32_t interval,
                                                        uint64_t *utilization,
                                                        uint32_t *interval_used);
ZIL_API uint32_t zil_sysinfo_get_system_cpu_utilization_od(uint32_t unused, int32_t interval,
                                                           uint64_t *utilization,
                                                           uint32_t *interval_used);

/*
 * The system's free / total memory in bytes.
 * Returns: 0; 22 for a NULL bytes; 14 when the host did not answer.
 */
ZIL_API uint32_t zil_sysinfo_get_free_system_memory(uint32_t unused, uint64_t *bytes);
ZIL_API uint32_t zil_sysinfo_get_free_system_memory_od(uint32_t unused, uint64_t *bytes);
ZIL_API uint32_t zil_sysinfo_get_total_system_memory(uint32_t unused, uint64_t *bytes);
ZIL_API uint32_t zil_sysinfo_get_total_system_memory_od(uint32_t unused, uint64_t *bytes);

/*
 * The processes of this partition, in the host's order, each with the CPU
 * utilisation text of the period that interval picks ("" for a negative
 * interval) and its name (at most 63 characters).
 *
 * out            receives the list; NULL unless the result is 0
 * interval_used  receives 0, 5, 60 or 300
 * Returns: 0; 22 for a NULL output; 2 when the host answered no process;
 * 12 without memory; 14 when the list could not be made.
 */
ZIL_API uint32_t zil_sysinfo_get_process_list(uint32_t unused, int32_t interval,
                                              zil_list **out, uint32_t *interval_used);
ZIL_API uint32_t zil_sysinfo_get_process_list_od(uint32_t unused, int32_t interval,
                                                 zil_list **out, uint32_t *interval_used);

/*
 * Free a list of zil_sysinfo_get_process_list / zil_sysinfo_get_fru_list
 * and its records, and set *list to NULL.
 * Returns: 0 (also when *list is NULL); 22 for a NULL list.
 */
ZIL_API uint32_t zil_sysinfo_cleanup_process_list(zil_list **list);
ZIL_API uint32_t zil_sysinfo_cleanup_process_list_od(zil_list **list);
ZIL_API uint32_t zil_sysinfo_cleanup_fru_list(zil_list **list);
ZIL_API uint32_t zil_sysinfo_cleanup_fru_list_od(zil_list **list);

/*
 * The FRUs of the switch: the host's physical entities marked as
 * field-replaceable, in the host's order, with their texts and slot.
 *
 * Slots: line-card and supervisor slot N is N; fabric slot N is N + S;
 * power-supply bay N is S + F + N; fan bay N is S + F + P + N; any other
 * "<kind>-N" is N + S + F + P + 2 (S slots, F fabric slots and P
 * power-supply bays of the chassis); a slot name without a number is -1.
 *
 * out  receives the list; NULL unless the result is 0
 * Returns: 0; 22 for a NULL out; 2 when no entity is a FRU; 12 without
 * memory; 14 when the chassis or the list could not be had.
 */
ZIL_API uint32_t zil_sysinfo_get_fru_list(uint32_t unused, zil_list **out);
ZIL_API uint32_t zil_sysinfo_get_fru_list_od(uint32_t unused, zil_list **out);

/*
 * The partition's MAC address.
 * Returns: 0 with the 6 bytes in mac; 22 for a NULL mac; 14 when the
 * partition has no address.
 */
ZIL_API uint32_t zil_sysinfo_get_global_mac(uint8_t *mac);
ZIL_API uint32_t zil_sysinfo_get_global_mac_od(uint8_t *mac);

/* Compute nodes are not supported. Returns: 95, whatever the arguments. */
ZIL_API uint32_t zil_sysinfo_get_compute_node_list(uint32_t unused, zil_list **out);
ZIL_API uint32_t zil_sysinfo_get_compute_node_list_od(uint32_t unused, zil_list **out);
ZIL_API uint32_t zil_sysinfo_cleanup_compute_node_list(zil_list **list);
ZIL_API uint32_t zil_sysinfo_cleanup_compute_node_list_od(zil_list **list);

/*
 * Getters of a process record: 0 with the value in out; 22 when the record
 * is NULL or not a process record, or out is NULL. Texts stay valid until
 * the list is cleaned up. The process id is the host's 32-bit id,
 * sign-extended; freed memory is (the host's figure) - (used memory) in 64
 * bits, so it wraps when the host reports more used than that figure.
 */
ZIL_API uint32_t zil_sysinfo_get_process_id(const zil_sysinfo_process *process, uint64_t *out);
ZIL_API uint32_t zil_sysinfo_get_process_freed_memory(const zil_sysinfo_process *process,
                                                      uint64_t *out);
ZIL_API uint32_t zil_sysinfo_get_process_used_memory(const zil_sysinfo_process *process,
                                                     uint64_t *out);
ZIL_API uint32_t zil_sysinfo_get_process_allocated_memory(const zil_sysinfo_process *process,
                                                          uint64_t *out);
ZIL_API uint32_t zil_sysinfo_get_process_cpu_utilization(const zil_sysinfo_process *process,
                                                         const char **out);
ZIL_API uint32_t zil_sysinfo_get_process_name(const zil_sysinfo_process *process,
                                              const char **out);

/*
 * Getters of a FRU record, as those of a process record. The alarm type is
 * the entity's name followed by " Alarm" (at most 255 characters in all).
 */
ZIL_API uint32_t zil_sysinfo_get_fru_alarm_type(const zil_sysinfo_fru *fru, const char **out);
ZIL_API uint32_t zil_sysinfo_get_fru_fw_version(const zil_sysinfo_fru *fru, const char **out);
ZIL_API uint32_t zil_sysinfo_get_fru_sw_version(const zil_sysinfo_fru *fru, const char **out);
ZIL_API uint32_t zil_sysinfo_get_fru_hw_version(const zil_sysinfo_fru *fru, const char **out);
ZIL_API uint32_t zil_sysinfo_get_fru_part_no(const zil_sysinfo_fru *fru, const char **out);
ZIL_API uint32_t zil_sysinfo_get_fru_serial_no(const zil_sysinfo_fru *fru, const char **out);
ZIL_API uint32_t zil_sysinfo_get_fru_product_id(const zil_sysinfo_fru *fru, const char **out);
ZIL_API uint32_t zil_sysinfo_get_fru_slot(const zil_sysinfo_fru *fru, int64_t *out);

ZIL_END_DECLS

#endif /* ZIL_SYSINFO_H */
