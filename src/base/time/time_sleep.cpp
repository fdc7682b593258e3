// A sleep that lets the host's other non-preemptive threads run meanwhile.
#include <zil/zil_thread.h>
#include <zil/zil_time.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>

void zil_time_sleep(uint32_t ms) {
  if (ms == 0) return;
  zil_thread_before_deschedule();
  // A signal may cut either sleep short; the caller asked for "about ms".
  if (ms > 999) sleep(ms / 1000);
  const timespec rest{0, static_cast<long>(ms % 1000) * 1'000'000};
  if (rest.tv_nsec > 0) nanosleep(&rest, nullptr);
  zil_thread_after_reschedule();
}
