/*
 * Converts between Socksaddr and its wire bytes: appending to a string, parsing bytes already in
 * memory, or reading them from a stream. An AddressFormat supplies the family bytes and the port's
 * place, so the same code serves both layouts. ParseAddress and ReadAddress find the lengths
 * separately, but both hand the address bytes to Make, which keeps their results alike.
 */
#include "kit/net/addr_wire.h"

#include <array>
#include <cstring>

#include "kit/base/bytes.h"

namespace kit::net {

namespace {

// High byte first: port 443 is 0x01bb and goes out as 0x01, 0xbb.
void AppendPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

IpAddr V4From(const std::byte* p) {
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), p, 4);
  return IpAddr(boost::asio::ip::address_v4(b));
}

IpAddr V6From(const std::byte* p) {
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return IpAddr(boost::asio::ip::address_v6(b)).Unmap();
}

// The address length that follows the family byte, given the byte after it (a name's length);
// 0 for an unknown family.
size_t BodyLength(const AddressFormat& f, uint8_t family, uint8_t next) {
  if (family == f.ipv4) return 4;
  if (family == f.ipv6) return 16;
  if (family == f.fqdn) return 1u + next;
  return 0;
}

// Needs a known family and a complete body, as neither is checked here: whatever is not one of the
// two IP families is taken as a name with its length in body[0].
Socksaddr Make(const AddressFormat& f, uint8_t family, const std::byte* body, uint16_t port) {
  if (family == f.ipv4) return Socksaddr(V4From(body), port);
  if (family == f.ipv6) return Socksaddr(V6From(body), port);
  const auto n = static_cast<uint8_t>(body[0]);
  std::string_view name(reinterpret_cast<const char*>(body) + 1, n);
  if (auto ip = IpAddr::Parse(name); ip) return Socksaddr(ip->Unmap(), port);
  return Socksaddr::FromFqdn(std::string(name), port);
}

}  // namespace

Status AppendAddress(std::string& out, const Socksaddr& a, const AddressFormat& f) {
  // Both checks come before the first push, which keeps `out` unchanged on failure. 255 is the
  // most one length byte can hold.
  if (!a.IsIp() && a.Fqdn().size() > 255) return Fail("fqdn too long");
  if (!a.IsValid()) return Fail("unsupported address");
  if (f.port_first) AppendPort(out, a.Port());
  if (a.IsIp()) {
    const IpAddr ip = a.Addr().Unmap();
    if (ip.Is4()) {
      auto b = ip.Asio().to_v4().to_bytes();
      out.push_back(static_cast<char>(f.ipv4));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = ip.Asio().to_v6().to_bytes();
      out.push_back(static_cast<char>(f.ipv6));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    out.push_back(static_cast<char>(f.fqdn));
    out.push_back(static_cast<char>(a.Fqdn().size()));
    out.append(a.Fqdn());
  }
  if (!f.port_first) AppendPort(out, a.Port());
  return Ok();
}

Result<size_t> ParseAddress(std::span<const std::byte> d, const AddressFormat& f,
                            Socksaddr& out) {
  const size_t at = f.port_first ? 2 : 0;
  // BodyLength may need the byte after the family, so both must be there: 4 bytes with the port in
  // front, else 2.
  if (d.size() < at + 2) return 0;
  const auto family = static_cast<uint8_t>(d[at]);
  const size_t body = BodyLength(f, family, static_cast<uint8_t>(d[at + 1]));
  if (body == 0) return Fail(Errorf("unknown address family: {}", family));
  // Family byte, body and port, in either order: the name "a.bc" takes 1 + (1 + 4) + 2 = 8 bytes.
  const size_t total = 1 + body + 2;
  if (d.size() < total) return 0;
  const size_t port_at = f.port_first ? 0 : 1 + body;
  out = Make(f, family, d.data() + at + 1, GetU16BE(d.data() + port_at));
  return total;
}

Task<Result<Socksaddr>> ReadAddress(BufferedReader& r, const AddressFormat& f) {
  // Exactly fits the longest name: its length byte plus 255 characters.
  std::array<std::byte, 256> b;
  uint16_t port = 0;
  if (f.port_first) {
    if (auto st = co_await r.ReadFull(std::span(b).first(2)); !st) {
      co_return Fail(Error::Wrap(st.error(), "read port"));
    }
    port = GetU16BE(b.data());
  }
  if (auto st = co_await r.ReadFull(std::span(b).first(1)); !st) co_return Fail(st.error());
  const auto family = static_cast<uint8_t>(b[0]);
  Status st = Ok();
  if (family == f.ipv4) {
    st = co_await r.ReadFull(std::span(b).first(4));
    if (!st) co_return Fail(Error::Wrap(st.error(), "read ipv4 address"));
  } else if (family == f.ipv6) {
    st = co_await r.ReadFull(std::span(b).first(16));
    if (!st) co_return Fail(Error::Wrap(st.error(), "read ipv6 address"));
  } else if (family == f.fqdn) {
    st = co_await r.ReadFull(std::span(b).first(1));
    // The name lands behind its length byte, the layout Make expects.
    if (st) st = co_await r.ReadFull(std::span(b).subspan(1, static_cast<uint8_t>(b[0])));
    if (!st) co_return Fail(Error::Wrap(st.error(), "read fqdn"));
  } else {
    co_return Fail(Errorf("unknown address family: {}", family));
  }
  if (!f.port_first) {
    // A separate array, because `b` still holds the address bytes for Make.
    std::array<std::byte, 2> p;
    if (auto pst = co_await r.ReadFull(p); !pst) co_return Fail(Error::Wrap(pst.error(), "read port"));
    port = GetU16BE(p.data());
  }
  co_return Make(f, family, b.data(), port);
}

}  // namespace kit::net
