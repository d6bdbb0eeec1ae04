/*
 * Turns RakNet handshake and control messages into bytes and back, and recognises unconnected
 * pongs. Each Marshal appends fields to a buffer in wire order through the Put helpers. Unmarshal
 * runs either on the Reader cursor, whose failure is sticky so that a single Done at the end
 * reports any short read, or on fixed offsets after a length check. PutAddr and ReadAddr define
 * the address layout both directions rely on. The only shared mutable state is the mutex-guarded
 * table of encoded first requests.
 */
#include "qrvn/internal/raknet/message.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "kit/base/bytes.h"

namespace qrvn::raknet {

using kit::Fail;
using kit::Ok;
using kit::Status;

// Allocated and never freed, so the reference stays usable even while other static objects are
// being destroyed at exit.
const kit::Error& ErrUnexpectedEnd = *new kit::Error("unexpected EOF");

namespace {

void PutU16(Bytes& out, uint16_t v) { kit::AppendU16BE(out, v); }
void PutU32(Bytes& out, uint32_t v) { kit::AppendU32BE(out, v); }
void PutU64(Bytes& out, uint64_t v) {
  const size_t n = out.size();
  // The buffer grows first and data() is taken afterwards, because resize may move the storage.
  out.resize(n + 8);
  kit::PutU64BE(out.data() + n, v);
}
void PutMagic(Bytes& out) { out.insert(out.end(), kMagic.begin(), kMagic.end()); }

// A cursor over a message; every read past the end fails the whole read.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  // pos_ never passes in_.size(), so the subtraction cannot wrap.
  bool Has(size_t n) const { return in_.size() - pos_ >= n; }
  size_t Left() const { return in_.size() - pos_; }
  // A failed read yields 0 and leaves the position alone, so callers may read several fields in a
  // row and check once with Done.
  uint8_t U8() { return ok(1) ? in_[pos_++] : 0; }
  uint16_t U16() { return Take<uint16_t>(2); }
  uint32_t U32() { return Take<uint32_t>(4); }
  uint64_t U64() { return Take<uint64_t>(8); }
  void Skip(size_t n) {
    if (ok(n)) pos_ += n;
  }
  bool ReadAddress(Addr& a) {
    if (failed_) return false;
    size_t n = 0;
    // ReadAddr sets n only on success, so the cursor moves by 7 or 29 bytes, or stays put and the
    // reader is marked failed.
    auto r = raknet::ReadAddr(in_.subspan(pos_), n);
    if (!r) {
      failed_ = true;
      return false;
    }
    a = *r;
    pos_ += n;
    return true;
  }
  // Reports only reads past the end; bytes left over after the last field are not an error.
  Status Done() const { return failed_ ? Status(Fail(ErrUnexpectedEnd)) : Ok(); }

 private:
  bool ok(size_t n) {
    // Once one read fails, all later ones fail too, even if they would fit; otherwise a small
    // field after a missing large one would be filled from the wrong bytes.
    if (failed_ || !Has(n)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  template <class T>
  T Take(size_t n) {
    if (!ok(n)) return 0;
    T v = kit::LoadBE<T>(in_.data() + pos_, static_cast<int>(n));
    pos_ += n;
    return v;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The rules of the accepted message for the system addresses and the two times that follow.
bool ReadSystemAddresses(Reader& r, std::vector<Addr>& out, int64_t& t1, int64_t& t2) {
  out.clear();
  // The list carries no count: it ends after 20 addresses or when exactly 16 bytes, the two times,
  // remain. With two IPv4 addresses, 30 bytes are left, then 23, then 16, and the loop stops.
  while (out.size() < kSystemAddresses && r.Left() != 16) {
    Addr a;
    if (!r.ReadAddress(a)) return false;
    out.push_back(a);
  }
  if (!r.Has(16)) {
    // Reached only after a full 20 addresses with too little behind them. The skip cannot succeed;
    // it is there to mark the reader failed, so that the caller's Done returns the error.
    r.Skip(16);
    return false;
  }
  t1 = static_cast<int64_t>(r.U64());
  t2 = static_cast<int64_t>(r.U64());
  return true;
}

// Writes exactly 20 entries: missing ones become the empty IPv4 address, 7 bytes each, and those
// past the twentieth are left out.
void PutSystemAddresses(Bytes& out, const std::vector<Addr>& addrs) {
  for (size_t i = 0; i < kSystemAddresses; ++i) PutAddr(out, i < addrs.size() ? addrs[i] : Addr{});
}

}  // namespace

Addr Addr::FromSocksaddr(const kit::net::Socksaddr& s) {
  Addr a;
  // The port is not copied either in this case, so the result equals a default Addr.
  if (!s.IsIp()) return a;
  const auto ip = s.Addr().Unmap();
  a.port = s.Port();
  if (ip.Is4()) {
    const auto b = ip.Asio().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.v6 = true;
    const auto b = ip.Asio().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  }
  return a;
}

kit::net::Socksaddr Addr::ToSocksaddr() const {
  namespace ip = boost::asio::ip;
  if (v6) {
    ip::address_v6::bytes_type b;
    std::copy_n(this->ip.begin(), 16, b.begin());
    return kit::net::Socksaddr(kit::net::IpAddr(ip::address(ip::address_v6(b))), port);
  }
  ip::address_v4::bytes_type b;
  std::copy_n(this->ip.begin(), 4, b.begin());
  return kit::net::Socksaddr(kit::net::IpAddr(ip::address(ip::address_v4(b))), port);
}

void PutAddr(Bytes& out, const Addr& a) {
  if (!a.v6) {
    out.push_back(0x04);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(~a.ip[i]));
    PutU16(out, a.port);
    return;
  }
  out.push_back(0x06);
  out.push_back(23);  // AF_INET6 of the original platform, little-endian
  out.push_back(0);
  PutU16(out, a.port);
  PutU32(out, 0);  // flow information
  out.insert(out.end(), a.ip.begin(), a.ip.end());
  PutU32(out, 0);  // scope
}

kit::Result<Addr> ReadAddr(std::span<const uint8_t> in, size_t& size) {
  if (in.empty()) return Fail(ErrUnexpectedEnd);
  Addr a;
  if (in[0] == 4 || in[0] == 0) {
    if (in.size() < 7) return Fail(ErrUnexpectedEnd);
    for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<uint8_t>(~in[1 + i]);
    a.port = kit::GetU16BE(in.data() + 5);
    size = 7;
    return a;
  }
  // 29 is 1 type byte, 2 of family, 2 of port, 4 of flow information, 16 of address and 4 of
  // scope. Only port and address are kept, hence the offsets 3 and 9.
  if (in.size() < 29) return Fail(ErrUnexpectedEnd);
  a.v6 = true;
  a.port = kit::GetU16BE(in.data() + 3);
  std::copy_n(in.data() + 9, 16, a.ip.begin());
  size = 29;
  return a;
}

Bytes ConnectedPing::Marshal() const {
  Bytes out{kConnectedPing};
  PutU64(out, static_cast<uint64_t>(ping_time));
  return out;
}
Status ConnectedPing::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  // A short message still stores 0 here, so the field means something only when the returned
  // status is Ok.
  ping_time = static_cast<int64_t>(r.U64());
  return r.Done();
}

Bytes ConnectedPong::Marshal() const {
  Bytes out{kConnectedPong};
  PutU64(out, static_cast<uint64_t>(ping_time));
  PutU64(out, static_cast<uint64_t>(pong_time));
  return out;
}
Status ConnectedPong::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  ping_time = static_cast<int64_t>(r.U64());
  pong_time = static_cast<int64_t>(r.U64());
  return r.Done();
}

Bytes ConnectionRequest::Marshal() const {
  Bytes out{kConnectionRequest};
  PutU64(out, static_cast<uint64_t>(client_guid));
  PutU64(out, static_cast<uint64_t>(request_time));
  out.push_back(secure ? 1 : 0);
  return out;
}
Status ConnectionRequest::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  client_guid = static_cast<int64_t>(r.U64());
  request_time = static_cast<int64_t>(r.U64());
  secure = r.U8() != 0;
  return r.Done();
}

Bytes ConnectionRequestAccepted::Marshal() const {
  Bytes out{kConnectionRequestAccepted};
  PutAddr(out, client_address);
  PutU16(out, system_index);
  PutSystemAddresses(out, system_addresses);
  PutU64(out, static_cast<uint64_t>(request_time));
  PutU64(out, static_cast<uint64_t>(accepted_time));
  return out;
}
Status ConnectionRequestAccepted::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  if (!r.ReadAddress(client_address)) return r.Done();
  system_index = r.U16();
  // Stops before the list is touched when the index was cut short, so system_addresses keeps its
  // old contents.
  KIT_TRY(r.Done());
  // The result can be ignored because each way it returns false also marks the reader failed,
  // which Done then reports.
  ReadSystemAddresses(r, system_addresses, request_time, accepted_time);
  return r.Done();
}

Bytes NewIncomingConnection::Marshal() const {
  Bytes out{kNewIncomingConnection};
  PutAddr(out, server_address);
  PutSystemAddresses(out, system_addresses);
  PutU64(out, static_cast<uint64_t>(ping_time));
  PutU64(out, static_cast<uint64_t>(pong_time));
  return out;
}
Status NewIncomingConnection::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  if (!r.ReadAddress(server_address)) return r.Done();
  ReadSystemAddresses(r, system_addresses, ping_time, pong_time);
  return r.Done();
}

const Bytes& OpenConnectionRequest1::Marshal() const {
  static std::mutex mu;
  static auto* kept = new std::map<std::pair<uint8_t, uint16_t>, Bytes>;
  std::lock_guard lock(mu);
  // Map nodes do not move when others are inserted, and an entry is filled only while empty. The
  // returned reference can therefore be read after the lock is released.
  auto& b = (*kept)[{protocol, mtu}];
  if (b.empty()) {
    b.push_back(kOpenConnectionRequest1);
    PutMagic(b);
    b.push_back(protocol);
    // 28 is the IPv4 header (20) plus the UDP header (8): an MTU of 1492 gives a 1464-byte
    // message. The resize only ever grows, so a tiny MTU still leaves the 18 bytes of identifier,
    // magic and protocol.
    const size_t total = mtu > 28 ? mtu - 28u : 0u;
    if (b.size() < total) b.resize(total, 0);
  }
  return b;
}
Status OpenConnectionRequest1::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() < 17) return Fail(ErrUnexpectedEnd);
  protocol = in[16];
  // Reverses the padding: the identifier byte was removed before this call, so 1463 bytes + 1 + 28
  // gives 1492.
  mtu = static_cast<uint16_t>(in.size() + 1 + 28);
  return Ok();
}

Bytes OpenConnectionReply1::Marshal() const {
  Bytes out{kOpenConnectionReply1};
  PutMagic(out);
  PutU64(out, server_guid);
  out.push_back(server_has_security ? 1 : 0);
  if (server_has_security) PutU32(out, cookie);
  PutU16(out, mtu);
  return out;
}
Status OpenConnectionReply1::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() < 27) return Fail(ErrUnexpectedEnd);
  const uint8_t sec = in[24];
  // 27 is magic 16, identifier 8, security byte 1 and MTU 2; a security byte of 1 adds a 4-byte
  // cookie, making 31. Checking before any assignment leaves the struct unchanged on failure.
  if (in.size() < 27 + 4 * size_t{sec}) return Fail(ErrUnexpectedEnd);
  Reader r(in);
  r.Skip(16);
  server_guid = r.U64();
  server_has_security = r.U8() != 0;
  cookie = server_has_security ? r.U32() : 0;
  mtu = r.U16();
  return r.Done();
}

Bytes OpenConnectionRequest2::Marshal() const {
  Bytes out{kOpenConnectionRequest2};
  PutMagic(out);
  if (server_has_security) {
    PutU32(out, cookie);
    out.push_back(0);  // no client challenge
  }
  PutAddr(out, server_address);
  PutU16(out, mtu);
  PutU64(out, client_guid);
  return out;
}
Status OpenConnectionRequest2::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  r.Skip(16);
  // The message has no field saying whether a cookie is present, so the caller must set
  // server_has_security before decoding; a wrong value shifts every later field.
  if (server_has_security) {
    cookie = r.U32();
    r.Skip(1);
  }
  // A failure here needs no check: the following reads return 0 and Done reports it.
  r.ReadAddress(server_address);
  mtu = r.U16();
  client_guid = r.U64();
  return r.Done();
}

Bytes OpenConnectionReply2::Marshal() const {
  Bytes out{kOpenConnectionReply2};
  PutMagic(out);
  PutU64(out, server_guid);
  PutAddr(out, client_address);
  PutU16(out, mtu);
  out.push_back(security ? 1 : 0);
  return out;
}
Status OpenConnectionReply2::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() < 24) return Fail(ErrUnexpectedEnd);
  Reader r(in);
  r.Skip(16);
  server_guid = r.U64();
  if (!r.ReadAddress(client_address)) return r.Done();
  // The address length is known only once it is read, so the remaining MTU and security byte are
  // checked now: 34 bytes in all for IPv4, 56 for IPv6.
  if (in.size() < 24 + client_address.Size() + 3) return Fail(ErrUnexpectedEnd);
  mtu = r.U16();
  security = r.U8() != 0;
  return r.Done();
}

Bytes IncompatibleProtocolVersion::Marshal() const {
  Bytes out{kIncompatibleProtocolVersion, server_protocol};
  PutMagic(out);
  PutU64(out, server_guid);
  return out;
}
Status IncompatibleProtocolVersion::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() < 25) return Fail(ErrUnexpectedEnd);
  // Here the version byte comes before the magic, which puts the identifier at 1 + 16 = 17.
  server_protocol = in[0];
  server_guid = kit::GetU64BE(in.data() + 17);
  return Ok();
}

Bytes UnconnectedPing(uint64_t time_ms, uint64_t client_guid) {
  Bytes out{kUnconnectedPing};
  PutU64(out, time_ms);
  PutMagic(out);
  PutU64(out, client_guid);
  return out;
}

Bytes UnconnectedPong(uint64_t time_ms, uint64_t server_guid, std::span<const uint8_t> text) {
  Bytes out{kUnconnectedPong};
  PutU64(out, time_ms);
  PutU64(out, server_guid);
  PutMagic(out);
  PutU16(out, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

bool IsPongTo(std::span<const uint8_t> d, std::span<const uint8_t> time_field) {
  // The size test comes first because it keeps the later offsets in range and d.size() - 35 from
  // wrapping. The fixed part is 1 + 8 + 8 + 16 + 2 = 35 bytes, and the text length must match the
  // rest exactly: a 40-byte pong must declare 5. The server identifier at offset 9 is not
  // compared.
  return d.size() > 34 && d[0] == kUnconnectedPong && time_field.size() == 8 &&
         std::equal(time_field.begin(), time_field.end(), d.begin() + 1) &&
         std::equal(kMagic.begin(), kMagic.end(), d.begin() + 17) &&
         kit::GetU16BE(d.data() + 33) == d.size() - 35;
}

}  // namespace qrvn::raknet
