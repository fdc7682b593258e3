// Starting and stopping the network service as a whole: the interface
// shims, the asynchronous request machinery, routing, policy and the
// interface family, in a fixed order, under one process-wide mutex.
#include <zil/zil_async.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_rtg.h>

#include <pthread.h>

#include "lock_int.h"
#include "netinfra_int.h"
#include "netinfra_steps_int.h"
#include "status_int.h"

namespace {

// Held across the whole of a start or a stop, the drain included: the
// outermost lock of the network families.
pthread_mutex_t g_netinfra_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

uint32_t zil_netinfra_init(uint32_t arg) {
  using namespace zil::netstart;
  const zil::ScopedLock hold(&g_netinfra_mutex);
  if (zil_netinfra_is_init() != 0) return zil::status::kBusy;
  // The interface shims stay registered when a later step fails: a second
  // start finds them there and goes on.
  if (uint32_t rc = if_shim_register_shims(); rc != 0) return rc;
  if (uint32_t rc = zil_async_impl_init(arg); rc != 0) return rc;
  // Undo order on failure: the machinery first, then routing, then policy,
  // each only once it had started.
  if (uint32_t rc = zil_rtg_init(arg); rc != 0) {
    zil_async_impl_fini();
    return rc;
  }
  if (uint32_t rc = plc_init(arg); rc != 0) {
    zil_async_impl_fini();
    zil_rtg_fini();
    return rc;
  }
  if (uint32_t rc = if_setup(arg); rc != 0) {
    zil_async_impl_fini();
    zil_rtg_fini();
    plc_fini();
    return rc;
  }
  zil::netinfra::set_initialised(1);
  return 0;
}

uint32_t zil_netinfra_fini(void) {
  using namespace zil::netstart;
  const zil::ScopedLock hold(&g_netinfra_mutex);
  if (zil_netinfra_is_init() == 0) return zil::status::kNotFound;
  zil_async_impl_drain_ops();
  zil_rtg_fini();
  plc_fini();
  if_fini();
  zil_async_impl_fini();
  if_shim_deregister_shims();
  zil::netinfra::set_initialised(0);
  return 0;
}
