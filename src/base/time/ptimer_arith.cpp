// Timespec arithmetic and comparison of the passive-timer family.
#include <zil/zil_ptimer.h>

#include <cstdint>

#include "time_int.h"

// Adds, subtracts, compares and copies timespecs with the helpers of zil::time.
// zil_ptimer_add_delta and zil_ptimer_diff_timespec pass their results through never_zero, while
// zil_ptimer_add_timespec gives the plain sum.
void zil_ptimer_add_timespec(struct timespec *out, const struct timespec *a,
                             const struct timespec *b) {
  *out = zil::time::sum(*a, *b);
}

void zil_ptimer_add_delta(struct timespec *out, const struct timespec *a, const struct timespec *b) {
  *out = zil::time::never_zero(zil::time::sum(*a, *b));
}

// Subtracts the first operand from the second: a = 3 s and b = 10 s give 7 s.
void zil_ptimer_diff_timespec(struct timespec *out, const struct timespec *a,
                              const struct timespec *b) {
  *out = zil::time::never_zero(zil::time::difference(*b, *a));
}

int zil_ptimer_compare(const struct timespec *a, uint32_t op, const struct timespec *b) {
  // NULL answers 0 for ZIL_PTIMER_NE too, so a 0 does not prove the opposite relation.
  if (!a || !b) return 0;
  const int o = zil::time::order(*a, *b);
  switch (op) {
    case ZIL_PTIMER_EQ: return o == 0;
    case ZIL_PTIMER_NE: return o != 0;
    case ZIL_PTIMER_GT: return o > 0;
    case ZIL_PTIMER_GE: return o >= 0;
    case ZIL_PTIMER_LT: return o < 0;
    case ZIL_PTIMER_LE: return o <= 0;
    default: return 0;
  }
}

// A zero instant counts as no timer, so the other one wins; if both are zero, or they are equal,
// the answer is a. The result is one of the pointers passed in, not a copy.
const struct timespec *zil_ptimer_soonest(const struct timespec *a, const struct timespec *b) {
  if (zil::time::is_zero(*b)) return a;
  if (zil::time::is_zero(*a)) return b;
  return zil::time::order(*a, *b) <= 0 ? a : b;
}

void zil_ptimer_copy_timestamp(const struct timespec *from, struct timespec *to) {
  to->tv_sec = from->tv_sec;
  to->tv_nsec = from->tv_nsec;
}
