// The policy and interface steps of the network service's start and stop,
// until those families exist: no back end is registered, so there is
// nothing to start and every step succeeds.
#include "netinfra_steps_int.h"

namespace zil::netstart {

uint32_t if_shim_register_shims() { return 0; }
void if_shim_deregister_shims() {}
uint32_t plc_init(uint32_t) { return 0; }
void plc_fini() {}
uint32_t if_setup(uint32_t) { return 0; }
void if_fini() {}

}  // namespace zil::netstart
