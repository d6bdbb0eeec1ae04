/*
 * Connects to a server over UDP and hands back an established Conn. DialContext resolves the
 * address, opens the socket and fills a shared Handshake; DiscoverMtu and OpenConnection then read
 * replies while a spawned coroutine resends the matching request, and they leave the MTU, security
 * flag and cookie in that Handshake. After both, ClientListen takes over the socket and feeds its
 * datagrams to the Conn, whose ClientHandler answers control messages and sets the event
 * DialContext waits for. The two offline steps must be finished before ClientListen starts, as two
 * readers would compete for the same datagrams.
 */
#include "qrvn/internal/raknet/dialer.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/endpoint.h"
#include "kit/net/udp.h"
#include "kit/os/protect.h"

namespace qrvn::raknet {

using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::ContextPtr;
using kit::async::Task;

namespace {

constexpr auto kResendEvery = std::chrono::milliseconds(500);

// The counter starts at a random value of zero or below and goes up by one a dial, so ids within a
// process differ while two processes are unlikely to share one. A random r of 5 starts it at -5
// and the first id is -4. The mask keeps r within 63 bits, so that negating it cannot overflow.
int64_t NextClientId() {
  static std::atomic<int64_t> counter = [] {
    std::random_device rd;
    const uint64_t r = (uint64_t{rd()} << 32 | rd()) & 0x7FFFFFFFFFFFFFFFull;
    return -static_cast<int64_t>(r);
  }();
  return ++counter;
}

// The connection's handler on the client side.
class ClientHandler final : public Handler {
 public:
  explicit ClientHandler(kit::net::PacketConnPtr socket) : socket_(std::move(socket)) {}

  // True means the message was dealt with here, false that it is not a control message and is left
  // to the caller; an empty message is false too. An error refuses a body that cannot be read or a
  // message out of place on the client.
  Result<bool> Handle(Conn& conn, std::span<const uint8_t> msg) override {
    if (msg.empty()) return false;
    const auto body = msg.subspan(1);
    switch (msg[0]) {
      case kConnectedPing: {
        ConnectedPing ping;
        if (auto st = ping.Unmarshal(body); !st) {
          return Fail(Error::Wrap(st.error(), "read CONNECTED_PING"));
        }
        // The peer's own time goes back unchanged so that it can measure the round trip. The pong
        // is unreliable, so a lost one is not sent again.
        const auto pong = ConnectedPong{ping.ping_time, Timestamp()}.Marshal();
        (void)conn.Send(pong, kUnreliable);
        return true;
      }
      case kConnectedPong: {
        ConnectedPong pong;
        if (auto st = pong.Unmarshal(body); !st) {
          return Fail(Error::Wrap(st.error(), "read CONNECTED_PONG"));
        }
        // Pings sent from here carry Timestamp(), which does not run backwards, so an echoed time
        // above the present value cannot come from one of them.
        if (pong.ping_time > Timestamp()) {
          return Fail("handle CONNECTED_PONG: timestamp is in the future");
        }
        return true;
      }
      case kDetectLostConnections: {
        const auto ping = ConnectedPing{Timestamp()}.Marshal();
        (void)conn.Write(ping);
        return true;
      }
      case kConnectionRequest:
        return Fail("unexpected CONNECTION_REQUEST packet");
      case kConnectionRequestAccepted: {
        ConnectionRequestAccepted a;
        if (auto st = a.Unmarshal(body); !st) {
          return Fail(Error::Wrap(st.error(), "read CONNECTION_REQUEST_ACCEPTED"));
        }
        // The event doubles as the record that an acceptance was already taken, so a second one is
        // an error and sends no second reply.
        if (conn.Connected().IsSet()) {
          return Fail("unexpected additional CONNECTION_REQUEST_ACCEPTED packet");
        }
        NewIncomingConnection nic;
        nic.server_address = Addr::FromSocksaddr(conn.RemoteAddr());
        nic.ping_time = a.accepted_time;
        nic.pong_time = Timestamp();
        auto st = conn.Write(nic.Marshal());
        // Set after the reply is written, since this wakes DialContext and the caller's first
        // message should follow the reply.
        conn.Connected().Set();
        if (!st) return Fail(st.error());
        return true;
      }
      case kNewIncomingConnection:
        return Fail("unexpected NEW_INCOMING_CONNECTION packet");
      case kDisconnectNotification:
        conn.CloseNow();
        return true;
      default:
        return false;
    }
  }

  void CloseSocket() override { socket_->Close(); }

 private:
  kit::net::PacketConnPtr socket_;
};

// The error of a wait (`op`, or none) that `ctx` ended: its deadline makes it the time-out
// (the socket's own deadline, set to the same instant, may or may not have fired first), its
// cancellation the context's error. Otherwise `err` as it is.
Error Ended(const ContextPtr& ctx, const Error& err, const char* op = nullptr) {
  if (!ctx->Done()) return err;
  if (!kit::Is(ctx->Err(), kit::ErrDeadlineExceeded)) return ctx->Err();
  return op ? Error::Wrap(kit::ErrTimeout, op) : kit::ErrTimeout;
}

// The state of one handshake.
struct Handshake {
  kit::net::PacketConnPtr conn;
  ContextPtr ctx;
  kit::net::Socksaddr peer;
  int64_t id = 0;
  uint16_t mtu = 0;
  uint16_t max_mtu = 0;
  bool server_security = false;
  uint32_t cookie = 0;
  // Counted over both offline steps, as they share one Handshake; a good read does not reset it.
  int transient = 0;
  int max_transient = 10;

  // The next datagram; transient errors are skipped, after a pause, while the limit allows.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) {
    for (;;) {
      auto r = co_await kit::async::WithContext(ctx, conn->ReadFrom(std::as_writable_bytes(buf)));
      if (r) co_return r->size;
      if (!ctx->Done() && IsTransientReadError(r.error()) &&
          (max_transient < 0 || transient < max_transient)) {
        ++transient;
        if (co_await kit::async::Sleep(ctx, kReadErrorPause)) continue;
      }
      // Also reached when the pause is cut short by the context, in which case Ended reports the
      // context's end and not the transient error.
      conn->Close();
      co_return Fail(Ended(ctx, r.error(), "read"));
    }
  }
};

// Offers the sizes from large to small, four times each, because a datagram too big for the path
// may be dropped without an answer. A write error is ignored, as the next round sends again. Once
// the sizes are used up it ends quietly and DiscoverMtu goes on reading until the context ends.
// The shared Handshake stays alive even if this outlives its caller.
Task<void> SendRequest1(std::shared_ptr<Handshake> hs, ContextPtr step) {
  for (uint16_t size : MtuSizesFor(hs->max_mtu)) {
    OpenConnectionRequest1 r;
    r.mtu = size;
    for (int i = 0; i < 4; ++i) {
      if (step->Done()) co_return;
      const auto& b = r.Marshal();
      (void)co_await hs->conn->WriteTo(std::as_bytes(std::span(b)), {});
      const Status slept = co_await kit::async::Sleep(step, kResendEvery);
      if (!slept) co_return;
    }
  }
}

Task<void> SendRequest2(std::shared_ptr<Handshake> hs, ContextPtr step) {
  OpenConnectionRequest2 r;
  while (!step->Done()) {
    r.server_address = Addr::FromSocksaddr(hs->peer);
    r.mtu = hs->mtu;
    r.client_guid = static_cast<uint64_t>(hs->id);
    r.server_has_security = hs->server_security;
    r.cookie = hs->cookie;
    const auto b = r.Marshal();
    (void)co_await hs->conn->WriteTo(std::as_bytes(std::span(b)), {});
    const Status slept = co_await kit::async::Sleep(step, kResendEvery);
    if (!slept) co_return;
  }
}

Task<Status> DiscoverMtu(std::shared_ptr<Handshake> hs) {
  auto step = kit::async::WithCancel(hs->ctx);
  // Cancels the step on every way out, errors included, so that the spawned sender wakes from its
  // sleep and stops instead of sending on into the next step.
  struct Stop {
    ContextPtr c;
    ~Stop() { c->Cancel(); }
  } stop{step};
  auto ex = co_await boost::asio::this_coro::executor;
  kit::async::Spawn(ex, SendRequest1(hs, step));
  std::vector<uint8_t> buf(kMaxMTU);
  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await hs->Read(buf));
    if (n == 0) continue;
    const auto d = std::span<const uint8_t>(buf).first(n);
    if (d[0] == kIncompatibleProtocolVersion) {
      if (n < 26) {
        co_return Fail(Error::Wrap(ErrUnexpectedEnd, "read incompatible protocol version"));
      }
      co_return Fail(kit::Errorf("mismatched protocol: client protocol = {}, server protocol = {}",
                                 kProtocolVersion, d[1]));
    }
    if (d[0] != kOpenConnectionReply1) continue;
    OpenConnectionReply1 r;
    if (auto st = r.Unmarshal(d.subspan(1)); !st) {
      co_return Fail(Error::Wrap(st.error(), "read open connection reply 1"));
    }
    hs->server_security = r.server_has_security;
    hs->cookie = r.cookie;
    // A reply with guid 0 or an MTU outside 400 to 1500, say 1600, does not end the step. It is
    // answered below with a request 2 that echoes its MTU, security flag and cookie, and the loop
    // waits for another reply 1.
    if (r.server_guid != 0 && r.mtu >= 400 && r.mtu <= 1500) {
      hs->mtu = r.mtu;
      co_return Ok();
    }
    OpenConnectionRequest2 req;
    req.mtu = r.mtu;
    req.client_guid = static_cast<uint64_t>(hs->id);
    req.server_has_security = r.server_has_security;
    req.cookie = r.cookie;
    const auto b = req.Marshal();
    (void)co_await hs->conn->WriteTo(std::as_bytes(std::span(b)), {});
  }
}

Task<Status> OpenConnection(std::shared_ptr<Handshake> hs) {
  auto step = kit::async::WithCancel(hs->ctx);
  struct Stop {
    ContextPtr c;
    ~Stop() { c->Cancel(); }
  } stop{step};
  auto ex = co_await boost::asio::this_coro::executor;
  kit::async::Spawn(ex, SendRequest2(hs, step));
  std::vector<uint8_t> buf(kMaxMTU);
  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await hs->Read(buf));
    if (n == 0 || buf[0] != kOpenConnectionReply2) continue;
    OpenConnectionReply2 r;
    // Bounded by n, because the buffer can still hold bytes of earlier, longer datagrams behind
    // it.
    if (auto st = r.Unmarshal(std::span<const uint8_t>(buf).subspan(1, n - 1)); !st) {
      co_return Fail(Error::Wrap(st.error(), "read open connection reply 2"));
    }
    hs->mtu = r.mtu;
    co_return Ok();
  }
}

// Reads the socket for the connection's life.
Task<void> ClientListen(kit::net::PacketConnPtr socket, std::shared_ptr<Conn> conn,
                        std::function<void(const std::string&)> log) {
  std::vector<uint8_t> buf(kMaxMTU);
  for (;;) {
    // This read has no context: the loop ends when the socket is closed or the connection has
    // ended. Receive returns before the next read overwrites the buffer.
    auto r = co_await socket->ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!r) {
      if (kit::Is(r.error(), kit::ErrClosed) || conn->Closed()) break;
      if (log) log("handle packet: " + r.error().Message());
      // The read failed without waiting: try again only after a pause, and not at all once
      // the connection has ended meanwhile.
      if (!co_await kit::async::Sleep(conn->Context(), kReadErrorPause)) break;
      continue;
    }
    if (r->size == 0) continue;
    if (auto st = conn->Receive(std::span<const uint8_t>(buf).first(r->size)); !st) {
      if (conn->Closed()) break;
      if (log) log("handle packet: " + st.error().Message());
    }
  }
}

}  // namespace

Task<Result<kit::net::Socksaddr>> ResolveUdpServer(ContextPtr ctx, std::string address) {
  KIT_CO_ASSIGN_OR_RETURN(auto dest, kit::net::Socksaddr::Parse(address));
  if (dest.IsIp()) co_return dest;
  if (!dest.IsValid()) co_return Fail(kit::Errorf("invalid server address \"{}\"", address));
  if (ctx->Done()) co_return Fail(ctx->Err());
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::udp::resolver resolver(ex);
  // Whichever of the lookup and the context ends first cancels the other. as_tuple returns a
  // lookup error as a value; thrown, it would count as a failed branch and `||` would keep waiting
  // for the context.
  auto r = co_await (resolver.async_resolve(dest.Fqdn(), std::to_string(dest.Port()),
                                            boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     ctx->Wait());
  if (r.index() == 1) co_return Fail(Error::Wrap(ctx->Err(), "lookup " + dest.Fqdn()));
  auto& [ec, results] = std::get<0>(r);
  if (ec) co_return Fail(kit::FromCode(ec, "lookup " + dest.Fqdn()));
  std::optional<kit::net::Socksaddr> v6;
  for (const auto& e : results) {
    auto found = kit::net::FromEndpoint(e.endpoint()).Unwrap();
    if (found.Addr().Is4()) co_return found;
    if (!v6) v6 = found;
  }
  if (v6) co_return *v6;
  co_return Fail(kit::Errorf("lookup {}: no address", dest.Fqdn()));
}

Task<Result<kit::net::PacketConnPtr>> PlainUdpDial(ContextPtr ctx, std::string network,
                                                   std::string address) {
  if (network != "udp") co_return Fail(kit::Errorf("dial {}: unknown network", network));
  if (ctx->Done()) co_return Fail(ctx->Err());
  KIT_CO_ASSIGN_OR_RETURN(auto dest, kit::net::Socksaddr::Parse(address));
  if (!dest.IsIp()) co_return Fail(kit::Errorf("dial udp {}: not an IP address", address));
  kit::net::SocketOptions o;
  o.control = [](int fd, bool) { return kit::os::Protect(fd); };
  // Room for a full window of the layer above (64 messages of 32 KiB in 1200-byte datagrams):
  // with the system's default buffer a burst overflows it and every lost datagram waits for a
  // resend.
  o.receive_buffer = kSocketBuffer;
  o.send_buffer = kSocketBuffer;
  auto ex = co_await boost::asio::this_coro::executor;
  co_return kit::net::DialUdp(ex, dest, o);
}

// A connected UDP socket can report ICMP errors caused by earlier sends on a later read, so these
// codes do not prove that the server will stay silent.
bool IsTransientReadError(const Error& err) {
  for (auto e : {std::errc::network_unreachable, std::errc::connection_reset,
                 std::errc::connection_refused, std::errc::host_unreachable}) {
    if (kit::IsCode(err, e)) return true;
  }
  return false;
}

// Returns the sizes in falling order without repeats: 1400 gives 1400, 1200, 576; 1200 gives 1200,
// 576, as the strict comparison leaves out the equal one; 300 is raised to 576 and gives that
// alone.
std::vector<uint16_t> MtuSizesFor(uint16_t max_mtu) {
  const std::vector<uint16_t> sizes = {1492, 1200, 576};
  if (max_mtu == 0 || max_mtu >= 1492) return sizes;
  if (max_mtu < 576) max_mtu = 576;
  std::vector<uint16_t> out{max_mtu};
  for (uint16_t s : sizes) {
    if (s < max_mtu) out.push_back(s);
  }
  return out;
}

Task<Result<ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string address) const {
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(e, "dial raknet " + address)); };
  auto dial = upstream ? upstream : UdpDialFunc(PlainUdpDial);
  auto server = co_await ResolveUdpServer(ctx, address);
  if (!server) co_return fail(server.error());
  auto socket = co_await dial(ctx, "udp", server->ToString());
  if (!socket) co_return fail(socket.error());
  auto hs = std::make_shared<Handshake>();
  hs->conn = *socket;
  hs->ctx = ctx;
  hs->id = NextClientId();
  hs->peer = *server;
  hs->max_mtu = max_mtu;
  hs->max_transient = max_transient_errors == 0 ? 10 : max_transient_errors;
  if (auto d = ctx->Deadline()) hs->conn->SetReadDeadline(*d);
  if (auto st = co_await DiscoverMtu(hs); !st) {
    hs->conn->Close();
    co_return fail(Error::Wrap(st.error(), "discover mtu"));
  }
  if (auto st = co_await OpenConnection(hs); !st) {
    hs->conn->Close();
    co_return fail(Error::Wrap(st.error(), "open connection"));
  }
  // The offline steps are done: the socket's deadline bounded their reads. The connection's
  // reader must not inherit it (a read past it fails at once, every time); the connect step
  // is bounded by the context instead.
  hs->conn->SetReadDeadline(kit::net::kNoDeadline);
  auto ex = co_await boost::asio::this_coro::executor;
  auto handler = std::make_shared<ClientHandler>(hs->conn);
  auto conn = Conn::New(ex, hs->conn, hs->peer, hs->mtu, handler, clock);
  ConnectionRequest req;
  req.client_guid = hs->id;
  req.request_time = Timestamp();
  if (auto st = conn->Write(req.Marshal()); !st) {
    co_return fail(Error::Wrap(st.error(), "send connection request"));
  }
  // The reader has to run before the wait below, because the acceptance that sets the event
  // reaches ClientHandler only through it.
  kit::async::Spawn(ex, ClientListen(hs->conn, conn, error_log));
  if (auto st = co_await conn->Connected().Wait(ctx); !st) {
    conn->Close();
    co_return fail(Error::Wrap(Ended(ctx, st.error()), "connect"));
  }
  co_return conn;
}

}  // namespace qrvn::raknet
