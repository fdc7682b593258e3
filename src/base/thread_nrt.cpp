// Interim: the scheduling hooks, replaced by the calls into nrt.
#include <zil/zil_thread.h>

void zil_thread_before_deschedule(void) {}
void zil_thread_after_reschedule(void) {}
