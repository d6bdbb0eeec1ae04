// A typed map that many tasks read and write at once without an outside lock.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelorix::common::compatible {

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  // (value, found); the zero value and false when absent.
  std::pair<V, bool> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  // (actual, loaded): the present value and true, or `value` (now stored) and false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = m_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Removes the entry and returns what it held; the zero value and false when absent.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    V v = std::move(it->second);
    m_.erase(it);
    return {std::move(v), true};
  }

  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    m_.erase(key);
  }

  // Calls `visitor(key, value)` until it returns false. Works on a snapshot, so the visitor may
  // use the map itself; entries changed meanwhile may or may not be seen.
  void Range(const std::function<bool(const K&, const V&)>& visitor) const {
    std::vector<std::pair<K, V>> snapshot;
    {
      std::shared_lock lock(mu_);
      snapshot.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : snapshot) {
      if (!visitor(k, v)) return;
    }
  }

  // The number of entries, counted by visiting them.
  size_t Len() const {
    size_t n = 0;
    Range([&](const K&, const V&) {
      ++n;
      return true;
    });
    return n;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace pelorix::common::compatible
