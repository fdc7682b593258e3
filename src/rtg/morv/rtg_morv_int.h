// Private to the MORV routing shim (src/rtg/morv/): the shim's queue holder
// and the records of the route-table operations as the shim reads them.
// Never installed.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace zil::rtg::morv {

// The shim's kbq queue (in the shim info's own word) and the state that lets
// fini stop the queue's receive handler before the queue goes.
struct QueueHolder {
  int32_t queue;
  pthread_mutex_t mutex;
  pthread_cond_t idle;   // running dropped to 0
  uint32_t running;      // receive handlers past their check (mutex)
  bool stopping;         // set by fini: the handler re-arms no more (mutex)
};

// The request of "l3_ucast.rtable_find_id": the route table's names.
struct RtableFindRequest {
  const char *vrf_name;
  const char *topology_name;
};

// The result of "l3_ucast.rtable_get_attr", in its field order; both names
// come from zil_rtg_shim_malloc (33 bytes) and go with zil_rtg_shim_free.
struct RtableAttr {
  uint32_t afi;
  uint32_t scheme;
  uint32_t safi;
  char *vrf_name;
  char *table_name;
};

}  // namespace zil::rtg::morv
