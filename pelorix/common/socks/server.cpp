#include "pelorix/common/socks/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <optional>

#include "kit/async/blocking_pool.h"
#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/layers.h"
#include "kit/net/udp.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/proxyservice/reply_conn.h"
#include "pelorix/common/socks/socks.h"

namespace pelorix::common::socks {

using proxyservice::LogSafe;
using proxyservice::ReplyConn;

namespace {

// The connection a CONNECT hands on: its reply goes out when the outbound side reports, or
// before the first read or write when nobody reports. The success reply carries the local
// address of the outbound connection that the report names, or, sent before any report, that
// of the client's own connection.
class SocksConn final : public ReplyConn {
 public:
  SocksConn(std::shared_ptr<BufferedConn> inner, uint8_t version)
      : ReplyConn(std::move(inner)), version_(version) {}

  adapter::Task<kit::Status> HandshakeFailure(kit::Error err) override {
    co_return co_await Reply(false, std::move(err));
  }

 private:
  adapter::Task<kit::Status> SendReply(bool ok, kit::Error err) override {
    kit::net::Socksaddr bound;
    if (ok) bound = outbound_local_ ? *outbound_local_ : inner_->LocalAddr();
    std::string reply;
    if (version_ == kVersion4) {
      reply = EncodeSocks4Reply(ok ? kSocks4Granted : kSocks4Rejected, bound);
    } else {
      reply = EncodeSocks5Reply(ok ? kReplySuccess : ReplyCodeFor(err), bound);
    }
    co_return co_await inner_->Write(kit::AsBytes(reply));
  }

  uint8_t version_;
};

// Logs a datagram the association drops, at debug level.
struct DropLog {
  log::ContextLoggerPtr logger;
  log::Context ctx;
  void operator()(const kit::net::Socksaddr& from, std::string_view why) const {
    if (logger) logger->DebugContext(ctx, "drop UDP datagram from ", from.ToString(), ": ", why);
  }
};

// Who may send on an association: the address and port the client named in its request, or,
// where it named none, its control connection's address; a port left open is fixed by the first
// datagram from that address. A client on this computer shares its address with every local
// user, so its datagrams must also come from a socket of the control connection's user.
struct AssociatePeer {
  kit::net::IpAddr ip;
  uint16_t port = 0;
  std::optional<uint32_t> uid;  // the client's user, for a client on this computer
  bool Matches(const kit::net::Socksaddr& from) const {
    return from.Addr() == ip && (port == 0 || from.Port() == port);
  }
};

AssociatePeer PeerOf(const kit::net::Socksaddr& named, const kit::net::IpAddr& control_ip) {
  AssociatePeer peer;
  peer.ip = named.IsIp() && !named.Addr().IsUnspecified() ? named.Addr().Unmap() : control_ip;
  peer.port = named.Port();
  return peer;
}

// The UDP side of an association. Only the client that owns it is served; datagrams from
// anyone else, and malformed ones, are dropped.
class AssociateConn final : public kit::net::PacketConn {
 public:
  AssociateConn(kit::net::PacketConnPtr udp, std::shared_ptr<BufferedConn> control,
                kit::net::Socksaddr client, std::vector<std::byte> first,
                kit::net::Socksaddr first_destination, DropLog drop)
      : udp_(std::move(udp)),
        control_(std::move(control)),
        client_(std::move(client)),
        first_(std::move(first)),
        first_destination_(std::move(first_destination)),
        drop_(std::move(drop)) {}
  ~AssociateConn() override { Close(); }

  adapter::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (has_first_) {
      has_first_ = false;
      size_t n = std::min(buf.size(), first_.size());
      std::memcpy(buf.data(), first_.data(), n);
      first_.clear();
      co_return kit::net::Packet{n, first_destination_};
    }
    for (;;) {
      auto p = co_await udp_->ReadFrom(buf);
      if (!p) co_return kit::Fail(p.error());
      kit::net::Socksaddr from = p->from.Unwrap();
      if (!(from == client_)) {
        drop_(from, "not the association's client");
        continue;
      }
      kit::net::Socksaddr dest;
      auto n = ParseUDPHeader(std::span<const std::byte>(buf.data(), p->size), dest);
      if (!n) {
        drop_(from, n.error().Message());
        continue;
      }
      size_t payload = p->size - *n;
      std::memmove(buf.data(), buf.data() + *n, payload);
      co_return kit::net::Packet{payload, dest};
    }
  }
  adapter::Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                                     const kit::net::Socksaddr& to) override {
    std::string packet = EncodeUDPHeader(to);
    packet.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await udp_->WriteTo(kit::AsBytes(packet), client_);
  }
  void Close() override {
    udp_->Close();
    control_->Close();
  }
  kit::net::Socksaddr LocalAddr() const override { return udp_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { udp_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { udp_->SetWriteDeadline(t); }

 private:
  kit::net::PacketConnPtr udp_;
  std::shared_ptr<BufferedConn> control_;
  kit::net::Socksaddr client_;
  bool has_first_ = true;
  std::vector<std::byte> first_;
  kit::net::Socksaddr first_destination_;
  DropLog drop_;
};

// Reads the control connection until it ends, then closes the association's socket.
adapter::Task<void> WatchControl(std::shared_ptr<BufferedConn> control,
                                 kit::net::PacketConnPtr udp) {
  std::array<std::byte, 512> sink;
  for (;;) {
    auto n = co_await control->Read(sink);
    if (!n) break;
  }
  udp->Close();
  control->Close();
}

adapter::Task<kit::Status> WriteAllImpl(kit::net::Conn& conn, std::string s) {
  co_return co_await conn.Write(kit::AsBytes(s));
}
// Not a coroutine itself, so callers may pass a temporary text.
adapter::Task<kit::Status> WriteAll(kit::net::Conn& conn, std::string s) {
  return WriteAllImpl(conn, std::move(s));
}

adapter::Task<kit::Status> ServeSocks4(ServiceParams& p) {
  Socks4Request req;
  auto parse = [&req](std::span<const std::byte> d) { return ParseSocks4Request(d, req); };
  if (auto got = co_await p.conn->ReadMessage(parse); !got) {
    if (kit::Is(got.error(), ErrInvalidHost)) {
      (void)co_await WriteAll(*p.conn, EncodeSocks4Reply(kSocks4Rejected, {}));
    }
    co_return kit::Fail(got.error());
  }
  if (req.command != kCommandConnect) {
    std::string reply = EncodeSocks4Reply(kSocks4Rejected, {});
    (void)co_await WriteAll(*p.conn, reply);
    co_return kit::Fail(kit::Errorf("socks4: unsupported command {}", req.command));
  }
  if (p.authenticator && !p.authenticator->HasEmptyPassword(req.user_id)) {
    std::string reply = EncodeSocks4Reply(kSocks4Rejected, {});
    (void)co_await WriteAll(*p.conn, reply);
    co_return kit::Fail(
        kit::Errorf("socks4: authentication failed, username={}", LogSafe(req.user_id)));
  }
  adapter::InboundContext metadata = p.metadata;
  metadata.user = req.user_id;
  metadata.destination = req.destination;
  auto conn = std::make_shared<SocksConn>(p.conn, kVersion4);
  p.handed_on.emplace(p.handler.connection(p.ctx, conn, std::move(metadata)));
  co_return kit::Ok();
}

adapter::Task<kit::Status> ServeAssociate(ServiceParams& p, kit::net::Socksaddr named) {
  if (!p.listen_packet) {
    std::string reply = EncodeSocks5Reply(kReplyCommandNotSupported, {});
    (void)co_await WriteAll(*p.conn, reply);
    co_return kit::Fail(kit::Error::Wrap(adapter::ErrInvalidArgument, "socks5: listen udp"));
  }
  if (p.admit_association) {
    // Refused now, so that the client hears why instead of datagrams that go nowhere.
    if (auto admitted = co_await p.admit_association(p.metadata); !admitted) {
      std::string reply = EncodeSocks5Reply(kReplyCommandNotSupported, {});
      (void)co_await WriteAll(*p.conn, reply);
      co_return kit::Fail(kit::Error::Wrap(admitted.error(), "socks5: UDP associate refused"));
    }
  }
  auto loop = co_await boost::asio::this_coro::executor;
  kit::net::IpAddr local_ip = p.conn->LocalAddr().Addr().Unmap();
  auto udp = p.listen_packet(loop, kit::net::Socksaddr(local_ip, 0));
  if (!udp) {
    std::string reply = EncodeSocks5Reply(kReplyGeneralFailure, {});
    (void)co_await WriteAll(*p.conn, reply);
    co_return kit::Fail(kit::Error::Wrap(udp.error(), "socks5: listen udp"));
  }
  kit::net::PacketConnPtr pc = *udp;
  std::string reply = EncodeSocks5Reply(kReplySuccess, pc->LocalAddr());
  if (auto st = co_await WriteAll(*p.conn, reply); !st) {
    pc->Close();
    co_return kit::Fail(kit::Error::Wrap(st.error(), "socks5: write response"));
  }
  kit::async::Spawn(loop, WatchControl(p.conn, pc));
  // The handshake is over with the reply: the control connection lives as long as the client
  // keeps it, and the association waits for its first datagram for its own time-out.
  p.conn->SetDeadline(kit::net::kNoDeadline);
  if (p.udp_timeout > std::chrono::nanoseconds::zero()) {
    pc->SetReadDeadline(kit::net::Clock::now() +
                        std::chrono::duration_cast<kit::net::Clock::duration>(p.udp_timeout));
  }
  AssociatePeer peer = PeerOf(named, p.conn->RemoteAddr().Addr().Unmap());
  const DropLog drop{p.logger, adapter::LogContextFrom(p.ctx)};
  // A client of this computer: over loopback, or from the address it connected to.
  const kit::net::Socksaddr client = p.conn->RemoteAddr().Unwrap();
  const kit::net::Socksaddr served = p.conn->LocalAddr().Unwrap();
  const bool local =
      client.Addr().Unmap().IsLoopback() || client.Addr().Unmap() == served.Addr().Unmap();
  if (local && p.socket_user) {
    auto find_client = [&p, &client, &served] { return p.socket_user("tcp", client, served); };
    auto uid = co_await kit::async::RunBlocking(find_client);
    if (uid) {
      peer.uid = *uid;
    } else if (p.logger) {
      // Without the kernel's socket table the client's address is all there is to go by.
      p.logger->WarnContext(adapter::LogContextFrom(p.ctx),
                            "UDP association: the client's user is unknown (",
                            uid.error().Message(), "); any local user may take it");
    }
  }
  const kit::net::Socksaddr relay = pc->LocalAddr();
  for (;;) {
    // The datagram's own size, told before it is read: an idle association holds no buffer,
    // and the first datagram is never cut short.
    auto size = co_await kit::net::NextPacketSize(*pc);
    if (!size) {
      pc->Close();
      co_return kit::Fail(kit::Error::Wrap(size.error(), "socks5: read first packet"));
    }
    std::vector<std::byte> buf(*size);
    auto packet = co_await pc->ReadFrom(buf);
    if (!packet) {
      pc->Close();
      co_return kit::Fail(kit::Error::Wrap(packet.error(), "socks5: read first packet"));
    }
    kit::net::Socksaddr from = packet->from.Unwrap();
    if (!peer.Matches(from)) {
      drop(from, "not the association's client");
      continue;
    }
    if (peer.uid) {
      auto find_sender = [&p, &from, &relay] { return p.socket_user("udp", from, relay); };
      auto sender = co_await kit::async::RunBlocking(find_sender);
      if (!sender || *sender != *peer.uid) {
        drop(from, "not the association's client (another user)");
        continue;
      }
    }
    kit::net::Socksaddr dest;
    auto n = ParseUDPHeader(std::span<const std::byte>(buf.data(), packet->size), dest);
    if (!n) {
      drop(from, n.error().Message());
      continue;
    }
    std::vector<std::byte> payload(buf.begin() + *n, buf.begin() + packet->size);
    pc->SetReadDeadline(kit::net::kNoDeadline);  // the flow's idle time-out is the router's
    auto conn = std::make_shared<AssociateConn>(pc, p.conn, from, std::move(payload), dest, drop);
    adapter::InboundContext metadata = p.metadata;
    metadata.destination = dest;
    p.handed_on.emplace(p.handler.packet(p.ctx, conn, std::move(metadata)));
    co_return kit::Ok();
  }
}

adapter::Task<kit::Status> ServeSocks5(ServiceParams& p) {
  std::vector<uint8_t> methods;
  auto greet = [&methods](std::span<const std::byte> d) { return ParseSocks5Greeting(d, methods); };
  KIT_CO_TRY(co_await p.conn->ReadMessage(greet));
  adapter::InboundContext metadata = p.metadata;
  const uint8_t method = p.authenticator ? kAuthUserPass : kAuthNone;
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    (void)co_await WriteAll(*p.conn, std::string("\x05\xff", 2));
    co_return kit::Fail("socks5: no acceptable authentication method");
  }
  if (!p.authenticator) {
    KIT_CO_TRY(co_await WriteAll(*p.conn, std::string("\x05\x00", 2)));
  } else {
    KIT_CO_TRY(co_await WriteAll(*p.conn, std::string("\x05\x02", 2)));
    std::string username, password;
    auto auth = [&](std::span<const std::byte> d) {
      return ParseSocks5UserPass(d, username, password);
    };
    KIT_CO_TRY(co_await p.conn->ReadMessage(auth));
    metadata.user = username;
    if (!p.authenticator->Verify(username, password)) {
      (void)co_await WriteAll(*p.conn, std::string("\x01\x01", 2));
      co_return kit::Fail(
          kit::Errorf("socks5: authentication failed, username={}", LogSafe(username)));
    }
    KIT_CO_TRY(co_await WriteAll(*p.conn, std::string("\x01\x00", 2)));
  }
  Socks5Request req;
  auto request = [&req](std::span<const std::byte> d) { return ParseSocks5Request(d, req); };
  if (auto got = co_await p.conn->ReadMessage(request); !got) {
    if (kit::Is(got.error(), ErrInvalidHost)) {
      (void)co_await WriteAll(*p.conn, EncodeSocks5Reply(kReplyGeneralFailure, {}));
    }
    co_return kit::Fail(got.error());
  }
  switch (req.command) {
    case kCommandConnect: {
      metadata.destination = req.destination;
      auto conn = std::make_shared<SocksConn>(p.conn, kVersion5);
      p.handed_on.emplace(p.handler.connection(p.ctx, conn, std::move(metadata)));
      co_return kit::Ok();
    }
    case kCommandUDPAssociate: {
      p.metadata = metadata;
      co_return co_await ServeAssociate(p, req.destination);
    }
    default: {
      std::string reply = EncodeSocks5Reply(kReplyCommandNotSupported, {});
      (void)co_await WriteAll(*p.conn, reply);
      co_return kit::Fail(kit::Errorf("socks5: unsupported command {}", req.command));
    }
  }
}

}  // namespace

adapter::Task<kit::Status> ServeSocks(ServiceParams& params) {
  if (params.conn->Buffered().empty()) {
    KIT_CO_TRY(co_await params.conn->Fill(BufferedConn::kDefaultSize));
  }
  switch (static_cast<uint8_t>(params.conn->Buffered()[0])) {
    case kVersion4:
      co_return co_await ServeSocks4(params);
    case kVersion5:
      co_return co_await ServeSocks5(params);
    default:
      co_return kit::Fail(adapter::ErrInvalidArgument);
  }
}

uint8_t ReplyCodeFor(const kit::Error& err) {
  if (kit::IsCode(err, std::errc::network_unreachable)) return kReplyNetworkUnreachable;
  if (kit::IsCode(err, std::errc::host_unreachable)) return kReplyHostUnreachable;
  if (kit::IsCode(err, std::errc::connection_refused)) return kReplyConnectionRefused;
  if (kit::IsCode(err, std::errc::operation_not_permitted) ||
      kit::IsCode(err, std::errc::permission_denied)) {
    return kReplyNotAllowed;
  }
  return kReplyGeneralFailure;
}

}  // namespace pelorix::common::socks
