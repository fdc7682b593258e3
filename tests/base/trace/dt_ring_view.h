// Test helper of the trace tests: a mapping of a trace buffer's segment of
// its own, read through the shared-memory layout by byte offsets, so that
// the tests check the layout itself and not the library's view of it.
#pragma once

#include <zil/zil_dt.h>
#include <zil/zil_shm.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zil::test {

// Byte offsets of the header's fields in the segment's user area.
namespace dt_off {
constexpr uint32_t kMagic = 0, kVersion = 4, kName = 8, kBlocks = 136, kFirstSize = 140,
                   kSize = 144, kCursor = 156, kWraps = 160, kWrittenLo = 164, kWrittenHi = 168,
                   kDropped = 172, kSeqSource = 176, kReserveRetries = 180, kMaxTries = 184,
                   kExcessive = 192, kCommitFailures = 196, kLevel = 204, kFlags = 208,
                   kStopCursor = 212, kClearSec = 216, kClearNsec = 220, kControls = 224;
}  // namespace dt_off

// One record as the ring holds it.
struct DtRecord {
  uint32_t block;
  uint32_t blocks;  // from the control word
  uint16_t length;
  uint16_t lap;
  uint32_t seq, pid, tp_id, sec, nsec;
  std::vector<unsigned char> data;
};

class RingView {
 public:
  explicit RingView(const std::string &name) {
    rc_ = zil_shm_safe_open((name + ".zdt").c_str(), 0, 0, 0xBA5EBA11, nullptr, nullptr, 100,
                            &shm_);
  }
  ~RingView() { zil_shm_close(&shm_); }
  RingView(const RingView &) = delete;
  RingView &operator=(const RingView &) = delete;

  uint32_t open_rc() const { return rc_; }
  uint32_t area_size() const { return shm_.size; }
  unsigned char *area() const { return static_cast<unsigned char *>(shm_.addr); }

  uint32_t word(uint32_t offset) const {
    return __atomic_load_n(reinterpret_cast<uint32_t *>(area() + offset), __ATOMIC_ACQUIRE);
  }
  void set_word(uint32_t offset, uint32_t value) const {
    __atomic_store_n(reinterpret_cast<uint32_t *>(area() + offset), value, __ATOMIC_RELEASE);
  }
  std::string name() const { return reinterpret_cast<const char *>(area() + dt_off::kName); }
  uint32_t blocks() const { return word(dt_off::kBlocks); }
  uint32_t control_offset(uint32_t block) const { return dt_off::kControls + 4 * block; }
  uint32_t control(uint32_t block) const { return word(control_offset(block)); }
  unsigned char *block(uint32_t index) const {
    return area() + dt_off::kControls + 4 * blocks() + 64 * index;
  }
  uint32_t redzone() const { return word(dt_off::kControls + 68 * blocks()); }
  uint32_t cursor_block() const { return word(dt_off::kCursor) >> 12; }
  uint32_t cursor_lap() const { return word(dt_off::kCursor) & 0xFFF; }

  DtRecord record_at(uint32_t index) const {
    const unsigned char *p = block(index);
    DtRecord r{};
    r.block = index;
    r.blocks = control(index) >> 24;
    std::memcpy(&r.length, p, 2);
    std::memcpy(&r.lap, p + 2, 2);
    std::memcpy(&r.seq, p + 4, 4);
    std::memcpy(&r.pid, p + 8, 4);
    std::memcpy(&r.tp_id, p + 12, 4);
    std::memcpy(&r.sec, p + 16, 4);
    std::memcpy(&r.nsec, p + 20, 4);
    const uint32_t length = r.length > 1000 ? 1000 : r.length;
    r.data.assign(p + 24, p + 24 + length);
    return r;
  }

  // Every record whose first block is committed (state 2), in block order.
  std::vector<DtRecord> committed() const {
    std::vector<DtRecord> out;
    for (uint32_t b = 0; b < blocks(); ++b) {
      if (((control(b) >> 16) & 0xFF) == 2) out.push_back(record_at(b));
    }
    return out;
  }

 private:
  zil_shm_hdl shm_{};
  uint32_t rc_ = 0;
};

// Trace one record into buffer h through the writer, with no flag.
inline uint32_t trace(zil_dt_buffer_hdl *h, zil_dt_tp_id *site, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t rc = _zil_dt_vlog_filter_adv(nullptr, h, 0, 0, 0, 0, 0, site, format, args);
  va_end(args);
  return rc;
}

}  // namespace zil::test
