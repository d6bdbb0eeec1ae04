#include "pelorix/box/box.h"

#include <cmath>
#include <cstdio>

#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/box/debug.h"
#include "pelorix/dns/router.h"
#include "pelorix/dns/transport/local.h"
#include "pelorix/route/router.h"
#include "pelorix/route/ruleset/ruleset.h"
#include "pelorix/dns/transport/register.h"
#include "pelorix/dns/transport_manager.h"
#include "pelorix/dns/transport_registry.h"
#include "pelorix/route/connection/connection.h"
#include "pelorix/route/network/network.h"
#include "pelorix/common/certificate/store.h"

namespace pelorix::box {

namespace {

using adapter::StartStage;

// The option side of an adapter registry: the same option makers, seen through the interface the
// decoder asks.
template <class Side, class AdapterRegistry>
class OptionSide final : public Side {
 public:
  explicit OptionSide(AdapterRegistry* registry) : registry_(registry) {}
  option::OptionsBox CreateOptions(std::string_view type) const override {
    auto [value, ok] = registry_->CreateOptions(std::string(type));
    return ok ? std::move(value) : option::OptionsBox();
  }

 private:
  AdapterRegistry* registry_;
};

// Keeps an instance's registries (and their option sides) alive as long as its context.
struct RegistriesValue {
  Registries registries;
  std::vector<std::shared_ptr<void>> sides;
};

template <class Side, class AdapterSide>
void RegisterBoth(adapter::ServiceContext& s, AdapterSide* registry, RegistriesValue& keep) {
  auto side = std::make_shared<OptionSide<Side, AdapterSide>>(registry);
  s.Register<Side>(side.get());
  s.Register<AdapterSide>(registry);
  keep.sides.push_back(std::move(side));
}

template <class T>
std::string TagOf(const T& o, size_t i) {
  return o.tag.empty() ? std::to_string(i) : o.tag;
}

// "1.05": whole seconds, a dot and exactly two digits, truncated.
std::string Seconds(kit::async::Clock::Duration d) {
  auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 10;
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

}  // namespace

std::shared_ptr<adapter::DNSTransportRegistry> NewDNSTransportRegistry() {
  auto r = dns::NewTransportRegistry();
  dns::transport::RegisterTransports(*r);
  return r;
}

adapter::ContextPtr Context(adapter::ContextPtr ctx, Registries r) {
  ctx = adapter::ContextWithServices(ctx ? ctx : kit::async::Context::Background());
  auto s = adapter::ServicesFrom(ctx);
  RegistriesValue keep;
  // Inbounds, outbounds and endpoints are registered anew when either side is missing; DNS
  // transports and services only when the adapter side is.
  if (r.inbound && (!s->Find<option::InboundOptionsRegistry>() ||
                    !s->Find<adapter::InboundRegistry>())) {
    RegisterBoth<option::InboundOptionsRegistry, adapter::InboundRegistry>(*s, r.inbound.get(),
                                                                            keep);
  }
  if (r.outbound && (!s->Find<option::OutboundOptionsRegistry>() ||
                     !s->Find<adapter::OutboundRegistry>())) {
    RegisterBoth<option::OutboundOptionsRegistry, adapter::OutboundRegistry>(
        *s, r.outbound.get(), keep);
  }
  if (r.endpoint && (!s->Find<option::EndpointOptionsRegistry>() ||
                     !s->Find<adapter::EndpointRegistry>())) {
    RegisterBoth<option::EndpointOptionsRegistry, adapter::EndpointRegistry>(
        *s, r.endpoint.get(), keep);
  }
  if (r.dns_transport && !s->Find<adapter::DNSTransportRegistry>()) {
    RegisterBoth<option::DNSTransportOptionsRegistry, adapter::DNSTransportRegistry>(
        *s, r.dns_transport.get(), keep);
  }
  if (r.service && !s->Find<adapter::ServiceRegistry>()) {
    RegisterBoth<option::ServiceOptionsRegistry, adapter::ServiceRegistry>(*s, r.service.get(),
                                                                            keep);
  }
  keep.registries = std::move(r);
  return kit::async::WithValue(ctx, std::move(keep));
}

option::DecodeContext DecodeContextFrom(const adapter::ContextPtr& ctx) {
  option::DecodeContext d;
  auto s = adapter::ServicesFrom(ctx);
  if (!s) return d;
  d.inbound = s->Find<option::InboundOptionsRegistry>();
  d.outbound = s->Find<option::OutboundOptionsRegistry>();
  d.endpoint = s->Find<option::EndpointOptionsRegistry>();
  d.service = s->Find<option::ServiceOptionsRegistry>();
  d.dns_transport = s->Find<option::DNSTransportOptionsRegistry>();
  return d;
}

kit::Result<option::Options> DecodeOptions(const adapter::ContextPtr& ctx, std::string_view text) {
  auto d = DecodeContextFrom(ctx);
  option::Options options;
  KIT_TRY(options.UnmarshalJSONContext(d, text));
  return options;
}

namespace {

// Creates one adapter per configuration entry, tagged by its "tag" or its index; the first
// failure is returned as "initialize <kind>[i]: ...".
template <class Entry, class Create>
kit::Status CreateEach(const std::vector<Entry>& entries, std::string_view kind, Create create) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (auto st = create(e, TagOf(e, i)); !st) {
      return kit::Fail(kit::Wrapf(st.error(), "initialize {}[{}]", kind, i));
    }
  }
  return kit::Ok();
}

}  // namespace

// The steps of Box::New, in order.
struct Box::Steps {
  struct Found {
    adapter::EndpointRegistry* endpoint = nullptr;
    adapter::InboundRegistry* inbound = nullptr;
    adapter::OutboundRegistry* outbound = nullptr;
    adapter::DNSTransportRegistry* dns = nullptr;
    adapter::ServiceRegistry* service = nullptr;
  };

  // The registries the decoding context carries.
  static kit::Result<Found> FindRegistries(adapter::ServiceContext& s) {
    Found r;
    r.endpoint = s.Find<adapter::EndpointRegistry>();
    if (!r.endpoint) return kit::Fail("missing endpoint registry in context");
    r.inbound = s.Find<adapter::InboundRegistry>();
    if (!r.inbound) return kit::Fail("missing inbound registry in context");
    r.outbound = s.Find<adapter::OutboundRegistry>();
    if (!r.outbound) return kit::Fail("missing outbound registry in context");
    r.dns = s.Find<adapter::DNSTransportRegistry>();
    if (!r.dns) return kit::Fail("missing DNS transport registry in context");
    r.service = s.Find<adapter::ServiceRegistry>();
    if (!r.service) return kit::Fail("missing service registry in context");
    return r;
  }

  static void ApplyDebug(const option::DebugOptions& debug) {
    // The memory guard of the connection tracker (process-wide).
    if (debug.memory_limit && debug.memory_limit->value != 0) {
      common::conntrack::SetKillerMemoryLimit(debug.memory_limit->value);
    }
    if (debug.oom_killer) common::conntrack::SetKillerEnabled(*debug.oom_killer);
  }

  static kit::Status MakeLogging(Box& b, const option::Options& c,
                                 std::shared_ptr<log::PlatformWriter> writer,
                                 const log::Writer& log_writer, bool observable) {
    log::Options lo;
    if (c.log) {
      lo.log.disabled = c.log->disabled;
      lo.log.level = c.log->level;
      lo.log.output = c.log->output;
      lo.log.timestamp = c.log->timestamp;
      lo.log.disable_color = c.log->disable_color;
    }
    if (log_writer) {
      lo.default_writer = log_writer;
      lo.log.disable_color = true;
    }
    lo.observable = observable;
    lo.base_time = log::Clock::now();
    lo.platform_writer = std::move(writer);
    auto factory = log::New(std::move(lo));
    if (!factory) return kit::Fail(kit::Wrapf(factory.error(), "create log factory"));
    b.log_factory_ = *factory;
    b.logger_ = b.log_factory_->Logger();
    return kit::Ok();
  }

  // The debug server (a failure is only logged) and the certificate store.
  static kit::Status MakeSupport(Box& b, const option::Options& c,
                                 const option::DebugOptions& debug) {
    if (!debug.listen.empty()) {
      auto server = DebugServer::Start(debug.listen);
      if (!server) {
        b.logger_->Error(kit::Wrapf(server.error(), "serve debug HTTP server").Message());
      } else {
        b.debug_ = std::move(*server);
      }
    }
    if (c.certificate) {
      const auto& cert = *c.certificate;
      if ((!cert.store.empty() && cert.store != "system") || !cert.certificate.empty() ||
          !cert.certificate_path.empty() || !cert.certificate_directory_path.empty()) {
        auto store =
            common::certificate::Store::New(b.ctx_, b.log_factory_->NewLogger("certificate"), cert);
        if (!store) return kit::Fail(store.error());
        b.services_->Register<adapter::CertificateStore>(store->get());
        b.internal_services_.push_back(*store);
      }
    }
    return kit::Ok();
  }

  // The managers, the DNS router, the network and connection managers and the router, each
  // registered as a service of the instance.
  static kit::Status MakeCore(Box& b, const Found& r, const option::RouteOptions& route,
                              const option::DNSOptions& dns) {
    auto& f = *b.log_factory_;
    auto& s = *b.services_;
    b.endpoint_ = std::make_unique<adapter::endpoint::Manager>(f.NewLogger("endpoint"),
                                                               r.endpoint, b.limits_);
    b.inbound_ = std::make_unique<adapter::inbound::Manager>(f.NewLogger("inbound"), r.inbound,
                                                             b.endpoint_.get(), b.limits_);
    b.outbound_ = std::make_unique<adapter::outbound::Manager>(
        f.NewLogger("outbound"), r.outbound, b.endpoint_.get(), route.final, b.limits_);
    b.dns_transport_ = std::make_shared<dns::TransportManager>(f.NewLogger("dns/transport"), r.dns,
                                                               dns.raw.final, b.limits_);
    b.service_ =
        std::make_unique<adapter::service::Manager>(f.NewLogger("service"), r.service, b.limits_);
    s.Register<adapter::EndpointManager>(b.endpoint_.get());
    s.Register<adapter::InboundManager>(b.inbound_.get());
    s.Register<adapter::OutboundManager>(b.outbound_.get());
    s.Register<adapter::DNSTransportManager>(b.dns_transport_.get());
    s.Register<adapter::ServiceManager>(b.service_.get());
    b.dns_router_ = dns::NewRouter(b.ctx_, &f, dns);
    s.Register<adapter::DNSRouter>(b.dns_router_.get());
    auto network = route::network::NewNetworkManager(b.ctx_, f.NewLogger("network"), route);
    if (!network) return kit::Fail(kit::Wrapf(network.error(), "initialize network manager"));
    b.network_ = std::move(*network);
    s.Register<adapter::NetworkManager>(b.network_.get());
    b.connection_ = route::connection::NewConnectionManager(f.NewLogger("connection"));
    s.Register<adapter::ConnectionManager>(b.connection_.get());
    auto router = route::NewRouter(b.ctx_, f, route, dns);
    auto* made = router.get();
    b.router_ = std::shared_ptr<route::Router>(std::move(router));
    s.Register<adapter::Router>(b.router_.get());
    made->SetRuleSetFactory(route::ruleset::NewRuleSet);
    if (auto st = made->Initialize(route.rules, route.rule_set); !st) {
      return kit::Fail(kit::Wrapf(st.error(), "initialize router"));
    }
    return kit::Ok();
  }

  static kit::Status MakeDNS(Box& b, const option::DNSOptions& dns) {
    auto& f = *b.log_factory_;
    KIT_TRY(CreateEach(dns.raw.servers, "DNS server", [&](const auto& e, const std::string& tag) {
      return b.dns_transport_->Create(b.ctx_, f.NewLogger("dns/" + e.type + "[" + tag + "]"), tag,
                                      e.type, e.options);
    }));
    auto* router = static_cast<dns::Router*>(b.dns_router_.get());
    if (auto st = router->Initialize(dns.raw.rules); !st) {
      return kit::Fail(kit::Wrapf(st.error(), "initialize dns router"));
    }
    return kit::Ok();
  }

  // Endpoints, inbounds, outbounds and services, in that order.
  static kit::Status MakeAdapters(Box& b, const option::Options& c) {
    auto& f = *b.log_factory_;
    auto name = [](std::string_view kind, const std::string& type, const std::string& tag) {
      return std::string(kind) + "/" + type + "[" + tag + "]";
    };
    KIT_TRY(CreateEach(c.endpoints, "endpoint", [&](const auto& e, const std::string& tag) {
      auto [ectx, md] = adapter::ExtendContext(b.ctx_);
      md->outbound = tag;
      return b.endpoint_->Create(ectx, b.router_.get(), f.NewLogger(name("endpoint", e.type, tag)),
                                 tag, e.type, e.options);
    }));
    KIT_TRY(CreateEach(c.inbounds, "inbound", [&](const auto& e, const std::string& tag) {
      return b.inbound_->Create(b.ctx_, b.router_.get(), f.NewLogger(name("inbound", e.type, tag)),
                                tag, e.type, e.options);
    }));
    KIT_TRY(CreateEach(c.outbounds, "outbound", [&](const auto& e, const std::string& tag) {
      auto [ectx, md] = adapter::ExtendContext(b.ctx_);
      md->outbound = tag;
      return b.outbound_->Create(ectx, b.router_.get(), f.NewLogger(name("outbound", e.type, tag)),
                                 tag, e.type, e.options);
    }));
    KIT_TRY(CreateEach(c.services, "service", [&](const auto& e, const std::string& tag) {
      return b.service_->Create(b.ctx_, f.NewLogger(name("service", e.type, tag)), tag, e.type,
                                e.options);
    }));
    return kit::Ok();
  }

  // The local DNS transport and the "direct" outbound every instance has.
  static kit::Status MakeDefaults(Box& b) {
    auto& f = *b.log_factory_;
    auto local =
        dns::transport::local::NewFallbackTransport(b.ctx_, f.NewLogger("dns/local"), "local", {});
    if (!local) return kit::Fail(kit::Wrapf(local.error(), "create the local DNS transport"));
    static_cast<dns::TransportManager*>(b.dns_transport_.get())->Initialize(*local);
    b.outbound_->Initialize([ctx = b.ctx_, router = b.router_.get(),
                             logger = f.NewLogger("outbound/direct")]()
                                -> kit::Result<adapter::OutboundPtr> {
      auto o = protocol::direct::NewOutbound(ctx, router, logger, "direct", {});
      if (!o) return kit::Fail(o.error());
      return adapter::OutboundPtr(*o);
    });
    return kit::Ok();
  }
};

kit::Result<std::shared_ptr<Box>> Box::New(BoxOptions o) {
  std::shared_ptr<Box> b(new Box());
  b->clock_ = o.clock ? o.clock : kit::async::SystemClock::Get();
  b->created_at_ = b->clock_->Now();
  b->limits_ = o.monitor_limits;
  b->ctx_ = adapter::ContextWithServices(o.context ? o.context
                                                   : kit::async::Context::Background());
  b->services_ = adapter::ServicesFrom(b->ctx_);
  auto registries = Steps::FindRegistries(*b->services_);
  if (!registries) return kit::Fail(registries.error());

  const option::Options& c = o.options;
  const option::ExperimentalOptions experimental =
      c.experimental.value_or(option::ExperimentalOptions{});
  const option::DebugOptions debug = experimental.debug.value_or(option::DebugOptions{});
  const option::RouteOptions route = c.route.value_or(option::RouteOptions{});
  const option::DNSOptions dns = c.dns.value_or(option::DNSOptions{});
  const bool need_cache_file = experimental.cache_file && experimental.cache_file->enabled;
  const bool need_clash_api = experimental.clash_api.has_value();
  const bool need_v2ray_api = experimental.v2ray_api && !experimental.v2ray_api->listen.empty();

  Steps::ApplyDebug(debug);
  KIT_TRY(Steps::MakeLogging(*b, c, o.platform_writer, o.log_writer, need_clash_api));
  auto steps = [&]() -> kit::Status {
    KIT_TRY(Steps::MakeSupport(*b, c, debug));
    KIT_TRY(Steps::MakeCore(*b, *registries, route, dns));
    if (c.ntp && c.ntp->enabled) {
      return kit::Fail(kit::Wrapf(kit::Error("not available in this build"), "create NTP service"));
    }
    KIT_TRY(Steps::MakeDNS(*b, dns));
    KIT_TRY(Steps::MakeAdapters(*b, c));
    KIT_TRY(Steps::MakeDefaults(*b));
    if (need_cache_file) {
      return kit::Fail(kit::Error("create cache file: not available in this build"));
    }
    if (need_clash_api) {
      return kit::Fail(kit::Wrapf(adapter::ErrInvalidArgument, "create clash-server"));
    }
    if (need_v2ray_api) {
      return kit::Fail(kit::Wrapf(adapter::ErrInvalidArgument, "create v2ray-server"));
    }
    return kit::Ok();
  };
  if (auto st = steps(); !st) {
    b->Release();
    return kit::Fail(st.error());
  }
  return b;
}

Box::~Box() {
  // An instance dropped without Close still closes what it owns.
  Release();
  // Lookups through a context that outlives the instance find nothing instead of freed parts.
  if (services_) services_->Clear();
}

void Box::Release() {
  if (done_.exchange(true)) return;
  for (adapter::Lifecycle* l :
       std::initializer_list<adapter::Lifecycle*>{service_.get(), endpoint_.get(), inbound_.get(),
                                                   outbound_.get(), router_.get(),
                                                   connection_.get(), dns_router_.get(),
                                                   dns_transport_.get(), network_.get()}) {
    if (l) (void)l->Close();
  }
  if (debug_) debug_->Close();
  if (log_factory_) (void)log_factory_->Close();
}

kit::Status Box::PreStart() {
  {
    common::taskmonitor::Monitor monitor(logger_, limits_.start, clock_);
    monitor.Start("start logger");
    auto st = log_factory_->Start();
    monitor.Finish();
    if (!st) return kit::Fail(kit::Wrapf(st.error(), "start logger"));
  }
  KIT_TRY(adapter::StartNamed(StartStage::kInitialize, internal_services_));
  for (adapter::Lifecycle* l : std::initializer_list<adapter::Lifecycle*>{
           network_.get(), dns_transport_.get(), dns_router_.get(), connection_.get(),
           router_.get(), outbound_.get(), inbound_.get(), endpoint_.get(), service_.get()}) {
    KIT_TRY(l->Start(StartStage::kInitialize));
  }
  for (adapter::Lifecycle* l : std::initializer_list<adapter::Lifecycle*>{
           outbound_.get(), dns_transport_.get(), dns_router_.get(), network_.get(),
           connection_.get(), router_.get()}) {
    KIT_TRY(l->Start(StartStage::kStart));
  }
  return kit::Ok();
}

kit::Status Box::StartStages() {
  KIT_TRY(PreStart());
  KIT_TRY(adapter::StartNamed(StartStage::kStart, internal_services_));
  for (adapter::Lifecycle* l : std::initializer_list<adapter::Lifecycle*>{
           inbound_.get(), endpoint_.get(), service_.get()}) {
    KIT_TRY(l->Start(StartStage::kStart));
  }
  for (adapter::Lifecycle* l : std::initializer_list<adapter::Lifecycle*>{
           outbound_.get(), network_.get(), dns_transport_.get(), dns_router_.get(),
           connection_.get(), router_.get(), inbound_.get(), endpoint_.get(), service_.get()}) {
    KIT_TRY(l->Start(StartStage::kPostStart));
  }
  KIT_TRY(adapter::StartNamed(StartStage::kPostStart, internal_services_));
  for (adapter::Lifecycle* l : std::initializer_list<adapter::Lifecycle*>{
           network_.get(), dns_transport_.get(), dns_router_.get(), connection_.get(),
           router_.get(), outbound_.get(), inbound_.get(), endpoint_.get(), service_.get()}) {
    KIT_TRY(l->Start(StartStage::kFinishStart));
  }
  KIT_TRY(adapter::StartNamed(StartStage::kFinishStart, internal_services_));
  return kit::Ok();
}

kit::Status Box::Start() {
  auto st = StartStages();
  if (!st) {
    try {
      (void)Close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\npanic on early start: %s\n", st.error().Message().c_str(),
                   e.what());
    }
    return st;
  }
  logger_->Info("Pelorix started (", Seconds(clock_->Now() - created_at_), "s)");
  return kit::Ok();
}

kit::Status Box::Close() {
  if (done_.exchange(true)) return kit::Fail(adapter::ErrAlreadyClosed);
  std::vector<kit::Error> errors;
  // Every part is closed; the errors of the group are all kept.
  for (adapter::Lifecycle* l : std::initializer_list<adapter::Lifecycle*>{
           service_.get(), endpoint_.get(), inbound_.get(), outbound_.get(), router_.get(),
           connection_.get(), dns_router_.get(), dns_transport_.get(), network_.get()}) {
    if (auto st = l->Close(); !st) errors.push_back(st.error());
  }
  for (const auto& s : internal_services_) {
    if (auto st = s->Close(); !st) errors.push_back(kit::Wrapf(st.error(), "close {}", s->Name()));
  }
  if (debug_) debug_->Close();
  if (auto st = log_factory_->Close(); !st) {
    errors.push_back(kit::Wrapf(st.error(), "close logger"));
  }
  return kit::JoinStatus(std::move(errors));
}

}  // namespace pelorix::box
