// A windowed maximum over rounds: the best, second best and third best samples of the last
// `window` rounds, kept so that the maximum of a sliding window costs three entries.
#pragma once

#include <cstdint>

namespace qrvn::quic {

// T must be default-constructible (its default value means empty), copyable and ordered by
// `Less` (a strict weak order, "a is smaller than b").
template <class T, class Less>
class WindowedMaxFilter {
 public:
  explicit WindowedMaxFilter(uint64_t window) : window_(window) {}

  void Update(const T& s, uint64_t t) {
    const Less less;
    auto at_least = [&](const T& a, const T& b) { return !less(a, b); };
    if (empty(est_[0].sample) || at_least(s, est_[0].sample) || t - est_[2].time > window_) {
      Reset(s, t);
      return;
    }
    if (at_least(s, est_[1].sample)) {
      est_[1] = {s, t};
      est_[2] = est_[1];
    } else if (at_least(s, est_[2].sample)) {
      est_[2] = {s, t};
    }
    if (t - est_[0].time > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {s, t};
      if (t - est_[0].time > window_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    if (same(est_[1].sample, est_[0].sample) && t - est_[1].time > window_ / 4) {
      est_[1] = est_[2] = {s, t};
      return;
    }
    if (same(est_[2].sample, est_[1].sample) && t - est_[2].time > window_ / 2) {
      est_[2] = {s, t};
    }
  }

  void Reset(const T& s, uint64_t t) { est_[0] = est_[1] = est_[2] = {s, t}; }

  const T& Best() const { return est_[0].sample; }
  const T& Second() const { return est_[1].sample; }
  const T& Third() const { return est_[2].sample; }

 private:
  struct Entry {
    T sample{};
    uint64_t time = 0;
  };
  static bool same(const T& a, const T& b) {
    const Less less;
    return !less(a, b) && !less(b, a);
  }
  static bool empty(const T& a) { return same(a, T{}); }

  uint64_t window_;
  Entry est_[3];
};

}  // namespace qrvn::quic
