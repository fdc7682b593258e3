// Thread registry stand-in: a thread's host name is what the control header
// set on that thread; threads start without one.
#include <morv/tembrel.h>
#include <morv/tembrel_ctl.h>

namespace {

thread_local const char *t_name = nullptr;

}  // namespace

const char *tembrel_pthread_self(void) { return t_name; }

void host_tembrel_set_self_name(const char *name) { t_name = name; }
