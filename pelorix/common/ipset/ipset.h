// Address sets as sorted, non-overlapping range lists, one for IPv4 and one for IPv6, searched
// by bisection. IPv4 ranges never contain IPv6 addresses (IPv4-mapped ones included); an IPv6
// address with a zone is in no set. Lookups never allocate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace pelorix::common::ipset {

using U128 = unsigned __int128;

struct Range4 {
  uint32_t first = 0;
  uint32_t last = 0;
};
struct Range6 {
  U128 first = 0;
  U128 last = 0;
};

class IPSet {
 public:
  class Builder {
   public:
    void Add(const kit::net::Prefix& prefix);
    void AddRange(const kit::net::IpAddr& first, const kit::net::IpAddr& last);
    // Sorts and merges overlapping and adjacent ranges.
    std::shared_ptr<const IPSet> Build();

   private:
    std::vector<Range4> v4_;
    std::vector<Range6> v6_;
  };

  // Parses prefixes or single addresses. Error: "parse [<index>]: <prefix parser message>".
  static kit::Result<std::shared_ptr<const IPSet>> FromPrefixes(
      std::span<const std::string> entries);
  // Adopts ranges that are already sorted and disjoint (binary rule sets); not checked, but an
  // unsorted list only gives wrong answers, never a fault.
  static std::shared_ptr<const IPSet> FromSortedRanges(std::vector<Range4> v4,
                                                       std::vector<Range6> v6);

  bool Contains(const kit::net::IpAddr& addr) const;
  bool Contains4(uint32_t addr) const;
  bool Contains6(U128 addr) const;

  // The set as the fewest prefixes that cover exactly its ranges, IPv4 first.
  std::vector<kit::net::Prefix> Prefixes() const;

  const std::vector<Range4>& V4() const { return v4_; }
  const std::vector<Range6>& V6() const { return v6_; }

 private:
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
};

U128 ToU128(const std::array<unsigned char, 16>& bytes);

}  // namespace pelorix::common::ipset
