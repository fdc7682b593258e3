// Shared-memory objects: naming under the process's root prefix, creation
// that exactly one process wins, whole-object mappings, and the safe header
// that lets one process initialise a new object while the others wait.
//
// Everything read back from an object (its size, its header) may have been
// written by another process, or by one that died half-way, so it is checked
// before it sizes a mapping or decides a state.
#include <zil/zil_atomic.h>
#include <zil/zil_ppm.h>
#include <zil/zil_shm.h>
#include <zil/zil_thread.h>
#include <zil/zil_time.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

static_assert(sizeof(zil_shm_safe_hdr) == 12);
static_assert(offsetof(zil_shm_safe_hdr, state) == 0);
static_assert(offsetof(zil_shm_safe_hdr, version) == 4);
static_assert(offsetof(zil_shm_safe_hdr, reserved) == 8);

namespace {

constexpr uint32_t kHeaderSize = sizeof(zil_shm_safe_hdr);
constexpr mode_t kMode = 0777;        // any user's process may map the object
constexpr uint32_t kSizeChecks = 10;  // an object another process is still sizing
constexpr uint32_t kSizeCheckMs = 100;
constexpr uint32_t kHeaderPollMs = 1;

struct ObjectName {
  char text[ZIL_SHM_NAME_MAX];
};

// The object name of name: as it is when it begins with "/", else behind
// "zil.shm.root". Returns 0 or 36.
uint32_t build_name(const char *name, ObjectName *out) {
  const char *root = "";
  if (name[0] != '/') zil_ppm_get_string("zil.shm.root", "", &root);
  const size_t root_len = std::strlen(root);
  const size_t name_len = std::strlen(name);
  if (root_len + name_len >= ZIL_SHM_NAME_MAX) return ENAMETOOLONG;
  std::memcpy(out->text, root, root_len);
  std::memcpy(out->text + root_len, name, name_len + 1);
  return 0;
}

// The object's size, waiting while its creator has not sized it yet.
// Returns 0 and *size, 22 for an object that stays empty or is too large
// to map as one u32-sized region, or the errno of fstat.
uint32_t settled_size(int fd, uint32_t *size) {
  for (uint32_t check = 1;; ++check) {
    struct stat st;
    if (fstat(fd, &st) != 0) return static_cast<uint32_t>(errno);
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) return EINVAL;
    if (st.st_size > 0) {
      *size = static_cast<uint32_t>(st.st_size);
      return 0;
    }
    if (check == kSizeChecks) return EINVAL;
    zil_time_sleep(kSizeCheckMs);
  }
}

// Open the existing object; -1 with errno when it cannot be opened.
int open_existing(const ObjectName &object) { return shm_open(object.text, O_RDWR, 0); }

// Create the object exclusively, so that of two processes racing to create
// it exactly one succeeds; the other sees EEXIST and opens it instead. The
// mode is set with fchmod rather than under umask(0), which would change the
// mask of every thread of the process.
int create_exclusive(const ObjectName &object, uint32_t size, uint32_t *error) {
  const int fd = shm_open(object.text, O_RDWR | O_CREAT | O_EXCL, kMode);
  if (fd < 0) {
    *error = static_cast<uint32_t>(errno);
    return -1;
  }
  if (fchmod(fd, kMode) != 0 || ftruncate(fd, size) != 0) {
    *error = static_cast<uint32_t>(errno);
    close(fd);
    shm_unlink(object.text);
    return -1;
  }
  return fd;
}

zil_shm_safe_hdr *header_of(const zil_shm_hdl *shm) {
  return static_cast<zil_shm_safe_hdr *>(shm->addr);
}

// The state word lives in memory that other processes write.
uint32_t load_state(const zil_shm_safe_hdr *hdr) {
  return __atomic_load_n(&hdr->state, __ATOMIC_ACQUIRE);
}

void store_state(zil_shm_safe_hdr *hdr, uint32_t state) {
  __atomic_store_n(&hdr->state, state, __ATOMIC_RELEASE);
}

// Wait until the object behind the header is ready. A creator may claim a
// new object and initialise it; an opener only waits for it. On a failure
// *own tells whether it is this call's own, so that the object goes with it:
// its initialiser failed, or it made the object (made) and never saw it
// ready. An object that another process made ready, or whose initialiser
// failed in another process (which takes it away), stays.
uint32_t safe_wait(zil_shm_hdl *whole, bool creator, bool made, uint32_t version,
                   zil_shm_safe_init_fn init, void *arg, uint32_t retries, bool *own) {
  zil_shm_safe_hdr *hdr = header_of(whole);
  *own = false;
  for (uint32_t waited = 0;;) {
    const uint32_t state = load_state(hdr);
    if (state == ZIL_SHM_STATE_READY)
      return __atomic_load_n(&hdr->version, __ATOMIC_ACQUIRE) == version ? 0 : EFAULT;
    if (state == ZIL_SHM_STATE_FAILED) return EFAULT;
    if (state == ZIL_SHM_STATE_NEW && creator &&
        zil_atomic_cas(&hdr->state, ZIL_SHM_STATE_NEW, ZIL_SHM_STATE_INITIALISING)) {
      if (init) {
        zil_shm_hdl view = {0, kHeaderSize, static_cast<char *>(whole->addr) + kHeaderSize,
                            whole->size - kHeaderSize};
        const int32_t rc = init(&view, arg);
        if (rc != 0) {
          store_state(hdr, ZIL_SHM_STATE_FAILED);
          *own = true;
          return static_cast<uint32_t>(rc);
        }
      }
      __atomic_store_n(&hdr->version, version, __ATOMIC_RELEASE);
      store_state(hdr, ZIL_SHM_STATE_READY);
      return 0;
    }
    if (state != ZIL_SHM_STATE_NEW && state != ZIL_SHM_STATE_INITIALISING) {
      *own = made;
      return EINVAL;
    }
    if (retries != 0 && waited++ == retries) {
      *own = made;
      return ETIMEDOUT;
    }
    zil_time_sleep(kHeaderPollMs);
  }
}

}  // namespace

uint32_t zil_shm_open_int(const char *name, uint32_t size, zil_shm_hdl *out, uint32_t *existed,
                          uint32_t flags) {
  if (!name || !out || !existed) return EINVAL;
  ObjectName object;
  if (const uint32_t rc = build_name(name, &object)) return rc;

  bool created = false;
  int fd = open_existing(object);
  if (fd < 0) {
    if (errno != ENOENT) return static_cast<uint32_t>(errno);
    if (size == 0) return ENOENT;
    uint32_t error = 0;
    fd = create_exclusive(object, size, &error);
    if (fd < 0) {
      // Another process created it in the meantime: open that one.
      if (error != EEXIST) return error;
      fd = open_existing(object);
      if (fd < 0) return static_cast<uint32_t>(errno);
    } else {
      created = true;
    }
  }

  uint32_t mapped_size = size;
  if (!created) {
    if (flags & ZIL_SHM_EXCLUSIVE) {
      close(fd);
      return EEXIST;
    }
    uint32_t actual = 0;
    uint32_t rc = settled_size(fd, &actual);
    if (rc == 0 && size != 0 && size != actual) rc = EINVAL;
    if (rc != 0) {
      close(fd);
      return rc;
    }
    mapped_size = actual;
  }

  void *addr = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_error = errno;
  close(fd);
  if (addr == MAP_FAILED) {
    if (created) shm_unlink(object.text);
    return static_cast<uint32_t>(map_error);
  }
  *out = {0, 0, addr, mapped_size};
  *existed = created ? 0 : 1;
  return 0;
}

uint32_t zil_shm_open(const char *name, uint32_t size, zil_shm_hdl *out, uint32_t *existed) {
  return zil_shm_open_int(name, size, out, existed, 0);
}

void zil_shm_close(zil_shm_hdl *shm) {
  if (!shm || !shm->addr) return;
  void *start = static_cast<char *>(shm->addr) - shm->offset;
  if (munmap(start, static_cast<size_t>(shm->offset) + shm->size) == 0) shm->addr = nullptr;
}

uint32_t zil_shm_unlink(const char *name) {
  if (!name) return EINVAL;
  ObjectName object;
  if (const uint32_t rc = build_name(name, &object)) return rc;
  return shm_unlink(object.text) == 0 ? 0 : static_cast<uint32_t>(errno);
}

uint32_t zil_shm_safe_open(const char *name, uint32_t flags, uint32_t size, uint32_t version,
                           zil_shm_safe_init_fn init, void *arg, uint32_t retries,
                           zil_shm_hdl *out) {
  if (!name || !out) return EINVAL;
  if (flags != 0 && size == 0) return EINVAL;
  if (size > UINT32_MAX - kHeaderSize) return EINVAL;

  zil_shm_hdl whole = {};
  uint32_t existed = 0;
  uint32_t rc = zil_shm_open_int(name, 0, &whole, &existed, 0);
  bool creator = false;
  if (rc == ENOENT && (flags & ZIL_SHM_CREATE)) {
    rc = zil_shm_open_int(name, size + kHeaderSize, &whole, &existed, flags);
    if (rc != 0) return rc;
    // A process that lost the race to create the object still competes to
    // initialise it, so a creator that died before claiming it leaves no
    // object that nobody will ever make ready.
    creator = true;
  } else if (rc != 0) {
    return rc;
  } else if (flags & ZIL_SHM_EXCLUSIVE) {
    zil_shm_close(&whole);
    return EEXIST;
  }

  if (whole.size < kHeaderSize ||
      ((flags & ZIL_SHM_EXACT_SIZE) && whole.size != size + kHeaderSize)) {
    zil_shm_close(&whole);
    return EINVAL;
  }

  bool own = false;
  rc = safe_wait(&whole, creator, creator && existed == 0, version, init, arg, retries, &own);
  if (rc != 0) {
    zil_shm_close(&whole);
    if (own) zil_shm_unlink(name);
    return rc;
  }
  *out = {0, kHeaderSize, static_cast<char *>(whole.addr) + kHeaderSize,
          whole.size - kHeaderSize};
  return 0;
}

uint32_t zil_shm_safe_resize(void) { return ENOSYS; }

uint32_t zil_init_shared_mutex(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  uint32_t rc = zil_thread_mutexattr_init(&attr);
  if (rc == 0) rc = zil_thread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = zil_thread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

uint32_t zil_init_shared_condvar(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc == 0) rc = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return static_cast<uint32_t>(rc);
}

uint32_t zil_revive_and_monitor_mutex(pthread_mutex_t *) { return 0; }

uint32_t zil_round64bit(uint32_t n) { return (n + 7u) & ~7u; }

uint32_t zil_round32bit(uint32_t n) { return (n + 3u) & ~3u; }
