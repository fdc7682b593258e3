/*
 * zil.h - the whole C interface of libzil.
 */
#ifndef ZIL_H
#define ZIL_H

#include <zil/zil_defs.h>

#include <zil/zil_async.h>
#include <zil/zil_atomic.h>
#include <zil/zil_avl.h>
#include <zil/zil_bitlist.h>
#include <zil/zil_cerr.h>
#include <zil/zil_clockwatch.h>
#include <zil/zil_dm.h>
#include <zil/zil_dt.h>
#include <zil/zil_dt_flag.h>
#include <zil/zil_dt_read.h>
#include <zil/zil_hash.h>
#include <zil/zil_idm.h>
#include <zil/zil_ipc.h>
#include <zil/zil_list.h>
#include <zil/zil_md5.h>
#include <zil/zil_mem.h>
#include <zil/zil_mgd.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_pak.h>
#include <zil/zil_ppm.h>
#include <zil/zil_ptimer.h>
#include <zil/zil_queue.h>
#include <zil/zil_random.h>
#include <zil/zil_rbtree.h>
#include <zil/zil_rdx.h>
#include <zil/zil_reg.h>
#include <zil/zil_ring.h>
#include <zil/zil_rtg.h>
#include <zil/zil_rtg_morv.h>
#include <zil/zil_shm.h>
#include <zil/zil_show.h>
#include <zil/zil_sm.h>
#include <zil/zil_sysinfo.h>
#include <zil/zil_thread.h>
#include <zil/zil_time.h>
#include <zil/zil_tw.h>
#include <zil/zil_vchunk.h>

#endif /* ZIL_H */
