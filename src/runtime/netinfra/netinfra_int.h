// Private to the network service (src/runtime/netinfra/ and the
// service's start and stop): never installed.
#pragma once

#include <cstdint>

namespace zil::netinfra {

// Set the initialised flag that zil_netinfra_is_init answers: 1 once the
// service has started, 0 once it has stopped. Written only under the
// service's start-and-stop mutex.
void set_initialised(uint32_t value);

}  // namespace zil::netinfra
