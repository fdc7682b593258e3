// Private to the library: the status codes that the families return, each
// 0xA0000000 plus the errno value it stands for. Never installed.
#pragma once

#include <cerrno>
#include <cstdint>

namespace zil::status {

// The family form of an errno value.
constexpr uint32_t from_errno(int e) { return 0xA0000000u | static_cast<uint32_t>(e); }

constexpr uint32_t kIncompatible = from_errno(EPERM);      // 0xA0000001
constexpr uint32_t kNotFound = from_errno(ENOENT);         // 0xA0000002: also not initialised
constexpr uint32_t kNoMemory = from_errno(ENOMEM);         // 0xA000000C
constexpr uint32_t kHostFailed = from_errno(EFAULT);       // 0xA000000E: unexpected host result
constexpr uint32_t kBusy = from_errno(EBUSY);              // 0xA0000010: busy or already done
constexpr uint32_t kExists = from_errno(EEXIST);           // 0xA0000011
constexpr uint32_t kInvalid = from_errno(EINVAL);          // 0xA0000016
constexpr uint32_t kNoRoom = from_errno(ENOSPC);           // 0xA000001C
constexpr uint32_t kAlready = from_errno(EALREADY);        // 0xA0000072: done before

}  // namespace zil::status
