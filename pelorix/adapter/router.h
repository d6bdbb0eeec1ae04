// Routing: the router, the connection manager, connection trackers, rules and rule sets, and
// the network manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/dns.h"

namespace pelorix::common::ipset {
class IPSet;
}  // namespace pelorix::common::ipset

namespace pelorix::adapter {

class Rule;
class RuleSet;

// Sees every connection the router routes to an outbound, with the matched rule (null for the
// final outbound); returns the connection to use from then on, possibly a wrapper.
class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  virtual ConnPtr RoutedConnection(const ContextPtr& ctx, ConnPtr conn,
                                   const InboundContext& metadata, const Rule* rule,
                                   const Outbound& outbound) = 0;
  virtual PacketConnPtr RoutedPacketConnection(const ContextPtr& ctx, PacketConnPtr conn,
                                               const InboundContext& metadata, const Rule* rule,
                                               const Outbound& outbound) = 0;
};
using ConnectionTrackerPtr = std::shared_ptr<ConnectionTracker>;

// What a rule action does: the router picks its step by this, without comparing names.
enum class RuleActionKind : uint8_t {
  kOther,
  kRoute,
  kRouteOptions,
  kDirect,
  kReject,
  kHijackDNS,
  kSniff,
  kResolve,
  kPredefined,
};

class RuleAction {
 public:
  virtual ~RuleAction() = default;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
  virtual RuleActionKind Kind() const { return RuleActionKind::kOther; }
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual const RuleAction* Action() const = 0;
  virtual kit::Status Close() = 0;
  virtual bool Match(InboundContext& metadata) = 0;
  virtual kit::Status Start() = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

class HeadlessRule {
 public:
  virtual ~HeadlessRule() = default;
  virtual bool Match(InboundContext& metadata) = 0;
  virtual std::string String() const = 0;
};

struct RuleSetMetadata {
  bool contains_process_rule = false;
  bool contains_wifi_rule = false;
  bool contains_ip_cidr_rule = false;
};

class RuleSet {
 public:
  virtual ~RuleSet() = default;
  virtual void Cleanup() = 0;
  virtual kit::Status Close() = 0;
  virtual void DecRef() = 0;
  virtual void IncRef() = 0;
  virtual bool Match(InboundContext& metadata) = 0;
  virtual RuleSetMetadata Metadata() const = 0;
  virtual std::string Name() const = 0;
  virtual kit::Status PostStart() = 0;
  virtual std::string String() const = 0;
  // The address sets of the destination "ip_cidr" conditions of the current rules.
  virtual std::vector<std::shared_ptr<const common::ipset::IPSet>> ExtractIPSet() const {
    return {};
  }
};
using RuleSetPtr = std::shared_ptr<RuleSet>;

// The routing subset.
class ConnectionRouterEx {
 public:
  virtual ~ConnectionRouterEx() = default;
  // Routes the connection and serves it to its end on the caller's coroutine; how it ended
  // (empty for a clean end). A routing failure is logged and reported to the client, and the
  // connection closed.
  virtual Task<kit::Error> ServeConnection(ContextPtr ctx, ConnPtr conn,
                                           InboundContext metadata) = 0;
  virtual Task<kit::Error> ServePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                                 InboundContext metadata) = 0;
};

class Router : public ConnectionRouterEx, public Lifecycle {
 public:
  // Not synchronised: called while the instance is set up, before traffic flows.
  virtual void AppendTracker(ConnectionTrackerPtr tracker) = 0;
  virtual bool NeedWIFIState() const = 0;
  // Whether the rules let a new connection or flow in, before it is answered: the rule's
  // reject error, a matching failure, or Ok. A process or resolve rule waits for its lookup.
  virtual Task<kit::Status> Admit(InboundContext metadata) = 0;
  // As Admit, also handing back the owner of the flow when the matching looked it up, so that
  // routing the flow later need not look it up again. `process` is the caller's, kept while it
  // awaits.
  virtual Task<kit::Status> AdmitFlow(InboundContext metadata,
                                      std::optional<ProcessInfo>& process) {
    (void)process;
    return Admit(std::move(metadata));
  }
  // Whether a UDP association (a SOCKS UDP ASSOCIATE, whose datagrams name their destinations
  // later) has a way out: the outbound that the rules choose for `metadata` without a
  // destination (rules that need one do not match; a rule that needs the datagrams ends the
  // matching), else the final outbound, must carry UDP. Its error says which outbound does not.
  virtual Task<kit::Status> AdmitPacketAssociation(InboundContext metadata) {
    (void)metadata;
    co_return kit::Ok();
  }
  virtual void ResetNetwork() = 0;
  virtual std::pair<RuleSetPtr, bool> RuleSetByTag(const std::string& tag) const = 0;
  virtual std::vector<RulePtr> Rules() const = 0;
};

// Dials the chosen outbound for a routed connection and relays it.
class ConnectionManager : public Lifecycle {
 public:
  // Serves the connection to its end on the caller's coroutine; how it ended (empty for a
  // clean end). A failed dial is logged and reported to the client. `dialer` is held for as
  // long as the connection lives.
  virtual Task<kit::Error> ServeConnection(ContextPtr ctx, DialerPtr dialer, ConnPtr conn,
                                           InboundContext metadata) = 0;
  virtual Task<kit::Error> ServePacketConnection(ContextPtr ctx, DialerPtr dialer,
                                                 PacketConnPtr conn, InboundContext metadata) = 0;
};

struct WIFIState {
  std::string ssid;
  std::string bssid;
};

struct NetworkInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  uint32_t flags = 0;
  std::vector<kit::net::Prefix> addresses;
  uint8_t type = 0;
  std::vector<std::string> dns_servers;
  bool expensive = false;
  bool constrained = false;
  // Compares the interface record only: index, MTU, name, hardware address, flags, addresses.
  bool Equals(const NetworkInterface& other) const;
};

// Adapters that drop their transports or multiplexed connections when the default interface
// changes.
class InterfaceUpdateListener {
 public:
  virtual ~InterfaceUpdateListener() = default;
  virtual void InterfaceUpdated() = 0;
};

// Runs on an outgoing socket before it connects: `network` is "tcp", "tcp4", "udp6", ...;
// `destination` the address it is about to reach.
using SocketControl =
    std::function<kit::Status(const std::string& network, const Socksaddr& destination, int fd)>;

// The default dial options of the route section.
struct NetworkOptions {
  std::string bind_interface;
  uint32_t routing_mark = 0;
  std::string domain_resolver;
  DNSQueryOptions domain_resolve_options;  // without a transport: the dialers look it up
  std::optional<uint8_t> network_strategy;
  std::vector<uint8_t> network_type;
  std::vector<uint8_t> fallback_network_type;
  std::chrono::nanoseconds fallback_delay{0};
};

class NetworkManager : public Lifecycle {
 public:
  // The control that binds a socket to the right interface (null without a monitor).
  virtual SocketControl AutoDetectInterfaceFunc() const { return nullptr; }
  virtual NetworkOptions DefaultOptions() const { return {}; }
  virtual uint32_t AutoRedirectOutputMark() const { return 0; }
  virtual bool AutoDetectInterface() const = 0;
  virtual std::optional<NetworkInterface> DefaultNetworkInterface() const = 0;
  virtual std::vector<NetworkInterface> NetworkInterfaces() const = 0;
  virtual void ResetNetwork() = 0;
  virtual kit::Status UpdateInterfaces() = 0;
  virtual void UpdateWIFIState() = 0;
  virtual WIFIState GetWIFIState() const = 0;
};

}  // namespace pelorix::adapter
