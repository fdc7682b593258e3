// Private to the trace family (src/base/trace/): never installed, never
// included outside the library.
#pragma once

#include <zil/zil_dt_flag.h>

#include <cstdarg>
#include <cstdint>

namespace zil::dt {

// Deliver one trace call to the terminals of a debug flag: the trace
// writer's entry into the flags, called after its record was written (or in
// place of it when the call names no buffer).
//
// Under zdt_dbg_lock: for each terminal of the flag, in order, the first
// request that matches the call makes the log callback run once with that
// terminal's name, the format and a fresh copy of args (the caller's va_list
// is left unread). An unconditional request matches every call; a
// conditional one when its type equals filter_type and its values agree
// (ZIL_DT_FILTER_INT: value1; ZIL_DT_FILTER_PAIR: value1 and value2, each as
// 32 bits; ZIL_DT_FILTER_STRING: value1 is a string's address, NULL counting
// as "", compared over 128 characters). A call with filter_type 0 reaches
// only unconditional requests.
//
// flag         the flag named by the trace call (not NULL-checked by callers)
// filter_type  0, or a filter type among the flag's supported types
// value1       the call's integer, or the address of its string
// value2       the second integer of a pair
// format       the call's printf format
// args         the call's arguments
// Returns: 0 (also when no terminal matched); 22 when flag is not valid, is a
// root flag (roots deliver nothing), filter_type holds 64 or a type the flag
// does not support, or format is NULL; otherwise the first non-zero result of
// the log callback, as its 32 bits, which stops the delivery.
uint32_t zdt_flag_deliver(zil_dt_flag *flag, uint32_t filter_type, uintptr_t value1,
                          uint32_t value2, const char *format, va_list args);

// Hand one delivered call to the installed log callback (the default one
// when none is installed). Returns the callback's result.
int32_t log_call(const char *terminal, const char *format, va_list args);

}  // namespace zil::dt
