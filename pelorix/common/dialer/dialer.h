// Outbound dialers: the default dialer over real sockets (interface binding, bind addresses,
// connect timeout, the network manager's default interface), the detour dialer (through another
// outbound), the resolving dialer (names through the DNS router) and the racing dials over
// interfaces and address families.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/manager.h"
#include "pelorix/adapter/router.h"
#include "pelorix/option/shared.h"

namespace pelorix::common::dialer {

using adapter::ContextPtr;
using adapter::Dialer;
using adapter::DialerPtr;
using adapter::Task;
using kit::net::ConnPtr;
using kit::net::IpAddr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;
using option::InterfaceType;
using option::NetworkStrategy;

// Set once by the facade at start: dialers then never race over interfaces on their own (an
// explicit strategy passed to DialParallelInterface still does).
extern std::atomic<bool> NetworkStrategyDisabled;

// A socket control: runs on the raw socket before it connects or binds; an error fails the
// socket. `network` is "tcp", "udp", "tcp4", ...
using Control = std::function<kit::Status(const std::string& network, int fd)>;
// Filled at start by modules that need their own controls on ListenPacketCompat sockets.
std::vector<Control>& CompatControls();

// How to choose interfaces for one dial: the strategy (none: a plain dial), the primary and
// fallback interface types, and the delay before the fallback group starts (0: 300 ms).
struct InterfaceStrategy {
  std::optional<NetworkStrategy> strategy;
  std::vector<InterfaceType> types;
  std::vector<InterfaceType> fallback_types;
  std::chrono::nanoseconds fallback_delay{0};
};

// Dials over interfaces chosen by a strategy.
class ParallelInterfaceDialer : public Dialer {
 public:
  virtual Task<kit::Result<ConnPtr>> DialParallelInterface(ContextPtr ctx, std::string network,
                                                           Socksaddr destination,
                                                           InterfaceStrategy strategy) = 0;
  virtual Task<kit::Result<PacketConnPtr>> ListenSerialInterfacePacket(
      ContextPtr ctx, Socksaddr destination, InterfaceStrategy strategy) = 0;
};

// A packet connection and the address it was opened for (invalid when none in particular).
struct ListenResult {
  PacketConnPtr conn;
  IpAddr address;
};

// Dials the resolved addresses of a destination itself (the direct outbound).
class ParallelNetworkDialer {
 public:
  virtual ~ParallelNetworkDialer() = default;
  virtual Task<kit::Result<ConnPtr>> DialParallelNetwork(ContextPtr ctx, std::string network,
                                                         Socksaddr destination,
                                                         std::vector<IpAddr> addresses,
                                                         InterfaceStrategy strategy) = 0;
  virtual Task<kit::Result<ListenResult>> ListenSerialNetworkPacket(
      ContextPtr ctx, Socksaddr destination, std::vector<IpAddr> addresses,
      InterfaceStrategy strategy) = 0;
};

// A dialer in front of another one.
class UpstreamDialer {
 public:
  virtual ~UpstreamDialer() = default;
  // The wrapped dialer, or null (a detour whose lookup failed).
  virtual Dialer* Upstream() = 0;
};

// The direct outbound: empty when it has no dial setting and no override.
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  virtual bool IsEmpty() const = 0;
};

struct DialerBuildOptions {
  // The service context: outbound manager, network manager, DNS transport manager, DNS router.
  ContextPtr context;
  option::DialerOptions dialer_options;
  // The address to reach is a domain name: a resolving dialer goes in front.
  bool domain_server = false;
  // The dialer of a DNS server: its resolver is looked up on first use.
  bool for_dns_server = false;
  // Resolve domain destinations even with a detour.
  bool resolve_on_detour = false;
  // A legacy DNS server's dialer: a detour to an empty direct outbound is allowed.
  bool legacy_dns_detour = false;
};

// A DNS server given by name whose dialer has no domain resolver to find it.
extern const kit::Error& ErrMissingDomainResolver;

// The dial chain of one outbound, DNS server or rule action.
kit::Result<DialerPtr> NewWithOptions(DialerBuildOptions options);
// NewWithOptions with only `domain_server` set.
kit::Result<DialerPtr> New(ContextPtr ctx, const option::DialerOptions& options,
                           bool domain_server);

// Real sockets. Shared by every connection of its owner; immutable but for the interface-race
// state.
class DefaultDialer final : public ParallelInterfaceDialer {
 public:
  struct Impl;
  explicit DefaultDialer(std::shared_ptr<Impl> impl);
  ~DefaultDialer() override;

  // Dials an IP destination ("invalid address" for anything else, "domain not resolved" for a
  // domain name).
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override;
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  Task<kit::Result<ConnPtr>> DialParallelInterface(ContextPtr ctx, std::string network,
                                                   Socksaddr destination,
                                                   InterfaceStrategy strategy) override;
  Task<kit::Result<PacketConnPtr>> ListenSerialInterfacePacket(
      ContextPtr ctx, Socksaddr destination, InterfaceStrategy strategy) override;
  // An untracked packet socket with CompatControls applied after the dialer's own controls.
  Task<kit::Result<PacketConnPtr>> ListenPacketCompat(std::string network, std::string address);

  // Read by tests.
  std::chrono::nanoseconds ConnectTimeout() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using DefaultDialerPtr = std::shared_ptr<DefaultDialer>;

kit::Result<DefaultDialerPtr> NewDefault(ContextPtr ctx, const option::DialerOptions& options);

// Chooses interfaces: (primaries, fallbacks) from the manager's list and default interface.
std::pair<std::vector<adapter::NetworkInterface>, std::vector<adapter::NetworkInterface>>
SelectInterfaces(const std::vector<adapter::NetworkInterface>& interfaces,
                 const std::optional<adapter::NetworkInterface>& default_interface,
                 NetworkStrategy strategy, const std::vector<InterfaceType>& types,
                 const std::vector<InterfaceType>& fallback_types);

// Dials the addresses one after another (the destination's IP alone when `addresses` is
// empty); the first success wins, else every error joined.
Task<kit::Result<ConnPtr>> DialSerialNetwork(ContextPtr ctx, Dialer* dialer, std::string network,
                                             Socksaddr destination, std::vector<IpAddr> addresses,
                                             InterfaceStrategy strategy);
// Happy eyeballs: the preferred family first, the other after the fallback delay (300 ms when
// zero) or as soon as the first fails; the first connection wins, else the preferred family's
// error.
Task<kit::Result<ConnPtr>> DialParallelNetwork(ContextPtr ctx, Dialer* dialer,
                                               std::string network, Socksaddr destination,
                                               std::vector<IpAddr> addresses, bool prefer_ipv6,
                                               InterfaceStrategy strategy);
// Opens a packet connection for the first address that works.
Task<kit::Result<ListenResult>> ListenSerialNetworkPacket(ContextPtr ctx, Dialer* dialer,
                                                          Socksaddr destination,
                                                          std::vector<IpAddr> addresses,
                                                          InterfaceStrategy strategy);

// Sends through another outbound, looked up by tag on first use.
class DetourDialer final : public Dialer, public UpstreamDialer {
 public:
  DetourDialer(std::weak_ptr<adapter::OutboundManager> manager, std::string detour,
               bool legacy_dns_dialer);
  ~DetourDialer() override;
  // The outbound, or the lasting lookup error.
  kit::Result<adapter::OutboundPtr> GetDialer();
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override;
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  Dialer* Upstream() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<DetourDialer> NewDetour(std::weak_ptr<adapter::OutboundManager> manager,
                                        std::string tag, bool legacy_dns_dialer);

// Performs the detour lookup of `dialer` (or of a detour it wraps) now; its error, if any.
kit::Status InitializeDetour(Dialer* dialer);

// Whether `dialer` can carry `network` ("tcp" or "udp"): false only when it sends through an
// outbound (a detour, or the default outbound) whose networks do not list it. A detour whose
// lookup failed counts as carrying it, so that its dial reports the lookup error.
bool CarriesNetwork(Dialer* dialer, std::string_view network);

// Resolves domain destinations through the DNS router before dialing.
class ResolveDialer : public Dialer, public UpstreamDialer {
 public:
  virtual adapter::DNSQueryOptions QueryOptions() const = 0;
};

// A ParallelInterfaceDialer as well when `base` is one. The DNS transport manager and router
// come from `ctx`.
std::shared_ptr<ResolveDialer> NewResolveDialer(ContextPtr ctx, DialerPtr base, bool parallel,
                                                std::string server,
                                                adapter::DNSQueryOptions query_options,
                                                std::chrono::nanoseconds fallback_delay);

// A peer outside this host (a LAN client of an inbound that listens beyond loopback) may not
// reach the host's own services through the direct outbound: loopback, the unspecified address
// or any address of the host. The direct outbound puts the connection's peer on the context of
// the dials it makes for the connection's own destination; the default dialer then refuses such
// destinations before it connects (also when a name resolved to one), and a packet connection
// refuses each datagram to one.
struct LocalPeerGuard {
  IpAddr peer;  // invalid: nothing to guard
};

// `ctx` for a direct dial to `destination`: guarded when that is the destination of the
// connection `ctx` carries and its peer is not a loopback address, else with no guard (an
// outer dial's guard does not reach it).
ContextPtr WithLocalPeerGuard(const ContextPtr& ctx, const Socksaddr& destination);
// `ctx` with no guard, for the dials made on the way to a destination (name resolution).
ContextPtr WithoutLocalPeerGuard(const ContextPtr& ctx);
// Fails with std::errc::permission_denied when `peer` is not on this host and `destination` is
// on it; a loopback peer passes at once. Routing asks it first, for a stream's requested
// address, so that the client is refused before anything answers it.
kit::Status CheckPeerDestination(const IpAddr& peer, const IpAddr& destination);
// CheckPeerDestination for the peer `ctx` guards, if any.
kit::Status CheckLocalDestination(const ContextPtr& ctx, const IpAddr& destination);
// `conn`, refusing datagrams as CheckLocalDestination would when `ctx` guards.
PacketConnPtr GuardPacketConn(const ContextPtr& ctx, PacketConnPtr conn);

// Dials through the outbound manager's current default outbound at each call.
DialerPtr NewDefaultOutbound(ContextPtr ctx);

}  // namespace pelorix::common::dialer
