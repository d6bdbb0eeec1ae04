// The services of one platform instance, by name: the record the instance's parts reach each
// other through. The instance owns every part; the record holds weak handles, so a part that
// keeps the record (or a handle from it) never keeps another part alive, and a handle locked
// after its owner let the part go finds nothing instead of a freed object. A part locks a handle
// where it uses it and holds the result no longer than that use.
//
// The instance fills the record while it assembles its parts (on one thread, before any of them
// starts), each field once; from then on the record only is read.
#pragma once

#include <memory>

#include "kit/async/context.h"

namespace pelorix::common::conntrack {
class Tracker;
}  // namespace pelorix::common::conntrack
namespace pelorix::common::pause {
class Manager;
}  // namespace pelorix::common::pause
namespace pelorix::experimental::deprecated {
class Manager;
}  // namespace pelorix::experimental::deprecated

namespace pelorix::adapter {

class Router;
class ConnectionManager;
class ConnectionRegistry;
class InboundManager;
class OutboundManager;
class EndpointManager;
class ServiceManager;
class DNSRouter;
class DNSTransportManager;
class NetworkManager;
class CacheFile;
class TimeService;
class CertificateStore;
class ClashServer;
class URLTestHistoryStorage;

struct Services {
  std::weak_ptr<Router> router;
  std::weak_ptr<InboundManager> inbounds;
  std::weak_ptr<OutboundManager> outbounds;
  std::weak_ptr<EndpointManager> endpoints;
  std::weak_ptr<ServiceManager> service_manager;
  std::weak_ptr<ConnectionManager> connection_manager;
  // The live connections the inbounds, the router and the connection manager share.
  std::weak_ptr<ConnectionRegistry> connections;
  std::weak_ptr<DNSRouter> dns_router;
  std::weak_ptr<DNSTransportManager> dns_transports;
  std::weak_ptr<NetworkManager> network;
  // The connection tracker every outbound dialer reports to.
  std::weak_ptr<common::conntrack::Tracker> tracker;
  std::weak_ptr<common::pause::Manager> pause;
  // Only when the configuration or the host asks for them.
  std::weak_ptr<CertificateStore> certificates;
  std::weak_ptr<TimeService> time;
  std::weak_ptr<CacheFile> cache_file;
  std::weak_ptr<ClashServer> clash_server;
  std::weak_ptr<URLTestHistoryStorage> url_test_history;
  std::weak_ptr<experimental::deprecated::Manager> deprecated;
};
using ServicesPtr = std::shared_ptr<const Services>;

// A child of `ctx` carrying `services` (which it keeps).
kit::async::ContextPtr WithServices(const kit::async::ContextPtr& ctx, ServicesPtr services);
// The record the context carries; an empty record (every lookup finds nothing) for a context
// made outside any instance. Never null.
ServicesPtr ServicesOf(const kit::async::ContextPtr& ctx);

}  // namespace pelorix::adapter
