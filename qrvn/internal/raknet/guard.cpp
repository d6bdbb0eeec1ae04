#include "qrvn/internal/raknet/guard.h"

#include <array>

#include "kit/base/bytes.h"

namespace qrvn::raknet {

namespace {

// Trivial, so that the array of them below is not cleared for every datagram.
struct FrameHead {
  uint8_t reliability;
  uint32_t message_index;
  bool split;
  uint32_t count, index;
  uint16_t id;
};

// The most frames a datagram holds: each takes at least a 3-byte header and one byte of payload
// after the 4-byte sequence number.
constexpr size_t kMaxFrames = (kMaxDatagram - 4) / 4;

// The frame headers of a data datagram, read in one walk; only the first `n` are set.
struct Heads {
  std::array<FrameHead, kMaxFrames> at;
  size_t n = 0;
};

// Reads the frame headers of a data datagram (sequence number included) into `out`. False when
// the datagram is malformed: a frame cut short, an unknown reliability, an empty payload, or a
// split outside the bounds.
bool ReadHeads(std::span<const uint8_t> d, Heads& out) {
  if (d.size() < 4) return false;
  size_t pos = 4;
  while (pos < d.size()) {
    const size_t left = d.size() - pos;
    if (left < 3) return false;
    FrameHead h{};
    const uint8_t flags = d[pos];
    h.reliability = flags >> 5;
    if (h.reliability > kReliableSequenced) return false;
    size_t header = 3;
    if (IsReliable(h.reliability)) {
      if (left >= header + 3) h.message_index = kit::GetU24LE(d.data() + pos + header);
      header += 3;
    }
    if (IsSequenced(h.reliability)) header += 3;
    if (IsSequencedOrOrdered(h.reliability)) header += 4;
    h.split = (flags & 0x10) != 0;
    if (h.split) header += 10;
    if (left < header) return false;
    if (h.split) {
      const uint8_t* p = d.data() + pos + header - 10;
      h.count = kit::GetU32BE(p);
      h.id = kit::GetU16BE(p + 4);
      h.index = kit::GetU32BE(p + 6);
      if (h.count < 1 || h.count > kMaxSplitCount || h.index >= h.count) return false;
    }
    const size_t len = kit::GetU16BE(d.data() + pos + 1) / 8;
    if (len == 0 || left - header < len) return false;
    // Cannot overflow: every frame takes at least 4 bytes.
    out.at[out.n++] = h;
    pos += header + len;
  }
  return true;
}

}  // namespace

bool DatagramGuard::Valid(std::span<const uint8_t> d, TimePoint now) {
  if (d.empty() || d.size() > kMaxDatagram) return false;
  if (!(d[0] & kFlagValid) || (d[0] & (kFlagACK | kFlagNACK))) return true;
  // The whole datagram is read and checked before any state changes, and message indices count
  // as passed only once the datagram is accepted: a refused datagram leaves no trace.
  Heads heads;
  if (!ReadHeads(d, heads)) return false;
  const std::span<const FrameHead> frames(heads.at.data(), heads.n);
  for (const FrameHead& h : frames) {
    if (!h.split || (IsReliable(h.reliability) && Passed(h.message_index))) continue;
    if (!Fragment(h.count, h.id, h.index, now)) return false;
  }
  for (const FrameHead& h : frames) {
    if (IsReliable(h.reliability)) MarkPassed(h.message_index);
  }
  return true;
}

bool DatagramGuard::Fragment(uint32_t count, uint16_t id, uint32_t index, TimePoint now) {
  auto it = splits_.find(id);
  if (it == splits_.end()) {
    std::erase_if(splits_, [&](const auto& e) { return now - e.second.at > kTrackFor; });
    if (splits_.size() >= kMaxTracked) return false;
    it = splits_.emplace(id, State{count, 0, now}).first;
  }
  if (it->second.count != count) return false;
  it->second.seen |= uint64_t{1} << index;
  const uint64_t all = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  if (it->second.seen == all) splits_.erase(it);
  return true;
}

bool DatagramGuard::Passed(uint32_t message_index) const {
  if (!started_) return false;
  const int32_t off = Diff24(message_index, lowest_);
  if (off < 0) return true;
  if (off >= static_cast<int32_t>(kIndexWindow)) return false;
  return passed_[message_index % kIndexWindow];
}

void DatagramGuard::MarkPassed(uint32_t message_index) {
  if (!started_) {
    started_ = true;
    lowest_ = message_index;
  }
  const int32_t off = Diff24(message_index, lowest_);
  if (off < 0) return;
  if (off >= static_cast<int32_t>(kIndexWindow)) {
    // The window moves up so that this index is its top one; what it passes over counts as
    // passed. Only the bitmap's width is walked, however far the jump.
    const uint32_t shift = static_cast<uint32_t>(off) - (kIndexWindow - 1);
    if (shift >= kIndexWindow) {
      passed_.reset();
    } else {
      for (uint32_t i = 0; i < shift; ++i) passed_.reset((lowest_ + i) % kIndexWindow);
    }
    lowest_ = (lowest_ + shift) & 0xFFFFFF;
  }
  passed_.set(message_index % kIndexWindow);
  while (passed_[lowest_ % kIndexWindow]) {
    passed_.reset(lowest_ % kIndexWindow);
    lowest_ = Next24(lowest_);
  }
}

}  // namespace qrvn::raknet
