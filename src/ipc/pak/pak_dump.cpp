// The text dump of a packet: its header fields and its data in hex.
#include <zil/zil_pak.h>

#include <cstdarg>
#include <cstdio>

#include "pak_int.h"

using namespace zil;

namespace {

// Writes a packet's header fields, its data in hex, or both into the caller's buffer as one
// terminated string. The space needed is estimated from the flags and compared with the buffer
// before anything is written. A small appender then tracks the position, so the header text and
// the hex follow each other without either knowing where the other ended. The length handed back
// counts the closing NUL and is set only on success; a failure midway can leave partial text in
// the buffer.
constexpr uint32_t kHeaderNeed = 312;
constexpr uint32_t kReserveNeed = 512;
constexpr uint32_t kDataExtra = 60;
constexpr uint32_t kMaxData = 256;

// Appends to the dump; false when nothing could be printed.
class Text {
 public:
  Text(char *buf, uint32_t size) : buf_(buf), size_(size) {}
  bool print(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    // One byte is kept for the terminator: a buffer of 10 with 9 used takes no more.
    if (used_ + 1 >= size_) return false;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf_ + used_, size_ - used_, format, args);
    va_end(args);
    if (n <= 0) return false;
    const uint32_t room = size_ - used_ - 1;
    // vsnprintf returns the length it wanted, not what it stored. With 100 bytes, 90 used and 30
    // wanted, only 9 fit, so the count stops at 99 and the next print fails.
    used_ += static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
    return true;
  }
  uint32_t used() const { return used_; }
  uint32_t left() const { return size_ - used_; }

 private:
  char *buf_;
  uint32_t size_;
  uint32_t used_ = 0;
};

}  // namespace

uint32_t zil_pak_dump(const zil_pak *pak, char *buf, uint32_t size, const zil_pak_dump_opts *opts,
                      uint32_t *written) {
  if (!pak || !buf || !opts || !written) {
    PAK_INVALID("pak dump common");
    return status::kInvalid;
  }
  uint32_t need = 0;
  if (opts->flags & ZIL_PAK_DUMP_DATA) {
    // The cap also sizes the local byte array below and keeps the doubling from overflowing.
    if (opts->data_len == 0 || opts->data_len > kMaxData) {
      PAK_ERROR("dump len=%lu out of range", static_cast<unsigned long>(opts->data_len));
      return status::kInvalid;
    }
    // Two hex digits a byte plus room for the title and line breaks: 16 bytes need 92, or 404
    // together with the header.
    need = 2 * opts->data_len + kDataExtra;
  }
  if (opts->flags & ZIL_PAK_DUMP_HEADER) need += kHeaderNeed;
  if (opts->flags & ZIL_PAK_DUMP_RESERVE) need += kReserveNeed;
  if (need > size) {
    PAK_ERROR("dump buffer too small, pak=%p", static_cast<const void *>(pak));
    return status::kNoRoom;
  }
  buf[0] = '\0';
  Text text(buf, size);
  const uint32_t dgram = pak->datagram_size;

  if (opts->flags & ZIL_PAK_DUMP_HEADER) {
    uint32_t offsets[pak::kNames];
    for (uint32_t name = 0; name < pak::kNames; ++name)
      if (const uint32_t rc = zil_pak_get_offset(pak, name, &offsets[name])) return rc;
    // Each offset under its own label.
    if (!text.print("Packet Header:\n pak:0x%p, datagram size:%lu\n Datagram offset:%lu, "
                    "Network offset:%lu\n Trasport offset:%lu, Application offset:%lu\n Input if "
                    "handle 0x%llx, Output if handle:0x%llx\n Proto ID:0x%x, Priority:0x%x\n",
                    static_cast<const void *>(pak), static_cast<unsigned long>(dgram),
                    static_cast<unsigned long>(offsets[0]), static_cast<unsigned long>(offsets[1]),
                    static_cast<unsigned long>(offsets[2]), static_cast<unsigned long>(offsets[3]),
                    static_cast<unsigned long long>(pak->if_input),
                    static_cast<unsigned long long>(pak->if_output), pak->proto_id,
                    pak->priority)) {
      PAK_ERROR("dump print failure");
      return status::kHostFailed;
    }
  }

  if (opts->flags & ZIL_PAK_DUMP_DATA) {
    // A 10-byte datagram asked for 16 gives 10; the read below still starts at the caller's
    // offset.
    const uint32_t n = dgram < opts->data_len ? dgram : opts->data_len;
    // Checked again with the space really left, since the header text has been written by now.
    if (text.left() < 2 * n + kDataExtra) {
      PAK_ERROR("dump not enough buf space for data portion, pak=%p", static_cast<const void *>(pak));
      return status::kHostFailed;
    }
    if (!text.print("Packet Data Portion:")) {
      PAK_ERROR("dump print failure");
      return status::kHostFailed;
    }
    unsigned char bytes[kMaxData];
    uint32_t got = 0;
    if (const uint32_t rc = zil_pak_read(pak, opts->offset_name, opts->offset, bytes, n, &got)) {
      PAK_ERROR("%s: error reading packet", "pak dump common");
      return rc;
    }
    // Only bytes actually read are printed. A new line starts at bytes 0, 16, 32 and so on, and
    // the loop ends quietly once just the terminator fits.
    for (uint32_t i = 0; i < got && text.left() > 1; ++i) {
      if (!text.print(i % 16 == 0 ? "\n %02x" : "%02x", bytes[i])) {
        PAK_ERROR("dump print failure");
        return status::kHostFailed;
      }
    }
  }

  *written = text.used() + 1;
  PAK_EVENT(pak::kGetters, "dump ok, pak=%p", static_cast<const void *>(pak));
  return 0;
}
