/*
 * host_ctl.h - control of the host stand-in, for tests and the demo.
 *
 * Configure the stand-in services, inject failures and read back what the
 * library did: one control header per service (morv/<service>_ctl.h), all
 * included here. The library itself never includes these headers.
 */
#ifndef MORV_HOST_CTL_H
#define MORV_HOST_CTL_H

#include <morv/bitlist_ctl.h>
#include <morv/chdb_ctl.h>
#include <morv/cmd_prt_ctl.h>
#include <morv/kbq_ctl.h>
#include <morv/kelt6_ctl.h>
#include <morv/kelt_ctl.h>
#include <morv/nrt_ctl.h>
#include <morv/pelm_ctl.h>
#include <morv/qm_ctl.h>
#include <morv/quillo_ctl.h>
#include <morv/rqueue_ctl.h>
#include <morv/slab_ctl.h>
#include <morv/syslog_ctl.h>
#include <morv/tembrel_ctl.h>
#include <morv/timer_ctl.h>
#include <morv/tysh_ctl.h>
#include <morv/vesp_ctl.h>

#endif /* MORV_HOST_CTL_H */
