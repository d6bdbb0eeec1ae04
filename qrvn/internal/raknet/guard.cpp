#include "qrvn/internal/raknet/guard.h"

#include "kit/base/bytes.h"

namespace qrvn::raknet {

bool DatagramGuard::Valid(std::span<const uint8_t> d, TimePoint now) {
  if (d.empty() || d.size() > kMaxDatagram) return false;
  if (!(d[0] & kFlagValid) || (d[0] & (kFlagACK | kFlagNACK))) return true;
  if (d.size() < 4) return false;
  size_t pos = 4;
  while (pos < d.size()) {
    const size_t left = d.size() - pos;
    if (left < 3) return false;
    const uint8_t flags = d[pos];
    const uint8_t rel = flags >> 5;
    if (rel > kReliableSequenced) return false;
    size_t header = 3;
    if (IsReliable(rel)) header += 3;
    if (IsSequenced(rel)) header += 3;
    if (IsSequencedOrOrdered(rel)) header += 4;
    const bool split = flags & 0x10;
    if (split) header += 10;
    if (left < header) return false;
    if (split) {
      const uint8_t* p = d.data() + pos + header - 10;
      if (!Fragment(kit::GetU32BE(p), kit::GetU16BE(p + 4), kit::GetU32BE(p + 6), now)) {
        return false;
      }
    }
    const size_t len = kit::GetU16BE(d.data() + pos + 1) / 8;
    if (len == 0 || left - header < len) return false;
    pos += header + len;
  }
  return true;
}

bool DatagramGuard::Fragment(uint32_t count, uint16_t id, uint32_t index, TimePoint now) {
  if (count < 1 || count > kMaxSplitCount || index >= count) return false;
  auto it = splits_.find(id);
  if (it == splits_.end()) {
    if (auto d = done_.find(id); d != done_.end()) {
      if (now - d->second <= kRememberDone) return true;  // a late duplicate
      done_.erase(d);
    }
    std::erase_if(splits_, [&](const auto& e) { return now - e.second.at > kTrackFor; });
    if (splits_.size() >= kMaxTracked) return false;
    it = splits_.emplace(id, State{count, 0, now}).first;
  }
  if (it->second.count != count) return false;
  it->second.seen |= uint64_t{1} << index;
  const uint64_t all = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  if (it->second.seen == all) {
    splits_.erase(it);
    if (done_.size() >= kMaxDone) {
      std::erase_if(done_, [&](const auto& e) { return now - e.second > kRememberDone; });
    }
    if (done_.size() < kMaxDone) done_[id] = now;
  }
  return true;
}

}  // namespace qrvn::raknet
