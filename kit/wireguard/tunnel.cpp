#include "kit/wireguard/tunnel.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "kit/async/timer.h"
#include "kit/net/udp.h"
#include "kit/netstack/packet.h"
#include "kit/text/base64.h"
#include "kit/wireguard/system.h"

namespace kit::wireguard {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxOutgoing = 4096;
constexpr size_t kSocketQueue = 256;
constexpr auto kTimerCap = std::chrono::milliseconds(250);
// The bind's reads: a slot holds any UDP datagram, and a wake takes up to this many.
constexpr size_t kReadSlot = 65536;
constexpr size_t kReadBatch = 16;
// The bind's receive buffer: the system's default (about 200 KiB with the kernel's overhead per
// datagram, some 90 full ones) holds less than one TCP window of the stack in flight, so a loop
// that is late by a moment (a busy machine) drops datagrams and every connection through the
// tunnel retransmits. This holds several windows.
constexpr int kBindReceiveBuffer = 4 << 20;
// Datagrams in one segmented send, and the buffers of sent datagrams kept for new ones.
constexpr size_t kWriteBatch = 32;
constexpr size_t kSpareBuffers = 256;
// A TCP connection's bytes read ahead for a reader on another loop, and one read of the stack.
constexpr size_t kReadAhead = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// How long an initiation goes unanswered before a dial that runs out of time names it: far
// beyond any round trip a working peer takes to answer.
constexpr int64_t kUnansweredAfter = kSecond;

// The stack of a tunnel whose peers may not open anything: every connection and flow is refused.
class RefuseAll final : public netstack::Handler {
 public:
  async::Task<netstack::Verdict> Prepare(netstack::Transport, net::Socksaddr,
                                         net::Socksaddr) override {
    co_return netstack::Verdict::kReset;
  }
  void NewConnection(net::ConnPtr conn, const net::Socksaddr&, const net::Socksaddr&) override {
    conn->Close();
  }
  void NewPacketFlow(net::PacketConnPtr flow, const net::Socksaddr&,
                     const net::Socksaddr&) override {
    flow->Close();
  }
};

std::span<const std::byte> AsBytes(std::span<const uint8_t> s) { return std::as_bytes(s); }

// A connection of the stack used from any loop. The connection itself stays on the stack's
// loop: a task there reads ahead into a buffer of at most kReadAhead bytes, from which the
// reader takes on its own loop without a hop to the stack's loop and back for each read (the
// two meet through the buffer's lock and one posted wake-up when the reader waits). Writes and
// everything else run on the stack's loop.
class LoopConn final : public net::Conn {
 public:
  static std::shared_ptr<LoopConn> Start(net::ConnPtr inner, async::Executor loop) {
    auto c = std::shared_ptr<LoopConn>(new LoopConn(std::move(inner), std::move(loop)));
    async::Spawn(c->loop_, Pump(c->shared_, c->inner_));
    return c;
  }
  ~LoopConn() override { Close(); }

  async::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto here = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Shared> s = shared_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return Fail(ErrClosed);
        if (async::Passed(read_deadline_)) co_return Fail(ErrTimeout);
        const size_t held = s->bytes.size() - s->head;
        if (held != 0 && !buf.empty()) {
          const size_t n = std::min(held, buf.size());
          std::memcpy(buf.data(), s->bytes.data() + s->head, n);
          s->head += n;
          if (s->head == s->bytes.size()) {
            s->bytes.clear();
            s->head = 0;
          }
          if (s->pump_waiting) {
            s->pump_waiting = false;
            boost::asio::post(loop_, [s] { s->room.Wake(); });
          }
          co_return n;
        }
        if (buf.empty()) co_return size_t{0};
        if (s->end) co_return Fail(*s->end);
        s->reader_waiting = true;
        s->reader_loop = here;
      }
      co_await s->ready.Wait(read_deadline_);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return Fail(ErrCanceled);
    }
  }
  async::Task<Status> Write(std::span<const std::byte> buf) override {
    if (async::OnLoop(loop_)) co_return co_await inner_->Write(buf);
    co_return co_await async::RunOn(loop_, inner_->Write(buf));
  }
  Status CloseWrite() override {
    if (async::OnLoop(loop_)) return inner_->CloseWrite();
    boost::asio::post(loop_, [c = inner_] { (void)c->CloseWrite(); });
    return Ok();
  }
  void Close() override {
    std::shared_ptr<Shared> s = shared_;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) return;
      s->closed = true;
      WakeReaderLocked(s);
    }
    boost::asio::post(loop_, [c = inner_, s] {
      c->Close();
      s->room.Wake();
    });
  }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // On the reader's loop, as every read is.
  void SetReadDeadline(net::TimePoint t) override {
    read_deadline_ = t;
    shared_->ready.Wake();
  }
  void SetWriteDeadline(net::TimePoint t) override {
    boost::asio::post(loop_, [c = inner_, t] { c->SetWriteDeadline(t); });
  }

 private:
  // What the pump on the stack's loop and the reader on its own loop share.
  struct Shared {
    std::mutex mu;
    std::vector<std::byte> bytes;  // read ahead: [head, size) not yet taken
    size_t head = 0;
    std::optional<Error> end;  // how the stream ended (EOF or an error), once it has
    bool closed = false;
    bool reader_waiting = false;
    bool pump_waiting = false;
    async::Executor reader_loop;
    async::Notify ready;  // the reader's loop
    async::Notify room;   // the stack's loop
  };

  LoopConn(net::ConnPtr inner, async::Executor loop)
      : inner_(std::move(inner)), loop_(std::move(loop)), shared_(std::make_shared<Shared>()) {}

  // Under s->mu.
  static void WakeReaderLocked(const std::shared_ptr<Shared>& s) {
    if (!s->reader_waiting) return;
    s->reader_waiting = false;
    boost::asio::post(s->reader_loop, [s] { s->ready.Wake(); });
  }

  static async::Task<void> Pump(std::shared_ptr<Shared> s, net::ConnPtr inner) {
    std::vector<std::byte> chunk(kReadChunk);
    for (;;) {
      bool full = false;
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return;
        full = s->pump_waiting = s->bytes.size() - s->head >= kReadAhead;
      }
      // The reader wakes it (on this loop) once it has taken some.
      if (full) {
        co_await s->room.Wait();
        continue;
      }
      auto n = co_await inner->Read(chunk);
      std::lock_guard lock(s->mu);
      if (n) {
        // What was taken is dropped once it is as much as the buffer holds at most, so that
        // each byte moves at most once more.
        if (s->head >= kReadAhead) {
          s->bytes.erase(s->bytes.begin(), s->bytes.begin() + static_cast<ptrdiff_t>(s->head));
          s->head = 0;
        }
        s->bytes.insert(s->bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
      } else {
        s->end = std::move(n).error();
      }
      WakeReaderLocked(s);
      if (s->end) co_return;
    }
  }

  net::ConnPtr inner_;
  async::Executor loop_;
  std::shared_ptr<Shared> shared_;
  net::TimePoint read_deadline_{};
};

}  // namespace

// A UDP socket inside the tunnel. Every operation runs on the tunnel's loop.
class Tunnel::UdpSocket final : public net::PacketConn,
                                public std::enable_shared_from_this<UdpSocket> {
 public:
  UdpSocket(std::weak_ptr<Tunnel> tunnel, async::Executor loop, net::Socksaddr local)
      : tunnel_(std::move(tunnel)), loop_(std::move(loop)), local_(std::move(local)) {}

  async::Task<Result<net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (!async::OnLoop(loop_)) co_return co_await async::RunOn(loop_, ReadFrom(buf));
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return Fail(ErrClosed);
      if (!queue_.empty()) {
        auto [from, bytes] = std::move(queue_.front());
        queue_.pop_front();
        const size_t n = std::min(buf.size(), bytes.size());
        if (n != 0) std::memcpy(buf.data(), bytes.data(), n);
        co_return net::Packet{n, from};
      }
      if (async::Passed(read_deadline_)) co_return Fail(ErrTimeout);
      co_await ready_.Wait(read_deadline_);
    }
  }

  async::Task<Status> WriteTo(std::span<const std::byte> buf, const net::Socksaddr& to) override {
    if (!async::OnLoop(loop_)) co_return co_await async::RunOn(loop_, WriteTo(buf, to));
    if (closed_) co_return Fail(ErrClosed);
    auto tunnel = tunnel_.lock();
    if (!tunnel || tunnel->closed_) co_return Fail(ErrClosed);
    if (!to.IsIp() || to.Addr().Unmap().Is4() != local_.Addr().Is4())
      co_return Fail("invalid non-IP destination: " + to.ToString());
    // The length fields: 65535 bytes of IPv4 packet, or of IPv6 payload, at most.
    const size_t most = local_.Addr().Is4() ? 65535 - 20 - 8 : 65535 - 8;
    if (buf.size() > most)
      co_return Fail("datagram of " + std::to_string(buf.size()) + " bytes is larger than UDP " +
                     "allows (" + std::to_string(most) + ")");
    netstack::FlowKey key;
    key.src = netstack::Ip::FromAddr(local_.Addr());
    key.dst = netstack::Ip::FromAddr(to.Addr().Unmap());
    key.sport = local_.Port();
    key.dport = to.Port();
    std::vector<uint8_t> packet;
    netstack::BuildUdp(key, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, packet);
    tunnel->SendDatagram(packet);
    co_return Ok();
  }

  void Close() override {
    boost::asio::post(loop_, [self = shared_from_this()] {
      self->closed_ = true;
      self->ready_.Wake();
      if (auto t = self->tunnel_.lock())
        t->sockets_.erase({self->local_.Addr().Is6(), self->local_.Port()});
    });
  }
  net::Socksaddr LocalAddr() const override { return local_; }
  void SetReadDeadline(net::TimePoint t) override {
    boost::asio::post(loop_, [self = shared_from_this(), t] {
      self->read_deadline_ = t;
      self->ready_.Wake();
    });
  }
  void SetWriteDeadline(net::TimePoint) override {}

  // On the loop: a datagram from the tunnel.
  void Push(const net::Socksaddr& from, std::span<const uint8_t> payload) {
    if (closed_ || queue_.size() >= kSocketQueue) return;
    queue_.emplace_back(from, std::vector<uint8_t>(payload.begin(), payload.end()));
    ready_.Wake();
  }

 private:
  std::weak_ptr<Tunnel> tunnel_;
  async::Executor loop_;
  net::Socksaddr local_;
  std::deque<std::pair<net::Socksaddr, std::vector<uint8_t>>> queue_;
  async::Notify ready_;
  net::TimePoint read_deadline_{};
  bool closed_ = false;
};

namespace {

// A UDP socket of the tunnel connected to one remote: it sends there and reads only the
// datagrams that come from there.
class ConnectedUdp final : public net::Conn {
 public:
  ConnectedUdp(net::PacketConnPtr socket, net::Socksaddr remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}
  async::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      KIT_CO_ASSIGN_OR_RETURN(net::Packet p, co_await socket_->ReadFrom(buf));
      if (p.from.Addr().Unmap() == remote_.Addr() && p.from.Port() == remote_.Port())
        co_return p.size;
    }
  }
  async::Task<Status> Write(std::span<const std::byte> buf) override {
    return socket_->WriteTo(buf, remote_);
  }
  void Close() override { socket_->Close(); }
  net::Socksaddr LocalAddr() const override { return socket_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::TimePoint t) override { socket_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { socket_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr socket_;
  net::Socksaddr remote_;
};

}  // namespace

std::shared_ptr<Tunnel> Tunnel::Create(TunnelOptions options) {
  std::shared_ptr<Tunnel> t(new Tunnel(std::move(options)));
  netstack::Options so;
  so.mtu = t->o_.mtu;
  so.udp_timeout = t->o_.udp_timeout;
  std::shared_ptr<netstack::Handler> handler = t->o_.handler;
  if (!handler) handler = std::make_shared<RefuseAll>();
  std::weak_ptr<Tunnel> weak = t;
  t->stack_ = netstack::NewStack(t->o_.loop, so, std::move(handler),
                                 [weak](std::span<const uint8_t> packet) {
                                   if (auto self = weak.lock()) self->SendInside(packet);
                                 });
  return t;
}

Tunnel::Tunnel(TunnelOptions options) : o_(std::move(options)), engine_(*this, o_.mtu) {}

Tunnel::~Tunnel() = default;

void Tunnel::SetConfig(DeviceConfig config, Reserved default_reserved,
                       std::map<std::pair<net::IpAddr, uint16_t>, Reserved> reserved_for) {
  o_.config = std::move(config);
  o_.default_reserved = default_reserved;
  o_.reserved_for = std::move(reserved_for);
}

Status Tunnel::Start() {
  if (started_) return Ok();
  // The engine is the loop's: it is configured there, and the caller waits (Start is called
  // from the platform's start sequence, never from a loop).
  Status configured = Ok();
  if (async::OnLoop(o_.loop)) {
    configured = engine_.Configure(o_.config);
  } else {
    std::promise<Status> done;
    boost::asio::post(o_.loop, [this, &done] { done.set_value(engine_.Configure(o_.config)); });
    configured = done.get_future().get();
  }
  KIT_TRY(configured);
  if (o_.system) {
    KIT_ASSIGN_OR_RETURN(auto dev,
                         OpenSystemInterface(o_.interface_name, o_.addresses, o_.mtu, o_.routes));
    {
      std::lock_guard lock(name_mu_);
      interface_name_ = dev->Name();
    }
    device_ = std::make_shared<boost::asio::posix::stream_descriptor>(o_.loop, dev->Release());
  }
  started_ = true;
  auto self = shared_from_this();
  async::Spawn(o_.loop, self->ReadLoop());
  async::Spawn(o_.loop, self->WriteLoop());
  async::Spawn(o_.loop, self->TimerLoop());
  if (device_) async::Spawn(o_.loop, self->DeviceLoop());
  return Ok();
}

void Tunnel::Close() {
  boost::asio::post(o_.loop, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->stack_->Close();
    self->engine_.Down();
    if (self->bind_) self->bind_->Close();
    self->outgoing_.clear();
    self->outgoing_ready_.Wake();
    self->timers_changed_.Wake();
    if (self->device_) {
      boost::system::error_code ec;
      self->device_->close(ec);
    }
    auto sockets = std::move(self->sockets_);
    for (auto& [key, weak] : sockets)
      if (auto s = weak.lock()) s->Close();
  });
}

void Tunnel::Down() {
  boost::asio::post(o_.loop, [self = shared_from_this()] { self->engine_.Down(); });
}

void Tunnel::Up() {
  boost::asio::post(o_.loop, [self = shared_from_this()] {
    self->engine_.Up();
    self->timers_changed_.Wake();
  });
}

net::IpAddr Tunnel::LocalFor(const net::Socksaddr& remote) const {
  const bool v4 = remote.Addr().Unmap().Is4();
  net::IpAddr out;
  for (const net::Prefix& p : o_.addresses)
    if (p.Addr().Is4() == v4) out = p.Addr();
  return out;
}

async::Task<Result<net::ConnPtr>> Tunnel::DialTcp(async::ContextPtr ctx, net::Socksaddr remote) {
  if (!async::OnLoop(o_.loop)) co_return co_await async::RunOn(o_.loop, DialTcp(ctx, remote));
  if (closed_) co_return Fail(ErrClosed);
  net::IpAddr local = LocalFor(remote);
  if (!local.IsValid()) co_return Fail("no local tunnel address for " + remote.ToString());
  net::Socksaddr dest(remote.Addr().Unmap(), remote.Port());
  // The dial waits for the peer's handshake; a peer that does not answer it ends the dial with
  // the reason (HandshakeUnanswered), as does the caller's context.
  auto dial_ctx = async::WithCancel(ctx ? ctx : async::Context::Background());
  auto why = std::make_shared<std::string>();
  const uint64_t id = next_dial_++;
  pending_dials_[id] = PendingDial{engine_.PeerFor(dest.Addr()), dial_ctx, why};
  auto self = shared_from_this();
  auto conn = co_await async::WithContext(dial_ctx, stack_->Dial(net::Socksaddr(local, 0), dest));
  const std::optional<Key> peer = pending_dials_[id].peer;
  pending_dials_.erase(id);
  dial_ctx->Cancel();
  if (!conn) {
    if (!why->empty()) co_return Fail(Error("dial tcp " + dest.ToString() + ": " + *why));
    // The caller's time ran out before the engine told: a handshake that had a second to be
    // answered and was not is the reason, not the time itself, and is named instead.
    if (ctx && ctx->Done() && peer) {
      auto pending = engine_.PendingHandshake(*peer);
      if (pending && pending->waited_ns >= kUnansweredAfter)
        co_return Fail(Error("dial tcp " + dest.ToString() + ": " +
                             UnansweredText(*peer, pending->initiations, pending->waited_ns)));
    }
    co_return Fail(std::move(conn).error());
  }
  co_return LoopConn::Start(std::move(*conn), o_.loop);
}

std::string Tunnel::UnansweredText(const Key& peer, int initiations, int64_t waited_ns) const {
  const std::string key =
      text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(peer.data(), peer.size())));
  auto endpoint = engine_.PeerEndpoint(peer);
  if (!bind_error_.empty()) return "peer " + key + " cannot be reached: " + bind_error_;
  if (endpoint && !send_error_.empty() && *endpoint == send_failed_to_)
    return "peer " + key + " cannot be reached: " + send_error_;
  return "peer " + key + " has not answered the handshake (" + std::to_string(initiations) +
         (initiations == 1 ? " initiation" : " initiations") + " in " +
         std::to_string((waited_ns + kSecond / 2) / kSecond) +
         " s): check its public key, the pre-shared key and the reserved bytes, and that " +
         (endpoint ? endpoint->ToString() : std::string("the peer")) + " is reachable";
}

void Tunnel::HandshakeUnanswered(const Key& peer, int initiations, int64_t waited_ns,
                                 bool gave_up) {
  std::string why = UnansweredText(peer, initiations, waited_ns);
  if (gave_up) why += "; gave up after " + std::to_string(kRekeyAttemptTime / kSecond) + " s";
  // Told once per attempt: when it is first clear, and when the engine gives up.
  if ((initiations == kUnansweredInitiations || gave_up) && o_.log_error) o_.log_error(why);
  // The engine is in its timers now: the dials end after it returns.
  boost::asio::post(o_.loop, [self = shared_from_this(), peer, why = std::move(why)] {
    for (auto& [id, dial] : self->pending_dials_) {
      if (dial.peer != peer || !dial.why->empty()) continue;
      *dial.why = why;
      dial.ctx->Cancel();
    }
  });
}

Result<net::ConnPtr> Tunnel::DialUdp(const net::Socksaddr& remote) {
  if (!remote.IsIp()) return Fail("invalid non-IP destination: " + remote.ToString());
  KIT_ASSIGN_OR_RETURN(net::PacketConnPtr socket, ListenUdp(remote));
  return std::make_shared<ConnectedUdp>(std::move(socket),
                                        net::Socksaddr(remote.Addr().Unmap(), remote.Port()));
}

Result<net::PacketConnPtr> Tunnel::ListenUdp(const net::Socksaddr& remote) {
  net::IpAddr local = LocalFor(remote);
  if (!local.IsValid()) return Fail("no local tunnel address for " + remote.ToString());
  // The port table is the loop's; this runs wherever the caller is, so it is filled there.
  uint16_t port = 0;
  {
    std::lock_guard lock(ports_mu_);
    port = next_port_++;
    if (next_port_ == 0) next_port_ = 40000;
  }
  auto socket = std::make_shared<UdpSocket>(weak_from_this(), o_.loop, net::Socksaddr(local, port));
  boost::asio::post(o_.loop, [self = shared_from_this(), socket, v6 = local.Is6(), port] {
    self->sockets_[{v6, port}] = socket;
  });
  return socket;
}

void Tunnel::SendInside(std::span<const uint8_t> packet) {
  if (closed_) return;
  engine_.SendPacket(packet);
}

void Tunnel::SendDatagram(std::span<const uint8_t> packet) {
  if (closed_) return;
  if (packet.size() <= o_.mtu) return engine_.SendPacket(packet);
  // Built without "don't fragment"; IPv6 gets a fragment header.
  if (!netstack::Fragment(packet, o_.mtu, next_fragment_id_++, fragments_, fragment_ends_)) return;
  size_t begin = 0;
  for (size_t end : fragment_ends_) {
    engine_.SendPacket({fragments_.data() + begin, end - begin});
    begin = end;
  }
}

std::optional<std::span<const uint8_t>> Tunnel::Reassemble(const netstack::Parsed& fragment) {
  const auto now = Clock::now();
  reassembler_.Expire(now,
                      [](const netstack::Ip&, const netstack::Ip&, std::span<const uint8_t>) {});
  if (reassembler_.Add(fragment, now, whole_) != netstack::Reassembler::Outcome::kComplete)
    return std::nullopt;
  return std::span<const uint8_t>(whole_);
}

void Tunnel::Send(const net::Socksaddr& to, std::span<uint8_t> datagram) {
  if (datagram.size() > 3) {
    auto it = o_.reserved_for.find({to.Addr(), to.Port()});
    const Reserved& r = it != o_.reserved_for.end() ? it->second : o_.default_reserved;
    std::memcpy(datagram.data() + 1, r.data(), 3);
  }
  if (outgoing_.size() >= kMaxOutgoing) {
    Recycle(std::move(outgoing_.front().second));
    outgoing_.pop_front();
  }
  std::vector<uint8_t> bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.assign(datagram.begin(), datagram.end());
  outgoing_.emplace_back(to, std::move(bytes));
  outgoing_ready_.Wake();
}

std::string Tunnel::InterfaceName() const {
  std::lock_guard lock(name_mu_);
  return interface_name_;
}

void Tunnel::WriteDevice(std::span<const uint8_t> packet) {
  if (!device_ || !device_->is_open()) return;
  // One packet per write; a full device queue drops it, as a link would.
  (void)::write(device_->native_handle(), packet.data(), packet.size());
}

async::Task<void> Tunnel::DeviceLoop() {
  auto self = shared_from_this();
  auto dev = device_;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto [ec] = co_await dev->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || closed_) co_return;
    for (int i = 0; i < 64 && dev->is_open(); ++i) {
      const ssize_t n = ::read(dev->native_handle(), buf.data(), buf.size());
      if (n <= 0) break;
      engine_.SendPacket({buf.data(), static_cast<size_t>(n)});
    }
  }
}

void Tunnel::Deliver(std::span<const uint8_t> packet) {
  if (device_) {
    // Packets for the tunnel's own addresses (and all of them without a handler) are the
    // machine's; the rest go to the stack, whose handler takes what peers open.
    bool own = !o_.handler;
    if (!own) {
      auto parsed = netstack::Parse(packet, false);
      if (parsed) {
        const net::IpAddr dst = parsed->dst.ToAddr();
        for (const net::Prefix& p : o_.addresses) own = own || p.Contains(dst);
      }
    }
    if (own) return WriteDevice(packet);
  }
  DeliverLocal(packet);
}

void Tunnel::DeliverLocal(std::span<const uint8_t> packet) {
  // Datagrams for our own UDP sockets go to them; everything else is the stack's. Fragments for
  // our own addresses are put together first: the sockets take whole datagrams.
  auto parsed = netstack::Parse(packet, false);
  if (parsed && parsed->fragment) {
    const net::IpAddr dst = parsed->dst.ToAddr();
    bool local = false;
    for (const net::Prefix& p : o_.addresses) local = local || p.Addr() == dst;
    if (local) {
      auto whole = Reassemble(*parsed);
      if (!whole) return;
      packet = *whole;
      parsed = netstack::Parse(packet, false);
    }
  }
  if (parsed && parsed->proto == netstack::kProtoUdp && !parsed->fragment) {
    auto it = sockets_.find({parsed->dst.v6, parsed->dport});
    if (it != sockets_.end()) {
      auto socket = it->second.lock();
      if (socket && socket->LocalAddr().Addr() == parsed->dst.ToAddr()) {
        socket->Push(net::Socksaddr(parsed->src.ToAddr(), parsed->sport), parsed->payload);
        return;
      }
    }
  }
  stack_->Input(packet);
}

int64_t Tunnel::MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t Tunnel::UnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

async::Task<void> Tunnel::ReadLoop() {
  auto self = shared_from_this();
  // Several datagrams per wake where the socket offers it (recvmmsg, GRO), each in a slot that
  // holds any UDP datagram; all of them are one unit of the stack's work.
  std::vector<std::byte> buf(kReadSlot * kReadBatch);
  std::array<net::Packet, kReadBatch> packets;
  while (!closed_) {
    if (!bind_) {
      auto opened = co_await o_.open_bind();
      if (closed_) {
        if (opened) (*opened)->Close();
        co_return;
      }
      if (!opened) {
        bind_error_ = "connect to server: " + opened.error().Message();
        if (o_.log_error) o_.log_error(bind_error_);
        co_await timers_changed_.Wait(Clock::now() + std::chrono::seconds(1));
        continue;
      }
      bind_ = *opened;
      bind_error_.clear();
      (void)net::GrowReceiveBuffer(*bind_, kBindReceiveBuffer);
      outgoing_ready_.Wake();
    }
    net::PacketConnPtr bind = bind_;
    Result<size_t> got = Fail(ErrClosed);
    if (auto* batch = bind->Caps().batch) {
      got = co_await batch->ReadBatch(buf, kReadSlot, packets);
    } else {
      auto one = co_await bind->ReadFrom(std::span(buf).first(kReadSlot));
      if (one) {
        packets[0] = std::move(*one);
        got = size_t{1};
      } else {
        got = Fail(std::move(one).error());
      }
    }
    if (closed_) co_return;
    if (!got) {
      // A socket closed under the loop (its owner's ending) is replaced like a failed one, but
      // it is no error.
      const std::string text = "read packet: " + got.error().Message();
      if (kit::Is(got.error(), ErrClosed)) {
        if (o_.log_debug) o_.log_debug(text);
      } else if (o_.log_error) {
        o_.log_error(text);
      }
      bind->Close();
      if (bind_ == bind) bind_.reset();
      continue;
    }
    netstack::Stack::Batch unit(*stack_);
    for (size_t i = 0; i < *got && !closed_; ++i) {
      std::span<uint8_t> d(reinterpret_cast<uint8_t*>(buf.data() + i * kReadSlot),
                           std::min(packets[i].size, kReadSlot));
      if (d.size() > 3) d[1] = d[2] = d[3] = 0;
      const net::Socksaddr& from = packets[i].from;
      engine_.Receive(d, net::Socksaddr(from.Addr().Unmap(), from.Port()));
    }
  }
}

void Tunnel::Recycle(std::vector<uint8_t> bytes) {
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(bytes));
}

async::Task<void> Tunnel::WriteLoop() {
  auto self = shared_from_this();
  std::vector<std::byte> run;
  while (!closed_) {
    if (outgoing_.empty() || !bind_) {
      co_await outgoing_ready_.Wait();
      continue;
    }
    net::PacketConnPtr bind = bind_;
    Status sent = Ok();
    net::Socksaddr to = outgoing_.front().first;
    auto* batch = bind->Caps().batch;
    if (batch != nullptr && outgoing_.size() > 1) {
      // The datagrams waiting for one destination, all of one size but the last (a bulk
      // transfer's are all padded to the MTU), leave in one segmented send.
      const size_t segment = outgoing_.front().second.size();
      size_t count = 0;
      run.clear();
      while (!outgoing_.empty() && count < kWriteBatch) {
        auto& [dest, bytes] = outgoing_.front();
        if (!(dest == to) || bytes.size() > segment) break;
        const bool shorter = bytes.size() < segment;
        const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
        run.insert(run.end(), p, p + bytes.size());
        Recycle(std::move(bytes));
        outgoing_.pop_front();
        ++count;
        if (shorter) break;
      }
      sent = co_await batch->WriteBatch(run, count == 1 ? 0 : segment, to);
    } else {
      std::vector<uint8_t> bytes = std::move(outgoing_.front().second);
      outgoing_.pop_front();
      sent = co_await bind->WriteTo(AsBytes(bytes), to);
      Recycle(std::move(bytes));
    }
    if (sent) {
      if (to == send_failed_to_) send_error_.clear();
    } else if (!closed_) {
      send_failed_to_ = to;
      send_error_ = "send to " + to.ToString() + ": " + sent.error().Message();
      // The read loop opens a new socket.
      bind->Close();
      if (bind_ == bind) bind_.reset();
    }
  }
}

async::Task<void> Tunnel::TimerLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    const int64_t next = engine_.NextDeadline();
    auto at = Clock::now() + kTimerCap;
    if (next != 0) at = std::min(at, Clock::time_point(std::chrono::nanoseconds(next)));
    co_await timers_changed_.Wait(at);
    if (closed_) co_return;
    engine_.Tick();
    if (reassembler_.Datagrams() != 0)
      reassembler_.Expire(
          Clock::now(), [](const netstack::Ip&, const netstack::Ip&, std::span<const uint8_t>) {});
  }
}

async::Task<Engine::Stats> Tunnel::Stats() {
  if (!async::OnLoop(o_.loop)) co_return co_await async::RunOn(o_.loop, Stats());
  co_return engine_.stats();
}

async::Task<std::optional<std::string>> Tunnel::Unanswered() {
  if (!async::OnLoop(o_.loop)) co_return co_await async::RunOn(o_.loop, Unanswered());
  for (const PeerConfig& peer : o_.config.peers) {
    auto pending = engine_.PendingHandshake(peer.public_key);
    if (pending && pending->waited_ns >= kUnansweredAfter)
      co_return UnansweredText(peer.public_key, pending->initiations, pending->waited_ns);
  }
  co_return std::nullopt;
}

async::Task<std::optional<net::Socksaddr>> Tunnel::PeerEndpoint(Key public_key) {
  if (!async::OnLoop(o_.loop)) co_return co_await async::RunOn(o_.loop, PeerEndpoint(public_key));
  co_return engine_.PeerEndpoint(public_key);
}

}  // namespace kit::wireguard
