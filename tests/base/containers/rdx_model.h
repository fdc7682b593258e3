// A plain reference model of a prefix table for the radix tree tests:
// exact match, longest-prefix match and the two stepping orders, all by
// brute force over a sorted vector.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace rdx_model {

using Key = std::vector<uint8_t>;

inline uint32_t bit(const Key &k, uint32_t i) { return (k[i / 8] >> (7 - i % 8)) & 1u; }

// The first `len` bits of k, the rest cleared: two prefixes are the same when their masked keys are.
inline Key masked(Key k, uint32_t len) {
  for (uint32_t i = len; i < k.size() * 8; ++i) k[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return k;
}

inline bool covers(const Key &a, uint32_t alen, const Key &b) {
  for (uint32_t i = 0; i < alen; ++i)
    if (bit(a, i) != bit(b, i)) return false;
  return true;
}

// The stepping order: at the first differing bit `first` comes first; a
// prefix comes before the longer ones it covers.
inline bool before(const Key &a, uint32_t alen, const Key &b, uint32_t blen, uint32_t first) {
  const uint32_t m = std::min(alen, blen);
  for (uint32_t i = 0; i < m; ++i)
    if (bit(a, i) != bit(b, i)) return bit(a, i) == first;
  return alen < blen;
}

struct Prefix {
  Key key;
  uint32_t len;
  uintptr_t user;
};

class Table {
 public:
  bool insert(const Key &k, uint32_t len, uintptr_t user) {
    return map_.emplace(std::make_pair(masked(k, len), len), Prefix{k, len, user}).second;
  }
  std::optional<uintptr_t> erase(const Key &k, uint32_t len) {
    auto it = map_.find({masked(k, len), len});
    if (it == map_.end()) return std::nullopt;
    const uintptr_t user = it->second.user;
    map_.erase(it);
    return user;
  }
  const Prefix *exact(const Key &k, uint32_t len) const {
    auto it = map_.find({masked(k, len), len});
    return it == map_.end() ? nullptr : &it->second;
  }
  const Prefix *longest(const Key &k, uint32_t len) const {
    const Prefix *best = nullptr;
    for (const auto &[id, p] : map_)
      if (p.len <= len && covers(p.key, p.len, k) && (!best || p.len > best->len)) best = &p;
    return best;
  }
  // The stored prefix that follows (k, len) in the order with `first` first.
  const Prefix *after(const Key &k, uint32_t len, uint32_t first) const {
    const Prefix *best = nullptr;
    for (const auto &[id, p] : map_)
      if (before(k, len, p.key, p.len, first) && (!best || before(p.key, p.len, best->key, best->len, first)))
        best = &p;
    return best;
  }
  std::vector<const Prefix *> in_order(uint32_t first) const {
    std::vector<const Prefix *> all;
    for (const auto &[id, p] : map_) all.push_back(&p);
    std::sort(all.begin(), all.end(), [first](const Prefix *a, const Prefix *b) {
      return before(a->key, a->len, b->key, b->len, first);
    });
    return all;
  }
  size_t size() const { return map_.size(); }

 private:
  std::map<std::pair<Key, uint32_t>, Prefix> map_;
};

}  // namespace rdx_model
