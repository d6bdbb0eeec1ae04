/*
 * Parses, prints, compares and masks IP addresses and prefixes. Every IPv4 or IPv6 address sits in
 * the same 16-byte array, IPv4 in its last four bytes behind the ::ffff: prefix, and the kind
 * tells the two apart. ParseAddr picks the IPv4 or IPv6 parser, and the IPv6 one calls the IPv4
 * one for a dotted tail. ParsePrefix builds on ParseAddr, and Contains compares addresses after
 * Masked has cleared their host bits.
 */
#include "kit/url/ip.h"

#include <fmt/format.h>

#include <algorithm>

#include "kit/text/quote.h"

namespace kit::url {
namespace {

using kit::text::Quote;

// V4 stores these bytes in front of the address and Is4In6 looks for them.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (at.empty()) return Errorf("ParseAddr({}): {}", Quote(in), msg);
  return Errorf("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at));
}

// Four dotted decimal fields of in[off, end) into `fields`.
Status ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // Only this window is parsed, but errors quote the whole of `in`, so a bad dotted tail is
  // reported with its full IPv6 address.
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A further digit after a lone zero: "0" passes, "01" does not.
      if (digits == 1 && val == 0) {
        return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Checked at each digit, so val cannot overflow however long the field is.
      if (val > 255) return Fail(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Catches ".1.2.3", "1.2.3." and "1..2.3", so no field is stored without a digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      if (pos == 3) return Fail(AddrError(in, "IPv4 address too long"));
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(AddrError(in, "unexpected character", s.substr(i)));
    }
  }
  if (pos < 3) return Fail(AddrError(in, "IPv4 address too short"));
  // The last field has no dot after it to store it in the loop.
  fields[3] = static_cast<uint8_t>(val);
  return Ok();
}

// Fills `ip` from the left and notes in `ellipsis` the byte offset where "::" stood; the gap is
// opened only at the end, when the number of bytes after it is known.
Result<Addr> ParseIPv6(std::string_view in, Zone zone_policy) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
    if (zone_policy == Zone::kRefuse) return Fail(AddrError(in, "IPv6 zone not allowed"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" is taken here because the loop below expects each round to start with a field.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return Addr::V6(ip, std::string(zone));
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      // `off` is the index of the digit just added, so the fifth one fails and an accepted field
      // fits in two bytes.
      if (off > 3) return Fail(AddrError(in, "IPv6 field has more than 4 hex digits", s));
    }
    if (off == 0) {
      return Fail(AddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // The digits read as hex so far are dropped, and the field is parsed again as decimal from its
    // start.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(AddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      size_t end = in.size() - (zone.empty() ? 0 : zone.size() + 1);
      KIT_TRY(ParseIPv4Fields(in, end - s.size(), end, ip.data() + i));
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s));
    // Refuses a lone trailing colon, and ensures that s[0] exists after the colon is removed.
    if (s.size() == 1) {
      return Fail(AddrError(in, "colon must be followed by more characters", s));
    }
    s = s.substr(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s = s.substr(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when 16 bytes were filled too early, as by a ninth field.
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    int n = 16 - i;
    // Moves the bytes after "::" to the end, last one first so that overlapping ranges stay
    // intact. "1::2" has i = 4 and ellipsis = 2, so n = 12: bytes 2 and 3 go to 14 and 15, and
    // bytes 2 to 13 become zero.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::V6(ip, std::string(zone));
}

}  // namespace

Addr Addr::V4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::kV4;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  return a;
}

Addr Addr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  Addr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

// Sixteen bytes give an IPv6 address even when they hold a mapped IPv4 one; Unmap converts that.
// Other sizes give a default Addr.
Addr Addr::FromBytes(const uint8_t* data, size_t size) {
  if (size == 4) return V4({data[0], data[1], data[2], data[3]});
  if (size == 16) {
    std::array<uint8_t, 16> b;
    std::copy(data, data + 16, b.begin());
    return V6(b);
  }
  return Addr();
}

bool Addr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

// The result is a plain IPv4 address, so a zone on the mapped one is lost.
Addr Addr::Unmap() const { return Is4In6() ? V4(As4()) : *this; }

int Addr::BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

std::array<uint8_t, 4> Addr::As4() const {
  if (Is4() || Is4In6()) return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return {};
}

bool Addr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  return Is6() && bytes_ == std::array<uint8_t, 16>{};
}

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (!Is6()) return false;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return bytes_ == one;
}

std::string Addr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    auto group = [&](int g) {
      return static_cast<unsigned>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    };
    int zero_start = -1, zero_len = 0;
    for (int g = 0; g < 8; ++g) {
      int e = g;
      while (e < 8 && group(e) == 0) ++e;
      // A single zero group stays "0", and of equal runs the first wins: 2001:db8:0:0:1:0:0:1
      // prints as 2001:db8::1:0:0:1.
      if (e - g >= 2 && e - g > zero_len) {
        zero_start = g;
        zero_len = e - g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zero_start) {
        out += "::";
        // One less than the run, because the loop's own ++g adds the last step.
        g += zero_len - 1;
        continue;
      }
      if (g > 0 && g != zero_start + zero_len) out.push_back(':');  // "::" separates already
      out += fmt::format("{:x}", group(g));
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<Addr> ParseAddr(std::string_view s, Zone zone) {
  for (char c : s) {
    switch (c) {
      case '.': {
        std::array<uint8_t, 4> b{};
        KIT_TRY(ParseIPv4Fields(s, 0, s.size(), b.data()));
        return Addr::V4(b);
      }
      case ':':
        return ParseIPv6(s, zone);
      case '%':
        return Fail(AddrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Fail(AddrError(s, "unable to parse IP"));
}

bool Prefix::IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b = addr_.As16();
  // IPv4 bits start after the 96 bits in front of them: a /8 keeps 104 bits, which is bytes 0 to
  // 12.
  int total = addr_.Is4() ? 96 + bits_ : bits_;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(total - 8 * i, 0, 8);
    // The low byte of the shifted value is the mask: keep = 4 gives 0xf0, 8 gives 0xff and 0 gives
    // 0x00.
    b[i] = static_cast<uint8_t>(b[i] & (0xff00 >> keep));
  }
  Addr a = addr_.Is4() ? Addr::V4({b[12], b[13], b[14], b[15]}) : Addr::V6(b);
  return Prefix(a, bits_);
}

// The families must match, so an IPv4 prefix does not contain a mapped IPv6 address. The zone of
// `ip` is ignored.
bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4()) return false;
  Prefix p(ip.WithZone({}), bits_);
  return p.Masked().addr_ == Masked().addr_;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail(Errorf("netip.ParsePrefix({}): {}", Quote(s), msg));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return fail(ip.error().Message());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = s.substr(slash + 1);
  std::string bad = "bad bits after slash: " + Quote(bits_text);
  // Refuses "08" and "+8" but lets "0" through; a single character that is no digit fails in the
  // loop below.
  if (bits_text.empty() || (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9'))) {
    return fail(bad);
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return fail(bad);
    bits = bits * 10 + (c - '0');
    // Stops a long run of digits before `bits` can overflow; the limit for the address family
    // follows the loop.
    if (bits > 1000) return fail("prefix length out of range");
  }
  if (bits > ip->BitLen()) return fail("prefix length out of range");
  return Prefix(*ip, bits);
}

}  // namespace kit::url
