/*
 * zil_rtg_morv.h - the MORV routing back end: the shim that serves IPv4 and
 * IPv6 unicast routing clients over the host's routing information bases.
 *
 * Register it before zil_netinfra_init; the network service then starts it
 * (on "ZIL Async ZDM") and stops it with zil_netinfra_fini.
 */
#ifndef ZIL_RTG_MORV_H
#define ZIL_RTG_MORV_H

#include <stdint.h>

#include <zil/zil_defs.h>
#include <zil/zil_rtg.h>

ZIL_BEGIN_DECLS

/*
 * Register the shim (shim id 0, "zil_morv_kelt_shim") and its route-list
 * operations; makes the process a non-preemptive one of the host first.
 * Returns: 0; 0xA000000E when the process could not join the host's
 * scheduling service; the shim layer's error (a second registration:
 * the shim id is taken, the first one stays).
 */
ZIL_API uint32_t zil_rtg_register_shim_morv_kelt(void);
/* Returns: the result of zil_rtg_shim_deregister(0). */
ZIL_API uint32_t zil_rtg_deregister_shim_morv_kelt(void);
/* Not supported. Returns: 0xA000005F. */
ZIL_API uint32_t zil_rtg_register_shim_morv_kelt_gets_only(void);
ZIL_API uint32_t zil_rtg_deregister_shim_morv_kelt_gets_only(void);
/* Store the shim's argument word (0x8F3C8765). Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_shim_morv_kelt_arg_init(uint32_t *arg);

/*
 * Write the host's name of a client, filter or route owner into out (33
 * bytes, cut to 32 characters): "aro-<tag>" with aro set, "<proto>-<tag>",
 * "<proto>" without a tag, "all" for protocol 0xFFFFFFFF without a tag.
 * Returns: the length the formatting produced; below 1 when no name could
 * be built (out NULL).
 */
ZIL_API int morv_rtg_shim_construct_pibname(uint32_t protocol, const char *tag, uint32_t aro,
                                            char *out);
/* The host client type of a protocol bit (18 for a protocol without one). */
ZIL_API uint32_t morv_rtg_shim_proto_to_client_type(uint32_t protocol);

ZIL_END_DECLS

#endif /* ZIL_RTG_MORV_H */
