/*
 * Turns prefixes and address ranges into sorted, disjoint lists of inclusive integer ranges, and
 * answers lookups by binary search. A Builder collects raw ranges in any order, and Build sorts
 * and merges them into an immutable set. Find depends on that order, as at most one range can then
 * hold an address. Prefixes goes the other way and cuts each range back into aligned blocks.
 */
#include "pelorix/common/ipset/ipset.h"

#include <algorithm>

namespace pelorix::common::ipset {

namespace {

template <class R>
std::vector<R> Merge(std::vector<R> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const R& a, const R& b) { return a.first < b.first; });
  std::vector<R> out;
  for (const R& r : ranges) {
    // Reversed ranges are dropped here, so the Builder can accept them unchecked.
    if (r.first > r.last) continue;
    // Overlapping or adjacent (the +1 cannot wrap: out.back().last < r.first there).
    if (!out.empty() && (r.first <= out.back().last || r.first - 1 == out.back().last)) {
      // The max matters when a range lies inside the previous one: 10-50 followed by 20-30 must
      // still end at 50.
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

template <class R, class T>
bool Find(const std::vector<R>& ranges, T addr) {
  // The last range whose first address is at most addr.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                             [](T a, const R& r) { return a < r.first; });
  // The list is empty or the address lies below its first range. Otherwise the range before `it`
  // is the only candidate: with 5-7 and 10-50, address 8 steps back to 5-7 and fails on its end.
  if (it == ranges.begin()) return false;
  --it;
  return addr <= it->last;
}

// Zero bits need their own case, because shifting by the full width is undefined in C++.
// Mask32(24) gives 0xffffff00.
U128 Mask128(int bits) { return bits == 0 ? U128{0} : ~U128{0} << (128 - bits); }
uint32_t Mask32(int bits) { return bits == 0 ? 0u : ~uint32_t{0} << (32 - bits); }

}  // namespace

namespace {

// Cuts [first, last] into aligned blocks: each the largest that starts at `first`, is aligned
// to its size and ends within the range. `emit` gets (start, prefix length).
template <class U, int kBits, class Emit>
void CoverRange(U first, U last, Emit emit) {
  // Needs first <= last. For 4 to 9 in 32 bits, the block at 4 grows to 4 addresses (8 would be
  // misaligned) and is emitted as /30; the block at 8 stops at 2 addresses, as 4 would pass 9, and
  // is emitted as /31.
  for (;;) {
    int host = 0;
    // Grow the block while one of host + 1 bits stays aligned at `first` and within `last`.
    while (host < kBits) {
      const int next = host + 1;
      // The whole address space is tested apart, since U(1) << kBits would be undefined.
      if (next == kBits) {
        if (first == 0 && last == ~U(0)) host = next;
        break;
      }
      const U mask = (U(1) << next) - 1;
      if ((first & mask) != 0 || last - first < mask) break;
      host = next;
    }
    emit(first, kBits - host);
    const U end = first + (host == kBits ? ~U(0) : (U(1) << host) - 1);
    // Must come before the increment: when last is the highest address, end + 1 would wrap to 0
    // and the loop would start over.
    if (end >= last) return;
    first = end + 1;
  }
}

}  // namespace

std::vector<kit::net::Prefix> IPSet::Prefixes() const {
  std::vector<kit::net::Prefix> out;
  for (const auto& r : v4_) {
    CoverRange<uint32_t, 32>(r.first, r.last, [&](uint32_t start, int bits) {
      auto p =
          kit::net::Prefix::Make(kit::net::IpAddr::V4(uint8_t(start >> 24), uint8_t(start >> 16),
                                                      uint8_t(start >> 8), uint8_t(start)),
                                 bits);
      if (p) out.push_back(*p);
    });
  }
  for (const auto& r : v6_) {
    CoverRange<U128, 128>(r.first, r.last, [&](U128 start, int bits) {
      boost::asio::ip::address_v6::bytes_type b;
      // Writes the lowest byte last, giving the network order that ToU128 reads back.
      for (int i = 15; i >= 0; --i) {
        b[i] = static_cast<unsigned char>(start & 0xff);
        start >>= 8;
      }
      auto p = kit::net::Prefix::Make(
          kit::net::IpAddr(boost::asio::ip::address(boost::asio::ip::address_v6(b))), bits);
      if (p) out.push_back(*p);
    });
  }
  return out;
}

// The first byte becomes the most significant, so comparing the integers orders addresses as their
// bytes do.
U128 ToU128(const std::array<unsigned char, 16>& bytes) {
  U128 v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

void IPSet::Builder::Add(const kit::net::Prefix& prefix) {
  const auto& a = prefix.Addr().Asio();
  if (!prefix.IsValid()) return;
  if (a.is_v4()) {
    uint32_t m = Mask32(prefix.Bits());
    uint32_t first = a.to_v4().to_uint() & m;
    v4_.push_back({first, first | ~m});
  } else {
    U128 m = Mask128(prefix.Bits());
    U128 first = ToU128(a.to_v6().to_bytes()) & m;
    v6_.push_back({first, first | ~m});
  }
}

// Both ends are inclusive. Ends of different families add nothing.
void IPSet::Builder::AddRange(const kit::net::IpAddr& first, const kit::net::IpAddr& last) {
  if (first.Is4() && last.Is4()) {
    v4_.push_back({first.Asio().to_v4().to_uint(), last.Asio().to_v4().to_uint()});
  } else if (first.Is6() && last.Is6()) {
    v6_.push_back(
        {ToU128(first.Asio().to_v6().to_bytes()), ToU128(last.Asio().to_v6().to_bytes())});
  }
}

std::shared_ptr<const IPSet> IPSet::Builder::Build() {
  auto set = std::make_shared<IPSet>();
  set->v4_ = Merge(std::move(v4_));
  set->v6_ = Merge(std::move(v6_));
  // Leaves the builder empty, so it can be filled again for another set.
  v4_.clear();
  v6_.clear();
  return set;
}

kit::Result<std::shared_ptr<const IPSet>> IPSet::FromPrefixes(
    std::span<const std::string> entries) {
  Builder b;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    auto prefix = kit::net::Prefix::Parse(e);
    // Looks for a zone only after a successful parse, so the parser's own message wins for
    // malformed text. The first bad entry ends the call and no partial set is returned.
    if (prefix && e.find('%') != std::string::npos) {
      prefix = kit::Fail(
          kit::Errorf("invalid prefix \"{}\": IPv6 zones cannot be present in a prefix", e));
    }
    if (!prefix) return kit::Fail(kit::Wrapf(prefix.error(), "parse [{}]", i));
    b.Add(*prefix);
  }
  return b.Build();
}

std::shared_ptr<const IPSet> IPSet::FromSortedRanges(std::vector<Range4> v4,
                                                     std::vector<Range6> v6) {
  auto set = std::make_shared<IPSet>();
  set->v4_ = std::move(v4);
  set->v6_ = std::move(v6);
  return set;
}

bool IPSet::Contains4(uint32_t addr) const { return Find(v4_, addr); }
bool IPSet::Contains6(U128 addr) const { return Find(v6_, addr); }

bool IPSet::Contains(const kit::net::IpAddr& addr) const {
  if (addr.Is4()) return Contains4(addr.Asio().to_v4().to_uint());
  if (addr.Is6()) {
    auto v6 = addr.Asio().to_v6();
    // The integer form carries no zone, so a zoned address has to be rejected before conversion.
    if (v6.scope_id() != 0) return false;
    return Contains6(ToU128(v6.to_bytes()));
  }
  return false;
}

}  // namespace pelorix::common::ipset
