// Private to the network service's start and stop (src/if/netstart/): the
// steps of the families that are not built yet. Each answers as a family
// with no registered back end does: it starts nothing and succeeds. Never
// installed.
#pragma once

#include <cstdint>

namespace zil::netstart {

// Register the interface shims (the default back end into slot 0).
uint32_t if_shim_register_shims();
// Deregister the interface shims.
void if_shim_deregister_shims();
// Start and stop policy.
uint32_t plc_init(uint32_t arg);
void plc_fini();
// The interface family's start and stop hooks.
uint32_t if_setup(uint32_t arg);
void if_fini();

}  // namespace zil::netstart
