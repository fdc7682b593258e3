// Intrusive chained hash set whose bucket count steps through a fixed list
// of primes as its load leaves the band [buckets / 5, 85% of buckets + 1].
#include <zil/zil_hash.h>
#include <zil/zil_mem.h>

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

constexpr int32_t kPrimes[] = {
    13,       29,       59,       107,      263,      599,      1361,     3037,
    6719,     19219,    54941,    120721,   156941,   204047,   265271,   344857,
    448321,   582821,   757693,   985003,   1280519,  1664681,  2164111,  2813353,
    3657361,  4754591,  6180989,  8035301,  10445899, 13579681, 17653589, 22949669,
    29834603, 38784989, 50420551, 65546729, 85210757};
constexpr int32_t kPrimeCount = static_cast<int32_t>(sizeof kPrimes / sizeof kPrimes[0]);
static_assert(kPrimeCount == 37);

}  // namespace

struct zil_hashset {
  zil_hashset_link **buckets;  // bucket_count chain heads, NULL when empty
  uint32_t link_offset;
  int32_t bucket_count;
  int32_t count;
  int32_t walk_depth;  // > 0: a walk is under way and the table keeps its size
  int32_t shrink_threshold;
  int32_t grow_threshold;
  zil_hashset_hash_fn hash;
  zil_hashset_equal_fn equal;
  uintptr_t context;
  uint64_t bucket_reciprocal;  // 2^64 / bucket count, rounded up: see bucket_index
};

namespace {

zil_hashset_link *link_of(const zil_hashset *set, const void *object) {
  return reinterpret_cast<zil_hashset_link *>(
      const_cast<char *>(static_cast<const char *>(object)) + set->link_offset);
}

void *object_of(const zil_hashset *set, zil_hashset_link *link) {
  return reinterpret_cast<char *>(link) - set->link_offset;
}

// h % bucket count without a division on every lookup: the fraction
// h / count is kept in 64 bits, and multiplying its fractional part by the
// count gives the remainder exactly for every 32-bit h and count.
uint32_t bucket_index(const zil_hashset *set, uint32_t h) {
  const uint64_t fraction = set->bucket_reciprocal * h;
  const uint64_t count = static_cast<uint32_t>(set->bucket_count);
#ifdef __SIZEOF_INT128__
  return static_cast<uint32_t>((static_cast<unsigned __int128>(fraction) * count) >> 64);
#else
  const uint64_t low = (fraction & 0xFFFFFFFFu) * count;
  return static_cast<uint32_t>(((fraction >> 32) * count + (low >> 32)) >> 32);
#endif
}

zil_hashset_link **bucket_of(const zil_hashset *set, const void *object) {
  return &set->buckets[bucket_index(set, set->hash(object, set->context))];
}

void push(zil_hashset_link **bucket, zil_hashset_link *link) {
  link->next = *bucket;
  if (link->next) link->next->pprev = &link->next;
  link->pprev = bucket;
  *bucket = link;
}

void unlink(zil_hashset_link *link) {
  if (link->next) link->next->pprev = link->pprev;
  *link->pprev = link->next;
}

zil_hashset_link **new_buckets(int32_t n) {
  return static_cast<zil_hashset_link **>(
      _zil_named_tcalloc(static_cast<uint32_t>(n), sizeof(zil_hashset_link *), kMem));
}

void adopt_buckets(zil_hashset *set, zil_hashset_link **buckets, int32_t n) {
  set->buckets = buckets;
  set->bucket_count = n;
  set->bucket_reciprocal = UINT64_MAX / static_cast<uint32_t>(n) + 1;
  set->shrink_threshold = n / 5;
  // 85 * n passes 2^31 at the top of the list.
  set->grow_threshold = static_cast<int32_t>(static_cast<int64_t>(n) * 85 / 100 + 1);
}

constexpr int32_t kRehashAhead = 16;

// Rehash every object into a table of n buckets; false (and nothing
// changed) when the new table cannot be allocated.
bool resize(zil_hashset *set, int32_t n) {
  zil_hashset_link **fresh = new_buckets(n);
  if (!fresh) return false;
  zil_hashset_link **old = set->buckets;
  const int32_t old_count = set->bucket_count;
  adopt_buckets(set, fresh, n);
  for (int32_t b = 0; b < old_count; ++b) {
    // Chains lie in memory in no order; asking early for the objects a few
    // buckets ahead hides most of the misses of the hash callbacks.
    if (b + kRehashAhead < old_count) __builtin_prefetch(old[b + kRehashAhead]);
    for (zil_hashset_link *link = old[b]; link;) {
      zil_hashset_link *next = link->next;
      push(bucket_of(set, object_of(set, link)), link);
      link = next;
    }
  }
  zil_named_free(old);
  return true;
}

int32_t prime_index(int32_t bucket_count) {
  for (int32_t i = 0; i < kPrimeCount; ++i)
    if (kPrimes[i] == bucket_count) return i;
  return -1;
}

// One prime step at a time until the count is inside the band, an end of
// the list is reached, or memory runs out.
void check_size(zil_hashset *set) {
  while (set->walk_depth <= 0) {
    if (set->count >= set->shrink_threshold && set->count <= set->grow_threshold) return;
    const int32_t i = prime_index(set->bucket_count);
    if (i < 0) return;
    const int32_t to = set->count < set->shrink_threshold ? i - 1 : i + 1;
    if (to < 0 || to >= kPrimeCount) return;
    if (!resize(set, kPrimes[to])) return;
  }
}

}  // namespace

uint32_t zil_hashset_create(zil_hashset **out, uint32_t, uint32_t link_offset,
                            zil_hashset_hash_fn hash, zil_hashset_equal_fn equal,
                            uintptr_t context) {
  if (!out || !hash || !equal) return 22;
  auto *set = static_cast<zil_hashset *>(_zil_named_tcalloc(1, sizeof(zil_hashset), kMem));
  if (!set) return 12;
  zil_hashset_link **buckets = new_buckets(kPrimes[0]);
  if (!buckets) {
    zil_named_free(set);
    return 12;
  }
  adopt_buckets(set, buckets, kPrimes[0]);
  set->link_offset = link_offset;
  set->hash = hash;
  set->equal = equal;
  set->context = context;
  *out = set;
  return 0;
}

void zil_hashset_free(zil_hashset **set) {
  if (!set || !*set) return;
  zil_named_free((*set)->buckets);
  zil_named_free(*set);
  *set = nullptr;
}

void zil_hashset_insert(zil_hashset *set, void *object) {
  push(bucket_of(set, object), link_of(set, object));
  ++set->count;
  check_size(set);
}

void zil_hashset_remove(zil_hashset *set, void *object) {
  unlink(link_of(set, object));
  --set->count;
  check_size(set);
}

void *zil_hashset_get(zil_hashset *set, const void *probe) {
  for (zil_hashset_link *link = *bucket_of(set, probe); link; link = link->next) {
    void *object = object_of(set, link);
    if (set->equal(probe, object, set->context)) return object;
  }
  return nullptr;
}

void *zil_hashset_get_next(zil_hashset *set, const void *object) {
  if (!object) return nullptr;
  for (zil_hashset_link *link = link_of(set, object)->next; link; link = link->next) {
    void *candidate = object_of(set, link);
    if (set->equal(object, candidate, set->context)) return candidate;
  }
  return nullptr;
}

namespace {

void *first_from(zil_hashset *set, int32_t bucket) {
  for (int32_t b = bucket; b < set->bucket_count; ++b)
    if (set->buckets[b]) return object_of(set, set->buckets[b]);
  return nullptr;
}

}  // namespace

void *zil_hashset_first(zil_hashset *set) { return first_from(set, 0); }

void *zil_hashset_next(zil_hashset *set, const void *object) {
  if (!object) return nullptr;
  if (zil_hashset_link *next = link_of(set, object)->next) return object_of(set, next);
  return first_from(set, static_cast<int32_t>(bucket_of(set, object) - set->buckets) + 1);
}

int32_t zil_hashset_size(zil_hashset *set) { return set->count; }

void zil_hashset_iterate(zil_hashset *set, zil_hashset_iterate_fn fn, uintptr_t arg) {
  if (!fn) return;
  ++set->walk_depth;
  for (int32_t b = 0; b < set->bucket_count; ++b) {
    for (zil_hashset_link *link = set->buckets[b]; link;) {
      zil_hashset_link *next = link->next;
      fn(set, object_of(set, link), arg);
      link = next;
    }
  }
  --set->walk_depth;
  check_size(set);
}

void zil_hash_attr_init(void) {}

void zil_hash_attr_sethashtable(void) {}
