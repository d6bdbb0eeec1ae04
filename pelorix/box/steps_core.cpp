// Instance assembly: registries, logging, support services and the core managers.
#include "pelorix/adapter/services.h"
#include "pelorix/box/debug.h"
#include "pelorix/box/steps.h"
#include "pelorix/common/certificate/store.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/common/process/process.h"
#include "pelorix/dns/router.h"
#include "pelorix/dns/transport_manager.h"
#include "pelorix/route/connection/connection.h"
#include "pelorix/route/network/network.h"
#include "pelorix/route/router.h"
#include "pelorix/route/ruleset/ruleset.h"

namespace pelorix::box {

// The registries the decoding context carries.
kit::Result<Box::Steps::Found> Box::Steps::FindRegistries(const Registries& registries) {
  // The checks run in a fixed order, so with several registries absent the first in that order is
  // reported. A Found that is returned holds five non-null pointers, which lets MakeCore use them
  // without checking again.
  Found r;
  r.endpoint = registries.endpoint;
  if (!r.endpoint) return kit::Fail("missing endpoint registry in context");
  r.inbound = registries.inbound;
  if (!r.inbound) return kit::Fail("missing inbound registry in context");
  r.outbound = registries.outbound;
  if (!r.outbound) return kit::Fail("missing outbound registry in context");
  r.dns = registries.dns_transport;
  if (!r.dns) return kit::Fail("missing DNS transport registry in context");
  r.service = registries.service;
  if (!r.service) return kit::Fail("missing service registry in context");
  return r;
}

// The instance and its services share one tracker. This has to run before MakeMemoryGuard, which
// passes b.tracker_ on to the guard.
void Box::Steps::MakeTracker(Box& b) {
  b.tracker_ = common::conntrack::Tracker::New();
  b.services_->tracker = b.tracker_;
}

void Box::Steps::MakeMemoryGuard(Box& b, const option::DebugOptions& debug) {
  // The option has three states: unset and false both leave the guard out, and only an explicit
  // true creates it.
  if (!debug.oom_killer || !*debug.oom_killer) return;
  common::conntrack::MemoryGuardOptions o;
  // Without a configured memory limit, the default of MemoryGuardOptions stays in force.
  if (debug.memory_limit) o.limit = debug.memory_limit->value;
  b.internal_services_.push_back(
      std::make_shared<common::conntrack::MemoryGuard>(b.tracker_, std::move(o)));
}

kit::Status Box::Steps::MakeLogging(Box& b, const option::Options& c,
                                    std::shared_ptr<log::PlatformWriter> writer,
                                    const log::Writer& log_writer, bool observable) {
  // Without a log section in the configuration, the defaults of log::Options apply.
  log::Options lo;
  if (c.log) {
    lo.log.disabled = c.log->disabled;
    lo.log.level = c.log->level;
    lo.log.output = c.log->output;
    lo.log.timestamp = c.log->timestamp;
    lo.log.disable_color = c.log->disable_color;
  }
  // Comes after the configured values are copied, because a supplied writer turns colour off
  // whatever the configuration says.
  if (log_writer) {
    lo.default_writer = log_writer;
    lo.log.disable_color = true;
  }
  lo.observable = observable;
  lo.base_time = log::Clock::now();
  lo.platform_writer = std::move(writer);
  auto factory = log::New(std::move(lo));
  if (!factory) return kit::Fail(kit::Wrapf(factory.error(), "create log factory"));
  // Later steps dereference log_factory_ and logger_ without a check, so this step has to succeed
  // before MakeSupport, MakeCore, MakeDNS, MakeAdapters or MakeDefaults runs.
  b.log_factory_ = *factory;
  b.logger_ = b.log_factory_->Logger();
  return kit::Ok();
}

// The debug server (a failure is only logged) and the certificate store.
kit::Status Box::Steps::MakeSupport(Box& b, const option::Options& c,
                                    const option::DebugOptions& debug) {
  if (!debug.listen.empty()) {
    auto server = DebugServer::Start(debug.listen);
    if (!server) {
      // The instance goes on without a debug server, unlike a certificate store that cannot be
      // built, which ends the assembly below.
      b.logger_->Error(kit::Wrapf(server.error(), "serve debug HTTP server").Message());
    } else {
      b.debug_ = std::move(*server);
    }
  }
  if (c.certificate) {
    const auto& cert = *c.certificate;
    // A store is built only when the options ask for more than the plain system roots. An empty
    // name or "system" with no certificates, files or folders builds none, while "mozilla", "none"
    // or a single extra path does.
    if ((!cert.store.empty() && cert.store != "system") || !cert.certificate.empty() ||
        !cert.certificate_path.empty() || !cert.certificate_directory_path.empty()) {
      auto store =
          common::certificate::Store::New(b.ctx_, b.log_factory_->NewLogger("certificate"), cert);
      if (!store) return kit::Fail(store.error());
      b.services_->certificates = *store;
      b.internal_services_.push_back(*store);
    }
  }
  return kit::Ok();
}

// The managers, the DNS router, the network and connection managers and the router, each
// registered as a service of the instance.
kit::Status Box::Steps::MakeCore(Box& b, const Found& r, const option::RouteOptions& route,
                                 const option::DNSOptions& dns) {
  auto& f = *b.log_factory_;
  auto& s = *b.services_;
  // The order of construction matters from here on: each object may use only what was made before
  // it. The inbound and outbound managers, for example, take a plain pointer to the endpoint
  // manager, so that one is created first. The registries are passed as plain pointers too, so
  // this step takes no share in owning them.
  MakeTracker(b);
  b.endpoint_ = std::make_shared<adapter::endpoint::Manager>(f.NewLogger("endpoint"),
                                                             r.endpoint.get(), b.limits_);
  b.inbound_ = std::make_shared<adapter::inbound::Manager>(f.NewLogger("inbound"), r.inbound.get(),
                                                           b.endpoint_.get(), b.limits_);
  b.outbound_ = std::make_shared<adapter::outbound::Manager>(
      f.NewLogger("outbound"), r.outbound.get(), b.endpoint_.get(), route.final, b.limits_);
  b.dns_transport_ = std::make_shared<dns::TransportManager>(f.NewLogger("dns/transport"),
                                                             r.dns.get(), dns.raw.final, b.limits_);
  b.service_ = std::make_shared<adapter::service::Manager>(f.NewLogger("service"), r.service.get(),
                                                           b.limits_);
  // The managers are published before the DNS router is made, because its constructor receives the
  // shared services and could otherwise not find them there.
  s.endpoints = b.endpoint_;
  s.inbounds = b.inbound_;
  s.outbounds = b.outbound_;
  s.dns_transports = b.dns_transport_;
  s.service_manager = b.service_;
  // At this point the services do not yet hold this instance's network manager, connection manager
  // or router, so the DNS router can get those from the services only later.
  b.dns_router_ = dns::NewRouter(b.ctx_, b.services_, &f, dns);
  s.dns_router = b.dns_router_;
  auto network = route::network::NewNetworkManager(b.ctx_, s, f.NewLogger("network"), route);
  if (!network) return kit::Fail(kit::Wrapf(network.error(), "initialize network manager"));
  b.network_ = std::move(*network);
  s.network = b.network_;
  // One registry is shared by the instance, its services and the connection manager, so all three
  // see the same connections.
  b.connections_ = adapter::ConnectionRegistry::New();
  s.connections = b.connections_;
  b.connection_ =
      route::connection::NewConnectionManager(f.NewLogger("connection"), b.connections_);
  s.connection_manager = b.connection_;
  // The pointer keeps the concrete route::Router type for the setup calls below. The router is
  // published in the instance and the services before Initialize, so whatever Initialize sets up
  // can already find it there.
  auto made = std::shared_ptr<route::Router>(route::NewRouter(b.ctx_, b.services_, f, route, dns));
  b.router_ = made;
  s.router = b.router_;
  // The factory and the process searcher are set before Initialize, so they are in place when the
  // rules and rule sets are handed over.
  made->SetRuleSetFactory(route::ruleset::NewRuleSet);
  // Process and bypassed-application rules find a connection's program through this.
  made->SetProcessSearcher(common::process::NewSearcher());
  if (auto st = made->Initialize(route.rules, route.rule_set); !st) {
    return kit::Fail(kit::Wrapf(st.error(), "initialize router"));
  }
  return kit::Ok();
}

}  // namespace pelorix::box
