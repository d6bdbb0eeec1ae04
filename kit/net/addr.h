// Addresses: an IP address, an IP prefix, and Socksaddr (an IP address or a domain name, with a
// port), each with a text form.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::net {

// An IPv4 or IPv6 address, or none (invalid).
class IpAddr {
 public:
  IpAddr() = default;
  explicit IpAddr(const boost::asio::ip::address& a) : addr_(a), valid_(true) {}

  // Parses the textual form ("192.0.2.1", "2001:db8::1", "fe80::1%eth0").
  static Result<IpAddr> Parse(std::string_view text);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr Loopback4();
  static IpAddr Loopback6();
  static IpAddr Any4();
  static IpAddr Any6();

  bool IsValid() const { return valid_; }
  bool Is4() const { return valid_ && addr_.is_v4(); }
  bool Is6() const { return valid_ && addr_.is_v6(); }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const { return Is6() && addr_.to_v6().is_v4_mapped(); }
  bool IsLoopback() const;
  bool IsUnspecified() const { return valid_ && addr_.is_unspecified(); }
  bool IsMulticast() const { return valid_ && addr_.is_multicast(); }
  // An IPv4-mapped IPv6 address becomes the plain IPv4 address; others are returned as they are.
  IpAddr Unmap() const;
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  const boost::asio::ip::address& Asio() const { return addr_; }
  std::string ToString() const;  // "" when invalid

  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    return a.valid_ == b.valid_ && (!a.valid_ || a.addr_ == b.addr_);
  }
  friend bool operator<(const IpAddr& a, const IpAddr& b) {
    if (a.valid_ != b.valid_) return !a.valid_;
    return a.valid_ && a.addr_ < b.addr_;
  }

 private:
  boost::asio::ip::address addr_;
  bool valid_ = false;
};

// An address prefix such as "10.0.0.0/8" or "2001:db8::/32".
class Prefix {
 public:
  Prefix() = default;
  // `bits` must not exceed the address length; Parse and Make check it.
  static Result<Prefix> Make(IpAddr addr, int bits);
  // "addr/bits"; a bare address is a single-address prefix.
  static Result<Prefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  const IpAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  bool Contains(const IpAddr& ip) const;
  std::string ToString() const;

  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.addr_ == b.addr_ && a.bits_ == b.bits_;
  }

 private:
  IpAddr addr_;
  int bits_ = 0;
};

// True for a syntactically valid domain name: labels of 1-63 letters, digits, '-' or '_' (not
// starting or ending with '-'), at most 253 characters, an optional final dot.
// A well-formed DNS name: 1..253 characters (254 with a final dot), labels of 1..63 letters,
// digits, "-" or "_", no label starting or ending with "-", and not all digits (so IP literals
// are never names).
bool IsDomainName(std::string_view name);

// A destination: an IP address or a domain name, and a port.
class Socksaddr {
 public:
  Socksaddr() = default;
  Socksaddr(IpAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  static Socksaddr FromFqdn(std::string fqdn, uint16_t port);
  // An IP literal becomes an address, anything else a domain name.
  static Socksaddr FromHost(std::string_view host, uint16_t port);
  // "host:port", "[v6]:port".
  static Result<Socksaddr> Parse(std::string_view text);

  // Has an address, or a syntactically valid domain name.
  bool IsValid() const { return addr_.IsValid() || IsDomainName(fqdn_); }
  bool IsIp() const { return addr_.IsValid(); }
  bool IsFqdn() const { return !addr_.IsValid() && !fqdn_.empty(); }
  const IpAddr& Addr() const { return addr_; }
  const std::string& Fqdn() const { return fqdn_; }
  uint16_t Port() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  // The address unmapped from IPv4-in-IPv6.
  Socksaddr Unwrap() const;

  // The host part: the address or the domain name ("" when neither).
  std::string Host() const;
  // "host:port" with IPv6 addresses in brackets.
  std::string ToString() const;

  friend bool operator==(const Socksaddr& a, const Socksaddr& b) {
    return a.addr_ == b.addr_ && a.fqdn_ == b.fqdn_ && a.port_ == b.port_;
  }

 private:
  IpAddr addr_;
  std::string fqdn_;
  uint16_t port_ = 0;
};

}  // namespace kit::net

template <>
struct fmt::formatter<kit::net::IpAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kit::net::IpAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};
template <>
struct fmt::formatter<kit::net::Socksaddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kit::net::Socksaddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};
