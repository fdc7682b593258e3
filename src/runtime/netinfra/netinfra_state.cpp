// The network service's two process-wide words: whether it is up, and the
// dispatch manager that the application registered for it.
#include <zil/zil_dm.h>
#include <zil/zil_netinfra.h>

#include "status_int.h"

#include <atomic>

#include "netinfra_int.h"

namespace {

constexpr uint32_t kInvalid = zil::status::kInvalid;
constexpr uint32_t kAlready = zil::status::kBusy;

std::atomic<uint32_t> g_initialised{0};
// Written once; never cleared.
std::atomic<zdmh> g_registered_zdm{0};

}  // namespace

void zil::netinfra::set_initialised(uint32_t value) {
  g_initialised.store(value, std::memory_order_release);
}

uint32_t zil_netinfra_is_init(void) { return g_initialised.load(std::memory_order_acquire); }

uint32_t zil_netinfra_register_zdm(zdmh h) {
  if (h == 0 || zil_dm_is_handle(h) != h) return kInvalid;
  zdmh none = 0;
  // Two racing registrations: the first one stays.
  if (!g_registered_zdm.compare_exchange_strong(none, h, std::memory_order_acq_rel))
    return kAlready;
  return 0;
}

zdmh zil_netinfra_get_zdm(void) { return g_registered_zdm.load(std::memory_order_acquire); }
