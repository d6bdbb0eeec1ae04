#include "pelorix/route/connection/connection.h"

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/layers.h"
#include "kit/net/relay.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"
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

constexpr size_t kEarlyPayloadSize = 16384;
constexpr auto kEarlyPayloadWait = std::chrono::milliseconds(300);
constexpr size_t kCopyBufferSize = 65535;
constexpr size_t kPacketBufferSize = 65535;
// How long a stream whose destination could not half-close may stay silent in the remaining
// direction before both sides are closed.
constexpr auto kHalfOpenIdleTimeout = std::chrono::minutes(5);

}  // namespace

struct ConnectionManager::State {
  struct Entry {
    ConnPtr conn;
    PacketConnPtr packet_conn;
    std::list<std::shared_ptr<Entry>>::iterator pos;
    bool in_list = false;
    void CloseConn() const {
      if (conn) conn->Close();
      if (packet_conn) packet_conn->Close();
    }
  };
  using EntryPtr = std::shared_ptr<Entry>;

  mutable std::mutex mu;
  bool closed = false;
  std::list<EntryPtr> entries;
  // Cancelled by Close: ends the dials still in progress.
  ContextPtr life = kit::async::WithCancel(kit::async::Context::Background());

  // Appends the entry; false when the manager is closed.
  bool Add(const EntryPtr& e) {
    std::lock_guard lock(mu);
    if (closed) return false;
    entries.push_back(e);
    e->pos = std::prev(entries.end());
    e->in_list = true;
    return true;
  }
  void Remove(const EntryPtr& e) {
    std::lock_guard lock(mu);
    if (!e->in_list) return;
    entries.erase(e->pos);
    e->in_list = false;
  }
};

namespace {

using StatePtr = std::shared_ptr<ConnectionManager::State>;
using EntryPtr = ConnectionManager::State::EntryPtr;

// What the two copy tasks of one relayed connection share.
struct Shared {
  StatePtr state;
  EntryPtr entry;
  adapter::CloseHandler on_close;
  std::atomic<bool> done{false};
  log::ContextLoggerPtr logger;
  log::Context log_ctx;
  ContextPtr ctx;
  // Ends when the close callback has run: stops the helpers of this connection.
  ContextPtr relay_ctx;
  kit::async::AfterFuncHandle stop;
  // Bytes moved, for the half-open idle bound.
  std::atomic<uint64_t> moved{0};

  void Callback(const Error& err) {
    stop.Stop();
    if (relay_ctx) relay_ctx->Cancel();
    state->Remove(entry);
    if (on_close) on_close(err);
  }
};
using SharedPtr = std::shared_ptr<Shared>;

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

// Tells the inbound that the outbound side failed (its protocol may answer its client), else
// resets it; closes it and calls the callback.
kit::async::Task<void> FailInbound(ConnPtr conn, Error err, adapter::CloseHandler on_close) {
  if (auto* r = kit::net::FindLayer<kit::net::HandshakeFailureReporter>(conn.get())) {
    Error report = err;
    auto st = co_await r->HandshakeFailure(report);
    if (!st) err = kit::Join({err, kit::Error::Wrap("write handshake failure", st.error())});
  } else {
    kit::net::SetLingerZero(conn.get());
  }
  conn->Close();
  if (on_close) on_close(err);
}

// Sends what the source has within 300 ms (possibly nothing) as the destination's first write,
// so that a destination which needs the client's first write can complete its handshake.
kit::async::Task<kit::Status> CopyEarly(kit::net::Conn& src, kit::net::Conn& dst) {
  kit::net::Buffer buf = kit::net::Buffer::Get(kEarlyPayloadSize);
  auto space = buf.FreeSpace().first(kEarlyPayloadSize);
  src.SetReadDeadline(kit::net::Clock::now() + kEarlyPayloadWait);
  auto n = co_await src.Read(space);
  size_t got = 0;
  if (n) {
    got = *n;
  } else if (!kit::IsTimeout(n.error()) && !kit::Is(n.error(), kit::ErrEOF)) {
    co_return kit::Fail(kit::Error::Wrap("read payload", n.error()));
  }
  src.SetReadDeadline(kit::net::kNoDeadline);
  auto st = co_await dst.Write(space.first(got));
  if (!st) co_return kit::Fail(kit::Error::Wrap("write payload", st.error()));
  co_return kit::Ok();
}

// Closes both sides when the remaining direction moves nothing for the idle bound.
Task HalfOpenWatch(SharedPtr sh, ConnPtr a, ConnPtr b) {
  uint64_t last = sh->moved.load();
  for (;;) {
    auto slept = co_await kit::async::Sleep(sh->relay_ctx, kHalfOpenIdleTimeout);
    if (!slept || sh->done.load()) co_return;
    uint64_t now = sh->moved.load();
    if (now == last) {
      a->Close();
      b->Close();
      co_return;
    }
    last = now;
  }
}

void CloseBoth(const ConnPtr& a, const ConnPtr& b) {
  a->Close();
  b->Close();
}

Task ConnectionCopy(SharedPtr sh, ConnPtr src, ConnPtr dst, bool download) {
  const char* dir = download ? "download" : "upload";
  std::vector<kit::net::ByteCounter> rc, wc;
  kit::net::Conn* s = nullptr;
  kit::net::Conn* d = nullptr;
  Error err;
  bool ended = false;
  // Bytes read ahead (a sniffed connection keeps what it peeked) go first.
  for (;;) {
    rc.clear();
    wc.clear();
    s = kit::net::StripReader(src.get(), &rc);
    d = kit::net::StripWriter(dst.get(), &wc);
    auto* ra = dynamic_cast<kit::net::ReadAheadLayer*>(s);
    if (!ra) break;
    kit::net::Buffer cached = ra->TakeReadAhead();
    if (!cached || cached.Empty()) break;
    auto st = co_await d->Write(cached.Bytes());
    if (!st) {
      err = st.error();
      const bool last = sh->done.exchange(true);
      CloseBoth(src, dst);
      if (last) sh->Callback(err);
      sh->logger->ErrorContext(sh->log_ctx, "connection ", dir, " payload: ", err.Message());
      co_return;
    }
    kit::net::AddCount(rc, cached.Len());
    kit::net::AddCount(wc, cached.Len());
    sh->moved.fetch_add(cached.Len());
  }
  if (d->Caps().needs_client_first_write) {
    auto st = co_await CopyEarly(*src, *dst);
    if (!st) {
      err = st.error();
      const bool last = sh->done.exchange(true);
      CloseBoth(src, dst);
      if (last) sh->Callback(err);
      sh->logger->ErrorContext(sh->log_ctx, "connection ", dir, " handshake: ", err.Message());
      co_return;
    }
    // The handshake may have replaced layers.
    rc.clear();
    wc.clear();
    s = kit::net::StripReader(src.get(), &rc);
    d = kit::net::StripWriter(dst.get(), &wc);
  }
  kit::net::RelayOptions o;
  o.buffer_size = kCopyBufferSize;
  o.on_bytes = [&rc, &wc, sh](bool, size_t n) {
    kit::net::AddCount(rc, n);
    kit::net::AddCount(wc, n);
    sh->moved.fetch_add(n, std::memory_order_relaxed);
  };
  auto copied = co_await kit::net::Copy(*d, *s, std::move(o), !download);
  bool left_open = false;
  if (!copied) {
    err = copied.error();
    CloseBoth(src, dst);
  } else if (auto cw = dst->CloseWrite(); !cw) {
    if (kit::IsOrdinaryEnding(cw.error())) {
      err = cw.error();
      CloseBoth(src, dst);
    } else {
      // The destination cannot half-close: keep it open so the other direction can finish (a
      // client that half-closed after its request still gets the whole response).
      left_open = true;
    }
  }
  ended = sh->done.exchange(true);
  if (ended) {
    // Both sides are released before the callback reports the end.
    CloseBoth(src, dst);
    sh->Callback(err);
  } else if (left_open) {
    kit::async::Spawn(co_await boost::asio::this_coro::executor, HalfOpenWatch(sh, src, dst));
  }
  if (err.Empty()) {
    sh->logger->DebugContext(sh->log_ctx, "connection ", dir, " finished");
  } else if (kit::IsOrdinaryEnding(err)) {
    sh->logger->TraceContext(sh->log_ctx, "connection ", dir, " closed");
  } else {
    sh->logger->ErrorContext(sh->log_ctx, "connection ", dir, " closed: ", err.Message());
  }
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

Task ServeStream(StatePtr state, log::ContextLoggerPtr logger, ContextPtr ctx,
                 adapter::Dialer* dialer, ConnPtr conn, InboundContext metadata,
                 adapter::CloseHandler on_close) {
  auto md = std::make_shared<InboundContext>(std::move(metadata));
  kit::async::AfterFuncHandle life_stop;
  ContextPtr cctx = ConnectionContext(state, ctx, md, &life_stop);
  const log::Context log_ctx = adapter::LogContextFrom(cctx);
  std::string network = "tcp";
  kit::Result<ConnPtr> remote;
  if (!md->destination_addresses.empty() || md->destination.IsIp()) {
    dialer::InterfaceStrategy s = StrategyOf(*md);
    std::vector<kit::net::IpAddr> addresses = md->destination_addresses;
    Socksaddr destination = md->destination;
    remote = co_await dialer::DialSerialNetwork(cctx, dialer, network, destination, addresses, s);
  } else {
    Socksaddr destination = md->destination;
    remote = co_await dialer->DialContext(cctx, network, destination);
  }
  if (!remote) {
    life_stop.Stop();
    Error err = kit::Error::Wrap(
        "open connection to " + TargetText(*md) + OutboundText(dialer), remote.error());
    logger->ErrorContext(log_ctx, err.Message());
    co_await FailInbound(conn, err, on_close);
    co_return;
  }
  ConnPtr out = *remote;
  if (auto* r = kit::net::FindLayer<kit::net::HandshakeSuccessReporter>(conn.get())) {
    auto st = co_await r->HandshakeSuccess();
    if (!st) {
      life_stop.Stop();
      Error err = kit::Error::Wrap("report handshake success", st.error());
      out->Close();
      logger->ErrorContext(log_ctx, err.Message());
      co_await FailInbound(conn, err, on_close);
      co_return;
    }
  }
  auto sh = std::make_shared<Shared>();
  sh->state = state;
  sh->entry = std::make_shared<ConnectionManager::State::Entry>();
  sh->entry->conn = conn;
  sh->on_close = std::move(on_close);
  sh->logger = logger;
  sh->log_ctx = log_ctx;
  sh->ctx = cctx;
  sh->relay_ctx = kit::async::WithCancel(cctx);
  if (!state->Add(sh->entry)) {
    life_stop.Stop();
    CloseBoth(conn, out);
    if (sh->on_close) sh->on_close(kit::Error::Wrap("connection manager", kit::ErrClosed));
    co_return;
  }
  life_stop.Stop();
  // The connection's context ending (the caller's, or the manager closing) ends the relay.
  sh->stop = cctx->AfterFunc([conn, out] { CloseBoth(conn, out); });
  auto ex = co_await boost::asio::this_coro::executor;
  kit::async::Spawn(ex, ConnectionCopy(sh, conn, out, false));
  kit::async::Spawn(ex, ConnectionCopy(sh, out, conn, true));
}

// Counts activity on the inbound side of a packet flow; the flow ends after `timeout` without
// a successful read or write in either direction.
class IdlePacketConn final : public kit::net::PacketConn {
 public:
  IdlePacketConn(PacketConnPtr inner, kit::async::ClockPtr clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {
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

  void Touch() { last_.store(clock_->Now().time_since_epoch().count()); }
  kit::async::Clock::TimePoint Last() const {
    return kit::async::Clock::TimePoint(kit::async::Clock::Duration(last_.load()));
  }

 private:
  PacketConnPtr inner_;
  kit::async::ClockPtr clock_;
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

Task PacketCopy(SharedPtr sh, PacketConnPtr src, PacketConnPtr dst, bool download) {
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
      // is dropped; the flow goes on.
      sh->logger->DebugContext(sh->log_ctx, "packet ", dir, ": drop datagram to ",
                               p->from.ToString(), ": ", st.error().Message());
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
  if (!sh->done.exchange(true)) sh->Callback(err);
  src->Close();
  dst->Close();
}

kit::async::Task<void> FailPacketInbound(PacketConnPtr conn, Error err,
                                         adapter::CloseHandler on_close) {
  if (auto* r = dynamic_cast<kit::net::HandshakeFailureReporter*>(conn.get())) {
    Error report = err;
    auto st = co_await r->HandshakeFailure(report);
    if (!st) err = kit::Join({err, kit::Error::Wrap("write handshake failure", st.error())});
  }
  conn->Close();
  if (on_close) on_close(err);
}

Task ServePacket(StatePtr state, log::ContextLoggerPtr logger, ContextPtr ctx,
                 adapter::Dialer* dialer, PacketConnPtr conn, InboundContext metadata,
                 adapter::CloseHandler on_close) {
  auto md = std::make_shared<InboundContext>(std::move(metadata));
  kit::async::AfterFuncHandle life_stop;
  ContextPtr cctx = ConnectionContext(state, ctx, md, &life_stop);
  const log::Context log_ctx = adapter::LogContextFrom(cctx);
  const Socksaddr destination = md->destination;
  std::vector<kit::net::IpAddr> addresses = md->destination_addresses;
  dialer::InterfaceStrategy strategy = StrategyOf(*md);
  PacketConnPtr remote;
  kit::net::IpAddr used;
  Error err;
  if (md->udp_connect) {
    std::string network = "udp";
    kit::Result<ConnPtr> c;
    if (!addresses.empty() ||
        (destination.IsIp() && dynamic_cast<dialer::ParallelInterfaceDialer*>(dialer))) {
      if (!dynamic_cast<dialer::ParallelInterfaceDialer*>(dialer)) strategy = {};
      c = co_await dialer::DialSerialNetwork(cctx, dialer, network, destination, addresses,
                                             strategy);
    } else {
      c = co_await dialer->DialContext(cctx, network, destination);
    }
    if (!c) {
      err = kit::Error::Wrap("open packet connection to " + TargetText(*md) + OutboundText(dialer),
                             c.error());
    } else {
      Socksaddr peer = (*c)->RemoteAddr();
      if (peer.IsIp() && peer.Addr().Unmap() != destination.Addr().Unmap()) used = peer.Addr();
      remote = dialer::NewUnboundPacketConn(*c);
    }
  } else if (!addresses.empty()) {
    auto r = co_await dialer::ListenSerialNetworkPacket(cctx, dialer, destination, addresses,
                                                        strategy);
    if (!r) {
      err = kit::Error::Wrap("listen packet connection" + OutboundText(dialer), r.error());
    } else {
      remote = r->conn;
      used = r->address;
    }
  } else {
    auto r = co_await dialer->ListenPacket(cctx, destination);
    if (!r) {
      err = kit::Error::Wrap("listen packet connection" + OutboundText(dialer), r.error());
    } else {
      remote = *r;
    }
  }
  if (!remote) {
    life_stop.Stop();
    logger->ErrorContext(log_ctx, err.Message());
    co_await FailPacketInbound(conn, err, on_close);
    co_return;
  }
  if (auto* r = dynamic_cast<kit::net::HandshakeSuccessReporter*>(conn.get())) {
    auto st = co_await r->HandshakeSuccess();
    if (!st) {
      life_stop.Stop();
      err = kit::Error::Wrap("report handshake success", st.error());
      conn->Close();
      remote->Close();
      logger->ErrorContext(log_ctx, err.Message());
      // The callback still runs once, so the caller never waits for a flow that has ended.
      if (on_close) on_close(err);
      co_return;
    }
  }
  // Address translation between what the client sees and what was dialled.
  const Socksaddr& rod = md->route_original_destination;
  if (used.IsValid()) {
    Socksaddr client_target = rod.IsValid() ? rod : destination;
    Socksaddr target(used, destination.Port());
    if (!(destination.Unwrap() == target.Unwrap())) {
      auto mode = md->udp_disable_domain_unmapping ? dialer::TranslateMode::kHostOneWay
                                                   : dialer::TranslateMode::kHostTwoWay;
      remote = dialer::NewTranslatingPacketConn(remote, client_target, target, mode);
    }
  } else if (rod.IsValid() && !(rod.Unwrap() == destination.Unwrap())) {
    remote = dialer::NewTranslatingPacketConn(remote, rod, destination,
                                              dialer::TranslateMode::kAddressTwoWay);
  }
  const std::chrono::nanoseconds timeout = PacketTimeout(*md);
  ContextPtr flow = cctx;
  std::shared_ptr<IdlePacketConn> idle;
  if (timeout.count() > 0) {
    flow = kit::async::WithCancel(cctx);
    idle = std::make_shared<IdlePacketConn>(conn, flow->GetClock());
    conn = idle;
  }
  auto sh = std::make_shared<Shared>();
  sh->state = state;
  sh->entry = std::make_shared<ConnectionManager::State::Entry>();
  sh->entry->packet_conn = conn;
  sh->on_close = std::move(on_close);
  sh->logger = logger;
  sh->log_ctx = log_ctx;
  sh->ctx = flow;
  sh->relay_ctx = flow;
  if (!state->Add(sh->entry)) {
    life_stop.Stop();
    conn->Close();
    remote->Close();
    if (sh->on_close) sh->on_close(kit::Error::Wrap("connection manager", kit::ErrClosed));
    co_return;
  }
  life_stop.Stop();
  sh->stop = flow->AfterFunc([conn, remote] {
    conn->Close();
    remote->Close();
  });
  auto ex = co_await boost::asio::this_coro::executor;
  if (idle) {
    kit::async::Spawn(ex, IdleWatch(idle, flow,
                                    std::chrono::duration_cast<kit::async::Clock::Duration>(timeout)));
  }
  kit::async::Spawn(ex, PacketCopy(sh, conn, remote, false));
  kit::async::Spawn(ex, PacketCopy(sh, remote, conn, true));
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

ConnectionManager::ConnectionManager(log::ContextLoggerPtr logger)
    : logger_(std::move(logger)), state_(std::make_shared<State>()) {}

ConnectionManager::~ConnectionManager() { (void)Close(); }

kit::Status ConnectionManager::Start(adapter::StartStage) { return kit::Ok(); }

kit::Status ConnectionManager::Close() {
  std::list<State::EntryPtr> entries;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (auto& e : state_->entries) e->in_list = false;
    entries.swap(state_->entries);
  }
  state_->life->Cancel();
  for (auto& e : entries) e->CloseConn();
  return kit::Ok();
}

void ConnectionManager::NewConnection(adapter::ContextPtr ctx, adapter::Dialer* dialer,
                                      adapter::ConnPtr conn, adapter::InboundContext metadata,
                                      adapter::CloseHandler on_close) {
  // Read before the arguments below move the context away.
  const kit::async::Executor loop = adapter::LoopOf(ctx);
  kit::async::Spawn(loop,
                    ServeStream(state_, logger_, std::move(ctx), dialer, std::move(conn),
                                std::move(metadata), std::move(on_close)));
}

void ConnectionManager::NewPacketConnection(adapter::ContextPtr ctx, adapter::Dialer* dialer,
                                            adapter::PacketConnPtr conn,
                                            adapter::InboundContext metadata,
                                            adapter::CloseHandler on_close) {
  // Read before the arguments below move the context away.
  const kit::async::Executor loop = adapter::LoopOf(ctx);
  kit::async::Spawn(loop,
                    ServePacket(state_, logger_, std::move(ctx), dialer, std::move(conn),
                                std::move(metadata), std::move(on_close)));
}

size_t ConnectionManager::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

std::shared_ptr<ConnectionManager> NewConnectionManager(log::ContextLoggerPtr logger) {
  return std::make_shared<ConnectionManager>(std::move(logger));
}

}  // namespace pelorix::route::connection
