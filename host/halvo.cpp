// Thread wrappers stand-in: the first word of the platform block marks a
// block that halvo_pthread_attr_init prepared; the threads it starts join
// the scheduling service before they run their function.
#include <morv/halvo.h>
#include <morv/nrt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct Start {
  void *(*fn)(void *);
  void *arg;
  char name[16];  // the longest OS thread name, with its terminator
};

void *run(void *p) {
  const Start start = *static_cast<Start *>(p);
  std::free(p);
  if (start.name[0]) pthread_setname_np(pthread_self(), start.name);
  nrt_thread_attr attr;
  nrt_thread_attr_init(&attr);
  if (!nrt_init_thread(&attr)) return nullptr;
  return start.fn(start.arg);
}

}  // namespace

int halvo_pthread_attr_init(halvo_pthread_attr *block) {
  if (!block) return EINVAL;
  block->halvo_word = HALVO_ATTR_MAGIC;
  return 0;
}

int halvo_pthread_create(pthread_t *out, halvo_pthread_attr *block, void *(*fn)(void *), void *arg,
                         const char *name) {
  if (!out || !block || !fn || block->halvo_word != HALVO_ATTR_MAGIC) return EINVAL;
  auto *start = static_cast<Start *>(std::calloc(1, sizeof(Start)));
  if (!start) return ENOMEM;
  start->fn = fn;
  start->arg = arg;
  if (name) std::strncpy(start->name, name, sizeof start->name - 1);
  const int rc = pthread_create(out, &block->posix, run, start);
  if (rc != 0) std::free(start);
  return rc;
}
