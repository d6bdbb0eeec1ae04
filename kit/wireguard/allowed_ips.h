// The allowed IPs of a device's peers as a longest-prefix table: which peer a packet's address
// belongs to. Built when the peers change, asked for every packet sent and received, so a
// lookup costs one hash probe per prefix length in use, not a scan of every peer's prefixes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kit/net/addr.h"

namespace kit::wireguard {

template <class T>
class AllowedIps {
 public:
  // `prefix` belongs to `value` from now on: a prefix given before (with any host bits) is taken
  // from its earlier owner, as a device moves an allowed IP to the peer configured last.
  // A prefix within ::ffff:0:0/96 is the IPv4 prefix it maps (::ffff:10.0.0.0/104 is
  // 10.0.0.0/8), since mapped addresses are looked up as IPv4; a shorter IPv6 prefix stays IPv6.
  void Insert(const kit::net::Prefix& prefix, T value) {
    if (!prefix.IsValid()) return;
    kit::net::IpAddr addr = prefix.Addr();
    int bits = prefix.Bits();
    if (addr.Is4In6() && bits >= kMappedBits) {
      addr = addr.Unmap();
      bits -= kMappedBits;
    }
    std::vector<Level>& levels = addr.Is4() ? v4_ : v6_;
    auto it = std::find_if(levels.begin(), levels.end(),
                           [bits](const Level& l) { return l.bits <= bits; });
    if (it == levels.end() || it->bits != bits) it = levels.insert(it, Level{bits, {}});
    it->values.insert_or_assign(Masked(Word(addr), bits), std::move(value));
  }

  // The value of the longest prefix holding `addr` (an IPv4-mapped IPv6 address is looked up as
  // IPv4), or nothing.
  std::optional<T> Lookup(const kit::net::IpAddr& addr) const {
    if (!addr.IsValid()) return std::nullopt;
    const kit::net::IpAddr a = addr.Unmap();
    const Key word = Word(a);
    for (const Level& level : a.Is4() ? v4_ : v6_) {
      auto found = level.values.find(Masked(word, level.bits));
      if (found != level.values.end()) return found->second;
    }
    return std::nullopt;
  }

  void Clear() {
    v4_.clear();
    v6_.clear();
  }

 private:
  // The length of the ::ffff:0:0/96 prefix that IPv4-mapped addresses share.
  static constexpr int kMappedBits = 96;

  // An address as 128 bits, most significant first; IPv4 fills the top 32.
  struct Key {
    uint64_t hi = 0, lo = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.hi ^ (k.lo * 0x9e3779b97f4a7c15ULL));
    }
  };
  struct Level {
    int bits;
    std::unordered_map<Key, T, KeyHash> values;
  };

  static Key Word(const kit::net::IpAddr& a) {
    Key k;
    if (a.Is4()) {
      k.hi = static_cast<uint64_t>(a.Asio().to_v4().to_uint()) << 32;
      return k;
    }
    const std::array<unsigned char, 16> b = a.Asio().to_v6().to_bytes();
    for (int i = 0; i < 8; ++i) k.hi = (k.hi << 8) | b[i];
    for (int i = 8; i < 16; ++i) k.lo = (k.lo << 8) | b[i];
    return k;
  }

  static Key Masked(Key k, int bits) {
    auto mask = [](int keep) {
      return keep <= 0 ? 0ULL : keep >= 64 ? ~0ULL : ~0ULL << (64 - keep);
    };
    k.hi &= mask(bits);
    k.lo &= mask(bits - 64);
    return k;
  }

  // Per family, one table per prefix length in use, longest first.
  std::vector<Level> v4_, v6_;
};

}  // namespace kit::wireguard
