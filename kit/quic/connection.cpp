// The driver of a connection: the socket, the timers and the loop that runs the core, the
// public interface of a connection and the listener.
#include "kit/quic/driver.h"

namespace kit::quic {

namespace {

// Where the datagrams from a packet connection are read: several per call when the connection
// takes batches, else one. Datagrams are read up to `max_udp_payload` bytes (what we tell the
// peer we accept) and at least a full Ethernet frame; longer ones arrive cut and are dropped
// as undecodable.
struct ReceiveBuffer {
  ReceiveBuffer(size_t max_udp_payload, bool batched)
      : slot(batched ? std::max<size_t>(std::min(max_udp_payload, kMaxUdpPayload) + 1, 2048)
                     : kMaxUdpPayload + 1),
        packets(batched ? std::clamp<size_t>(kReadBatchBytes / slot, 1, kReadBatch) : 1),
        buf(slot * packets.size()) {}

  // The datagrams that arrived next: how many, each at Datagram(i) from packets[i].from.
  Task<Result<size_t>> Receive(net::PacketConn& pc) {
    if (auto* batch = pc.Caps().batch) {
      co_return co_await batch->ReadBatch(std::as_writable_bytes(std::span(buf)), slot, packets);
    }
    auto p = co_await pc.ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!p) co_return Fail(p.error());
    packets[0] = *p;
    co_return size_t{1};
  }
  std::span<uint8_t> Datagram(size_t i) {
    return std::span(buf).subspan(i * slot, packets[i].size);
  }

  size_t slot;
  std::vector<net::Packet> packets;
  Bytes buf;
};

}  // namespace

Connection::Impl::~Impl() = default;

void Connection::Impl::PickClock(const Config& config) {
  clock = config.clock ? config.clock : async::SystemClock::Get();
  real_time = dynamic_cast<const async::SystemClock*>(clock.get()) != nullptr;
}

void Connection::Impl::Notice(Signal s) {
  switch (s) {
    case Signal::kAccept:
      accept_wake.Wake();
      break;
    case Signal::kOpen:
      open_wake.Wake();
      break;
    case Signal::kDatagram:
      dgram_wake.Wake();
      break;
    case Signal::kHandshake:
      handshake_wake.Wake();
      if (on_handshake) on_handshake();
      break;
  }
}

void Connection::Impl::OnEnded() {
  for (auto& [id, weak] : stream_waiters) {
    if (auto w = weak.lock()) w->WakeAll();
  }
  accept_wake.Wake();
  open_wake.Wake();
  dgram_wake.Wake();
  handshake_wake.Wake();
  closed_wake.Wake();
  // The sending loop closes the socket once it has written what it took last (a
  // CONNECTION_CLOSE).
  wake.Wake();
  if (on_end) on_end();
}

Task<void> Connection::Impl::WaitUntil(async::Notify& n, net::TimePoint deadline) {
  if (real_time || deadline == net::TimePoint{}) {
    // The system clock reads steady_clock: the loop's own timer serves.
    (void)co_await n.Wait(deadline);
    co_return;
  }
  // Any other clock wakes the waiter through a sleep on it, a wait its loop holds: a timer
  // firing after the loop or the connection has gone finds nothing to resume.
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  auto woken = [](async::Notify& n) -> Task<void> { (void)co_await n.Wait(); };
  (void)co_await (woken(n) || async::SleepUntil(async::Context::Background(clock), deadline));
}

Task<void> Connection::Impl::Sleep(int64_t deadline) {
  co_await WaitUntil(wake, deadline ? AtNs(deadline) : net::TimePoint{});
}

Task<void> Connection::Impl::Driver(std::shared_ptr<Connection> keep) {
  Bytes dg, burst;
  dg.reserve(kMaxUdpPayload);
  int idle_spins = 0;
  // Through a socket that takes batches, the datagrams of one round go out together: runs of
  // equal size (the last of a run may be shorter), each in as few system calls as it allows.
  auto* const batch = pc->Caps().batch;
  while (!core.Ended()) {
    int64_t now = NowNs();
    core.OnTimer(now);
    int sent = 0;
    burst.clear();
    size_t segment = 0;
    while (sent < kBurst) {
      if (!batch) {
        dg.clear();
        if (!core.TakeDatagram(dg, now)) break;
        ++sent;
        now = NowNs();
        auto st = co_await pc->WriteTo(std::as_bytes(std::span(dg)), remote);
        if (!st && core.Ended()) break;
        continue;
      }
      const size_t before = burst.size();
      if (!core.TakeDatagram(burst, now)) break;
      ++sent;
      now = NowNs();
      const size_t size = burst.size() - before;
      if (before == 0) segment = size;
      if (size > segment) {
        // Larger than the run before it: that run goes first, this one starts the next.
        const bool failed = !co_await batch->WriteBatch(
            std::as_bytes(std::span(burst).first(before)), segment, remote);
        burst.erase(burst.begin(), burst.begin() + static_cast<long>(before));
        segment = size;
        if (failed && core.Ended()) break;
      } else if (size < segment) {
        // A shorter one ends its run.
        const bool failed =
            !co_await batch->WriteBatch(std::as_bytes(std::span(burst)), segment, remote);
        burst.clear();
        if (failed && core.Ended()) break;
      }
    }
    if (!burst.empty()) {
      (void)co_await batch->WriteBatch(std::as_bytes(std::span(burst)), segment, remote);
      burst.clear();
    }
    if (core.Ended()) break;
    if (sent == kBurst || kick) {
      kick = false;
      if (sent == kBurst) {
        // Let the reader run between bursts.
        co_await asio::post(co_await asio::this_coro::executor,
                            asio::use_awaitable_t<async::Executor>());
      }
      continue;
    }
    int64_t deadline = core.NextTimer();
    if (deadline && deadline <= NowNs()) {
      // A timer that is due is handled at the top of the loop; one that stays due (its work
      // cannot be done yet) must not spin the loop.
      if (sent > 0 || ++idle_spins < 3) continue;
      deadline = NowNs() + kGranularityNs;
    }
    idle_spins = 0;
    co_await Sleep(deadline);
    kick = false;
  }
  if (owns_pc) pc->Close();
  (void)keep;
}

Task<void> Connection::Impl::Reader(std::shared_ptr<Connection> keep) {
  ReceiveBuffer rb(core.config().max_udp_payload, pc->Caps().batch != nullptr);
  while (!core.Ended()) {
    auto n = co_await rb.Receive(*pc);
    if (core.Ended()) break;
    if (!n) {
      core.Abandon("quic: packet connection failed: " + n.error().Message());
      break;
    }
    const int64_t now = NowNs();
    for (size_t i = 0; i < *n && !core.Ended(); ++i)
      core.Receive(rb.Datagram(i), rb.packets[i].from, now);
    Wakeup();
  }
  (void)keep;
}

// ---------------------------------------------------------------- Connection

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

Connection::~Connection() {
  if (impl_->owns_pc && impl_->pc) impl_->pc->Close();
}

Task<Status> WaitWithin(async::Notify& n, const async::ContextPtr& ctx) {
  if (!ctx) {
    (void)co_await n.Wait();
    co_return Ok();
  }
  if (ctx->Done()) co_return Fail(ctx->Err());
  // The context's end reaches this loop through a wait the loop holds, never a post from the
  // thread that ends it: once the loop or the waiter has gone, it is dropped.
  auto woken = [](async::Notify& n) -> Task<void> { (void)co_await n.Wait(); };
  co_return co_await async::WithContext(ctx, woken(n));
}

namespace {

class ConnectionImplHolder : public Connection {
 public:
  ConnectionImplHolder() = default;
};
}  // namespace

Task<Result<std::shared_ptr<Connection>>> Connection::Dial(async::ContextPtr ctx,
                                                           net::PacketConnPtr packets,
                                                           net::Socksaddr remote, Config config) {
  if (!ctx) ctx = async::Context::Background();
  auto conn = std::make_shared<ConnectionImplHolder>();
  Impl& m = Internal::Of(*conn);
  m.weak = conn;
  m.pc = std::move(packets);
  m.remote = remote;
  m.ex = co_await asio::this_coro::executor;
  m.PickClock(config);
  if (auto st = m.core.StartClient(std::move(config), m.NowNs()); !st) {
    m.pc->Close();
    co_return Fail(st.error());
  }
  asio::co_spawn(m.ex, m.Reader(conn), asio::detached);
  asio::co_spawn(m.ex, m.Driver(conn), asio::detached);
  const Core& core = m.core;
  while (!core.HandshakeComplete() && !core.Ended() && !ctx->Done()) {
    (void)co_await WaitWithin(m.handshake_wake, ctx);
  }
  if (core.HandshakeComplete() && !core.Ended()) co_return std::shared_ptr<Connection>(conn);
  const CloseInfo& close = core.Closed();
  Error err = ctx->Done()               ? ctx->Err()
              : !core.HandshakeStatus() ? core.HandshakeStatus().error()
              : close.reason.empty()    ? Error("quic: handshake failed")
                                        : Error(close.reason);
  if (close.remote) {
    err = Error::WithPayload(
        fmt::format("quic: the peer closed the connection during the handshake: code {:#x} {}",
                    close.code, close.reason),
        ConnectionError{close});
  }
  conn->Close();
  co_return Fail(err);
}

Task<Result<StreamPtr>> Connection::OpenStream(async::ContextPtr ctx, bool bidirectional) {
  Impl& m = *impl_;
  auto keep = shared_from_this();
  for (;;) {
    if (m.core.Ended()) co_return Fail(EndedError(m.core.Closed()));
    if (auto st = m.core.OpenStream(bidirectional)) co_return std::make_shared<Stream>(keep, st);
    KIT_CO_TRY(co_await WaitWithin(m.open_wake, ctx));
  }
}

Task<Result<StreamPtr>> Connection::AcceptStream(async::ContextPtr ctx) {
  Impl& m = *impl_;
  auto keep = shared_from_this();
  for (;;) {
    if (auto st = m.core.TakeAccepted()) co_return std::make_shared<Stream>(keep, st);
    if (m.core.Ended()) co_return Fail(EndedError(m.core.Closed()));
    KIT_CO_TRY(co_await WaitWithin(m.accept_wake, ctx));
  }
}

size_t Connection::MaxDatagramSize() const { return impl_->core.MaxDatagramSize(); }

Status Connection::SendDatagram(std::span<const uint8_t> data) {
  return impl_->core.SendDatagram(data);
}

Task<Result<std::vector<uint8_t>>> Connection::ReceiveDatagram(async::ContextPtr ctx) {
  Impl& m = *impl_;
  auto keep = shared_from_this();
  for (;;) {
    if (auto d = m.core.TakeReceivedDatagram()) co_return std::move(*d);
    if (m.core.Ended()) co_return Fail(EndedError(m.core.Closed()));
    KIT_CO_TRY(co_await WaitWithin(m.dgram_wake, ctx));
  }
}

void Connection::SetCongestionController(std::unique_ptr<CongestionController> controller) {
  impl_->core.SetCongestionController(std::move(controller));
}

Status Connection::InitiateKeyUpdate() { return impl_->core.InitiateKeyUpdate(); }

void Connection::Close(uint64_t code, std::string reason) {
  auto run = [weak = weak_from_this(), code, reason = std::move(reason)]() mutable {
    if (auto c = weak.lock()) c->impl_->core.Close(code, std::move(reason));
  };
  if (impl_->ex && !async::OnLoop(impl_->ex)) {
    asio::post(impl_->ex, std::move(run));
  } else {
    run();
  }
}

Task<Result<CloseInfo>> Connection::Wait(async::ContextPtr ctx) {
  Impl& m = *impl_;
  auto keep = shared_from_this();
  while (!m.core.Ended()) KIT_CO_TRY(co_await WaitWithin(m.closed_wake, ctx));
  co_return m.core.Closed();
}

CloseInfo Connection::Closed() const { return impl_->core.Closed(); }

Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const {
  return impl_->core.ExportKeyingMaterial(label, context, length);
}

const tls::ConnectionState& Connection::TlsState() const { return impl_->core.TlsState(); }

ConnectionStats Connection::Stats() const { return impl_->core.Stats(); }

net::Socksaddr Connection::LocalAddr() const { return impl_->pc->LocalAddr(); }
net::Socksaddr Connection::RemoteAddr() const { return impl_->remote; }
bool Connection::IsClient() const { return impl_->core.IsClient(); }

// ---------------------------------------------------------------- Listener

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  async::Executor ex;
  net::PacketConnPtr pc;
  Config cfg;
  std::map<Bytes, std::weak_ptr<Connection>> by_cid;
  std::deque<ConnectionPtr> ready;
  async::Notify accept_wake;
  bool closed = false;
  // Connections being made, held until their handshake ends.
  std::map<Connection*, ConnectionPtr> pending;
  // Connections at most: each holds keys and buffers.
  static constexpr size_t kMaxConnections = 4096;

  Task<void> Run();
  void NewConnection(const PacketHeader& h, std::span<uint8_t> d, const net::Socksaddr& from);
  Task<void> SendVersionNegotiation(const PacketHeader& h, net::Socksaddr to);
  // One datagram that arrived on the socket: to its connection, or the start of a new one.
  // True when it asks for a version we do not speak and is answered with the ones we do.
  bool OnDatagram(std::span<uint8_t> d, const net::Socksaddr& from);
};

Listener::Listener() = default;
Listener::~Listener() { Close(); }

Result<std::shared_ptr<Listener>> Listener::Listen(async::Executor loop, net::PacketConnPtr packets,
                                                   Config config) {
  if (!config.tls_server) return Fail(Error("quic: no TLS server configuration"));
  std::shared_ptr<Listener> l(new Listener());
  l->impl_ = std::make_shared<Impl>();
  l->impl_->ex = loop;
  l->impl_->pc = std::move(packets);
  l->impl_->cfg = std::move(config);
  asio::co_spawn(loop, l->impl_->Run(), asio::detached);
  return l;
}

Task<void> Listener::Impl::SendVersionNegotiation(const PacketHeader& h, net::Socksaddr to) {
  Bytes out;
  uint8_t first = 0;
  RAND_bytes(&first, 1);
  out.push_back(static_cast<uint8_t>(0x80 | first));
  out.insert(out.end(), {0, 0, 0, 0});
  out.push_back(static_cast<uint8_t>(h.scid.size()));
  out.insert(out.end(), h.scid.begin(), h.scid.end());
  out.push_back(static_cast<uint8_t>(h.dcid.size()));
  out.insert(out.end(), h.dcid.begin(), h.dcid.end());
  out.insert(out.end(), {0, 0, 0, 1});
  (void)co_await pc->WriteTo(std::as_bytes(std::span(out)), to);
}

void Listener::Impl::NewConnection(const PacketHeader& h, std::span<uint8_t> d,
                                   const net::Socksaddr& from) {
  if (closed || by_cid.size() >= 2 * kMaxConnections) return;
  if (h.dcid.size() < 8) return;  // a client's first id has at least 8 bytes (RFC 9000 7.2)
  auto conn = std::make_shared<ConnectionImplHolder>();
  Connection::Impl& m = Internal::Of(*conn);
  m.weak = conn;
  m.pc = pc;
  m.owns_pc = false;
  m.remote = from;
  m.ex = ex;
  m.PickClock(cfg);
  if (!m.core.StartServer(cfg, h.dcid, h.scid, m.NowNs())) return;
  const Bytes odcid = m.core.OriginalDcid(), scid = m.core.SourceCid();
  by_cid[odcid] = conn;
  by_cid[scid] = conn;
  Connection* raw = conn.get();
  pending[raw] = conn;
  std::weak_ptr<Impl> weak_self = weak_from_this();
  m.on_handshake = [weak_self, raw] {
    auto self = weak_self.lock();
    if (!self) return;
    auto it = self->pending.find(raw);
    if (it == self->pending.end()) return;
    self->ready.push_back(it->second);
    self->pending.erase(it);
    self->accept_wake.Wake();
  };
  m.on_end = [weak_self, raw, odcid, scid] {
    auto self = weak_self.lock();
    if (!self) return;
    self->by_cid.erase(odcid);
    self->by_cid.erase(scid);
    self->pending.erase(raw);
  };
  asio::co_spawn(ex, m.Driver(conn), asio::detached);
  m.core.Receive(d, from, m.NowNs());
  m.Wakeup();
}

Task<void> Listener::Impl::Run() {
  auto keep = shared_from_this();
  ReceiveBuffer rb(cfg.max_udp_payload, pc->Caps().batch != nullptr);
  for (;;) {
    auto received = co_await rb.Receive(*pc);
    if (!received) break;
    for (size_t i = 0; i < *received; ++i) {
      const std::span<uint8_t> d = rb.Datagram(i);
      if (!OnDatagram(d, rb.packets[i].from)) continue;
      if (auto h = ParseHeader(d, kCidLen)) co_await SendVersionNegotiation(*h, rb.packets[i].from);
    }
  }
  closed = true;
  accept_wake.Wake();
}

bool Listener::Impl::OnDatagram(std::span<uint8_t> d, const net::Socksaddr& from) {
  auto h = ParseHeader(d, kCidLen);
  if (!h) return false;
  Bytes dcid(h->dcid.begin(), h->dcid.end());
  auto it = by_cid.find(dcid);
  if (it != by_cid.end()) {
    if (auto c = it->second.lock()) {
      auto& m = Internal::Of(*c);
      m.core.Receive(d, from, m.NowNs());
      m.Wakeup();
    }
    return false;
  }
  if (!h->long_header) return false;
  if (h->version != kVersion1) return h->version != 0 && d.size() >= kMinInitialDatagram;
  if (h->type != PacketType::kInitial || d.size() < kMinInitialDatagram) return false;
  NewConnection(*h, d, from);
  return false;
}

Task<Result<ConnectionPtr>> Listener::Accept(async::ContextPtr ctx) {
  auto m = impl_;
  for (;;) {
    if (!m->ready.empty()) {
      auto c = m->ready.front();
      m->ready.pop_front();
      co_return c;
    }
    if (m->closed) co_return Fail(ErrClosed);
    KIT_CO_TRY(co_await WaitWithin(m->accept_wake, ctx));
  }
}

void Listener::Close() {
  if (!impl_) return;
  impl_->closed = true;
  // The socket stays open for the connections still running on it only while they hold it.
  impl_->pc->Close();
  impl_->accept_wake.Wake();
}

net::Socksaddr Listener::LocalAddr() const { return impl_->pc->LocalAddr(); }

}  // namespace kit::quic
