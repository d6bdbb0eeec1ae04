/*
 * Writes and reads the basic pieces of a DNS message: big-endian integers, byte runs and domain
 * names with compression pointers. The writer appends to one buffer and remembers where name
 * suffixes start, so that later names can point back to them; undoing a write must drop those
 * memories as well. The reader moves a position through the message and advances it only when a
 * read succeeds.
 */
#include "kit/dns/internal/wire.h"

#include "kit/base/bytes.h"
#include "kit/dns/msg.h"
#include "kit/dns/name.h"

namespace kit::dns::internal {

void Writer::U16(uint16_t v) { AppendU16BE(buf_, v); }
void Writer::U32(uint32_t v) { AppendU32BE(buf_, v); }
// Overwrites two bytes in place without growing the buffer, so offset + 2 must not exceed what is
// already written.
void Writer::PutU16At(size_t offset, uint16_t v) { PutU16BE(buf_.data() + offset, v); }

Status Writer::Name(std::string_view name, bool compressible) {
  // Both failures of this method come before the first byte is written, so they leave the buffer
  // unchanged.
  if (!IsFqdn(name)) return Fail(Errorf("domain name not fully qualified: {}", name));
  KIT_ASSIGN_OR_RETURN(auto labels, SplitLabels(name));
  const bool compress = compress_ && compressible;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (compress) {
      // The key is the rest of the name as length-prefixed labels, which keeps label borders
      // distinct even when a label contains a dot.
      std::string key;
      for (size_t j = i; j < labels.size(); ++j) {
        key.push_back(static_cast<char>(labels[j].size()));
        key += labels[j];
      }
      auto it = targets_.find(key);
      if (it != targets_.end()) {
        // The two top bits mark a pointer and 14 bits hold the offset: 12 becomes 0xC00C. A
        // pointer ends the name, so no zero byte follows.
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return {};
      }
      // Offsets from 0x4000 up do not fit 14 bits, so suffixes that start there are never offered
      // as targets.
      if (buf_.size() < 0x4000) {
        targets_.emplace(key, static_cast<uint16_t>(buf_.size()));
        target_log_.emplace_back(buf_.size(), std::move(key));
      }
    }
    U8(static_cast<uint8_t>(labels[i].size()));
    Bytes(labels[i]);
  }
  U8(0);
  return {};
}

void Writer::Rollback(size_t mark) {
  buf_.resize(mark);
  // Offsets are logged in rising order, so popping from the back finds every suffix at or after
  // `mark`. One left behind would make a later name point at removed or replaced bytes.
  while (!target_log_.empty() && target_log_.back().first >= mark) {
    targets_.erase(target_log_.back().second);
    target_log_.pop_back();
  }
}

Result<uint8_t> Reader::U8() {
  if (remaining() < 1) return Fail(ErrShortRead);
  return msg_[pos_++];
}

Result<uint16_t> Reader::U16() {
  if (remaining() < 2) return Fail(ErrShortRead);
  uint16_t v = GetU16BE(msg_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t> Reader::U32() {
  if (remaining() < 4) return Fail(ErrShortRead);
  uint32_t v = GetU32BE(msg_.data() + pos_);
  pos_ += 4;
  return v;
}

// Returns a view into the message rather than a copy, so it is valid only as long as the message
// bytes are.
Result<std::span<const uint8_t>> Reader::Bytes(size_t n) {
  if (remaining() < n) return Fail(ErrShortRead);
  auto b = msg_.subspan(pos_, n);
  pos_ += n;
  return b;
}

Result<std::string> Reader::Name() {
  // Every pointer must lead strictly before the start of the run of labels it ends, so the
  // walk always moves backwards and ends: loops and forward pointers are refused.
  size_t p = pos_;
  size_t limit = end_;  // inline labels of the name itself stay within the current bound
  size_t run_start = pos_;
  size_t after = 0;  // where reading resumes: after the first pointer, else after the name
  bool jumped = false;
  // Starts at 1 to count the closing zero byte.
  size_t wire = 1;
  std::vector<std::string> labels;
  for (;;) {
    if (p >= limit) return Fail(ErrShortRead);
    uint8_t c = msg_[p];
    if (c == 0) {
      ++p;
      break;
    }
    switch (c & 0xC0) {
      case 0x00: {
        if (p + 1 + c > limit) return Fail(ErrShortRead);
        wire += c + 1;
        if (wire > kMaxNameWireLength) return Fail("domain name longer than 255 bytes");
        labels.emplace_back(reinterpret_cast<const char*>(msg_.data() + p + 1), c);
        p += 1 + c;
        break;
      }
      case 0xC0: {
        if (p + 2 > limit) return Fail(ErrShortRead);
        size_t target = ((c & 0x3F) << 8) | msg_[p + 1];
        if (target >= msg_.size()) {
          return Fail(Errorf("compression pointer at offset {} out of range: {}", p, target));
        }
        if (target >= run_start) {
          return Fail(Errorf("compression pointer loop: pointer at offset {} leads forward to {}",
                             p, target));
        }
        // Only the first pointer fixes where reading resumes; later ones lie elsewhere in the
        // message.
        if (!jumped) {
          after = p + 2;
          jumped = true;
        }
        run_start = target;
        p = target;
        // A target may lie outside the section being read, so from here only the message end
        // bounds the walk.
        limit = msg_.size();
        break;
      }
      default:
        return Fail(Errorf(
            "bad label length byte 0x{:02x} at offset {} (labels are at most 63 bytes)", c, p));
    }
  }
  pos_ = jumped ? after : p;
  return JoinLabels(labels);
}

}  // namespace kit::dns::internal
