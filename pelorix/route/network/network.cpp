/*
 * Keeps track of the default interface and binds outgoing sockets to the right one. The factory
 * checks the options, then makes a finder and a monitor that share one interface list, and the
 * manager registers itself as the monitor's callback. Each change arrives in
 * NotifyInterfaceUpdate, which pauses or wakes the network and, once the post-start stage has
 * passed, resets it by closing tracked connections and telling listeners. The socket controls it
 * hands out carry their own copies of what they need, so they do not refer back to the manager.
 */
#include "pelorix/route/network/network.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pelorix/adapter/services.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/common/pause/pause.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"

namespace pelorix::route::network {

// Allocated once and never freed, so the reference stays valid while other static objects are
// destroyed at exit.
const kit::Error& ErrNoRouteToInternet = *new kit::Error("no route to internet");

namespace {

// Reads errno, so it has to be called right after the system call that failed.
kit::Error SockError(const char* op) {
  return kit::Error(std::string(op) + ": " + std::strerror(errno),
                    std::error_code(errno, std::generic_category()));
}

// IPv6 interface-local multicast (ff01::/16) and any other multicast never leave by an
// interface chosen for the internet; nor does the unspecified address, which is this host.
bool StaysUnbound(const kit::net::IpAddr& dest) {
  return dest.IsValid() &&
         (dest.Unmap().IsLoopback() || dest.IsMulticast() || dest.Unmap().IsUnspecified());
}

}  // namespace

kit::Status BindToInterface(int fd, const std::string& /*network*/, const kit::net::IpAddr& dest,
                            int index) {
  if (StaysUnbound(dest)) return kit::Ok();
  // Linux has one option for both families.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
    return kit::Fail(SockError("bind to interface"));
  }
  return kit::Ok();
}

NetworkManager::NetworkManager(ContextPtr ctx, const adapter::Services& services,
                               log::ContextLoggerPtr logger, const option::RouteOptions& o,
                               InterfaceFinderPtr finder, InterfaceMonitorPtr monitor)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      finder_(std::move(finder)),
      auto_detect_interface_(o.auto_detect_interface),
      monitor_(std::move(monitor)) {
  // The callback holds a bare pointer to this manager, while the monitor may live longer through a
  // control from AutoDetectInterfaceFunc. That is why the destructor closes the monitor.
  monitor_->RegisterCallback(
      [this](const std::optional<NetworkInterface>& i) { NotifyInterfaceUpdate(i); });
  auto& d = default_options_;
  d.bind_interface = o.default_interface;
  d.routing_mark = o.default_mark.value;
  if (o.default_domain_resolver) {
    const auto& r = *o.default_domain_resolver;
    d.domain_resolver = r.server;
    d.domain_resolve_options.strategy = static_cast<uint8_t>(r.strategy);
    d.domain_resolve_options.disable_cache = r.disable_cache;
    d.domain_resolve_options.rewrite_ttl = r.rewrite_ttl;
    // The subnet is converted by way of its text. If that does not parse, client_subnet stays
    // unset and construction goes on.
    if (r.client_subnet && r.client_subnet->value.IsValid()) {
      if (auto p = kit::net::Prefix::Parse(r.client_subnet->value.String())) {
        d.domain_resolve_options.client_subnet = *p;
      }
    }
  }
  if (o.default_network_strategy) {
    d.network_strategy = static_cast<uint8_t>(*o.default_network_strategy);
  }
  for (auto t : o.default_network_type) d.network_type.push_back(static_cast<uint8_t>(t));
  for (auto t : o.default_fallback_network_type) {
    d.fallback_network_type.push_back(static_cast<uint8_t>(t));
  }
  d.fallback_delay = o.default_fallback_delay;
  endpoint_ = services.endpoints;
  inbound_ = services.inbounds;
  outbound_ = services.outbounds;
  pause_ = services.pause;
  // The tracker is held strongly from here on, and is null if there was none. The other services
  // stay weak and are locked at each use, so the manager does not keep them alive.
  tracker_ = services.tracker.lock();
}

NetworkManager::~NetworkManager() { (void)monitor_->Close(); }

kit::Status NetworkManager::Start(adapter::StartStage stage) {
  switch (stage) {
    case adapter::StartStage::kInitialize: {
      // The rtnetlink monitor reports routing and link changes together, so one monitor
      // stands for both the network monitor and the default-interface monitor.
      common::taskmonitor::Monitor m(logger_, limits_.start);
      m.Start("initialize interface monitor");
      // The first check calls NotifyInterfaceUpdate before this returns. started_ is still false
      // then, so the first default interface is logged without a network reset.
      auto st = monitor_->Start();
      m.Finish();
      return st;
    }
    case adapter::StartStage::kPostStart:
      started_ = true;
      return kit::Ok();
    default:
      return kit::Ok();
  }
}

kit::Status NetworkManager::Close() {
  common::taskmonitor::Monitor m(logger_, limits_.close);
  m.Start("close interface monitor");
  // The destructor closes the monitor again after this, so the monitor's Close has to accept a
  // second call.
  auto st = monitor_->Close();
  m.Finish();
  if (!st) return kit::Fail(kit::Wrapf(st.error(), "close interface monitor"));
  return kit::Ok();
}

adapter::SocketControl NetworkManager::AutoDetectInterfaceFunc() const {
  InterfaceFinderPtr finder = finder_;
  InterfaceMonitorPtr monitor = monitor_;
  return [finder, monitor](const std::string& network, const kit::net::Socksaddr& destination,
                           int fd) -> kit::Status {
    // This host's own addresses need no interface, also while there is no default one.
    if (destination.IsIp() && StaysUnbound(destination.Addr())) return kit::Ok();
    std::optional<NetworkInterface> iface;
    if (destination.IsIp()) iface = finder->ByAddr(destination.Addr());
    if (!iface) iface = monitor->DefaultInterface();
    if (!iface) return kit::Fail(ErrNoRouteToInternet);
    int index = iface->index;
    // Index 0 names no interface on Linux, and binding to it would clear a binding instead of
    // setting one. The name gets one more lookup before the dial fails.
    if (index == 0 && !iface->name.empty()) {
      if (auto byname = finder->ByName(iface->name)) index = byname->index;
    }
    if (index == 0) return kit::Fail(kit::Error("interface not found: " + iface->name));
    return BindToInterface(fd, network, destination.Addr(), index);
  };
}

adapter::SocketControl NetworkManager::AutoRedirectOutputMarkFunc() const {
  // The mark is copied now, so a mark registered later does not reach a control that already
  // exists.
  uint32_t mark = auto_redirect_output_mark_;
  return [mark](const std::string&, const kit::net::Socksaddr&, int fd) -> kit::Status {
    if (mark == 0) return kit::Ok();
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
      return kit::Fail(SockError("set routing mark"));
    }
    return kit::Ok();
  };
}

kit::Status NetworkManager::RegisterAutoRedirectOutputMark(uint32_t mark) {
  // 0 stands for no mark registered, so the first nonzero mark takes the only place and later
  // calls fail.
  if (auto_redirect_output_mark_ != 0) {
    return kit::Fail(kit::Error("only one auto-redirect can be configured"));
  }
  auto_redirect_output_mark_ = mark;
  return kit::Ok();
}

std::optional<NetworkInterface> NetworkManager::DefaultNetworkInterface() const {
  // The monitor's record is already the bare entry (no host platform adds DNS servers or cost
  // flags here): one copy, taken under the monitor's lock.
  return monitor_->DefaultInterface();
}

std::vector<NetworkInterface> NetworkManager::NetworkInterfaces() const { return {}; }

void NetworkManager::ResetNetwork() {
  if (tracker_) tracker_->CloseAll();
  // Adapters that do not implement InterfaceUpdateListener give a null cast and are passed over.
  auto tell = [](auto* adapter_ptr) {
    if (auto* l = dynamic_cast<adapter::InterfaceUpdateListener*>(adapter_ptr)) {
      l->InterfaceUpdated();
    }
  };
  if (auto endpoints = endpoint_.lock()) {
    for (const auto& e : endpoints->Endpoints()) tell(e.get());
  }
  if (auto inbounds = inbound_.lock()) {
    for (const auto& i : inbounds->Inbounds()) tell(i.get());
  }
  if (auto outbounds = outbound_.lock()) {
    for (const auto& o : outbounds->Outbounds()) tell(o.get());
  }
}

kit::Status NetworkManager::UpdateInterfaces() { return finder_->Update(); }

// Runs inside Start for the first check and on the monitor's thread afterwards, which is why
// started_ is atomic. Losing the default interface only pauses the network; connections are closed
// when a new one is reported.
void NetworkManager::NotifyInterfaceUpdate(const std::optional<NetworkInterface>& iface) {
  if (!iface) {
    if (auto pause = pause_.lock()) pause->NetworkPause();
    logger_->Error("missing default interface");
    return;
  }
  if (auto pause = pause_.lock()) pause->NetworkWake();
  logger_->Info("updated default interface ", iface->name, ", index ", iface->index);
  UpdateWIFIState();
  if (started_) ResetNetwork();
}

kit::Result<std::unique_ptr<NetworkManager>> NewNetworkManager(
    ContextPtr ctx, const adapter::Services& services, log::ContextLoggerPtr logger,
    const option::RouteOptions& options) {
  return NewNetworkManager(std::move(ctx), services, std::move(logger), options,
                           std::chrono::milliseconds(1000));
}

kit::Result<std::unique_ptr<NetworkManager>> NewNetworkManager(ContextPtr ctx,
                                                               const adapter::Services& services,
                                                               log::ContextLoggerPtr logger,
                                                               const option::RouteOptions& options,
                                                               std::chrono::milliseconds settle) {
  if (options.override_android_vpn) {
    return kit::Fail(kit::Error("`override_android_vpn` is only supported on Android"));
  }
  // The conflict is tested first, so a strategy given with a fixed interface reports that even if
  // auto detection is off as well.
  if (options.default_network_strategy) {
    if (!options.default_interface.empty()) {
      return kit::Fail(
          kit::Error("`default_network_strategy` is conflict with `default_interface`"));
    }
    if (!options.auto_detect_interface) {
      return kit::Fail(
          kit::Error("`auto_detect_interface` is required by `default_network_strategy`"));
    }
  }
  auto finder = NewInterfaceFinder();
  if (!finder) return kit::Fail(kit::Wrapf(finder.error(), "create interface finder"));
  // The monitor gets a copy of the shared pointer, so it and the manager use the same finder.
  auto monitor = NewInterfaceMonitor(*finder, settle);
  if (!monitor) return kit::Fail(kit::Wrapf(monitor.error(), "create interface monitor"));
  return std::make_unique<NetworkManager>(std::move(ctx), services, std::move(logger), options,
                                          std::move(*finder), std::move(*monitor));
}

}  // namespace pelorix::route::network
