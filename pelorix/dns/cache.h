// A bounded LRU map with an optional lifetime per entry, split into shards with their own
// locks so that concurrent queries rarely contend. Time comes from an injectable clock.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/async/clock.h"

namespace pelorix::dns {

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  using TimePoint = kit::async::Clock::TimePoint;
  using Duration = kit::async::Clock::Duration;

  struct Entry {
    V value;
    std::optional<TimePoint> expires;  // none: never expires
  };

  // `capacity` entries in all (at least 1); `shards` is rounded down so each holds one entry.
  LruCache(size_t capacity, kit::async::ClockPtr clock, size_t shards = 16)
      : capacity_(std::max<size_t>(capacity, 1)),
        clock_(clock ? std::move(clock) : nullptr),
        shards_(std::clamp<size_t>(shards, 1, capacity_)) {
    size_t n = shards_.size();
    for (size_t i = 0; i < n; ++i) {
      // Spread the capacity exactly: the first (capacity % n) shards hold one more.
      shards_[i].capacity = capacity_ / n + (i < capacity_ % n ? 1 : 0);
    }
  }

  size_t Capacity() const { return capacity_; }

  // Stores or replaces; a lifetime makes the entry expire that long from now.
  void Store(const K& key, V value, std::optional<Duration> lifetime) {
    std::optional<TimePoint> expires;
    if (lifetime) expires = Now() + *lifetime;
    auto& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      it->second->second = Entry{std::move(value), expires};
      s.order.splice(s.order.begin(), s.order, it->second);
      return;
    }
    s.order.emplace_front(key, Entry{std::move(value), expires});
    s.index.emplace(key, s.order.begin());
    if (s.order.size() > s.capacity) {
      s.index.erase(s.order.back().first);
      s.order.pop_back();
    }
  }

  // The live entry (marked most recently used), or none; an expired entry is removed.
  std::optional<Entry> LoadWithExpiry(const K& key) {
    auto& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    const Entry& e = it->second->second;
    if (e.expires && *e.expires <= Now()) {
      s.order.erase(it->second);
      s.index.erase(it);
      return std::nullopt;
    }
    s.order.splice(s.order.begin(), s.order, it->second);
    return it->second->second;
  }

  std::optional<V> Load(const K& key) {
    auto e = LoadWithExpiry(key);
    if (!e) return std::nullopt;
    return std::move(e->value);
  }

  void Clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      s.order.clear();
      s.index.clear();
    }
  }

  // Entries held, expired ones included until they are looked up.
  size_t Len() const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.order.size();
    }
    return n;
  }

  TimePoint Now() const {
    return clock_ ? clock_->Now() : kit::async::Clock::TimePoint(std::chrono::steady_clock::now());
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    size_t capacity = 0;
    std::list<std::pair<K, Entry>> order;  // most recent first
    std::unordered_map<K, typename std::list<std::pair<K, Entry>>::iterator, Hash> index;
  };

  Shard& ShardOf(const K& key) { return shards_[Hash()(key) % shards_.size()]; }

  size_t capacity_;
  kit::async::ClockPtr clock_;
  std::vector<Shard> shards_;
};

}  // namespace pelorix::dns
