/*
 * Carries datagrams over a byte stream by framing each as an optional address, a two-byte length
 * and the payload. On the serving side, Router::ServeConnection checks the destination name; for
 * the two reserved names it wraps the stream in a UotPacketConn and passes it on as a packet flow,
 * after ReadRequest has taken the header in the current form. On the client side, Client::Open
 * dials the matching name and sends the header if its version has one, then ListenPacket or
 * DialConn wraps the stream. Both ends must agree on the connect flag, which decides whether
 * frames hold addresses.
 */
#include "pelorix/common/uot/uot.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>

#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/proxyservice/conn.h"
#include "pelorix/common/socks/socks.h"

namespace pelorix::common::uot {

namespace {

std::span<const std::byte> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
uint8_t At(std::span<const std::byte> d, size_t i) { return static_cast<uint8_t>(d[i]); }

// Packet addresses: 0x00 IPv4, 0x01 IPv6, 0x02 domain name, then the port.
void AppendPacketAddress(std::string& out, const Socksaddr& a) {
  // Encoded apart from out, which may already hold bytes, so that wire[0] is sure to be the type
  // byte. Only that byte differs from the SOCKS form: 0x01 becomes 0x00, 0x04 becomes 0x01, and
  // the rest becomes 0x02.
  std::string wire;
  socks::AppendAddress(wire, a);
  switch (wire[0]) {
    case 0x01:
      wire[0] = 0x00;
      break;
    case 0x04:
      wire[0] = 0x01;
      break;
    default:
      wire[0] = 0x02;
  }
  out.append(wire);
}

// The inverse of AppendPacketAddress: puts the SOCKS type byte back and lets socks::ParseAddress
// do the work. One byte replaces one byte, so the returned length also holds for d.
kit::Result<size_t> ParsePacketAddress(std::span<const std::byte> d, Socksaddr& out) {
  if (d.empty()) return 0;
  std::array<std::byte, 1> kind;
  switch (At(d, 0)) {
    case 0x00:
      kind[0] = std::byte{0x01};
      break;
    case 0x01:
      kind[0] = std::byte{0x04};
      break;
    case 0x02:
      kind[0] = std::byte{0x03};
      break;
    default:
      return kit::Fail(kit::Errorf("uot: unknown address type {}", At(d, 0)));
  }
  // A copy, because d is read-only and its first byte has to change. The longest address is a
  // domain name of 1 + 1 + 255 + 2 = 259 bytes, so the cap of 260 cuts none short.
  std::vector<std::byte> copy(d.begin(), d.begin() + std::min<size_t>(d.size(), 260));
  copy[0] = kind[0];
  return socks::ParseAddress(copy, out);
}

// Reads exactly buf.size() bytes. Unlike kit::net::ReadFull, an end of stream after some of them
// is proxyservice::ErrUnexpectedEOF.
adapter::Task<kit::Status> ReadExactly(kit::net::Conn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n) {
      // got counts this call only: an end of stream before its first byte goes up as the stream
      // reported it, so a reader can tell a stream that stopped between fields from one cut inside
      // a field.
      if (got > 0 && kit::Is(n.error(), kit::ErrEOF))
        co_return kit::Fail(proxyservice::ErrUnexpectedEOF);
      co_return kit::Fail(n.error());
    }
    got += *n;
  }
  co_return kit::Ok();
}

// One frame takes several reads from stream_, so only one ReadFrom may run at a time; two would
// steal each other's bytes. The mode is fixed at construction and must match what the peer sends,
// as nothing in a frame tells the two layouts apart.
class UotPacketConn final : public kit::net::PacketConn {
 public:
  UotPacketConn(kit::net::ConnPtr stream, bool is_connect, Socksaddr destination)
      : stream_(std::move(stream)), is_connect_(is_connect), destination_(std::move(destination)) {
    // A raw pointer into stream_, valid as long as this object because stream_ is not replaced
    // after construction.
    caps_.upstream = stream_.get();
  }
  // Closes the stream even if others still hold it, and again if Close was called before, so the
  // stream has to accept a repeated Close.
  ~UotPacketConn() override { stream_->Close(); }

  adapter::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    // In connect mode this stays the answer; otherwise the address in the frame replaces it below.
    Socksaddr from = destination_;
    if (!is_connect_) {
      // Type, then at most 1 + 255 name bytes, then the port.
      std::array<std::byte, 1> kind;
      KIT_CO_TRY(co_await ReadExactly(*stream_, kind));
      // Starts with the type byte because ParsePacketAddress expects the address whole, as it was
      // on the wire.
      std::vector<std::byte> addr{kind[0]};
      size_t rest = 0;
      switch (At(kind, 0)) {
        case 0x00:
          rest = 4 + 2;
          break;
        case 0x01:
          rest = 16 + 2;
          break;
        case 0x02: {
          std::array<std::byte, 1> len;
          KIT_CO_TRY(co_await ReadExactly(*stream_, len));
          addr.push_back(len[0]);
          // The length byte counts the name only. For a name of 11 bytes rest is 13, and addr ends
          // up as 2 + 13 = 15 bytes.
          rest = At(len, 0) + 2;
          break;
        }
        default:
          // The type decides how long the address is, so after an unknown one the start of the
          // next frame can't be found.
          co_return kit::Fail(kit::Errorf("uot: unknown address type {}", At(kind, 0)));
      }
      // 1 for the IP types, 2 for a name, whose length byte is already in addr.
      size_t off = addr.size();
      addr.resize(off + rest);
      KIT_CO_TRY(co_await ReadExactly(*stream_, std::span<std::byte>(addr).subspan(off)));
      KIT_CO_ASSIGN_OR_RETURN(size_t n, ParsePacketAddress(addr, from));
      if (n == 0) co_return kit::Fail("uot: bad packet address");
    }
    std::array<std::byte, 2> len;
    KIT_CO_TRY(co_await ReadExactly(*stream_, len));
    // Big-endian: the bytes 0x01 0x2c give 300. A length of 0 is a valid empty datagram, for which
    // ReadExactly returns without touching the stream.
    size_t size = static_cast<size_t>(At(len, 0)) << 8 | At(len, 1);
    if (size <= buf.size()) {
      auto st = co_await ReadExactly(*stream_, buf.subspan(0, size));
      if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "UoT read"));
      co_return kit::net::Packet{size, from};
    }
    // A datagram longer than the buffer is cut; the rest is read and dropped.
    std::vector<std::byte> tmp(size);
    // All size bytes must leave the stream, or the next ReadFrom would take leftover payload for a
    // header. With 1500 bytes sent and a buffer of 1000, 1500 are read and 1000 returned.
    auto st = co_await ReadExactly(*stream_, tmp);
    if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "UoT read"));
    std::memcpy(buf.data(), tmp.data(), buf.size());
    co_return kit::net::Packet{buf.size(), from};
  }

  adapter::Task<kit::Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    // The length field has two bytes, so 65535 is the most a frame can carry.
    if (buf.size() > 0xffff) co_return kit::Fail("uot: packet too large");
    std::string out;
    // Room for the length and an IP address; a long name just makes the string grow.
    out.reserve(buf.size() + 32);
    // In connect mode to is ignored, since the peer learned the target from the request header.
    if (!is_connect_) AppendPacketAddress(out, to);
    out.push_back(static_cast<char>(buf.size() >> 8));
    out.push_back(static_cast<char>(buf.size() & 0xff));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    // The frame goes out in a single Write, header and payload together. out lives in the
    // coroutine frame, so the span stays valid while the write is suspended.
    co_return co_await stream_->Write(Bytes(out));
  }
  void Close() override { stream_->Close(); }
  Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { stream_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  kit::net::ConnPtr stream_;
  bool is_connect_;
  Socksaddr destination_;
  kit::net::Capabilities caps_;
};

// A connected UoT packet connection seen as a stream.
class ConnectedConn final : public kit::net::Conn {
 public:
  // pc must wrap this same stream: data goes through pc_, while addresses and deadlines are taken
  // straight from stream_.
  ConnectedConn(kit::net::PacketConnPtr pc, kit::net::ConnPtr stream, Socksaddr destination)
      : pc_(std::move(pc)), stream_(std::move(stream)), destination_(std::move(destination)) {}
  adapter::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    // Without this, ReadFrom would consume a whole datagram and cut it to nothing.
    if (buf.empty()) co_return 0;
    // The sender's address in p is dropped, as a stream has no place to report it.
    KIT_CO_ASSIGN_OR_RETURN(auto p, co_await pc_->ReadFrom(buf));
    co_return p.size;
  }
  adapter::Task<kit::Status> Write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      // Splits what one frame can't hold: 100000 bytes become datagrams of 65535 and 34465. An
      // empty buf sends no datagram, and if a later piece fails the earlier ones have already gone
      // out.
      size_t n = std::min<size_t>(buf.size(), 0xffff);
      KIT_CO_TRY(co_await pc_->WriteTo(buf.subspan(0, n), destination_));
      buf = buf.subspan(n);
    }
    co_return kit::Ok();
  }
  void Close() override { pc_->Close(); }
  Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return stream_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { stream_->SetWriteDeadline(t); }

 private:
  kit::net::PacketConnPtr pc_;
  kit::net::ConnPtr stream_;
  Socksaddr destination_;
};

}  // namespace

// The layout is one flag byte, where any nonzero value means connect, then an address with SOCKS
// type bytes, not the packet ones. out may be partly filled when the result is 0 or an error, so
// use it only after a positive length.
kit::Result<size_t> ParseRequest(std::span<const std::byte> data, Request& out) {
  if (data.empty()) return 0;
  out.is_connect = At(data, 0) != 0;
  KIT_ASSIGN_OR_RETURN(size_t n, socks::ParseAddress(data.subspan(1), out.destination));
  // Has to be caught here, since 1 + 0 would look like a complete header.
  if (n == 0) return 0;
  return 1 + n;
}

std::string EncodeRequest(const Request& request) {
  std::string out(1, request.is_connect ? '\x01' : '\x00');
  socks::AppendAddress(out, request.destination);
  return out;
}

// Parses again from the start after each byte: 0 means go on, an error ends the loop. The header
// is at most 1 + 259 bytes, so the repeated work stays small.
adapter::Task<kit::Result<Request>> ReadRequest(kit::net::Conn& conn) {
  // Byte by byte, so that nothing after the header is read ahead.
  std::vector<std::byte> data;
  Request req;
  for (;;) {
    std::array<std::byte, 1> b;
    KIT_CO_TRY(co_await ReadExactly(conn, b));
    data.push_back(b[0]);
    KIT_CO_ASSIGN_OR_RETURN(size_t n, ParseRequest(data, req));
    if (n > 0) co_return req;
  }
}

kit::net::PacketConnPtr NewConn(kit::net::ConnPtr stream, bool is_connect, Socksaddr destination) {
  return std::make_shared<UotPacketConn>(std::move(stream), is_connect, std::move(destination));
}

kit::net::ConnPtr NewConnectedConn(kit::net::ConnPtr stream, bool is_connect,
                                   Socksaddr destination) {
  // stream is copied, not moved, because the packet layer and the ConnectedConn around it share
  // it.
  auto pc = std::make_shared<UotPacketConn>(stream, is_connect, destination);
  return std::make_shared<ConnectedConn>(pc, stream, destination);
}

// ---- Router ----

Router::Router(adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger)
    : router_(router), logger_(std::move(logger)) {}

// The wrapped router is kept as a plain pointer, so it must outlive the returned object and the
// connections served through it.
std::unique_ptr<Router> NewRouter(adapter::ConnectionRouterEx* router,
                                  log::ContextLoggerPtr logger) {
  return std::make_unique<Router>(router, std::move(logger));
}

namespace {

// The current form: the request header names the destination. Reading it waits on the network,
// on the connection's own coroutine.
adapter::Task<kit::Error> ServeCurrent(adapter::ConnectionRouterEx* router,
                                       log::ContextLoggerPtr logger, ContextPtr ctx,
                                       kit::net::ConnPtr conn, adapter::InboundContext metadata) {
  auto log_ctx = adapter::LogContextFrom(ctx);
  auto req = co_await ReadRequest(*conn);
  if (!req) {
    kit::Error err = kit::Error::Wrap(req.error(), "UoT read request");
    logger->ErrorContext(log_ctx, "process connection from ", metadata.source.ToString(), ": ",
                         err.Message());
    co_return co_await kit::net::FailHandshake(conn, err);
  }
  logger->InfoContext(log_ctx,
                      req->is_connect ? "inbound UoT connect connection to "
                                      : "inbound UoT connection to ",
                      req->destination.ToString());
  // The reserved name moves to domain, so the metadata still shows how the flow came in once
  // destination names the real target.
  metadata.domain = std::string(kMagicAddress);
  metadata.destination = req->destination;
  auto pc = NewConn(conn, req->is_connect, req->destination);
  co_return co_await router->ServePacketConnection(std::move(ctx), std::move(pc),
                                                   std::move(metadata));
}

}  // namespace

adapter::Task<kit::Error> Router::ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                                  adapter::InboundContext metadata) {
  // A reference into metadata: it must not be read after destination is overwritten or metadata is
  // moved, so each branch finishes its test first.
  const auto& dest = metadata.destination;
  if (dest.IsFqdn() && dest.Fqdn() == kLegacyMagicAddress) {
    logger_->InfoContext(adapter::LogContextFrom(ctx), "inbound legacy UoT connection");
    metadata.domain = std::string(kLegacyMagicAddress);
    // The stream names no single target in this form, so an unspecified address with port 0 stands
    // in and the frames carry the real ones.
    metadata.destination = Socksaddr(kit::net::IpAddr::Any4(), 0);
    auto pc = NewConn(std::move(conn), false, Socksaddr());
    return router_->ServePacketConnection(std::move(ctx), std::move(pc), std::move(metadata));
  }
  if (dest.IsFqdn() && dest.Fqdn() == kMagicAddress) {
    // Not a coroutine itself, this method hands router and logger over by value, so ServeCurrent
    // doesn't depend on this Router after the call returns.
    return ServeCurrent(router_, logger_, std::move(ctx), std::move(conn), std::move(metadata));
  }
  return router_->ServeConnection(std::move(ctx), std::move(conn), std::move(metadata));
}

adapter::Task<kit::Error> Router::ServePacketConnection(ContextPtr ctx,
                                                        kit::net::PacketConnPtr conn,
                                                        adapter::InboundContext metadata) {
  return router_->ServePacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
}

// ---- Client ----

Client::Client(StreamDialer dialer, uint8_t version)
    : dialer_(std::move(dialer)), version_(version == 0 ? kVersion : version) {}

adapter::Task<kit::Result<kit::net::ConnPtr>> Client::Open(ContextPtr ctx, bool is_connect,
                                                           Socksaddr destination) {
  // Checked before dialling, so a bad version costs no connection.
  if (version_ > kVersion) {
    co_return kit::Fail(kit::Errorf("unknown protocol version: {}", version_));
  }
  Socksaddr magic = Socksaddr::FromFqdn(
      std::string(version_ == kLegacyVersion ? kLegacyMagicAddress : kMagicAddress), 0);
  KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr conn, co_await dialer_(ctx, magic));
  // The legacy form sends nothing here; its stream begins with the first frame, and is_connect and
  // destination go unused.
  if (version_ == kVersion) {
    Request req{is_connect, destination};
    std::string header = EncodeRequest(req);
    auto st = co_await conn->Write(Bytes(header));
    if (!st) {
      // The caller gets only the error, so nobody else could close the stream.
      conn->Close();
      co_return kit::Fail(st.error());
    }
  }
  co_return conn;
}

adapter::Task<kit::Result<kit::net::ConnPtr>> Client::DialConn(ContextPtr ctx,
                                                               Socksaddr destination) {
  // The legacy form has no connect flag: its packets carry the destination.
  const bool is_connect = version_ == kVersion;
  // The same flag goes into the header and the wrapper, so what the peer is told matches how
  // frames are built.
  KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr conn, co_await Open(ctx, is_connect, destination));
  co_return NewConnectedConn(conn, is_connect, destination);
}

adapter::Task<kit::Result<kit::net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx,
                                                                         Socksaddr destination) {
  KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr conn, co_await Open(ctx, false, destination));
  // The empty address is a mere placeholder: without the connect flag ReadFrom replaces it with
  // the one in each frame.
  co_return NewConn(conn, false, Socksaddr());
}

}  // namespace pelorix::common::uot
