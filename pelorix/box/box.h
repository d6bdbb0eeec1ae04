// Box: one Pelorix instance. New assembles its parts from the registries in the context and the
// decoded configuration, Start runs them through the four stages, Close closes them in reverse.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "kit/async/clock.h"
#include "kit/async/runtime.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/endpoint/endpoint.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/adapter/services.h"
#include "pelorix/box/debug.h"
#include "pelorix/dns/router.h"
#include "pelorix/dns/transport_manager.h"
#include "pelorix/experimental/assembly/assembly.h"
#include "pelorix/log/log.h"
#include "pelorix/option/options.h"
#include "pelorix/option/registry.h"

namespace pelorix::common::conntrack {
class Tracker;
}  // namespace pelorix::common::conntrack

namespace pelorix::box {

// The type registries of one instance.
struct Registries {
  std::shared_ptr<adapter::inbound::Registry> inbound;
  std::shared_ptr<adapter::outbound::Registry> outbound;
  std::shared_ptr<adapter::endpoint::Registry> endpoint;
  std::shared_ptr<adapter::DNSTransportRegistry> dns_transport;
  std::shared_ptr<adapter::service::Registry> service;
};

// The process's shared runtime as a handle that owns nothing (the runtime lasts until the process
// exits), for a host that chooses to run its instances there.
std::shared_ptr<kit::async::Runtime> ProcessRuntime();

// A DNS transport registry with every DNS server type of this build.
std::shared_ptr<adapter::DNSTransportRegistry> NewDNSTransportRegistry();
// Empty inbound, outbound, endpoint and service registries for the caller to fill, and the DNS
// transport registry of this build.
Registries NewRegistries();

// A child of `ctx` carrying the registries, each with its adapter side and its option side; a
// registry the context already carries is kept. The returned context keeps them alive.
adapter::ContextPtr Context(adapter::ContextPtr ctx, Registries registries);
// The registries a context carries (null where it carries none).
Registries RegistriesFrom(const adapter::ContextPtr& ctx);
// The option-side registries a context carries, for decoding.
option::DecodeContext DecodeContextFrom(const adapter::ContextPtr& ctx);
// Decodes a platform document with the registries of `ctx`.
kit::Result<option::Options> DecodeOptions(const adapter::ContextPtr& ctx, std::string_view text);

struct BoxOptions {
  option::Options options;
  adapter::ContextPtr context;                        // null: a background context
  std::shared_ptr<log::PlatformWriter> platform_writer;  // may be null
  // The host's sink for the log lines when the configuration names no output, written without
  // colours; empty: the standard error stream.
  log::Writer log_writer;
  kit::async::ClockPtr clock;                          // null: the system clock
  // The loops the instance's listeners, connections and tasks run on, held until the instance
  // is destroyed (destroy it off these loops). Required: New fails without one, and when they
  // run in another network namespace than the thread calling New.
  std::shared_ptr<kit::async::Runtime> runtime;
  adapter::MonitorLimits monitor_limits;
};

class Box {
 public:
  static kit::Result<std::shared_ptr<Box>> New(BoxOptions options);
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Once. A failure closes the instance before it is returned.
  kit::Status Start();
  // The first call closes everything and joins the errors; later calls fail with
  // "file already closed".
  kit::Status Close();

  const adapter::ContextPtr& Ctx() const { return ctx_; }
  // The instance's services, as its parts see them.
  adapter::ServicesPtr Services() const { return services_; }
  log::Factory& LogFactory() const { return *log_factory_; }
  adapter::outbound::Manager* Outbound() const { return outbound_.get(); }
  adapter::inbound::Manager* Inbound() const { return inbound_.get(); }
  adapter::endpoint::Manager* Endpoint() const { return endpoint_.get(); }
  adapter::service::Manager* Service() const { return service_.get(); }
  adapter::Router* Router() const { return router_.get(); }
  adapter::DNSRouter* DNSRouter() const { return dns_router_.get(); }
  adapter::NetworkManager* Network() const { return network_.get(); }

 private:
  Box() = default;
  kit::Status PreStart();
  kit::Status StartStages();
  // Closes what New made so far after a failed New.
  void Release();
  struct Steps;

  // First, so that it goes last: every part below may still hold tasks on its loops.
  std::shared_ptr<kit::async::Runtime> runtime_;
  kit::async::ClockPtr clock_;
  kit::async::Clock::TimePoint created_at_;
  adapter::ContextPtr ctx_;
  // Filled by the steps as they make the parts; read-only once New returns.
  std::shared_ptr<adapter::Services> services_;
  adapter::MonitorLimits limits_;
  log::FactoryPtr log_factory_;
  log::ContextLoggerPtr logger_;
  std::shared_ptr<common::conntrack::Tracker> tracker_;
  std::shared_ptr<adapter::NetworkManager> network_;
  std::shared_ptr<adapter::endpoint::Manager> endpoint_;
  std::shared_ptr<adapter::inbound::Manager> inbound_;
  std::shared_ptr<adapter::outbound::Manager> outbound_;
  std::shared_ptr<adapter::service::Manager> service_;
  std::shared_ptr<dns::TransportManager> dns_transport_;
  std::shared_ptr<dns::Router> dns_router_;
  // The live connections of the instance, shared by the inbounds, the router and the manager.
  std::shared_ptr<adapter::ConnectionRegistry> connections_;
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::shared_ptr<adapter::Router> router_;
  std::vector<adapter::LifecycleServicePtr> internal_services_;
  // The pause manager, the time source and the services the configuration switches on.
  experimental::Assembly assembly_;
  std::unique_ptr<DebugServer> debug_;
  std::atomic<bool> done_{false};
};

}  // namespace pelorix::box
