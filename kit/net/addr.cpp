/*
 * Turns text into IP addresses, prefixes and host-and-port destinations and back, and tests
 * whether a prefix covers an address. IP literals go through IpAddr::Parse: Prefix::Parse passes
 * the result on to Make with the bit count, while Socksaddr::FromHost tries it first and otherwise
 * keeps the host as a name. Prefix::Contains masks both sides and compares them. Text that can't
 * be parsed comes back as a failed Result.
 */
#include "kit/net/addr.h"

#include <charconv>

namespace kit::net {

namespace ip = boost::asio::ip;

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return Fail(Errorf("invalid IP address \"{}\"", text));
  return IpAddr(a);
}

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IpAddr(ip::address_v4(ip::address_v4::bytes_type{a, b, c, d}));
}
IpAddr IpAddr::Loopback4() { return IpAddr(ip::address_v4::loopback()); }
IpAddr IpAddr::Loopback6() { return IpAddr(ip::address_v6::loopback()); }
IpAddr IpAddr::Any4() { return IpAddr(ip::address_v4::any()); }
IpAddr IpAddr::Any6() { return IpAddr(ip::address_v6::any()); }

bool IpAddr::IsLoopback() const {
  if (!valid_) return false;
  // Unmapped first, because Asio's IPv6 test accepts just ::1 and would miss ::ffff:127.0.0.1.
  return Unmap().addr_.is_loopback();
}

IpAddr IpAddr::Unmap() const {
  // The check must come first: Asio's mapped conversion throws for an address that is not
  // IPv4-mapped.
  if (Is4In6()) return IpAddr(ip::make_address_v4(ip::v4_mapped, addr_.to_v6()));
  return *this;
}

std::string IpAddr::ToString() const { return valid_ ? addr_.to_string() : std::string(); }

namespace {

// The address as 16 (IPv6) or 4 (IPv4) bytes.
std::array<uint8_t, 16> Bytes(const IpAddr& a, int* len) {
  std::array<uint8_t, 16> out{};
  if (a.Is4()) {
    auto b = a.Asio().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    *len = 4;
  } else {
    // to_v6 throws unless the address is IPv6, and an invalid IpAddr holds a default IPv4 one, so
    // the caller must check validity first.
    out = a.Asio().to_v6().to_bytes();
    *len = 16;
  }
  return out;
}

// Inverse of Bytes. The bytes carry no IPv6 scope, so it is copied from `like`, which must be IPv6
// when len is 16.
IpAddr FromBytes(const std::array<uint8_t, 16>& b, int len, const IpAddr& like) {
  if (len == 4) return IpAddr(ip::address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}));
  return IpAddr(ip::address_v6(b, like.Asio().to_v6().scope_id()));
}

}  // namespace

Result<Prefix> Prefix::Make(IpAddr addr, int bits) {
  if (!addr.IsValid()) return Fail(Error("invalid prefix address"));
  if (bits < 0 || bits > addr.BitLen()) {
    return Fail(Errorf("prefix length {} out of range for {}", bits, addr.ToString()));
  }
  Prefix p;
  p.addr_ = std::move(addr);
  p.bits_ = bits;
  return p;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  KIT_ASSIGN_OR_RETURN(IpAddr addr, IpAddr::Parse(text.substr(0, slash)));
  if (slash == std::string_view::npos) return Make(addr, addr.BitLen());
  auto bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The number must fill the whole text after the slash, so "8x" fails. "0" is accepted but a
  // leading zero as in "08" is not. The range is left to Make.
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty() ||
      (bits_text.size() > 1 && bits_text[0] == '0')) {
    return Fail(Errorf("invalid prefix \"{}\"", text));
  }
  return Make(addr, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  int len = 0;
  auto b = Bytes(addr_, &len);
  for (int i = 0; i < len; ++i) {
    // Number of prefix bits that fall in byte i. With /12, byte 0 keeps 8 (mask 0xff), byte 1
    // keeps 4 (0xff00 >> 4, cut to 0xf0), and later bytes keep 0 (mask 0x00).
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  Prefix p;
  p.addr_ = FromBytes(b, len, addr_);
  p.bits_ = bits_;
  return p;
}

bool Prefix::Contains(const IpAddr& ip) const {
  if (!IsValid() || !ip.IsValid()) return false;
  // An IPv4 prefix also matches IPv4-mapped addresses. For an IPv6 prefix the address stays as it
  // is, so a mapped one is compared as IPv6.
  IpAddr a = addr_.Is4() ? ip.Unmap() : ip;
  if (a.Is4() != addr_.Is4()) return false;
  auto m = Prefix::Make(a, bits_);
  return m && m->Masked().addr_ == Masked().addr_;
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "";
  return fmt::format("{}/{}", addr_.ToString(), bits_);
}

bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  bool non_numeric = false;
  // Starting as if after a dot makes a leading '-' or '.' fail the same checks as one at the start
  // of a later label.
  char last = '.';
  size_t part_len = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++part_len;
    } else if (c >= '0' && c <= '9') {
      ++part_len;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part_len;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (part_len > 63 || part_len == 0) return false;
      part_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop. After a final dot
  // part_len is 0, so the name passes.
  if (last == '-' || part_len > 63) return false;
  return non_numeric;
}

Socksaddr Socksaddr::FromFqdn(std::string fqdn, uint16_t port) {
  Socksaddr s;
  s.fqdn_ = std::move(fqdn);
  s.port_ = port;
  return s;
}

Socksaddr Socksaddr::FromHost(std::string_view host, uint16_t port) {
  // Never fails: a host that is not an IP literal is stored unchecked, so callers test IsValid.
  if (auto ip = IpAddr::Parse(host)) return Socksaddr(*ip, port);
  return FromFqdn(std::string(host), port);
}

Result<Socksaddr> Socksaddr::Parse(std::string_view text) {
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bounds test comes before the read of text[close + 1], so "[::1]" with nothing after the
    // bracket fails.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail(Errorf("invalid address \"{}\"", text));
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    auto ip = IpAddr::Parse(host);
    if (!ip || !ip->Is6()) return Fail(Errorf("invalid address \"{}\"", text));
  } else {
    auto colon = text.rfind(':');
    // A second colon means an unbracketed IPv6 literal, where "::1:80" would not show which part
    // is the port.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return Fail(Errorf("invalid address \"{}\": missing port", text));
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Unsigned, so from_chars refuses "-1". It is wider than 16 bits, so 65536 is read in full and
  // then fails the range check instead of wrapping to 0.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return Fail(Errorf("invalid port in \"{}\"", text));
  }
  Socksaddr s = FromHost(host, static_cast<uint16_t>(port));
  // Catches an empty host, as in ":80", and malformed names, which FromHost lets through.
  if (!s.IsValid()) return Fail(Errorf("invalid host in \"{}\"", text));
  return s;
}

Socksaddr Socksaddr::Unwrap() const {
  Socksaddr s = *this;
  s.addr_ = addr_.Unmap();
  return s;
}

std::string Socksaddr::Host() const { return addr_.IsValid() ? addr_.ToString() : fqdn_; }

std::string Socksaddr::ToString() const {
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.ToString(), port_);
  return fmt::format("{}:{}", Host(), port_);
}

}  // namespace kit::net
