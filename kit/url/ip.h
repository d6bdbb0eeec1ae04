// IP addresses and prefixes with one set of parsing rules: dotted IPv4 without leading zeros,
// IPv6 with at most one "::" and an optional trailing dotted IPv4 part, an optional "%zone" on
// IPv6 where the caller allows it, and prefixes "address/bits".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::url {

class Addr {
 public:
  // An invalid address (IsValid() false), as left by a failed parse.
  Addr() = default;
  static Addr V4(const std::array<uint8_t, 4>& b);
  static Addr V6(const std::array<uint8_t, 16>& b, std::string zone = {});
  // From raw bytes: 4 gives IPv4, 16 gives IPv6; other sizes give an invalid address.
  static Addr FromBytes(const uint8_t* data, size_t size);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an ::ffff:a.b.c.d address; any other address unchanged.
  Addr Unmap() const;
  // 32, 128, or 0 when invalid.
  int BitLen() const;
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;
  // IPv4 as its ::ffff: mapped form; IPv6 as is.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  // IPv4 bytes (also of an ::ffff:a.b.c.d address); zeros otherwise.
  std::array<uint8_t, 4> As4() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;

  // Canonical text: dotted IPv4; IPv6 with the longest run of zero groups as "::" and
  // "::ffff:a.b.c.d" for mapped IPv4; "%zone" appended; "invalid IP" when invalid.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  // IPv4 sorts before IPv6; then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};  // IPv4 kept in the ::ffff: mapped form
  std::string zone_;
};

enum class Zone { kAllow, kRefuse };

// Parses an IPv4 or IPv6 address. Errors read `ParseAddr("<in>"): <reason>`.
Result<Addr> ParseAddr(std::string_view s, Zone zone = Zone::kAllow);

class Prefix {
 public:
  Prefix() = default;  // invalid
  // `bits` is not checked against the address here; IsValid() tells.
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  bool IsValid() const;
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The prefix with host bits cleared.
  Prefix Masked() const;
  // True when `ip` (same family, zone ignored) lies inside the prefix.
  bool Contains(const Addr& ip) const;
  // "address/bits" as given (not masked); "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// Parses "address/bits": bits decimal without sign or leading zero, within the family's
// length; zones refused. Errors read `netip.ParsePrefix("<in>"): <reason>`.
Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace kit::url
