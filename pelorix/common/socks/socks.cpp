/*
 * Translates SOCKS4, 4a and 5 messages between raw bytes and request structs, addresses and reply
 * codes. The parsers keep no state between calls: they start at the first byte of the span, so a
 * caller short of bytes gathers more and passes the whole message so far again. The byte helpers
 * check no bounds, so a parser tests the length before it reads. SOCKS5 requests, replies and UDP
 * headers share ParseAddress and AppendAddress, while SOCKS4 lays out its own address fields.
 * Names taken from a client pass HasControlChar before they become a destination.
 */
#include "pelorix/common/socks/socks.h"

#include <array>
#include <cstring>

namespace pelorix::common::socks {

namespace {

uint8_t At(std::span<const std::byte> d, size_t i) { return static_cast<uint8_t>(d[i]); }
// Network byte order: 0x01 0xbb gives 1 * 256 + 187 = 443.
uint16_t Port(std::span<const std::byte> d, size_t i) {
  return static_cast<uint16_t>(At(d, i) << 8 | At(d, i + 1));
}
std::string Text(std::span<const std::byte> d, size_t i, size_t n) {
  return std::string(reinterpret_cast<const char*>(d.data()) + i, n);
}
void PutPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}
kit::net::IpAddr Ip4(std::span<const std::byte> d, size_t i) {
  return kit::net::IpAddr::V4(At(d, i), At(d, i + 1), At(d, i + 2), At(d, i + 3));
}
kit::net::IpAddr Ip6(std::span<const std::byte> d, size_t i) {
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), d.data() + i, 16);
  return kit::net::IpAddr(boost::asio::ip::address(boost::asio::ip::address_v6(b)));
}
// A NUL-terminated field starting at i: its length, or npos when the NUL is not there yet.
size_t FieldEnd(std::span<const std::byte> d, size_t i) {
  for (size_t j = i; j < d.size(); ++j) {
    // The result is an index into d, not an offset from i, so callers subtract the start: "bob"
    // starting at 8 yields 11, and 11 - 8 = 3.
    if (At(d, j) == 0) return j;
  }
  return std::string::npos;
}

}  // namespace

bool HasControlChar(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, refusing UTF-8 names.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

namespace {
const kit::Error& MakeInvalidHost() {
  // Built on the first call and never destroyed, so the reference stays valid during program exit.
  static const kit::Error* e = new kit::Error("invalid host name");
  return *e;
}
}  // namespace

const kit::Error& ErrInvalidHost = MakeInvalidHost();

std::string VersionString(Version v) {
  switch (v) {
    case Version::kSocks4:
      return "4";
    case Version::kSocks4A:
      return "4a";
    case Version::kSocks5:
      return "5";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

kit::Result<Version> ParseVersion(std::string_view text) {
  if (text == "4") return Version::kSocks4;
  if (text == "4a") return Version::kSocks4A;
  if (text == "5") return Version::kSocks5;
  return kit::Fail(kit::Errorf("unknown socks version: {}", text));
}

// A user ID or a 4a domain name longer than this is refused, so a client cannot make the
// server buffer without end.
static constexpr size_t kMaxSocks4Field = 255;

// The first 8 bytes are version, command, port and IPv4 address; the user ID starts at 8. For
// "bob" and its NUL, user_end is 11 and the message takes 12 bytes. `out` may be partly filled
// when the result is 0 or an error, so use it only after a positive length.
kit::Result<size_t> ParseSocks4Request(std::span<const std::byte> d, Socks4Request& out) {
  if (d.size() < 8) return 0;
  if (At(d, 0) != kVersion4) return kit::Fail(kit::Errorf("socks4: bad version {}", At(d, 0)));
  out.command = At(d, 1);
  const uint16_t port = Port(d, 2);
  size_t user_end = FieldEnd(d, 8);
  if (user_end == std::string::npos) {
    // 255 bytes with no NUL still wait for more; the 256th fails.
    if (d.size() - 8 > kMaxSocks4Field) return kit::Fail("socks4: user ID too long");
    return 0;
  }
  out.user_id = Text(d, 8, user_end - 8);
  size_t end = user_end + 1;
  // 0.0.0.x with x != 0 announces a 4a domain name after the user ID.
  if (At(d, 4) == 0 && At(d, 5) == 0 && At(d, 6) == 0 && At(d, 7) != 0) {
    // The name starts right after the user ID's NUL. If nothing has arrived there yet, the search
    // finds no NUL and the length below is 0, so the parser waits.
    size_t name_end = FieldEnd(d, end);
    if (name_end == std::string::npos) {
      if (d.size() - end > kMaxSocks4Field) return kit::Fail("socks4: domain name too long");
      return 0;
    }
    std::string name = Text(d, end, name_end - end);
    if (name.empty()) return kit::Fail("socks4: empty domain name");
    if (HasControlChar(name)) return kit::Fail(kit::Error::Wrap(ErrInvalidHost, "socks4"));
    out.destination = Socksaddr::FromHost(name, port);
    end = name_end + 1;
  } else {
    out.destination = Socksaddr(Ip4(d, 4), port);
  }
  return end;
}

std::string EncodeSocks4Request(const Socks4Request& r) {
  std::string out;
  out.push_back(static_cast<char>(kVersion4));
  out.push_back(static_cast<char>(r.command));
  PutPort(out, r.destination.Port());
  // An IPv4-mapped IPv6 address counts as IPv4 here; other IPv6 addresses go out as text in the 4a
  // name field.
  const bool v4 = r.destination.IsIp() && r.destination.Addr().Unmap().Is4();
  if (v4) {
    auto b = r.destination.Addr().Unmap().Asio().to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), 4);
  } else {
    out.append("\0\0\0\x01", 4);
  }
  out.append(r.user_id);
  out.push_back('\0');
  if (!v4) {
    out.append(r.destination.Host());
    out.push_back('\0');
  }
  return out;
}

std::string EncodeSocks4Reply(uint8_t code, const Socksaddr& bound) {
  std::string out;
  out.push_back('\0');
  out.push_back(static_cast<char>(code));
  PutPort(out, bound.Port());
  kit::net::IpAddr ip = bound.Addr().Unmap();
  if (ip.Is4()) {
    auto b = ip.Asio().to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), 4);
  } else {
    out.append(4, '\0');
  }
  return out;
}

kit::Result<size_t> ParseSocks5Greeting(std::span<const std::byte> d,
                                        std::vector<uint8_t>& methods) {
  if (d.size() < 2) return 0;
  if (At(d, 0) != kVersion5) return kit::Fail(kit::Errorf("socks5: bad version {}", At(d, 0)));
  const size_t n = At(d, 1);
  // The list is touched only once all n methods are present; a count of 0 is a complete message of
  // 2 bytes with an empty list.
  if (d.size() < 2 + n) return 0;
  methods.clear();
  for (size_t i = 0; i < n; ++i) methods.push_back(At(d, 2 + i));
  return 2 + n;
}

kit::Result<size_t> ParseSocks5UserPass(std::span<const std::byte> d, std::string& username,
                                        std::string& password) {
  if (d.size() < 2) return 0;
  if (At(d, 0) != 1) {
    return kit::Fail(kit::Errorf("socks5: bad authentication version {}", At(d, 0)));
  }
  const size_t ulen = At(d, 1);
  // The password length sits after the user name, so that byte must be present before it is read.
  // With a 3-byte name it is at index 5, and a 2-byte password makes 3 + 3 + 2 = 8 bytes.
  if (d.size() < 2 + ulen + 1) return 0;
  const size_t plen = At(d, 2 + ulen);
  if (d.size() < 3 + ulen + plen) return 0;
  username = Text(d, 2, ulen);
  password = Text(d, 3 + ulen, plen);
  return 3 + ulen + plen;
}

// Dispatches on the type byte and returns the size including type and port: 1 + 4 + 2 = 7 for
// IPv4, 1 + 16 + 2 = 19 for IPv6, and 4 + n for a name of n bytes.
kit::Result<size_t> ParseAddress(std::span<const std::byte> d, Socksaddr& out) {
  if (d.empty()) return 0;
  switch (At(d, 0)) {
    case 0x01:
      if (d.size() < 7) return 0;
      out = Socksaddr(Ip4(d, 1), Port(d, 5));
      return 7;
    case 0x04:
      if (d.size() < 19) return 0;
      out = Socksaddr(Ip6(d, 1), Port(d, 17));
      return 19;
    case 0x03: {
      if (d.size() < 2) return 0;
      const size_t n = At(d, 1);
      if (n == 0) return kit::Fail("socks: empty domain name");
      if (d.size() < 2 + n + 2) return 0;
      std::string name = Text(d, 2, n);
      if (HasControlChar(name)) return kit::Fail(kit::Error::Wrap(ErrInvalidHost, "socks"));
      out = Socksaddr::FromHost(name, Port(d, 2 + n));
      return 2 + n + 2;
    }
    default:
      return kit::Fail(kit::Errorf("socks: unknown address type {}", At(d, 0)));
  }
}

void AppendAddress(std::string& out, const Socksaddr& a) {
  if (a.IsIp()) {
    kit::net::IpAddr ip = a.Addr().Unmap();
    if (ip.Is4()) {
      out.push_back('\x01');
      auto b = ip.Asio().to_v4().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), 4);
    } else {
      out.push_back('\x04');
      auto b = ip.Asio().to_v6().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), 16);
    }
  } else if (a.IsFqdn()) {
    // The length travels in one byte, so 255 is the longest name it can state; 256 would wrap to
    // 0.
    std::string name = a.Fqdn().substr(0, 255);
    out.push_back('\x03');
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  } else {
    // Neither address nor name: type 1 and four zero bytes, with the port added below as for the
    // other forms.
    out.append("\x01\0\0\0\0", 5);
  }
  PutPort(out, a.Port());
}

kit::Result<size_t> ParseSocks5Request(std::span<const std::byte> d, Socks5Request& out) {
  if (d.size() < 4) return 0;
  if (At(d, 0) != kVersion5) return kit::Fail(kit::Errorf("socks5: bad version {}", At(d, 0)));
  out.command = At(d, 1);
  KIT_ASSIGN_OR_RETURN(size_t n, ParseAddress(d.subspan(3), out.destination));
  // Passed on as 0, since 3 + 0 would make an unfinished request look complete. The reserved byte
  // at index 2 is not checked.
  if (n == 0) return 0;
  return 3 + n;
}

std::string EncodeSocks5Request(const Socks5Request& r) {
  std::string out;
  out.push_back(static_cast<char>(kVersion5));
  out.push_back(static_cast<char>(r.command));
  out.push_back('\0');
  AppendAddress(out, r.destination);
  return out;
}

std::string EncodeSocks5Reply(uint8_t code, const Socksaddr& bound) {
  std::string out;
  out.push_back(static_cast<char>(kVersion5));
  out.push_back(static_cast<char>(code));
  out.push_back('\0');
  if (bound.IsIp()) {
    AppendAddress(out, Socksaddr(bound.Addr().Unmap(), bound.Port()));
  } else {
    // A bound address that is not an IP is written as all zeros, port included, so a domain name
    // never goes into a reply.
    out.append("\x01\0\0\0\0\0\0", 7);
  }
  return out;
}

kit::Result<size_t> ParseSocks5Reply(std::span<const std::byte> d, uint8_t& code,
                                     Socksaddr& bound) {
  if (d.size() < 4) return 0;
  if (At(d, 0) != kVersion5) return kit::Fail(kit::Errorf("socks5: bad version {}", At(d, 0)));
  code = At(d, 1);
  KIT_ASSIGN_OR_RETURN(size_t n, ParseAddress(d.subspan(3), bound));
  if (n == 0) return 0;
  return 3 + n;
}

kit::Result<size_t> ParseUDPHeader(std::span<const std::byte> d, Socksaddr& destination) {
  if (d.size() < 3) return kit::Fail("socks5: invalid packet");
  if (At(d, 2) != 0) return kit::Fail("socks5: fragmented packet");
  KIT_ASSIGN_OR_RETURN(size_t n, ParseAddress(d.subspan(3), destination));
  // A datagram arrives whole, so an address that wants more bytes is an error here, not a reason
  // to wait.
  if (n == 0) return kit::Fail("socks5: invalid packet");
  return 3 + n;
}

std::string EncodeUDPHeader(const Socksaddr& address) {
  std::string out(3, '\0');
  AppendAddress(out, address);
  return out;
}

}  // namespace pelorix::common::socks
