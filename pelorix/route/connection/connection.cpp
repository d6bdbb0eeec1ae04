#include "pelorix/route/connection/connection.h"

#include <atomic>
#include <mutex>
#include <type_traits>

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/layers.h"
#include "kit/net/relay.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/common/tlsfragment/fragment.h"
#include "pelorix/constant/constant.h"

namespace pelorix::route::connection {

namespace {

namespace dialer = common::dialer;
using adapter::ContextPtr;
using adapter::InboundContext;
using kit::Error;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;
using Task = kit::async::Task<void>;

constexpr auto kEarlyPayloadWait = std::chrono::milliseconds(300);
constexpr size_t kCopyBufferSize = 65535;
constexpr size_t kPacketBufferSize = 65535;
// How long a stream whose destination could not half-close may stay silent in the remaining
// direction before both sides are closed.
constexpr auto kHalfOpenIdleTimeout = std::chrono::minutes(5);

}  // namespace

struct ConnectionManager::State {
  // The connections: the instance's registry, or one of the manager's own.
  adapter::ConnectionRegistryPtr registry;
  // Cancelled by Close: ends the dials still in progress.
  ContextPtr life = kit::async::WithCancel(kit::async::Context::Background());
  // Connections being relayed now.
  std::atomic<size_t> relaying{0};
};

namespace {

using StatePtr = std::shared_ptr<ConnectionManager::State>;

// What the two copy tasks of one packet flow share.
struct PacketShared {
  StatePtr state;
  // The outbound's dialer, held while the flow lives.
  adapter::DialerPtr dialer;
  std::atomic<bool> done{false};
  // How the flow ended: the first direction's outcome, written once `done` is set.
  Error err;
  log::ContextLoggerPtr logger;
  log::Context log_ctx;
  kit::async::AfterFuncHandle stop;

  void Ended(const Error& e) {
    err = e;
    stop.Stop();
    state->relaying.fetch_sub(1);
  }
};
using PacketSharedPtr = std::shared_ptr<PacketShared>;

std::string OutboundText(adapter::Dialer* d) {
  if (auto* o = dynamic_cast<adapter::Outbound*>(d)) {
    return " using outbound/" + o->Type() + "[" + o->Tag() + "]";
  }
  return "";
}

std::string TargetText(const InboundContext& md) {
  if (md.destination_addresses.empty()) return md.destination.ToString();
  std::string s = "[";
  for (size_t i = 0; i < md.destination_addresses.size(); ++i) {
    if (i) s += ",";
    s += md.destination_addresses[i].ToString();
  }
  return s + "]";
}

dialer::InterfaceStrategy StrategyOf(const InboundContext& md) {
  dialer::InterfaceStrategy s;
  if (md.network_strategy) s.strategy = static_cast<option::NetworkStrategy>(*md.network_strategy);
  for (auto t : md.network_type) s.types.push_back(static_cast<option::InterfaceType>(t));
  for (auto t : md.fallback_network_type) {
    s.fallback_types.push_back(static_cast<option::InterfaceType>(t));
  }
  s.fallback_delay = md.fallback_delay;
  return s;
}

ContextPtr ConnectionContext(const StatePtr& state, const ContextPtr& ctx,
                             std::shared_ptr<InboundContext> md,
                             kit::async::AfterFuncHandle* stop) {
  ContextPtr base = ctx ? ctx : kit::async::Context::Background();
  ContextPtr c = kit::async::WithCancel(adapter::WithContext(base, std::move(md)));
  *stop = state->life->AfterFunc([w = std::weak_ptr<kit::async::Context>(c)] {
    if (auto p = w.lock()) p->Cancel();
  });
  return c;
}

// Opens the outbound stream: through the resolved addresses (or an IP destination) with the
// route's interface strategy, else the outbound resolves the name itself.
kit::async::Task<kit::Result<ConnPtr>> DialStream(ContextPtr ctx, adapter::Dialer* d,
                                                  const InboundContext& md) {
  Socksaddr destination = md.destination;
  if (!md.destination_addresses.empty() || destination.IsIp()) {
    std::vector<kit::net::IpAddr> addresses = md.destination_addresses;
    co_return co_await dialer::DialSerialNetwork(ctx, d, "tcp", destination, addresses,
                                                 StrategyOf(md));
  }
  co_return co_await d->DialContext(ctx, "tcp", destination);
}

// Tells the inbound its outbound side is open, when it wants to know; `local_of()` gives the
// outbound side's local address, asked for only when the inbound still has a use for it.
template <class Connection, class LocalOf>
kit::async::Task<kit::Status> ReportSuccess(Connection* conn, LocalOf local_of) {
  kit::net::HandshakeSuccessReporter* r;
  if constexpr (std::is_same_v<Connection, kit::net::Conn>) {
    r = kit::net::FindLayer<kit::net::HandshakeSuccessReporter>(conn);
  } else {
    r = kit::net::FindPacketLayer<kit::net::HandshakeSuccessReporter>(conn);
  }
  if (!r) co_return kit::Ok();
  kit::net::Socksaddr local = r->WantsOutboundLocal() ? local_of() : kit::net::Socksaddr();
  auto st = co_await r->HandshakeSuccess(std::move(local));
  if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "report handshake success"));
  co_return kit::Ok();
}

void LogDirection(const log::ContextLoggerPtr& logger, const log::Context& log_ctx, bool upload,
                  kit::net::RelayStep step, const kit::Status& st) {
  const char* dir = upload ? "upload" : "download";
  if (st) {
    logger->DebugContext(log_ctx, "connection ", dir, " finished");
    return;
  }
  const Error& err = st.error();
  switch (step) {
    case kit::net::RelayStep::kReadAhead:
      logger->ErrorContext(log_ctx, "connection ", dir, " payload: ", err.Message());
      return;
    case kit::net::RelayStep::kEarlyData:
      logger->ErrorContext(log_ctx, "connection ", dir, " handshake: ", err.Message());
      return;
    case kit::net::RelayStep::kCopy:
      break;
  }
  if (kit::IsOrdinaryEnding(err)) {
    logger->TraceContext(log_ctx, "connection ", dir, " closed");
  } else {
    logger->ErrorContext(log_ctx, "connection ", dir, " closed: ", err.Message());
  }
}

// Counts activity on the inbound side of a packet flow; the flow ends after `timeout` without
// a successful read or write in either direction.
class IdlePacketConn final : public kit::net::PacketConn {
 public:
  IdlePacketConn(PacketConnPtr inner, kit::async::ClockPtr clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {
    caps_.packet_upstream = inner_.get();
    Touch();
  }
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await inner_->ReadFrom(b);
    if (p) Touch();
    co_return p;
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> b,
                                        const Socksaddr& to) override {
    auto st = co_await inner_->WriteTo(b, to);
    if (st) Touch();
    co_return st;
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

  void Touch() { last_.store(clock_->Now().time_since_epoch().count()); }
  kit::async::Clock::TimePoint Last() const {
    return kit::async::Clock::TimePoint(kit::async::Clock::Duration(last_.load()));
  }

 private:
  PacketConnPtr inner_;
  kit::async::ClockPtr clock_;
  kit::net::Capabilities caps_;
  std::atomic<int64_t> last_{0};
};

// Cancels `flow` once the connection has been idle for `timeout`.
Task IdleWatch(std::shared_ptr<IdlePacketConn> conn, ContextPtr flow,
               kit::async::Clock::Duration timeout) {
  const auto& clock = flow->GetClock();
  for (;;) {
    auto wait = conn->Last() + timeout - clock->Now();
    if (wait <= kit::async::Clock::Duration::zero()) {
      flow->Cancel();
      co_return;
    }
    auto slept = co_await kit::async::Sleep(flow, wait);
    if (!slept) co_return;
  }
}

Task PacketCopy(PacketSharedPtr sh, PacketConnPtr src, PacketConnPtr dst, bool download) {
  const char* dir = download ? "download" : "upload";
  kit::net::Buffer buf = kit::net::Buffer::Get(kPacketBufferSize);
  auto space = buf.FreeSpace().first(kPacketBufferSize);
  Error err;
  for (;;) {
    auto p = co_await src->ReadFrom(space);
    if (!p) {
      err = p.error();
      break;
    }
    auto st = co_await dst->WriteTo(space.first(p->size), p->from);
    if (!st) {
      if (kit::IsOrdinaryEnding(st.error())) {
        err = st.error();
        break;
      }
      // One datagram that cannot go (a name that does not resolve, an address without a route)
      // is dropped; the flow goes on. One that may not go is worth a warning.
      if (kit::IsCode(st.error(), std::errc::permission_denied)) {
        sh->logger->WarnContext(sh->log_ctx, "packet ", dir, ": drop datagram to ",
                                p->from.ToString(), ": ", st.error().Message());
      } else {
        sh->logger->DebugContext(sh->log_ctx, "packet ", dir, ": drop datagram to ",
                                 p->from.ToString(), ": ", st.error().Message());
      }
    }
  }
  buf.Release();
  if (err.Empty()) {
    sh->logger->DebugContext(sh->log_ctx, "packet ", dir, " finished");
  } else if (kit::IsOrdinaryEnding(err)) {
    sh->logger->TraceContext(sh->log_ctx, "packet ", dir, " closed");
  } else {
    sh->logger->DebugContext(sh->log_ctx, "packet ", dir, " closed: ", err.Message());
  }
  if (!sh->done.exchange(true)) sh->Ended(err);
  src->Close();
  dst->Close();
}

// A connection whose outbound side is open: what the carrying step of either kind takes over.
template <class Flow>
struct Opened {
  StatePtr state;
  log::ContextLoggerPtr logger;
  log::Context log_ctx;
  // The caller's context, and the connection's own (a child of it that the manager closing
  // ends, and that carries the metadata).
  ContextPtr caller;
  ContextPtr ctx;
  // The outbound's dialer, held until the connection ends.
  adapter::DialerPtr dialer;
  std::shared_ptr<InboundContext> md;
  typename Flow::Ptr conn;
  typename Flow::Remote remote;
};

// Streams: dialled through the route's addresses and interface strategy, relayed both ways.
struct StreamFlow {
  using Ptr = ConnPtr;
  using Remote = ConnPtr;

  static kit::async::Task<kit::Result<Remote>> Dial(ContextPtr ctx, adapter::Dialer* d,
                                                    const InboundContext& md) {
    auto c = co_await DialStream(ctx, d, md);
    if (!c) {
      co_return kit::Fail(
          Error::Wrap(c.error(), "open connection to " + TargetText(md) + OutboundText(d)));
    }
    co_return std::move(*c);
  }
  static void CloseRemote(const Remote& r) { r->Close(); }
  static Socksaddr LocalOf(const Remote& r) { return r->LocalAddr(); }

  // Relays both directions: the upload on the caller's coroutine, the download on a task of
  // its own.
  static kit::async::Task<Error> Carry(kit::async::Task<kit::Result<Opened<StreamFlow>>> open) {
    auto opened = co_await std::move(open);
    if (!opened) co_return opened.error();
    Opened<StreamFlow>& o = *opened;
    ConnPtr out = common::tlsfragment::ForRoute(std::move(o.remote), o.ctx, *o.md);
    kit::net::RelayOptions r;
    // The caller's context ending ends the relay (the manager closing closes the connection
    // itself). Not the connection's own context: that one, with the metadata it carries, is
    // dropped once the dial is done, so that an idle connection does not hold it.
    r.ctx = std::move(o.caller);
    r.buffer_size = kCopyBufferSize;
    r.early_data_wait = kEarlyPayloadWait;
    r.half_open_idle = kHalfOpenIdleTimeout;
    r.on_direction_end = [logger = o.logger, log_ctx = o.log_ctx](
                             bool upload, kit::net::RelayStep step, const kit::Status& st) {
      LogDirection(logger, log_ctx, upload, step, st);
    };
    o.ctx.reset();
    o.md.reset();
    StatePtr state = std::move(o.state);
    state->relaying.fetch_add(1);
    auto st = co_await kit::net::Relay(std::move(o.conn), std::move(out), std::move(r));
    state->relaying.fetch_sub(1);
    co_return st ? Error() : st.error();
  }
};

// Packet flows: a connected socket for "udp_connect" routes, else a packet listener (through the
// route's addresses when there are some); copied datagram by datagram, ended when idle.
struct PacketFlow {
  using Ptr = PacketConnPtr;
  struct Remote {
    PacketConnPtr conn;
    // The address actually dialled when it is not the destination's own.
    kit::net::IpAddr used;
  };

  static kit::async::Task<kit::Result<Remote>> Dial(ContextPtr ctx, adapter::Dialer* d,
                                                    const InboundContext& md) {
    const Socksaddr& destination = md.destination;
    const std::vector<kit::net::IpAddr>& addresses = md.destination_addresses;
    dialer::InterfaceStrategy strategy = StrategyOf(md);
    Remote remote;
    if (md.udp_connect) {
      const bool parallel = dynamic_cast<dialer::ParallelInterfaceDialer*>(d) != nullptr;
      kit::Result<ConnPtr> c;
      if (!addresses.empty() || (destination.IsIp() && parallel)) {
        if (!parallel) strategy = {};
        c = co_await dialer::DialSerialNetwork(ctx, d, "udp", destination, addresses, strategy);
      } else {
        c = co_await d->DialContext(ctx, "udp", destination);
      }
      if (!c) {
        co_return kit::Fail(Error::Wrap(
            c.error(), "open packet connection to " + TargetText(md) + OutboundText(d)));
      }
      Socksaddr peer = (*c)->RemoteAddr();
      if (peer.IsIp() && peer.Addr().Unmap() != destination.Addr().Unmap()) {
        remote.used = peer.Addr();
      }
      remote.conn = dialer::NewUnboundPacketConn(*c);
      co_return remote;
    }
    if (!addresses.empty()) {
      auto r = co_await dialer::ListenSerialNetworkPacket(ctx, d, destination, addresses, strategy);
      if (!r) {
        co_return kit::Fail(Error::Wrap(r.error(), "listen packet connection" + OutboundText(d)));
      }
      remote.conn = r->conn;
      remote.used = r->address;
      co_return remote;
    }
    auto r = co_await d->ListenPacket(ctx, destination);
    if (!r) {
      co_return kit::Fail(Error::Wrap(r.error(), "listen packet connection" + OutboundText(d)));
    }
    remote.conn = *r;
    co_return remote;
  }
  static void CloseRemote(const Remote& r) { r.conn->Close(); }
  static Socksaddr LocalOf(const Remote& r) { return r.conn->LocalAddr(); }

  // Address translation between what the client sees and what was dialled.
  static PacketConnPtr Translate(PacketConnPtr remote, const kit::net::IpAddr& used,
                                 const InboundContext& md) {
    const Socksaddr& destination = md.destination;
    const Socksaddr& rod = md.route_original_destination;
    if (used.IsValid()) {
      Socksaddr client_target = rod.IsValid() ? rod : destination;
      Socksaddr target(used, destination.Port());
      if (destination.Unwrap() == target.Unwrap()) return remote;
      auto mode = md.udp_disable_domain_unmapping ? dialer::TranslateMode::kHostOneWay
                                                  : dialer::TranslateMode::kHostTwoWay;
      return dialer::NewTranslatingPacketConn(std::move(remote), client_target, target, mode);
    }
    if (rod.IsValid() && !(rod.Unwrap() == destination.Unwrap())) {
      return dialer::NewTranslatingPacketConn(std::move(remote), rod, destination,
                                              dialer::TranslateMode::kAddressTwoWay);
    }
    return remote;
  }

  // Copies both directions: the upload on the caller's coroutine, the download on a task of
  // its own; the first to end closes both. Returns how the first one ended.
  static kit::async::Task<Error> Carry(kit::async::Task<kit::Result<Opened<PacketFlow>>> open) {
    auto opened = co_await std::move(open);
    if (!opened) co_return opened.error();
    Opened<PacketFlow>& o = *opened;
    const kit::async::Executor ex = co_await boost::asio::this_coro::executor;
    PacketConnPtr remote = Translate(std::move(o.remote.conn), o.remote.used, *o.md);
    PacketConnPtr conn = std::move(o.conn);
    const std::chrono::nanoseconds timeout = PacketTimeout(*o.md);
    ContextPtr flow = o.ctx;
    std::shared_ptr<IdlePacketConn> idle;
    if (timeout.count() > 0) {
      flow = kit::async::WithCancel(o.ctx);
      idle = std::make_shared<IdlePacketConn>(conn, flow->GetClock());
      conn = idle;
    }
    auto sh = std::make_shared<PacketShared>();
    sh->state = std::move(o.state);
    sh->dialer = std::move(o.dialer);
    sh->logger = std::move(o.logger);
    sh->log_ctx = o.log_ctx;
    sh->state->relaying.fetch_add(1);
    sh->stop = flow->AfterFunc([conn, remote] {
      conn->Close();
      remote->Close();
    });
    if (idle) {
      kit::async::Spawn(
          ex,
          IdleWatch(idle, flow, std::chrono::duration_cast<kit::async::Clock::Duration>(timeout)));
    }
    flow.reset();
    o.ctx.reset();
    o.md.reset();
    kit::async::Spawn(ex, PacketCopy(sh, remote, conn, true));
    co_await PacketCopy(sh, conn, remote, false);
    co_return sh->err;
  }
};

// The opening steps of a connection of either kind: dial the outbound side, then report the
// handshake to the inbound; a failure is logged and fails the inbound's handshake (the error
// is how the connection ended).
template <class Flow>
kit::async::Task<kit::Result<Opened<Flow>>> Open(StatePtr state, log::ContextLoggerPtr logger,
                                                 ContextPtr ctx, adapter::DialerPtr dialer_ref,
                                                 typename Flow::Ptr conn,
                                                 std::shared_ptr<InboundContext> md) {
  adapter::Dialer* dialer = dialer_ref.get();
  kit::async::AfterFuncHandle life_stop;
  ContextPtr cctx = ConnectionContext(state, ctx, md, &life_stop);
  const log::Context log_ctx = adapter::LogContextFrom(cctx);

  auto fail = [&](Error err) -> kit::async::Task<kit::Result<Opened<Flow>>> {
    life_stop.Stop();
    logger->ErrorContext(log_ctx, err.Message());
    Error ended = co_await kit::net::FailHandshake(conn, std::move(err));
    co_return kit::Fail(std::move(ended));
  };
  if (state->registry->Closed()) {
    conn->Close();
    co_return kit::Fail(Error::Wrap(kit::ErrClosed, "connection manager"));
  }
  auto remote = co_await Flow::Dial(cctx, dialer, *md);
  if (!remote) co_return co_await fail(remote.error());
  const auto& opened = *remote;
  auto local_of = [&opened] { return Flow::LocalOf(opened); };
  if (auto st = co_await ReportSuccess(conn.get(), local_of); !st) {
    Flow::CloseRemote(*remote);
    co_return co_await fail(st.error());
  }
  life_stop.Stop();
  if (state->registry->Closed()) {
    conn->Close();
    Flow::CloseRemote(*remote);
    co_return kit::Fail(Error::Wrap(kit::ErrClosed, "connection manager"));
  }
  co_return Opened<Flow>{std::move(state), std::move(logger), log_ctx, std::move(ctx),
                         std::move(cctx), std::move(dialer_ref), std::move(md),
                         std::move(conn), std::move(*remote)};
}

// One connection of either kind: opened, then carried by the same frame, which stays while
// the connection is relayed; the opening runs in a frame of its own that is gone by then.
template <class Flow>
kit::async::Task<Error> Serve(StatePtr state, log::ContextLoggerPtr logger, ContextPtr ctx,
                              adapter::DialerPtr dialer, typename Flow::Ptr conn,
                              std::shared_ptr<InboundContext> md) {
  return Flow::Carry(Open<Flow>(std::move(state), std::move(logger), std::move(ctx),
                                std::move(dialer), std::move(conn), std::move(md)));
}

}  // namespace

std::chrono::nanoseconds PacketTimeout(const adapter::InboundContext& md) {
  if (md.udp_timeout.count() > 0) return md.udp_timeout;
  std::optional<std::string_view> protocol;
  if (!md.protocol.empty()) {
    protocol = md.protocol;
  } else {
    protocol = constant::ProtocolForPort(md.destination.Port());
  }
  if (protocol) {
    if (auto t = constant::ProtocolTimeout(*protocol)) return *t;
  }
  return std::chrono::nanoseconds(0);
}

ConnectionManager::ConnectionManager(log::ContextLoggerPtr logger,
                                     adapter::ConnectionRegistryPtr registry)
    : logger_(std::move(logger)), state_(std::make_shared<State>()) {
  state_->registry = registry ? std::move(registry) : adapter::ConnectionRegistry::New();
}

ConnectionManager::~ConnectionManager() { (void)Close(); }

kit::Status ConnectionManager::Start(adapter::StartStage) { return kit::Ok(); }

kit::Status ConnectionManager::Close() {
  // Ends the connections without waiting for them: their coroutines leave on their own loops.
  state_->registry->Close();
  state_->life->Cancel();
  return kit::Ok();
}

kit::async::Task<Error> ConnectionManager::ServeConnection(adapter::ContextPtr ctx,
                                                           adapter::DialerPtr dialer,
                                                           adapter::ConnPtr conn,
                                                           adapter::InboundContext metadata) {
  return Serve<StreamFlow>(state_, logger_, std::move(ctx), std::move(dialer), std::move(conn),
                           std::make_shared<InboundContext>(std::move(metadata)));
}

kit::async::Task<Error> ConnectionManager::ServePacketConnection(
    adapter::ContextPtr ctx, adapter::DialerPtr dialer, adapter::PacketConnPtr conn,
    adapter::InboundContext metadata) {
  return Serve<PacketFlow>(state_, logger_, std::move(ctx), std::move(dialer), std::move(conn),
                           std::make_shared<InboundContext>(std::move(metadata)));
}

size_t ConnectionManager::Count() const { return state_->relaying.load(); }

std::shared_ptr<ConnectionManager> NewConnectionManager(log::ContextLoggerPtr logger,
                                                        adapter::ConnectionRegistryPtr registry) {
  return std::make_shared<ConnectionManager>(std::move(logger), std::move(registry));
}

}  // namespace pelorix::route::connection
