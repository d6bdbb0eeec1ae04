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

kit::Result<std::shared_ptr<Box>> Box::New(BoxOptions o) {
  std::shared_ptr<Box> b(new Box());
  b->clock_ = o.clock ? o.clock : kit::async::SystemClock::Get();
  b->created_at_ = b->clock_->Now();
  b->limits_ = o.monitor_limits;
  b->ctx_ = adapter::ContextWithServices(o.context ? o.context
                                                   : kit::async::Context::Background());
  b->services_ = adapter::ServicesFrom(b->ctx_);
  auto& s = *b->services_;
  auto* endpoint_registry = s.Find<adapter::EndpointRegistry>();
  if (!endpoint_registry) return kit::Fail("missing endpoint registry in context");
  auto* inbound_registry = s.Find<adapter::InboundRegistry>();
  if (!inbound_registry) return kit::Fail("missing inbound registry in context");
  auto* outbound_registry = s.Find<adapter::OutboundRegistry>();
  if (!outbound_registry) return kit::Fail("missing outbound registry in context");
  auto* dns_registry = s.Find<adapter::DNSTransportRegistry>();
  if (!dns_registry) return kit::Fail("missing DNS transport registry in context");
  auto* service_registry = s.Find<adapter::ServiceRegistry>();
  if (!service_registry) return kit::Fail("missing service registry in context");

  const option::Options& c = o.options;
  const option::ExperimentalOptions experimental = c.experimental.value_or(option::ExperimentalOptions{});
  const option::DebugOptions debug = experimental.debug.value_or(option::DebugOptions{});
  const option::RouteOptions route = c.route.value_or(option::RouteOptions{});
  const option::DNSOptions dns = c.dns.value_or(option::DNSOptions{});
  // Debug options: the memory guard of the connection tracker (process-wide).
  if (debug.memory_limit && debug.memory_limit->value != 0) {
    common::conntrack::SetKillerMemoryLimit(debug.memory_limit->value);
  }
  if (debug.oom_killer) common::conntrack::SetKillerEnabled(*debug.oom_killer);

  const bool need_cache_file = experimental.cache_file && experimental.cache_file->enabled;
  const bool need_clash_api = experimental.clash_api.has_value();
  const bool need_v2ray_api = experimental.v2ray_api && !experimental.v2ray_api->listen.empty();

  log::Options lo;
  if (c.log) {
    lo.log.disabled = c.log->disabled;
    lo.log.level = c.log->level;
    lo.log.output = c.log->output;
    lo.log.timestamp = c.log->timestamp;
    lo.log.disable_color = c.log->disable_color;
  }
  if (o.log_writer) {
    lo.default_writer = o.log_writer;
    lo.log.disable_color = true;
  }
  lo.observable = need_clash_api;
  lo.base_time = log::Clock::now();
  lo.platform_writer = o.platform_writer;
  auto factory = log::New(std::move(lo));
  if (!factory) return kit::Fail(kit::Wrapf(factory.error(), "create log factory"));
  b->log_factory_ = *factory;
  b->logger_ = b->log_factory_->Logger();
  auto& f = *b->log_factory_;

  auto fail = [&](kit::Error err) -> kit::Result<std::shared_ptr<Box>> {
    b->Release();
    return kit::Fail(std::move(err));
  };

  if (!debug.listen.empty()) {
    auto server = DebugServer::Start(debug.listen);
    if (!server) {
      b->logger_->Error(kit::Wrapf(server.error(), "serve debug HTTP server").Message());
    } else {
      b->debug_ = std::move(*server);
    }
  }
  if (c.certificate) {
    const auto& cert = *c.certificate;
    if ((!cert.store.empty() && cert.store != "system") || !cert.certificate.empty() ||
        !cert.certificate_path.empty() || !cert.certificate_directory_path.empty()) {
      auto store = common::certificate::Store::New(b->ctx_, f.NewLogger("certificate"), cert);
      if (!store) return fail(store.error());
      s.Register<adapter::CertificateStore>(store->get());
      b->internal_services_.push_back(*store);
    }
  }
  b->endpoint_ = std::make_unique<adapter::endpoint::Manager>(f.NewLogger("endpoint"),
                                                              endpoint_registry, b->limits_);
  b->inbound_ = std::make_unique<adapter::inbound::Manager>(
      f.NewLogger("inbound"), inbound_registry, b->endpoint_.get(), b->limits_);
  b->outbound_ = std::make_unique<adapter::outbound::Manager>(
      f.NewLogger("outbound"), outbound_registry, b->endpoint_.get(), route.final, b->limits_);
  auto dns_transport = std::make_shared<dns::TransportManager>(
      f.NewLogger("dns/transport"), dns_registry, dns.raw.final, b->limits_);
  b->dns_transport_ = dns_transport;
  b->service_ = std::make_unique<adapter::service::Manager>(f.NewLogger("service"),
                                                            service_registry, b->limits_);
  s.Register<adapter::EndpointManager>(b->endpoint_.get());
  s.Register<adapter::InboundManager>(b->inbound_.get());
  s.Register<adapter::OutboundManager>(b->outbound_.get());
  s.Register<adapter::DNSTransportManager>(b->dns_transport_.get());
  s.Register<adapter::ServiceManager>(b->service_.get());
  std::shared_ptr<dns::Router> dns_router = dns::NewRouter(b->ctx_, &f, dns);
  b->dns_router_ = dns_router;
  s.Register<adapter::DNSRouter>(b->dns_router_.get());
  {
    auto network = route::network::NewNetworkManager(b->ctx_, f.NewLogger("network"), route);
    if (!network) return fail(kit::Wrapf(network.error(), "initialize network manager"));
    b->network_ = std::move(*network);
  }
  s.Register<adapter::NetworkManager>(b->network_.get());
  b->connection_ = route::connection::NewConnectionManager(f.NewLogger("connection"));
  s.Register<adapter::ConnectionManager>(b->connection_.get());
  {
    auto router = route::NewRouter(b->ctx_, f, route, dns);
    auto* r = router.get();
    b->router_ = std::shared_ptr<route::Router>(std::move(router));
    s.Register<adapter::Router>(b->router_.get());
    r->SetRuleSetFactory(route::ruleset::NewRuleSet);
    if (auto st = r->Initialize(route.rules, route.rule_set); !st) {
      return fail(kit::Wrapf(st.error(), "initialize router"));
    }
  }
  if (c.ntp && c.ntp->enabled) {
    return fail(kit::Wrapf(kit::Error("not available in this build"), "create NTP service"));
  }
  for (size_t i = 0; i < dns.raw.servers.size(); ++i) {
    const auto& e = dns.raw.servers[i];
    const std::string tag = TagOf(e, i);
    auto st = b->dns_transport_->Create(b->ctx_, f.NewLogger("dns/" + e.type + "[" + tag + "]"),
                                        tag, e.type, e.options);
    if (!st) return fail(kit::Wrapf(st.error(), "initialize DNS server[{}]", i));
  }

  {
    if (auto st = dns_router->Initialize(dns.raw.rules); !st) {
      return fail(kit::Wrapf(st.error(), "initialize dns router"));
    }
  }
  for (size_t i = 0; i < c.endpoints.size(); ++i) {
    const auto& e = c.endpoints[i];
    const std::string tag = TagOf(e, i);
    auto [ectx, md] = adapter::ExtendContext(b->ctx_);
    md->outbound = tag;
    auto st = b->endpoint_->Create(ectx, b->router_.get(),
                                   f.NewLogger("endpoint/" + e.type + "[" + tag + "]"), tag,
                                   e.type, e.options);
    if (!st) return fail(kit::Wrapf(st.error(), "initialize endpoint[{}]", i));
  }
  for (size_t i = 0; i < c.inbounds.size(); ++i) {
    const auto& e = c.inbounds[i];
    const std::string tag = TagOf(e, i);
    auto st = b->inbound_->Create(b->ctx_, b->router_.get(),
                                  f.NewLogger("inbound/" + e.type + "[" + tag + "]"), tag, e.type,
                                  e.options);
    if (!st) return fail(kit::Wrapf(st.error(), "initialize inbound[{}]", i));
  }
  for (size_t i = 0; i < c.outbounds.size(); ++i) {
    const auto& e = c.outbounds[i];
    const std::string tag = TagOf(e, i);
    auto [ectx, md] = adapter::ExtendContext(b->ctx_);
    md->outbound = tag;
    auto st = b->outbound_->Create(ectx, b->router_.get(),
                                   f.NewLogger("outbound/" + e.type + "[" + tag + "]"), tag,
                                   e.type, e.options);
    if (!st) return fail(kit::Wrapf(st.error(), "initialize outbound[{}]", i));
  }
  for (size_t i = 0; i < c.services.size(); ++i) {
    const auto& e = c.services[i];
    const std::string tag = TagOf(e, i);
    auto st = b->service_->Create(b->ctx_, f.NewLogger("service/" + e.type + "[" + tag + "]"),
                                  tag, e.type, e.options);
    if (!st) return fail(kit::Wrapf(st.error(), "initialize service[{}]", i));
  }
  {
    auto local = dns::transport::local::NewFallbackTransport(b->ctx_, f.NewLogger("dns/local"),
                                                             "local", {});
    if (!local) return fail(kit::Wrapf(local.error(), "create the local DNS transport"));
    dns_transport->Initialize(*local);
  }
  b->outbound_->Initialize([ctx = b->ctx_, router = b->router_.get(),
                            logger = f.NewLogger("outbound/direct")]()
                               -> kit::Result<adapter::OutboundPtr> {
    auto o = protocol::direct::NewOutbound(ctx, router, logger, "direct", {});
    if (!o) return kit::Fail(o.error());
    return adapter::OutboundPtr(*o);
  });
  if (need_cache_file) {
    return fail(kit::Error("create cache file: not available in this build"));
  }
  if (need_clash_api) return fail(kit::Wrapf(adapter::ErrInvalidArgument, "create clash-server"));
  if (need_v2ray_api) return fail(kit::Wrapf(adapter::ErrInvalidArgument, "create v2ray-server"));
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
