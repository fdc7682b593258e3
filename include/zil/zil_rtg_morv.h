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

/* ---- the shim's event operations (registered by
 * zil_rtg_register_shim_morv_kelt; the shim layer calls them) ---- */

/*
 * "event_rte_upd": attach (direction 0) or detach (1) a route-event filter
 * of the client for the table: a protocol bit (0xFFFFFFFF: every route) and
 * a tag (NULL: none), both as the host names them (at most 32 characters).
 * Returns: 0; 0xA0000016 for NULL or no name; 0xA0000061 for an afi other
 * than IPv4 and IPv6; 0xA0000011 for a duplicate; 0xA000006A for "all"
 * beside a single protocol or the other way round; 0xA000000E when the
 * host refuses; 0xA0000002 for a detach of a filter the client has not;
 * 0xA000000C; 0xA0000038 for another direction.
 */
ZIL_API uint32_t rtg_shim_event_rte_upd_handler_sync(zil_rtg_shim_info *info,
                                                     zil_rtg_shim_bind_ctx *bind,
                                                     zil_rtg_shim_reg_ctx *reg,
                                                     zil_rtg_shim_rtable_ctx *rtable,
                                                     zil_rtg_shim_event_rte_req *req);
/*
 * "event_walk": report the routes of the event's notification to the
 * client's route-event callback, one prefix after the other.
 * Returns: 0; 0xA0000016 for NULL or an event without its message;
 * 0xA000002A for a message of another family or kind, a damaged one or one
 * without prefixes.
 */
ZIL_API uint32_t rtg_shim_event_walk_handler(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                             zil_rtg_shim_reg_ctx *reg,
                                             zil_rtg_shim_event_record *event);
/*
 * "event_dtor": acknowledge the event's notification to the host and drop
 * its message (also when the acknowledgement fails); the event's data word
 * is cleared.
 * Returns: 0; 0xA0000016 for NULL or an event without its message;
 * 0xA000004A for a message of another family or kind; 0xA0000061 for an
 * afi other than IPv4 and IPv6; 0xA0000046 when the host refuses the
 * acknowledgement.
 */
ZIL_API uint32_t rtg_shim_event_dtor_handler(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                             zil_rtg_shim_reg_ctx *reg,
                                             zil_rtg_shim_event_record *event);
/* Remove every route-event filter of a host client id (its unbind). */
ZIL_API void rtg_shim_event_filter_purge(uint32_t client_id);

ZIL_END_DECLS

#endif /* ZIL_RTG_MORV_H */
