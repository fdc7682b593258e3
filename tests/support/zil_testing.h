// Shared helpers of the unit tests.
#pragma once

#include <string>

namespace zil::test {

// The "zil.shm.root" prefix of this test process: "/zil-test.<pid>.".
// Every shared-memory object a test creates under it is removed when the
// process ends.
const std::string &shm_root();

// Remove every shared-memory object under this process's prefix.
void remove_shm_objects();

}  // namespace zil::test
