// A WireGuard tunnel in user space: the engine, a userspace TCP/IP stack for the tunnel's inside
// and the UDP socket (the bind) that carries the encrypted datagrams, all on one loop.
// Connections and flows that peers open enter the stack and go to the handler; the platform
// dials TCP and opens UDP sockets inside the tunnel from the local tunnel addresses.
//
// The bind writes the 3 reserved header bytes configured for a peer's address (or the default
// ones) into every outgoing message and clears them in every incoming one before the engine
// reads it.
#pragma once

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kit/async/context.h"
#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "kit/netstack/reassembly.h"
#include "kit/netstack/stack.h"
#include "kit/wireguard/engine.h"

namespace kit::wireguard {

using Reserved = std::array<uint8_t, 3>;

struct TunnelOptions {
  async::Executor loop;
  DeviceConfig config;
  std::vector<net::Prefix> addresses;  // the local tunnel addresses
  uint32_t mtu = 1408;
  // Receives the connections and flows that peers open; none refuses them all.
  std::shared_ptr<netstack::Handler> handler;
  std::chrono::milliseconds udp_timeout{std::chrono::minutes(5)};
  // Opens the socket of the encrypted datagrams; called again after the socket fails.
  std::function<async::Task<Result<net::PacketConnPtr>>()> open_bind;
  Reserved default_reserved{};
  std::map<std::pair<net::IpAddr, uint16_t>, Reserved> reserved_for;
  // A system interface instead of the stack alone: the kernel's packets for the allowed
  // prefixes (`routes`) enter the tunnel, and the peers' packets leave through it. With a
  // handler, peers' packets to addresses other than the tunnel's own still go to the stack.
  bool system = false;
  std::string interface_name;  // empty: the first free "wgN"
  std::vector<net::Prefix> routes;
  // Errors of the bind (failed opens, reads) and a peer that does not answer the handshake are
  // reported here; ordinary ends (the bind closed while the tunnel closes) at debug.
  std::function<void(const std::string&)> log_error;
  std::function<void(const std::string&)> log_debug;
};

class Tunnel : public std::enable_shared_from_this<Tunnel>, private Engine::Io {
 public:
  static std::shared_ptr<Tunnel> Create(TunnelOptions options);
  ~Tunnel() override;

  // Replaces the configuration and the reserved bytes; only before Start.
  void SetConfig(DeviceConfig config, Reserved default_reserved,
                 std::map<std::pair<net::IpAddr, uint16_t>, Reserved> reserved_for);
  // Replaces the opener of the bind; only before Start.
  void SetBindOpener(std::function<async::Task<Result<net::PacketConnPtr>>()> open) {
    o_.open_bind = std::move(open);
  }
  // Configures the engine and starts the bind and timer tasks. Any thread.
  Status Start();
  // A TCP connection through the tunnel from the local address of the remote's family. The
  // connection lives on the tunnel's loop.
  async::Task<Result<net::ConnPtr>> DialTcp(async::ContextPtr ctx, net::Socksaddr remote);
  // An unconnected UDP socket inside the tunnel, bound to the local address of the family of
  // `remote` and a free port. Datagrams of any size UDP allows cross: those larger than the MTU
  // leave in fragments, and fragments from the peers are put together again.
  Result<net::PacketConnPtr> ListenUdp(const net::Socksaddr& remote);
  // The same socket connected to `remote`: it sends there and reads only what comes from there.
  Result<net::ConnPtr> DialUdp(const net::Socksaddr& remote);
  // Down drops every session (the pause of the platform); Up lets traffic start them again.
  void Down();
  void Up();
  void Close();

  const async::Executor& Loop() const { return o_.loop; }
  // The system interface's name once started (system mode), else empty.
  std::string InterfaceName() const;
  // Runs on the loop: the engine's counters and a peer's endpoint, for tests.
  async::Task<Engine::Stats> Stats();
  async::Task<std::optional<net::Socksaddr>> PeerEndpoint(Key public_key);
  // Runs on the loop: why nothing through the tunnel is answered, when the tunnel knows it (a
  // peer whose handshake has had no answer for a second, or whose endpoint cannot be sent to),
  // for errors that would otherwise name only the time that ran out. None otherwise.
  async::Task<std::optional<std::string>> Unanswered();

  class UdpSocket;

 private:
  explicit Tunnel(TunnelOptions options);
  void Send(const net::Socksaddr& to, std::span<uint8_t> datagram) override;
  void Deliver(std::span<const uint8_t> packet) override;
  int64_t MonotonicNs() override;
  int64_t UnixNs() override;
  void HandshakeUnanswered(const Key& peer, int initiations, int64_t waited_ns,
                           bool gave_up) override;
  // What a peer that does not answer the handshake is told as, with the likely causes.
  std::string UnansweredText(const Key& peer, int initiations, int64_t waited_ns) const;
  async::Task<void> ReadLoop();
  async::Task<void> WriteLoop();
  void Recycle(std::vector<uint8_t> bytes);
  async::Task<void> TimerLoop();
  async::Task<void> DeviceLoop();
  void WriteDevice(std::span<const uint8_t> packet);
  void SendInside(std::span<const uint8_t> packet);  // on the loop
  // On the loop: one UDP datagram from a socket inside the tunnel, in fragments when it is
  // larger than the MTU.
  void SendDatagram(std::span<const uint8_t> packet);
  // On the loop: a fragment for one of the tunnel's own addresses. The whole packet once its
  // fragments are all here, else nothing.
  std::optional<std::span<const uint8_t>> Reassemble(const netstack::Parsed& fragment);
  void DeliverLocal(std::span<const uint8_t> packet);
  net::IpAddr LocalFor(const net::Socksaddr& remote) const;

  TunnelOptions o_;
  Engine engine_;
  netstack::StackPtr stack_;
  net::PacketConnPtr bind_;
  std::deque<std::pair<net::Socksaddr, std::vector<uint8_t>>> outgoing_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of sent datagrams, reused
  async::Notify outgoing_ready_;
  async::Notify timers_changed_;
  std::map<std::pair<bool, uint16_t>, std::weak_ptr<UdpSocket>> sockets_;
  std::mutex ports_mu_;
  uint16_t next_port_ = 40000;
  bool closed_ = false;
  bool started_ = false;
  // Why handshakes cannot leave, until they can again: the socket to the peers cannot be
  // opened ("connect to server: cause", every peer), or the last datagram to an endpoint was
  // refused by this machine ("send to ENDPOINT: cause", only that endpoint). A handshake that
  // cannot leave is not one the peer left unanswered.
  std::string bind_error_;
  net::Socksaddr send_failed_to_;
  std::string send_error_;
  // Fragments of datagrams for the tunnel's own addresses (on the loop).
  netstack::Reassembler reassembler_{netstack::ReassemblyLimits{}};
  std::vector<uint8_t> whole_;
  uint32_t next_fragment_id_ = 1;
  std::vector<uint8_t> fragments_;
  std::vector<size_t> fragment_ends_;
  // TCP dials waiting for their handshake, by the peer their destination routes to: a peer
  // that does not answer the handshake ends them with `why` (on the loop).
  struct PendingDial {
    std::optional<Key> peer;
    async::ContextPtr ctx;
    std::shared_ptr<std::string> why;
  };
  std::map<uint64_t, PendingDial> pending_dials_;
  uint64_t next_dial_ = 0;
  // System mode: the TUN descriptor, owned by the loop.
  std::shared_ptr<boost::asio::posix::stream_descriptor> device_;
  mutable std::mutex name_mu_;
  std::string interface_name_;
};

}  // namespace kit::wireguard
