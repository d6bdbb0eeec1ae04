// The WireGuard engine wrapper shared by the "wireguard" endpoint and the legacy outbound: it
// checks and decodes the keys into the engine's configuration, chooses the socket of the
// encrypted datagrams (the plain dialer's own UDP socket, or packet connections through a detour
// with the peers' reserved bytes) and starts the tunnel once every peer has an address.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/wireguard/tunnel.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/common/pause/pause.h"
#include "pelorix/log/log.h"

namespace pelorix::common::dialer {
class DefaultDialer;
}

namespace pelorix::transport::wireguard {

using adapter::ContextPtr;
using adapter::Socksaddr;
using kit::net::IpAddr;
using kit::net::Prefix;

struct PeerOptions {
  Socksaddr endpoint;  // an IP address and port, a domain name and port, or empty
  std::string public_key;
  std::string pre_shared_key;
  std::vector<Prefix> allowed_ips;
  uint16_t persistent_keepalive_interval = 0;
  std::vector<uint8_t> reserved;
};

struct EndpointOptions {
  ContextPtr context;
  log::ContextLoggerPtr logger;
  bool system = false;
  // Receives what peers open; none refuses it.
  std::shared_ptr<kit::netstack::Handler> handler;
  std::chrono::nanoseconds udp_timeout{0};
  adapter::DialerPtr dialer;
  // The dialer's own sockets when it has no detour: the datagrams then go through one UDP
  // socket of it (honouring listen_port). None: `dialer` carries them in its packet
  // connections.
  std::shared_ptr<common::dialer::DefaultDialer> direct;
  // A socket dialer bound to the named interface: what dials inside a system interface.
  std::function<kit::Result<adapter::DialerPtr>(std::string)> create_dialer;
  std::string name;
  uint32_t mtu = 0;
  std::vector<Prefix> address;
  std::string private_key;
  uint16_t listen_port = 0;
  // Resolves a peer given by name (called only for those).
  std::function<adapter::Task<kit::Result<IpAddr>>(std::string)> resolve_peer;
  std::vector<PeerOptions> peers;
  int workers = 0;
};

struct PeerConfig {
  Socksaddr destination;  // the peer's name and port when given by name
  kit::wireguard::Reserved reserved{};
};

// The smallest list of prefixes, in address order, covering the union of `prefixes`.
std::vector<Prefix> CoverPrefixes(std::vector<Prefix> prefixes);

class Endpoint {
 public:
  static kit::Result<std::unique_ptr<Endpoint>> New(EndpointOptions options);
  ~Endpoint();

  // Called twice: without resolving in the start stage and with it in the post-start stage;
  // exactly one of them brings the tunnel up (the second when a peer is given by name).
  kit::Status Start(bool resolve);
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination);
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination);
  kit::Status Close();

  // The engine's configuration: decoded keys, the peers' addresses once known.
  const kit::wireguard::DeviceConfig& Config() const { return config_; }
  const std::vector<Prefix>& AllowedAddress() const { return allowed_address_; }
  const EndpointOptions& Options() const { return options_; }
  const std::shared_ptr<kit::wireguard::Tunnel>& Tunnel() const { return tunnel_; }

 private:
  Endpoint() = default;

  EndpointOptions options_;
  kit::wireguard::DeviceConfig config_;
  std::vector<PeerConfig> peers_;  // beside config_.peers, one for one
  std::vector<Prefix> allowed_address_;
  std::shared_ptr<kit::wireguard::Tunnel> tunnel_;
  adapter::DialerPtr system_dialer_;  // system interface: sockets bound to it
  // The pause manager the tunnel follows (down while paused), and the registration.
  std::shared_ptr<common::pause::Manager> pause_;
  std::optional<uint64_t> pause_registration_;
  bool started_ = false;
};

}  // namespace pelorix::transport::wireguard
