// The network manager: the host's interfaces, the default interface and its changes (watched
// through rtnetlink), the default dial options of the route section, and the socket control
// that binds outgoing sockets to the right interface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "pelorix/adapter/manager.h"
#include "pelorix/adapter/registry.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/common/pause/pause.h"
#include "pelorix/log/log.h"
#include "pelorix/option/options.h"

namespace pelorix::route::network {

using adapter::ContextPtr;
using adapter::NetworkInterface;

// The host's interfaces in the system's order, refreshed as a whole. Reads go through the
// network namespace the finder was made in.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual kit::Status Update() = 0;
  virtual std::vector<NetworkInterface> Interfaces() const = 0;
  // A name or index missing from the list is checked with the system (refreshing the list).
  virtual std::optional<NetworkInterface> ByName(const std::string& name) = 0;
  virtual std::optional<NetworkInterface> ByIndex(int index) = 0;
  // The interface that has exactly this address, else the first one whose network holds it.
  virtual std::optional<NetworkInterface> ByAddr(const kit::net::IpAddr& addr) const = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// Reads interfaces through rtnetlink. Made on the calling thread's network namespace.
kit::Result<InterfaceFinderPtr> NewInterfaceFinder();

// What rtnetlink dump answers hold for the finder: interfaces (link messages), addresses with
// the index of their interface (address messages), and the interface index and priority of
// each IPv4 default route of the main table that goes through a gateway (route messages).
struct RtnetlinkBatch {
  std::vector<NetworkInterface> links;
  std::vector<std::pair<int, kit::net::Prefix>> addresses;
  std::vector<std::pair<int, uint32_t>> default_routes;
};

// Reads one batch of rtnetlink messages into `into`. A `seq` or `portid` of 0 accepts any.
// True once the dump has ended (NLMSG_DONE); an error for a kernel error or a malformed message.
kit::Result<bool> ParseRtnetlink(std::span<const std::byte> data, uint32_t seq, uint32_t portid,
                                 RtnetlinkBatch& into);

// Watches the routing table and reports the default interface: the interface of the first IPv4
// default route that is up and goes through a gateway.
class InterfaceMonitor {
 public:
  // New default interface (none when it disappeared).
  using Callback = std::function<void(const std::optional<NetworkInterface>& iface)>;
  virtual ~InterfaceMonitor() = default;
  // Checks once (the callback runs before Start returns), then watches on its own thread:
  // after routing or link changes, once no further change has come for the settle time.
  virtual kit::Status Start() = 0;
  virtual kit::Status Close() = 0;
  virtual std::optional<NetworkInterface> DefaultInterface() const = 0;
  virtual void RegisterCallback(Callback callback) = 0;
};
using InterfaceMonitorPtr = std::shared_ptr<InterfaceMonitor>;

// `settle` is the quiet time after a change before the table is read again (1 s normally).
kit::Result<InterfaceMonitorPtr> NewInterfaceMonitor(InterfaceFinderPtr finder,
                                                     std::chrono::milliseconds settle);

// "no route to internet": no default interface to bind a socket to.
extern const kit::Error& ErrNoRouteToInternet;

// Binds `fd` to the interface with `index` (the IPv6 option for "tcp6", "udp6", "ip6", the IPv4
// one otherwise), except for loopback and multicast destinations, which stay unbound.
kit::Status BindToInterface(int fd, const std::string& network, const kit::net::IpAddr& dest,
                            int index);

// The interface kind from /sys/class/net: wireless, ethernet, or other.
uint8_t InterfaceKind(const std::string& name);

class NetworkManager final : public adapter::NetworkManager {
 public:
  // Use NewNetworkManager.
  NetworkManager(ContextPtr ctx, const adapter::Services& services, log::ContextLoggerPtr logger,
                 const option::RouteOptions& options, InterfaceFinderPtr finder,
                 InterfaceMonitorPtr monitor);
  ~NetworkManager() override;

  // initialize: starts the interface monitor (its first check logs the default interface);
  // post-start: later changes reset the network.
  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;

  bool AutoDetectInterface() const override { return auto_detect_interface_; }
  adapter::SocketControl AutoDetectInterfaceFunc() const override;
  uint32_t AutoRedirectOutputMark() const override { return auto_redirect_output_mark_; }
  // A control that applies the output mark (nothing while it is 0).
  adapter::SocketControl AutoRedirectOutputMarkFunc() const;
  kit::Status RegisterAutoRedirectOutputMark(uint32_t mark);
  adapter::NetworkOptions DefaultOptions() const override { return default_options_; }
  std::optional<NetworkInterface> DefaultNetworkInterface() const override;
  std::vector<NetworkInterface> NetworkInterfaces() const override;
  InterfaceFinder* GetInterfaceFinder() const { return finder_.get(); }
  InterfaceMonitor* GetInterfaceMonitor() const { return monitor_.get(); }
  // Closes every tracked connection and tells the endpoints, inbounds and outbounds that
  // listen for interface updates.
  void ResetNetwork() override;
  kit::Status UpdateInterfaces() override;
  void UpdateWIFIState() override {}
  adapter::WIFIState GetWIFIState() const override { return {}; }

  // Tests shorten the task monitor limits.
  void SetMonitorLimits(adapter::MonitorLimits limits) { limits_ = limits; }

 private:
  void NotifyInterfaceUpdate(const std::optional<NetworkInterface>& iface);

  ContextPtr ctx_;
  // The instance's tracked connections, closed when the network changes.
  common::conntrack::TrackerPtr tracker_;
  log::ContextLoggerPtr logger_;
  InterfaceFinderPtr finder_;
  bool auto_detect_interface_ = false;
  adapter::NetworkOptions default_options_;
  uint32_t auto_redirect_output_mark_ = 0;
  InterfaceMonitorPtr monitor_;
  std::weak_ptr<adapter::EndpointManager> endpoint_;
  std::weak_ptr<adapter::InboundManager> inbound_;
  std::weak_ptr<adapter::OutboundManager> outbound_;
  // Told when the network goes and comes back, so that timed work rests meanwhile.
  std::weak_ptr<common::pause::Manager> pause_;
  std::atomic<bool> started_{false};
  adapter::MonitorLimits limits_;
};

// Checks the route options, makes the interface finder and monitor in the calling thread's
// network namespace, and the manager. It keeps the handles `services` holds when it is made (the
// instance makes it after the managers, the tracker and the pause manager).
// `default_mark` is accepted: Linux has routing marks (the dialers apply it as SO_MARK).
kit::Result<std::unique_ptr<NetworkManager>> NewNetworkManager(ContextPtr ctx,
                                                               const adapter::Services& services,
                                                               log::ContextLoggerPtr logger,
                                                               const option::RouteOptions& options);
// The same with the monitor's settle time (1 s above).
kit::Result<std::unique_ptr<NetworkManager>> NewNetworkManager(ContextPtr ctx,
                                                               const adapter::Services& services,
                                                               log::ContextLoggerPtr logger,
                                                               const option::RouteOptions& options,
                                                               std::chrono::milliseconds settle);

}  // namespace pelorix::route::network
