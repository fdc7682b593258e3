// The status codes the tests expect, by name: the library's own table, and
// the codes of the families' requests that it does not name yet.
#pragma once

#include <cerrno>
#include <cstdint>

#include "status_int.h"

namespace zil::test::status {

using namespace ::zil::status;

constexpr uint32_t kIoFailed = from_errno(EIO);         // 0xA0000005: a back end's failure
constexpr uint32_t kWrongOpcode = from_errno(ENOMSG);   // 0xA000002A: result of another request
constexpr uint32_t kBadMagic = from_errno(EBADMSG);     // 0xA000004A: record not initialised
constexpr uint32_t kNotReady = 0x40000000u | EAGAIN;    // 0x4000000B: no result yet (not an error)

// The values the public headers document; a table that drifted from them
// fails here, not as a puzzle in some test.
static_assert(kIncompatible == 0xA0000001u && kNotFound == 0xA0000002u &&
              kIoFailed == 0xA0000005u && kNoMemory == 0xA000000Cu && kBusy == 0xA0000010u &&
              kExists == 0xA0000011u && kInvalid == 0xA0000016u && kWrongOpcode == 0xA000002Au &&
              kBadMagic == 0xA000004Au && kAlready == 0xA0000072u && kNotReady == 0x4000000Bu);

}  // namespace zil::test::status
