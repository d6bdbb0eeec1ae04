// Private to the stack: IPv4 and IPv6 fragment reassembly (RFC 791, RFC 8200), bounded in
// every direction. A datagram is held until its fragments cover it or its time runs out; any
// overlap between fragments abandons the whole datagram (RFC 5722; done for IPv4 as well), an
// exact duplicate is ignored. The number of datagrams held, the fragments per datagram and the
// bytes held in all of them are limited; to make room the oldest datagram goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kit/netstack/packet.h"

namespace kit::netstack {

struct ReassemblyLimits {
  size_t max_datagrams = 64;
  size_t max_fragments = 128;   // per datagram
  size_t max_bytes = 4 << 20;   // all datagrams together, bookkeeping included
  std::chrono::milliseconds timeout{30000};
};

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome {
    kPending,   // held; more fragments are needed
    kComplete,  // `out` holds the whole packet
    kDropped,   // the fragment (and, for an overlap or a bad length, its datagram) was dropped
  };

  explicit Reassembler(ReassemblyLimits limits) : limits_(limits) {}

  // Takes one fragment (`frag.fragment` is set). On kComplete `out` holds the reassembled IP
  // packet, which is no fragment any more.
  Outcome Add(const Parsed& frag, Clock::time_point now, std::vector<uint8_t>& out);
  // Drops every datagram whose time has run out. `expired` is called for each that had its
  // first fragment, with the datagram's source and destination and the start of that fragment.
  void Expire(Clock::time_point now,
              const std::function<void(const Ip& src, const Ip& dst,
                                       std::span<const uint8_t> first)>& expired);
  std::optional<Clock::time_point> NextDeadline() const;
  // Drops everything held.
  void Clear();

  size_t Bytes() const { return bytes_; }
  size_t Datagrams() const { return table_.size(); }

  struct Counters {
    uint64_t reassembled = 0;
    uint64_t overlaps = 0;     // datagrams abandoned for overlapping fragments
    uint64_t over_limit = 0;   // fragments or datagrams dropped for a limit
    uint64_t timed_out = 0;
  };
  const Counters& Stats() const { return counters_; }

 private:
  struct Key {
    Ip src, dst;
    uint32_t id = 0;
    uint8_t proto = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Datagram {
    Key key;
    Clock::time_point deadline;
    std::map<uint32_t, std::vector<uint8_t>> pieces;  // by offset
    std::vector<uint8_t> first;  // the first fragment's packet, up to what an error quotes
    size_t header_len = 0;       // of `first`
    size_t next_header_at = 0;   // IPv6, in `first`
    uint8_t inner = 0;           // IPv6: the protocol after the fragment header
    uint32_t total = 0;          // data length, once the last fragment came
    bool have_last = false;
    size_t have = 0;             // data bytes held
    size_t cost = 0;             // bytes charged against the limit
    std::list<Key>::iterator age;
  };

  void Drop(std::unordered_map<Key, Datagram, KeyHash>::iterator it);
  bool MakeRoom(size_t need, const Key& keep);
  void Charge(Datagram& d, size_t n);
  void Build(const Datagram& d, std::vector<uint8_t>& out) const;

  ReassemblyLimits limits_;
  std::unordered_map<Key, Datagram, KeyHash> table_;
  std::list<Key> by_age_;  // oldest first
  size_t bytes_ = 0;
  Counters counters_;
};

}  // namespace kit::netstack
