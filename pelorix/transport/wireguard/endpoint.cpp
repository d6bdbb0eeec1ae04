/*
 * Turns endpoint options into a running WireGuard tunnel. Endpoint::New checks the options,
 * decodes the keys and creates the tunnel without starting it; Start fills in peer addresses,
 * picks how the encrypted datagrams are carried, and then starts it. After that DialContext and
 * ListenPacket go either to the tunnel's own stack or, for a system interface, to the dialer made
 * in Start. config_.peers and peers_ are read by the same index throughout, so they must grow
 * together. Close first lets go of the pause manager and then closes the tunnel; the destructor
 * calls it too.
 */
#include "pelorix/transport/wireguard/endpoint.h"

#include <algorithm>
#include <cstring>

#include "kit/net/udp.h"
#include "kit/text/base64.h"
#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/dialer/dialer.h"

namespace pelorix::transport::wireguard {
namespace {

constexpr uint32_t kDefaultMtu = 1408;

// A key given in standard base64: 32 bytes once decoded.
kit::Result<kit::wireguard::Key> DecodeKey(const std::string& text) {
  KIT_ASSIGN_OR_RETURN(std::string raw, kit::text::base64::Std.Decode(text));
  kit::wireguard::Key k{};
  // Checked before the copy, which reads exactly k.size() bytes from `raw`.
  if (raw.size() != k.size()) return kit::Fail(kit::Error("key must be 32 bytes"));
  std::memcpy(k.data(), raw.data(), k.size());
  // Overwrites the decoded copy before its memory is released; `k` is the one that goes on.
  kit::wireguard::Wipe({reinterpret_cast<uint8_t*>(raw.data()), raw.size()});
  return k;
}

// The address bytes of a prefix as a 128-bit number (IPv4 in the low 32 bits).
struct Range {
  bool v6;
  unsigned __int128 lo, hi;
};

unsigned __int128 Number(const IpAddr& a) {
  unsigned __int128 n = 0;
  if (a.Is4()) {
    for (uint8_t b : a.Asio().to_v4().to_bytes()) n = n << 8 | b;
  } else {
    for (uint8_t b : a.Asio().to_v6().to_bytes()) n = n << 8 | b;
  }
  return n;
}

// The inverse of Number: fills the bytes from the last one backwards, taking the low 8 bits each
// time.
IpAddr FromNumber(unsigned __int128 n, bool v6) {
  if (!v6) {
    boost::asio::ip::address_v4::bytes_type b;
    for (int i = 3; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n);
    return IpAddr(boost::asio::ip::address(boost::asio::ip::address_v4(b)));
  }
  boost::asio::ip::address_v6::bytes_type b;
  for (int i = 15; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n);
  return IpAddr(boost::asio::ip::address(boost::asio::ip::address_v6(b)));
}

// Splits [lo, hi] into the fewest aligned prefixes.
void RangeToPrefixes(unsigned __int128 lo, unsigned __int128 hi, bool v6,
                     std::vector<Prefix>& out) {
  const int width = v6 ? 128 : 32;
  auto mask_of = [](int bits) {
    // Shifting a 128-bit value by 128 is undefined, so the full mask is a case of its own.
    return bits >= 128 ? ~static_cast<unsigned __int128>(0)
                       : (static_cast<unsigned __int128>(1) << bits) - 1;
  };
  for (;;) {
    int size = 0;  // log2 of the block
    while (size < width) {
      const unsigned __int128 mask = mask_of(size + 1);
      if ((lo & mask) != 0 || hi - lo < mask) break;
      ++size;
    }
    out.push_back(*Prefix::Make(FromNumber(lo, v6), width - size));
    const unsigned __int128 span = mask_of(size);
    // Leaves before `lo` moves past `hi`: for a range ending at the last IPv6 address the addition
    // below would wrap to zero and the loop would start over.
    if (hi - lo == span) break;
    lo += span + 1;
  }
}

// A connected UDP connection seen as a packet connection: reads report the peer as the sender
// and writes ignore the address given.
class ConnectedPacketConn final : public kit::net::PacketConn {
 public:
  ConnectedPacketConn(adapter::ConnPtr conn, Socksaddr peer)
      : conn_(std::move(conn)), peer_(std::move(peer)) {}
  adapter::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn_->Read(buf));
    co_return kit::net::Packet{n, peer_};
  }
  // Hands back the connection's own write task; the address can be dropped because the connection
  // was dialed to the single peer.
  adapter::Task<kit::Status> WriteTo(std::span<const std::byte> buf, const Socksaddr&) override {
    return conn_->Write(buf);
  }
  void Close() override { conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { conn_->SetWriteDeadline(t); }

 private:
  adapter::ConnPtr conn_;
  Socksaddr peer_;
};

}  // namespace

// Turns the prefixes into inclusive number ranges, sorts them, joins those that overlap or touch,
// and cuts the result back into aligned prefixes. An empty list gives an empty list.
std::vector<Prefix> CoverPrefixes(std::vector<Prefix> prefixes) {
  std::vector<Range> ranges;
  for (const Prefix& raw : prefixes) {
    Prefix p = raw.Masked();
    const bool v6 = p.Addr().Is6();
    const int width = v6 ? 128 : 32;
    const unsigned __int128 lo = Number(p.Addr());
    const unsigned __int128 span =
        p.Bits() == 0 && width == 128
            ? ~static_cast<unsigned __int128>(0)
            : (static_cast<unsigned __int128>(1) << (width - p.Bits())) - 1;
    ranges.push_back({v6, lo, lo + span});
  }
  // The merge below looks at the last range alone, so it depends on IPv4 coming first and starts
  // ascending within a family.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.v6 != b.v6 ? !a.v6 : a.lo < b.lo; });
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && merged.back().v6 == r.v6 &&
        (r.lo <= merged.back().hi || r.lo == merged.back().hi + 1)) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<Prefix> out;
  for (const Range& r : merged) RangeToPrefixes(r.lo, r.hi, r.v6, out);
  return out;
}

// Stops at the first bad option and names the peer by its index. A half-built Endpoint is then
// destroyed, so Close has to cope with a null tunnel_.
kit::Result<std::unique_ptr<Endpoint>> Endpoint::New(EndpointOptions options) {
  std::unique_ptr<Endpoint> e(new Endpoint());
  if (options.private_key.empty()) return kit::Fail(kit::Error("missing private key"));
  auto key = DecodeKey(options.private_key);
  if (!key) return kit::Fail(kit::Error::Wrap(key.error(), "decode private key"));
  e->config_.private_key = *key;
  e->config_.listen_port = options.listen_port;
  std::vector<Prefix> all_allowed;
  for (size_t i = 0; i < options.peers.size(); ++i) {
    const PeerOptions& po = options.peers[i];
    kit::wireguard::PeerConfig peer;
    PeerConfig pc;
    peer.allowed_ips = po.allowed_ips;
    peer.persistent_keepalive = po.persistent_keepalive_interval;
    // An IP address goes straight into the engine's configuration, while a name waits in
    // `destination` until Start(true) resolves it. A peer with neither is accepted and keeps no
    // endpoint.
    if (po.endpoint.IsIp()) {
      peer.endpoint = po.endpoint;
    } else if (kit::net::IsDomainName(po.endpoint.Fqdn())) {
      pc.destination = po.endpoint;
    }
    auto pub = DecodeKey(po.public_key);
    if (!pub)
      return kit::Fail(
          kit::Error::Wrap(pub.error(), "decode public key for peer " + std::to_string(i)));
    peer.public_key = *pub;
    if (!po.pre_shared_key.empty()) {
      auto psk = DecodeKey(po.pre_shared_key);
      if (!psk)
        return kit::Fail(
            kit::Error::Wrap(psk.error(), "decode pre shared key for peer " + std::to_string(i)));
      peer.preshared_key = *psk;
    }
    if (po.allowed_ips.empty())
      return kit::Fail(kit::Error("missing allowed ips for peer " + std::to_string(i)));
    // An empty list leaves the three bytes at zero, which Start reads as nothing to set.
    if (!po.reserved.empty()) {
      if (po.reserved.size() != 3)
        return kit::Fail(kit::Error("invalid reserved value for peer " + std::to_string(i) +
                                    ", required 3 bytes, got " +
                                    std::to_string(po.reserved.size())));
      std::copy(po.reserved.begin(), po.reserved.end(), pc.reserved.begin());
    }
    all_allowed.insert(all_allowed.end(), po.allowed_ips.begin(), po.allowed_ips.end());
    // Both pushes belong together: Start pairs the two vectors by index.
    e->config_.peers.push_back(std::move(peer));
    e->peers_.push_back(std::move(pc));
  }
  e->allowed_address_ = CoverPrefixes(all_allowed);
  // Written back into `options`, so that Options() reports the value in use and not 0.
  if (options.mtu == 0) options.mtu = kDefaultMtu;

  kit::wireguard::TunnelOptions to;
  to.loop = adapter::RuntimeOf(options.context).NextExecutor();
  to.addresses = options.address;
  to.mtu = options.mtu;
  to.handler = options.handler;
  to.system = options.system;
  to.interface_name = options.name;
  to.routes = e->allowed_address_;
  // Zero leaves the tunnel's own default in place. The cast drops fractions of a millisecond:
  // 1,500,000 ns becomes 1 ms.
  if (options.udp_timeout.count() > 0)
    to.udp_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.udp_timeout);
  // A copy of its own for the two callbacks, which outlive this call; `options` is moved from
  // below.
  log::ContextLoggerPtr logger = options.logger;
  to.log_error = [logger](const std::string& text) {
    if (logger) logger->Error(text);
  };
  to.log_debug = [logger](const std::string& text) {
    if (logger) logger->Debug(text);
  };
  // Must follow the last read of `options`, whose strings and vectors are moved out here.
  e->options_ = std::move(options);
  e->tunnel_ = kit::wireguard::Tunnel::Create(std::move(to));
  return e;
}

Endpoint::~Endpoint() { (void)Close(); }

// Brings the tunnel up in the one stage that suits the peers, and returns Ok without doing
// anything in the other. Errors come back with started_ still false.
kit::Status Endpoint::Start(bool resolve) {
  std::vector<kit::wireguard::PeerConfig>& peers = config_.peers;
  bool any_domain = false;
  for (size_t i = 0; i < peers.size(); ++i)
    if (!peers[i].endpoint && kit::net::IsDomainName(peers_[i].destination.Fqdn()))
      any_domain = true;
  // With a name still to resolve, Start(false) passes and Start(true) works; without one it is the
  // reverse. started_ is needed too: once names are resolved any_domain turns false, and a later
  // Start(false) would otherwise start the tunnel again.
  if (any_domain != resolve || started_) return kit::Ok();
  if (resolve) {
    for (size_t i = 0; i < peers.size(); ++i) {
      const Socksaddr& destination = peers_[i].destination;
      if (peers[i].endpoint || !kit::net::IsDomainName(destination.Fqdn())) continue;
      // Blocks the caller until the address is there, which is why the lambda may capture by
      // reference.
      auto addr = kit::async::RunSync(options_.context,
                                      [&]() { return options_.resolve_peer(destination.Fqdn()); });
      if (!addr)
        return kit::Fail(kit::Error::Wrap(addr.error(), "resolve endpoint domain for peer[" +
                                                            std::to_string(i) +
                                                            "]: " + destination.ToString()));
      peers[i].endpoint = Socksaddr(*addr, destination.Port());
    }
  }

  // The plain dialer listens on its own socket (honouring listen_port); any other (a detour)
  // carries the datagrams through its packet connections.
  std::shared_ptr<common::dialer::DefaultDialer> direct = options_.direct;
  // One IPv6 peer is enough to choose the IPv6 wildcard address. Peers without an endpoint don't
  // count, so this has to come after resolving.
  bool any_v6 = false;
  for (const auto& p : peers)
    if (p.endpoint && p.endpoint->Addr().Is6()) any_v6 = true;
  adapter::DialerPtr dialer = options_.dialer;
  ContextPtr ctx = options_.context;
  const uint16_t port = options_.listen_port;
  // A recipe, not a socket: each branch below only stores how to open one.
  std::function<adapter::Task<kit::Result<adapter::PacketConnPtr>>()> open;
  if (direct) {
    const std::string listen = (any_v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
    open = [direct, listen]() { return direct->ListenPacketCompat("udp", listen); };
  } else if (!dialer) {
    // No dialer (tests of the wrapper alone): a plain socket.
    const Socksaddr at(any_v6 ? IpAddr::Any6() : IpAddr::Any4(), port);
    open = [at]() -> adapter::Task<kit::Result<adapter::PacketConnPtr>> {
      auto ex = co_await boost::asio::this_coro::executor;
      co_return kit::net::ListenUdp(ex, at);
    };
  } else if (peers.size() == 1 && peers[0].endpoint) {
    // One peer with a known address: one connected UDP connection through the detour.
    const Socksaddr peer = *peers[0].endpoint;
    // The captures live in the closure and not in the coroutine's frame, so the stored function
    // must stay alive until the call has finished.
    open = [dialer, ctx, peer]() -> adapter::Task<kit::Result<adapter::PacketConnPtr>> {
      KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr conn,
                              co_await dialer->DialContext(ctx, "udp", peer));
      co_return std::make_shared<ConnectedPacketConn>(std::move(conn), peer);
    };
  } else {
    // Several peers, or one whose address is unknown, can't share a connected socket; the zero
    // address names no particular peer.
    open = [dialer, ctx]() { return dialer->ListenPacket(ctx, Socksaddr(IpAddr::Any4(), 0)); };
  }
  kit::wireguard::Reserved default_reserved{};
  std::map<std::pair<IpAddr, uint16_t>, kit::wireguard::Reserved> reserved_for;
  // The fallback bytes are set just when there is one peer with a known address and no direct
  // dialer; otherwise they stay zero.
  if (!direct && peers.size() == 1 && peers[0].endpoint) default_reserved = peers_[0].reserved;
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& endpoint = peers[i].endpoint;
    // Entries are keyed by address and port, so a peer without an endpoint has no key, and
    // all-zero bytes need no entry. Of two peers on the same endpoint the later one wins.
    if (peers_[i].reserved == kit::wireguard::Reserved{} || !endpoint) continue;
    reserved_for[{endpoint->Addr(), endpoint->Port()}] = peers_[i].reserved;
  }
  // Configuration and opener are both in place before the tunnel starts. config_ carries the
  // resolved addresses by now.
  tunnel_->SetConfig(config_, default_reserved, std::move(reserved_for));
  // The bind is opened by the tunnel's read loop, on the tunnel's own loop.
  tunnel_->SetBindOpener(std::move(open));
  if (options_.system && !options_.create_dialer)
    return kit::Fail(kit::Error("setup wireguard: no dialer for the system interface"));
  if (auto st = tunnel_->Start(); !st)
    return kit::Fail(kit::Error::Wrap(st.error(), "setup wireguard"));
  // The dialer is bound by interface name, so it is made after the tunnel has started. From here
  // on DialContext and ListenPacket use it in place of the tunnel's stack.
  if (options_.system) {
    auto d = options_.create_dialer(tunnel_->InterfaceName());
    if (!d) return kit::Fail(kit::Error::Wrap(d.error(), "setup wireguard"));
    system_dialer_ = *d;
    if (options_.logger) options_.logger->Info("started at ", tunnel_->InterfaceName());
  }
  // While the device sleeps or the network is gone the sessions are dropped; traffic after the
  // wake starts new handshakes.
  pause_ = adapter::ServicesOf(options_.context)->pause.lock();
  if (pause_ != nullptr) {
    // A weak reference, so that the manager's callback doesn't keep the tunnel alive; once the
    // tunnel is gone the event is ignored.
    std::weak_ptr<kit::wireguard::Tunnel> weak = tunnel_;
    pause_registration_ = pause_->RegisterCallback([weak](common::pause::Event event) {
      auto tunnel = weak.lock();
      if (!tunnel) return;
      if (event == common::pause::Event::kDevicePaused ||
          event == common::pause::Event::kNetworkPause) {
        tunnel->Down();
      } else {
        tunnel->Up();
      }
    });
  }
  started_ = true;
  return kit::Ok();
}

adapter::Task<kit::Result<adapter::ConnPtr>> Endpoint::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  // Names are refused, not resolved, so callers have to bring an IP address. This holds for both
  // paths below.
  if (!destination.IsIp())
    co_return kit::Fail(
        kit::Error::Wrap(adapter::ErrInvalidArgument, "invalid non-IP destination"));
  const std::string family = adapter::NetworkFamily(network);
  // Comes before the checks of the family, so on a system interface the network name is judged by
  // that dialer.
  if (system_dialer_)
    co_return co_await system_dialer_->DialContext(std::move(ctx), network, destination);
  if (family == "udp") co_return tunnel_->DialUdp(destination);
  if (family != "tcp") co_return kit::Fail(kit::Error("unknown network: " + network));
  co_return co_await tunnel_->DialTcp(std::move(ctx), destination);
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Endpoint::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  if (!destination.IsIp())
    co_return kit::Fail(
        kit::Error::Wrap(adapter::ErrInvalidArgument, "invalid non-IP destination"));
  // On a system interface the tunnel's own address is the machine's: replies reach sockets of
  // the system bound to the interface, not the user-space stack.
  if (system_dialer_) co_return co_await system_dialer_->ListenPacket(std::move(ctx), destination);
  co_return tunnel_->ListenUdp(destination);
}

// Unregisters first, so that a later wake event finds no callback to bring the tunnel up again.
// The registration is reset, which lets the destructor call this once more. started_ stays set, so
// Start after Close does nothing.
kit::Status Endpoint::Close() {
  if (pause_ != nullptr && pause_registration_) {
    pause_->UnregisterCallback(*pause_registration_);
    pause_registration_.reset();
  }
  if (tunnel_) tunnel_->Close();
  return kit::Ok();
}

}  // namespace pelorix::transport::wireguard
