// Shared by the packet tests: a fixture that balances the packet memory and
// a packet that goes back when the test ends.
#pragma once

#include <zil/zil_pak.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zil_testing.h"

namespace zil::test {

constexpr uint32_t kInvalid = 0xA0000016u;
constexpr uint32_t kNoMemory = 0xA000000Cu;
constexpr uint32_t kBusy = 0xA0000010u;
constexpr uint32_t kNotFound = 0xA0000002u;
constexpr uint32_t kFailed = 0xA000000Eu;
constexpr uint32_t kNoRoom = 0xA000001Cu;

// A packet owned by the test; returned at the end of its scope unless the
// test returned it already (or left it on a queue, a fault the test reports).
class Pak {
 public:
  explicit Pak(uint32_t len) { EXPECT_EQ(zil_pak_get_buffer(len, &p), 0u); }
  explicit Pak(zil_pak *taken) : p(taken) {}
  ~Pak() {
    if (p) {
      EXPECT_EQ(zil_pak_return_buffer(&p), 0u);
    }
  }
  Pak(const Pak &) = delete;
  Pak &operator=(const Pak &) = delete;
  zil_pak *operator->() const { return p; }
  operator zil_pak *() const { return p; }

  zil_pak *p = nullptr;
};

// Bytes 0, 1, 2, ... of a datagram, to tell positions apart.
inline std::vector<unsigned char> counting(uint32_t n) {
  std::vector<unsigned char> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
  return v;
}

// Every test leaves ZIL_MEM_PAK (and every other type but trace memory) as
// it found it. Registered parameters live as long as the process: a test
// that registers calls restart_balance() after it.
class PakTest : public FamilyMemoryBalance {
 protected:
  void restart_balance() { FamilyMemoryBalance::SetUp(); }
  static uint32_t offset(const zil_pak *pak, uint32_t name) {
    uint32_t off = 0xDEAD;
    EXPECT_EQ(zil_pak_get_offset(pak, name, &off), 0u);
    return off;
  }
  static uint32_t size(const zil_pak *pak) {
    uint32_t n = 0xDEAD;
    EXPECT_EQ(zil_pak_get_datagram_size(pak, &n), 0u);
    return n;
  }
};

}  // namespace zil::test
