// The "system" stack: TCP is terminated by the kernel's own TCP. A connection from a program to
// any destination arrives at the device; its packets are rewritten to come from a peer address
// inside the device's network and to go to a listener on the device's own address, and written
// back into the device, so that the kernel accepts the connection on that listener. The
// listener's packets to the peer leave through the device again and are rewritten back to come
// from the original destination. UDP, ICMP and the families without an address on the device
// go to the userspace stack.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/tcp.h"
#include "kit/netstack/packet.h"
#include "pelorix/protocol/tun/stack.h"

namespace pelorix::protocol::tun {

namespace {

namespace asio = boost::asio;
namespace ns = kit::netstack;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = std::chrono::minutes(10);
constexpr auto kAfterReset = std::chrono::seconds(10);
constexpr uint16_t kFirstPort = 10000;

struct Session {
  ns::FlowKey client;  // the program's address and the original destination
  Clock::time_point last;
  bool reset = false;
};

// A new connection's SYN, held with its offload header while the handler decides.
struct Parked {
  kit::os::VnetHeader header;
  std::vector<uint8_t> packet;
};

struct Family {
  bool on = false;
  ns::Ip self, peer;
  uint16_t listen_port = 0;
  kit::net::TcpListenerPtr listener;
  std::unordered_map<ns::FlowKey, uint16_t, ns::FlowKeyHash> by_flow;
  std::unordered_map<uint16_t, Session> by_port;
  std::unordered_map<ns::FlowKey, Parked, ns::FlowKeyHash> pending;  // waiting for a verdict
  uint16_t next = kFirstPort;
};

// The peer: the next address of the device's own, or the one before it at the network's end.
kit::Result<ns::Ip> PeerOf(const kit::net::IpAddr& self) {
  ns::Ip ip = ns::Ip::FromAddr(self);
  size_t last = ip.Size() - 1;
  if (ip.b[last] == 0xff || (!ip.v6 && ip.b[last] == 0xfe)) {
    --ip.b[last];
  } else {
    ++ip.b[last];
  }
  return ip;
}

// Moves a packet to other addresses and ports in place. The checksums are updated for what
// changed rather than computed again (RFC 1624): a packet of any size costs the same. A TCP
// checksum left open by the kernel (`partial`: the field holds the pseudo-header sum, which the
// kernel completes over the whole segment) changes only with the addresses.
void Rewrite(std::span<uint8_t> p, size_t transport, bool partial, const ns::Ip& src,
             uint16_t sport, const ns::Ip& dst, uint16_t dport) {
  const bool v6 = src.v6;
  const size_t at = v6 ? 8 : 12, n = src.Size();
  uint8_t* t = p.data() + transport;
  // The one's-complement difference: what goes in, plus the complement of what goes out.
  uint32_t addr_delta = 0;
  auto change = [&](uint8_t* field, const uint8_t* now, size_t len) {
    for (size_t i = 0; i < len; i += 2) {
      addr_delta += uint16_t(~kit::GetU16BE(field + i)) + kit::GetU16BE(now + i);
    }
    std::memcpy(field, now, len);
  };
  change(p.data() + at, src.b.data(), n);
  change(p.data() + at + n, dst.b.data(), n);
  uint8_t ports[4] = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport)};
  uint32_t port_delta = 0;
  for (size_t i = 0; i < 4; i += 2) {
    port_delta += uint16_t(~kit::GetU16BE(t + i)) + kit::GetU16BE(ports + i);
  }
  std::memcpy(t, ports, 4);
  if (!v6) {
    p[10] = p[11] = 0;
    kit::PutU16BE(p.data() + 10, ns::Fold(ns::SumWords({p.data(), transport})));
  }
  const uint16_t check = kit::GetU16BE(t + 16);
  if (partial) {
    kit::PutU16BE(t + 16, static_cast<uint16_t>(~ns::Fold(uint32_t(check) + addr_delta)));
  } else {
    kit::PutU16BE(t + 16, ns::Fold(uint32_t(uint16_t(~check)) + addr_delta + port_delta));
  }
}

class SystemStack final : public TunStack, public std::enable_shared_from_this<SystemStack> {
 public:
  explicit SystemStack(StackOptions o) : o_(std::move(o)) {
    dev_ = std::make_shared<asio::posix::stream_descriptor>(o_.loop, o_.fd);
    io_ = std::make_shared<kit::os::TunIo>(o_.fd, o_.vnet_header);
    userspace_ = ns::NewStack(o_.loop, o_.netstack, o_.handler,
                              [io = io_](std::span<const uint8_t> p) { io->Write(p); });
  }

  kit::Status Setup() {
    for (auto* addr : {&o_.inet4_address, &o_.inet6_address}) {
      if (!addr->IsValid()) continue;
      Family& f = addr->Is4() ? f4_ : f6_;
      KIT_ASSIGN_OR_RETURN(f.peer, PeerOf(*addr));
      f.self = ns::Ip::FromAddr(*addr);
      auto l = kit::net::ListenTcp(o_.loop, kit::net::Socksaddr(*addr, 0));
      if (!l) return kit::Fail(kit::Error::Wrap(l.error(), "system stack: listen"));
      f.listener = *l;
      f.listen_port = (*l)->Addr().Port();
      f.on = true;
    }
    return kit::Ok();
  }

  kit::Status Start() override {
    auto self = shared_from_this();
    kit::async::Spawn(o_.loop, PumpDevice(dev_, io_, [self](size_t max) {
                        return self->io_->ReadFrames(
                            [&self](kit::os::VnetHeader& h, std::span<uint8_t> p) {
                              if (!self->closed_) self->Input(h, p);
                            },
                            max);
                      }));
    for (Family* f : {&f4_, &f6_}) {
      if (f->on) kit::async::Spawn(o_.loop, AcceptLoop(self, f));
    }
    kit::async::Spawn(o_.loop, Sweep(self));
    return kit::Ok();
  }

  void Close() override {
    userspace_->Close();
    asio::post(o_.loop, [self = shared_from_this()] {
      self->closed_ = true;
      self->f4_.pending.clear();
      self->f6_.pending.clear();
      self->io_->Detach();
      boost::system::error_code ec;
      self->dev_->close(ec);
      for (Family* f : {&self->f4_, &self->f6_}) {
        if (f->listener) f->listener->Close();
      }
    });
  }

 private:
  void Write(const std::vector<uint8_t>& p) { io_->Write(p); }

  // One frame from the device. TCP of a family with an address is rewritten in place and goes
  // back whole, offload header and all: a large segment stays one write, and a checksum the
  // kernel left open stays open for it to complete. The rest goes to the userspace stack.
  void Input(kit::os::VnetHeader& h, std::span<uint8_t> pkt) {
    // Checksums are not checked here: the kernel checks those it did not leave open when the
    // packet comes back to it.
    auto parsed = ns::Parse(pkt, false);
    if (!parsed || parsed->proto != ns::kProtoTcp || parsed->fragment) {
      io_->DeliverFrame(h, pkt, [this](std::span<const uint8_t> p) { userspace_->Input(p); });
      return;
    }
    const ns::Parsed& p = *parsed;
    Family& f = p.src.v6 ? f6_ : f4_;
    if (!f.on) {
      io_->DeliverFrame(h, pkt, [this](std::span<const uint8_t> p) { userspace_->Input(p); });
      return;
    }
    const size_t transport = static_cast<size_t>(p.transport.data() - p.ip.data());
    // The open checksum covers the TCP segment from its header on; anything else left open
    // is completed before the rewrite.
    bool partial = false;
    if (h.flags & kit::os::kVnetNeedsCsum) {
      if (h.csum_start == transport && h.csum_offset == 16) {
        partial = true;
      } else if (!Complete(h, pkt)) {
        return;
      }
    }
    const auto out = pkt.first(p.ip.size());
    if (p.src == f.self && p.sport == f.listen_port && p.dst == f.peer) {
      // The kernel's listener answering: back to the program, from the original destination.
      auto it = f.by_port.find(p.dport);
      if (it == f.by_port.end()) return;
      Session& s = it->second;
      s.last = Clock::now();
      if (p.tcp.flags & ns::kRst) s.reset = true;
      Rewrite(out, transport, partial, s.client.dst, s.client.dport, s.client.src,
              s.client.sport);
      io_->WriteFrame(h, out);
      return;
    }
    ns::FlowKey key{p.src, p.dst, p.sport, p.dport};
    auto it = f.by_flow.find(key);
    if (it == f.by_flow.end()) {
      // A new connection waits for its verdict; its retransmitted SYNs and anything else sent
      // meanwhile are ignored. Beyond the bound the SYN is dropped and the program sends again.
      if ((p.tcp.flags & (ns::kSyn | ns::kAck | ns::kRst)) != ns::kSyn) return;
      if (f.pending.contains(key)) return;
      if (f4_.pending.size() + f6_.pending.size() >= o_.netstack.max_pending_verdicts) return;
      f.pending.emplace(key, Parked{h, std::vector<uint8_t>(pkt.begin(), pkt.end())});
      kit::async::Spawn(o_.loop, AwaitVerdict(shared_from_this(), &f, key));
      return;
    }
    const uint16_t port = it->second;
    Session& s = f.by_port[port];
    s.last = Clock::now();
    if (p.tcp.flags & ns::kRst) s.reset = true;
    Rewrite(out, transport, partial, f.peer, port, f.self, f.listen_port);
    io_->WriteFrame(h, out);
  }

  static kit::async::Task<void> AwaitVerdict(std::shared_ptr<SystemStack> self, Family* f,
                                             ns::FlowKey key) {
    auto verdict =
        co_await self->o_.handler->Prepare(ns::Transport::kTcp, key.Source(), key.Destination());
    self->Decided(*f, key, verdict);
  }

  // Goes on with a parked SYN: refused, or given a session and written to the listener.
  void Decided(Family& f, const ns::FlowKey& key, ns::Verdict verdict) {
    auto it = f.pending.find(key);
    if (it == f.pending.end()) return;
    Parked parked = std::move(it->second);
    f.pending.erase(it);
    if (closed_) return;
    if (verdict != ns::Verdict::kAccept) {
      if (auto p = ns::Parse(parked.packet, false)) Refuse(*p, verdict);
      return;
    }
    auto free = NextPort(f);
    if (!free) return;  // every port is in use: the program retries its SYN
    f.by_flow.emplace(key, *free);
    f.by_port[*free] = Session{key, Clock::now(), false};
    Input(parked.header, parked.packet);
  }

  // Completes a checksum the kernel left open somewhere unexpected; false when its place lies
  // outside the packet.
  static bool Complete(kit::os::VnetHeader& h, std::span<uint8_t> pkt) {
    size_t start = h.csum_start, at = size_t(h.csum_start) + h.csum_offset;
    if (h.gso_type != kit::os::kVnetGsoNone || start >= pkt.size() || at + 2 > pkt.size()) {
      return false;
    }
    kit::PutU16BE(&pkt[at], ns::Fold(ns::SumWords(pkt.subspan(start))));
    h.flags &= static_cast<uint8_t>(~kit::os::kVnetNeedsCsum);
    return true;
  }

  void Refuse(const ns::Parsed& p, ns::Verdict verdict) {
    std::vector<uint8_t> out;
    if (verdict == ns::Verdict::kReset) {
      ns::TcpSegment rst;
      rst.key = {p.dst, p.src, p.dport, p.sport};
      rst.ack = p.tcp.seq + 1 + static_cast<uint32_t>(p.payload.size());
      rst.flags = ns::kRst | ns::kAck;
      ns::BuildTcp(rst, out);
    } else if (verdict == ns::Verdict::kUnreachable) {
      ns::BuildUnreachable(p, false, out);
    }
    if (!out.empty()) Write(out);
  }

  static std::optional<uint16_t> NextPort(Family& f) {
    for (uint32_t tries = 0; tries < 65536u - kFirstPort; ++tries) {
      uint16_t port = f.next;
      f.next = f.next == 65535 ? kFirstPort : static_cast<uint16_t>(f.next + 1);
      if (port != f.listen_port && !f.by_port.contains(port)) return port;
    }
    return std::nullopt;
  }

  void Forget(Family& f, uint16_t port) {
    auto it = f.by_port.find(port);
    if (it == f.by_port.end()) return;
    f.by_flow.erase(it->second.client);
    f.by_port.erase(it);
  }

  static kit::async::Task<void> AcceptLoop(std::shared_ptr<SystemStack> self, Family* f) {
    for (;;) {
      auto conn = co_await f->listener->Accept();
      if (!conn) {
        if (self->closed_ || kit::Is(conn.error(), kit::ErrClosed)) co_return;
        continue;
      }
      const kit::net::Socksaddr peer = (*conn)->RemoteAddr();
      auto it = f->by_port.find(peer.Port());
      if (it == f->by_port.end() || ns::Ip::FromAddr(peer.Addr().Unmap()) != f->peer) {
        (*conn)->Close();
        continue;
      }
      const ns::FlowKey k = it->second.client;
      self->o_.handler->NewConnection(*conn, k.Source(), k.Destination());
    }
  }

  // Drops the sessions that ended (a reset) or went idle.
  static kit::async::Task<void> Sweep(std::shared_ptr<SystemStack> self) {
    asio::steady_timer t(self->o_.loop);
    while (!self->closed_) {
      t.expires_after(std::chrono::seconds(5));
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto now = Clock::now();
      for (Family* f : {&self->f4_, &self->f6_}) {
        std::vector<uint16_t> gone;
        for (const auto& [port, s] : f->by_port) {
          if (now - s.last > kIdle || (s.reset && now - s.last > kAfterReset)) gone.push_back(port);
        }
        for (uint16_t port : gone) self->Forget(*f, port);
      }
    }
  }

  StackOptions o_;
  std::shared_ptr<asio::posix::stream_descriptor> dev_;
  std::shared_ptr<kit::os::TunIo> io_;
  ns::StackPtr userspace_;
  Family f4_, f6_;
  bool closed_ = false;
};

// Owns the shared stack and closes it with the inbound.
class SystemStackHandle final : public TunStack {
 public:
  explicit SystemStackHandle(std::shared_ptr<SystemStack> s) : s_(std::move(s)) {}
  ~SystemStackHandle() override { s_->Close(); }
  kit::Status Start() override { return s_->Start(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<SystemStack> s_;
};

}  // namespace

kit::Result<std::unique_ptr<TunStack>> NewSystemStack(StackOptions options) {
  auto s = std::make_shared<SystemStack>(std::move(options));
  if (auto st = s->Setup(); !st) {
    s->Close();
    return kit::Fail(st.error());
  }
  return std::unique_ptr<TunStack>(new SystemStackHandle(std::move(s)));
}

}  // namespace pelorix::protocol::tun
