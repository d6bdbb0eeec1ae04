/*
 * Turns a dial request into a negotiated stream or packet connection by way of a SOCKS server.
 * DialContext sends "udp" to ListenPacket and wraps the result as a stream; other networks go to
 * Connect. Both dial the server, wrap the socket in a BufferedConn and, for SOCKS5, finish
 * Socks5Handshake before writing the request. Replies are read by small parsers that return 0
 * while bytes are missing and otherwise the length they consumed. In an association the TCP
 * connection carries no payload but stays open beside the UDP socket, and the two are closed
 * together.
 */
#include "pelorix/common/socks/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "kit/base/bytes.h"
#include "pelorix/common/proxyservice/conn.h"

namespace pelorix::common::socks {

namespace {

bool IsPrivate(const kit::net::IpAddr& ip) {
  // Parsed once, on the first call. The results are dereferenced unchecked, so an entry added here
  // must be a valid prefix literal.
  static const kit::net::Prefix kPrivate[] = {
      *kit::net::Prefix::Parse("10.0.0.0/8"), *kit::net::Prefix::Parse("172.16.0.0/12"),
      *kit::net::Prefix::Parse("192.168.0.0/16"), *kit::net::Prefix::Parse("fc00::/7")};
  for (const auto& p : kPrivate) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// Private addresses pass this test too, so a caller that treats them differently has to ask
// IsPrivate first, as AssociatePlaceholder does.
bool IsGlobalUnicast(const kit::net::IpAddr& ip) {
  if (!ip.IsValid() || ip.IsLoopback() || ip.IsUnspecified() || ip.IsMulticast()) return false;
  if (ip.Is4()) {
    // Asio's to_v4 throws for an IPv6 address, so this stays behind the Is4 check.
    auto v4 = ip.Asio().to_v4();
    if (v4 == boost::asio::ip::address_v4::broadcast()) return false;
    return !kit::net::Prefix::Parse("169.254.0.0/16")->Contains(ip);
  }
  return !kit::net::Prefix::Parse("fe80::/10")->Contains(ip);
}

// The address a UDP ASSOCIATE request names, chosen by the kind of destination.
Socksaddr AssociatePlaceholder(const Socksaddr& destination) {
  if (destination.IsIp()) {
    // Unmapping turns an IPv4-mapped IPv6 address into plain IPv4, so that it is compared with the
    // IPv4 ranges and gets the answer of its real family.
    kit::net::IpAddr ip = destination.Addr().Unmap();
    if (IsPrivate(ip)) {
      return Socksaddr(ip.Is4() ? kit::net::IpAddr::Loopback6() : kit::net::IpAddr::Loopback4(), 0);
    }
    if (IsGlobalUnicast(ip)) {
      return Socksaddr(ip.Is4() ? kit::net::IpAddr::Any4() : kit::net::IpAddr::Any6(), 0);
    }
  }
  // Reached by host names and by addresses that are neither private nor global unicast, such as
  // loopback, link-local and multicast ones.
  return Socksaddr(kit::net::IpAddr::Any6(), 0);
}

adapter::Task<kit::Status> ReadExactImpl(BufferedConn& conn, BufferedConn::Parser parse) {
  auto n = co_await conn.ReadMessage(std::move(parse), 1024);
  if (!n) co_return kit::Fail(n.error());
  co_return kit::Ok();
}
// Not a coroutine itself, so callers may pass a lambda in place.
adapter::Task<kit::Status> ReadExact(BufferedConn& conn, BufferedConn::Parser parse) {
  return ReadExactImpl(conn, std::move(parse));
}

adapter::Task<kit::Result<kit::net::IpAddr>> ResolveSystem(std::string host) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(ex);
  // With as_tuple a failed lookup arrives as an error code instead of an exception. The empty
  // service leaves the port at 0; the caller adds the real one.
  auto [ec, results] = co_await resolver.async_resolve(
      host, "", boost::asio::as_tuple(boost::asio::use_awaitable_t<kit::async::Executor>()));
  if (ec) co_return kit::Fail(kit::FromCode(ec, "lookup " + host));
  // The first IPv4 result wins wherever it stands in the list, because a SOCKS4 request has room
  // for an IPv4 address only. With an IPv6 result followed by an IPv4 one, the second is returned.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) co_return kit::net::IpAddr(r.endpoint().address());
  }
  if (!results.empty()) co_return kit::net::IpAddr(results.begin()->endpoint().address());
  co_return kit::Fail(kit::Errorf("lookup {}: no such host", host));
}

// A UDP association: datagrams through the relay the server named, with the SOCKS5 UDP header.
class AssociationConn final : public kit::net::PacketConn {
 public:
  AssociationConn(kit::net::ConnPtr control, kit::net::PacketConnPtr udp, Socksaddr relay)
      : control_(std::move(control)), udp_(std::move(udp)), relay_(std::move(relay)) {}
  ~AssociationConn() override { Close(); }

  // One reader at a time (the association reads on one loop): each datagram lands in the
  // association's buffer, and its payload is copied to `buf`, cut to fit.
  adapter::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    // The buffer is allocated at the first read and reused, so an association that only sends
    // never pays for it.
    if (datagram_.empty()) datagram_.resize(kMaxDatagram);
    KIT_CO_ASSIGN_OR_RETURN(auto p, co_await udp_->ReadFrom(datagram_));
    // Two reserved bytes and a fragment number come before the address.
    if (p.size < 3) co_return kit::Fail("socks5: invalid packet");
    Socksaddr from;
    auto n = ParseAddress(std::span<const std::byte>(datagram_.data() + 3, p.size - 3), from);
    if (!n) co_return kit::Fail(n.error());
    if (*n == 0) co_return kit::Fail("socks5: invalid packet");
    // An IPv4 sender takes 7 bytes (type, address, port), so the payload starts at 10. A 110-byte
    // datagram then holds 100 bytes of payload; a 60-byte `buf` gets the first 60 and the rest is
    // lost, since the next call reads a new datagram.
    size_t off = 3 + *n;
    size_t len = std::min(buf.size(), p.size - off);
    std::memcpy(buf.data(), datagram_.data() + off, len);
    co_return kit::net::Packet{len, from};
  }
  adapter::Task<kit::Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    // Header and payload are joined because they must leave as one datagram. `to` appears only in
    // the header; the packet itself goes to the relay. The string lives in the coroutine frame
    // until the send completes.
    std::string packet = EncodeUDPHeader(to);
    packet.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await udp_->WriteTo(kit::AsBytes(packet), relay_);
  }
  // The destructor calls this again after an explicit Close, so closing either member twice has to
  // be harmless.
  void Close() override {
    udp_->Close();
    control_->Close();
  }
  Socksaddr LocalAddr() const override { return udp_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { udp_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { udp_->SetWriteDeadline(t); }

 private:
  static constexpr size_t kMaxDatagram = 65535;

  // Neither read nor written once the association stands. It is held because a SOCKS5 server ends
  // the association when this connection closes.
  kit::net::ConnPtr control_;
  kit::net::PacketConnPtr udp_;
  Socksaddr relay_;
  std::vector<std::byte> datagram_;  // the last datagram read, header included
};

// An association towards one destination seen as a stream: each write is one datagram.
class AssociationStream final : public kit::net::Conn {
 public:
  AssociationStream(std::shared_ptr<AssociationConn> pc, Socksaddr destination)
      : pc_(std::move(pc)), destination_(std::move(destination)) {}
  adapter::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    // Returns before a datagram is taken; otherwise an empty buffer would consume one and drop its
    // payload.
    if (buf.empty()) co_return 0;
    // The sender's address is dropped here, so replies from other peers than `destination_` are
    // not told apart.
    KIT_CO_ASSIGN_OR_RETURN(auto p, co_await pc_->ReadFrom(buf));
    co_return p.size;
  }
  adapter::Task<kit::Status> Write(std::span<const std::byte> buf) override {
    co_return co_await pc_->WriteTo(buf, destination_);
  }
  void Close() override { pc_->Close(); }
  Socksaddr LocalAddr() const override { return pc_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return destination_; }
  void SetReadDeadline(kit::net::TimePoint t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { pc_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<AssociationConn> pc_;
  Socksaddr destination_;
};

}  // namespace

Client::Client(ClientDialer dialer, Socksaddr server, Version version, std::string username,
               std::string password)
    : dialer_(std::move(dialer)),
      server_(std::move(server)),
      version_(version),
      username_(std::move(username)),
      password_(std::move(password)) {}

adapter::Task<kit::Status> Client::Socks5Handshake(BufferedConn& conn) {
  // The user name alone decides: a password without one is not sent. Exactly one method is
  // offered, never a choice of two.
  const bool auth = !username_.empty();
  std::string greeting{"\x05\x01", 2};
  greeting.push_back(auth ? static_cast<char>(kAuthUserPass) : static_cast<char>(kAuthNone));
  KIT_CO_TRY(co_await conn.Write(kit::AsBytes(greeting)));
  uint8_t method = 0;
  KIT_CO_TRY(co_await ReadExact(conn, [&method](std::span<const std::byte> d) -> kit::Result<size_t> {
    if (d.size() < 2) return 0;
    if (d[0] != std::byte{kVersion5}) return kit::Fail("socks5: bad version");
    method = static_cast<uint8_t>(d[1]);
    return 2;
  }));
  // The server's answer picks the branch, so credentials stay unsent if it chooses no
  // authentication. A server that accepts nothing offered answers 255, which ends in the
  // unsupported method error.
  if (method == kAuthUserPass) {
    std::string req{"\x01", 1};
    // The length field is one byte, so it and the text are cut alike: a 300-character name is sent
    // as length 255 and its first 255 characters. Without the same limit on both, the server would
    // misread where the password begins.
    req.push_back(static_cast<char>(std::min<size_t>(username_.size(), 255)));
    req.append(username_.substr(0, 255));
    req.push_back(static_cast<char>(std::min<size_t>(password_.size(), 255)));
    req.append(password_.substr(0, 255));
    KIT_CO_TRY(co_await conn.Write(kit::AsBytes(req)));
    uint8_t status = 0;
    KIT_CO_TRY(co_await ReadExact(conn, [&status](std::span<const std::byte> d) -> kit::Result<size_t> {
      if (d.size() < 2) return 0;
      status = static_cast<uint8_t>(d[1]);
      return 2;
    }));
    if (status != 0) co_return kit::Fail("socks5: incorrect user name or password");
  } else if (method != kAuthNone) {
    co_return kit::Fail(kit::Errorf("socks5: unsupported auth method: {}", method));
  }
  co_return kit::Ok();
}

adapter::Task<kit::Result<kit::net::ConnPtr>> Client::Connect(ContextPtr ctx,
                                                              Socksaddr destination) {
  KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr raw, co_await dialer_.tcp(ctx, server_));
  // From here on failures go through `fail`, which closes the connection, since the caller never
  // receives it.
  auto conn = std::make_shared<BufferedConn>(raw, 512);
  auto fail = [&](kit::Error err) -> kit::Result<kit::net::ConnPtr> {
    conn->Close();
    return kit::Fail(std::move(err));
  };
  if (version_ == Version::kSocks5) {
    if (auto st = co_await Socks5Handshake(*conn); !st) co_return fail(st.error());
    Socks5Request req{kCommandConnect, destination};
    std::string wire = EncodeSocks5Request(req);
    if (auto st = co_await conn->Write(kit::AsBytes(wire)); !st) co_return fail(st.error());
    uint8_t code = 0;
    // Not used afterwards, but parsing it consumes the whole reply, whose length depends on the
    // address type. Bytes left behind would be read as the start of the tunnelled stream.
    Socksaddr bound;
    auto parse = [&](std::span<const std::byte> d) { return ParseSocks5Reply(d, code, bound); };
    if (auto st = co_await ReadExact(*conn, parse); !st) co_return fail(st.error());
    if (code != kReplySuccess) {
      co_return fail(kit::Errorf("socks5: request rejected, code={}", code));
    }
    // The wrapper is returned rather than `raw`, as it may already hold bytes that followed the
    // reply.
    co_return std::static_pointer_cast<kit::net::Conn>(conn);
  }
  // SOCKS4 and 4a.
  if (version_ == Version::kSocks4 && destination.IsFqdn()) {
    auto ip = co_await ResolveSystem(destination.Fqdn());
    if (!ip) co_return fail(ip.error());
    destination = Socksaddr(*ip, destination.Port());
  }
  // Unlike SOCKS5, which truncates, an overlong name is refused: 255 characters pass, 256 fail.
  if (username_.size() >= 256) co_return fail(kit::Error("username too long"));
  if (!(destination.IsIp() && destination.Addr().Unmap().Is4()) &&
      destination.Host().size() >= 256) {
    co_return fail(kit::Error("destination hostname too long"));
  }
  Socks4Request req{kCommandConnect, destination, username_};
  std::string wire = EncodeSocks4Request(req);
  if (auto st = co_await conn->Write(kit::AsBytes(wire)); !st) co_return fail(st.error());
  uint8_t code = 0;
  auto parse = [&code](std::span<const std::byte> d) -> kit::Result<size_t> {
    // The reply has a fixed size of 8 bytes. Only the second one matters here, but all are
    // consumed to keep the stream aligned.
    if (d.size() < 8) return 0;
    code = static_cast<uint8_t>(d[1]);
    return 8;
  };
  if (auto st = co_await ReadExact(*conn, parse); !st) co_return fail(st.error());
  if (code != kSocks4Granted) {
    co_return fail(kit::Errorf("socks4: request rejected, code= {}", code));
  }
  co_return std::static_pointer_cast<kit::net::Conn>(conn);
}

adapter::Task<kit::Result<kit::net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx,
                                                                         Socksaddr destination) {
  if (version_ != Version::kSocks5) co_return kit::Fail("socks4: udp unsupported");
  KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr raw, co_await dialer_.tcp(ctx, server_));
  auto conn = std::make_shared<BufferedConn>(raw, 512);
  auto fail = [&](kit::Error err) -> kit::Result<kit::net::PacketConnPtr> {
    conn->Close();
    return kit::Fail(std::move(err));
  };
  if (auto st = co_await Socks5Handshake(*conn); !st) co_return fail(st.error());
  // The UDP socket is opened only after the reply names the relay, so its own address is not known
  // yet and a placeholder with port 0 goes out.
  Socks5Request req{kCommandUDPAssociate, AssociatePlaceholder(destination)};
  std::string wire = EncodeSocks5Request(req);
  if (auto st = co_await conn->Write(kit::AsBytes(wire)); !st) co_return fail(st.error());
  uint8_t code = 0;
  Socksaddr relay;
  auto parse = [&](std::span<const std::byte> d) { return ParseSocks5Reply(d, code, relay); };
  if (auto st = co_await ReadExact(*conn, parse); !st) co_return fail(st.error());
  if (code != kReplySuccess) co_return fail(kit::Errorf("socks5: request rejected, code={}", code));
  // A server that names no address means its own.
  if (!relay.IsIp() || relay.Addr().IsUnspecified()) {
    kit::net::Socksaddr server_addr = conn->RemoteAddr();
    // Only the address is replaced. A reply of the unspecified address with port 40000 becomes the
    // server's address with port 40000.
    relay = Socksaddr(server_addr.Addr(), relay.Port());
  }
  auto udp = co_await dialer_.udp(ctx, relay);
  if (!udp) co_return fail(udp.error());
  co_return std::make_shared<AssociationConn>(conn, *udp, relay);
}

adapter::Task<kit::Result<kit::net::ConnPtr>> Client::DialContext(ContextPtr ctx,
                                                                  std::string network,
                                                                  Socksaddr destination) {
  if (network == "udp") {
    KIT_CO_ASSIGN_OR_RETURN(auto pc, co_await ListenPacket(ctx, destination));
    // The unchecked cast holds because ListenPacket succeeds only with an AssociationConn;
    // returning another type there would break it.
    auto assoc = std::static_pointer_cast<AssociationConn>(pc);
    co_return std::make_shared<AssociationStream>(assoc, destination);
  }
  co_return co_await Connect(std::move(ctx), std::move(destination));
}

}  // namespace pelorix::common::socks
