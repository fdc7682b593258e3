// libFuzzer target of the trace reader: arbitrary bytes as a trace
// buffer's segment and as entries of the tracepoint list, read by every
// reader and dump (scripts/fuzz.sh builds and runs it).
//
// Input: byte 0 options (bit 0: keep the input's magic, version, block
// count and redzone instead of sound ones), bytes 1-4 a write cursor set
// between a followed traversal's start and its next look, byte 5 the
// number of 144-byte list entries that follow (at most 16), byte 6 the
// list's completed count, then the entries, then the segment's bytes from
// the start of its user area.
#include <zil/zil_dt.h>
#include <zil/zil_ppm.h>
#include <zil/zil_shm.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dt_read_exercise.h"
#include "fuzz_run_root.h"

namespace {

constexpr char kName[] = "fz";
constexpr uint32_t kBlocks = 128;
constexpr uint32_t kCursorOffset = 156;

zil_dt_buffer_hdl *g_buffer;
zil_shm_hdl g_view;  // the segment, mapped for writing the input into it
uint32_t g_next_cursor;
unsigned char *g_pristine;

const std::string &root() {
  static const std::string r = "/zil-fuzz." + std::to_string(getpid()) + ".";
  return r;
}

// Close the buffer, then remove every object of the run (the buffer's
// segment, the tracepoint list and the buffers' registry).
void cleanup() {
  zil_shm_close(&g_view);
  zil_dt_buffer_destroy(&g_buffer);
  zil::fuzz::remove_run_objects(root());
}

void setup() {
  zil_ppm_set_string("zil.shm.root", root().c_str());
  if (zil_dt_buffer_init(&g_buffer, kName, 0, kBlocks * 64) != 0) std::abort();
  if (zil_shm_safe_open("fz.zdt", 0, 0, 0xBA5EBA11, nullptr, nullptr, 100, &g_view) != 0)
    std::abort();
  g_pristine = static_cast<unsigned char *>(std::malloc(g_view.size));
  std::memcpy(g_pristine, g_view.addr, g_view.size);
  std::atexit(cleanup);
  // The dumps print to standard output: keep the fuzzer's own output readable.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

void set_cursor(void *) {
  std::memcpy(static_cast<unsigned char *>(g_view.addr) + kCursorOffset, &g_next_cursor, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 7) return 0;
  const uint8_t options = data[0];
  std::memcpy(&g_next_cursor, data + 1, 4);
  size_t entries = data[5] % 17;
  const uint32_t completed = data[6];
  data += 7;
  size -= 7;

  zil_dt_tp_list *list = zil_dt_tp_list_get();
  std::memset(list->defs, 0, 16 * sizeof(zil_dt_tp_def));
  const size_t list_bytes = entries * sizeof(zil_dt_tp_def) < size ? entries * sizeof(zil_dt_tp_def) : size;
  std::memcpy(list->defs, data, list_bytes);
  list->completed = completed;
  data += list_bytes;
  size -= list_bytes;

  auto *area = static_cast<unsigned char *>(g_view.addr);
  std::memcpy(area, g_pristine, g_view.size);
  std::memcpy(area, data, size < g_view.size ? size : g_view.size);
  if (!(options & 1)) {
    const uint32_t identity[] = {0xC004CAFE, 6};
    std::memcpy(area, identity, sizeof identity);
    std::memcpy(area + 136, &kBlocks, 4);
    const uint32_t redzone = 0x0CAB005E;
    std::memcpy(area + 224 + 68 * kBlocks, &redzone, 4);
    std::memset(area + 208, 0, 4);  // flags: no control operation, no resize
  }
  zil::fuzz::read_everything(kName, set_cursor, nullptr);
  return 0;
}
