#include "pelorix/box/box.h"

#include <cmath>
#include <cstdio>

#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"
#include "pelorix/protocol/direct/direct.h"

namespace pelorix::box {

namespace {

using adapter::StartStage;

class EmptyDNSTransportRegistry final : public adapter::DNSTransportRegistry {
 public:
  kit::Result<adapter::DNSTransportPtr> CreateDNSTransport(adapter::ContextPtr,
                                                           log::ContextLoggerPtr, std::string,
                                                           std::string type,
                                                           const adapter::OptionsValue&) override {
    return kit::Fail(kit::Error("transport type not found: " + type));
  }
  std::pair<adapter::OptionsValue, bool> CreateOptions(const std::string&) override {
    return {adapter::OptionsValue(), false};
  }
};

// Keeps an instance's registries alive as long as its context.
struct RegistriesValue {
  Registries registries;
};

std::string TagOf(const TypedObject& o, size_t i) {
  return o.tag.empty() ? std::to_string(i) : o.tag;
}

// "1.05": whole seconds, a dot and exactly two digits, truncated.
std::string Seconds(kit::async::Clock::Duration d) {
  auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 10;
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

}  // namespace

std::shared_ptr<adapter::DNSTransportRegistry> NewDNSTransportRegistry() {
  return std::make_shared<EmptyDNSTransportRegistry>();
}

adapter::ContextPtr Context(adapter::ContextPtr ctx, Registries r) {
  ctx = adapter::ContextWithServices(ctx ? ctx : kit::async::Context::Background());
  auto s = adapter::ServicesFrom(ctx);
  if (!s->Find<adapter::InboundRegistry>() && r.inbound) {
    s->Register<adapter::InboundRegistry>(r.inbound.get());
  }
  if (!s->Find<adapter::OutboundRegistry>() && r.outbound) {
    s->Register<adapter::OutboundRegistry>(r.outbound.get());
  }
  if (!s->Find<adapter::EndpointRegistry>() && r.endpoint) {
    s->Register<adapter::EndpointRegistry>(r.endpoint.get());
  }
  if (!s->Find<adapter::DNSTransportRegistry>() && r.dns_transport) {
    s->Register<adapter::DNSTransportRegistry>(r.dns_transport.get());
  }
  if (!s->Find<adapter::ServiceRegistry>() && r.service) {
    s->Register<adapter::ServiceRegistry>(r.service.get());
  }
  return kit::async::WithValue(ctx, RegistriesValue{std::move(r)});
}

DecodeRegistries DecodeRegistriesFrom(const adapter::ContextPtr& ctx) {
  DecodeRegistries r;
  auto s = adapter::ServicesFrom(ctx);
  if (!s) return r;
  r.inbound = s->Find<adapter::InboundRegistry>();
  r.outbound = s->Find<adapter::OutboundRegistry>();
  r.endpoint = s->Find<adapter::EndpointRegistry>();
  r.service = s->Find<adapter::ServiceRegistry>();
  r.dns_transport = s->Find<adapter::DNSTransportRegistry>();
  return r;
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

  const Config& c = o.options;
  // Debug options: the memory guard of the connection tracker (process-wide).
  if (c.debug.memory_limit && *c.debug.memory_limit != 0) {
    common::conntrack::SetKillerMemoryLimit(*c.debug.memory_limit);
  }
  if (c.debug.oom_killer) common::conntrack::SetKillerEnabled(*c.debug.oom_killer);

  log::Options lo;
  lo.log = c.log;
  lo.observable = c.clash_api_present;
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

  if (!c.debug.listen.empty()) {
    b->logger_->Warn("debug HTTP server is not available in this build; \"listen\" ignored");
  }
  {
    std::string store;
    if (const auto* v = option::FindKey(c.certificate, "store"); v && v->is_string()) {
      store = v->get<std::string>();
    }
    bool lists = false;
    for (auto key : {"certificate", "certificate_path", "certificate_directory_path"}) {
      const auto* v = option::FindKey(c.certificate, key);
      lists = lists || (v && !v->is_null() && !(v->is_array() && v->empty()));
    }
    if ((!store.empty() && store != "system") || lists) {
      if (store != "mozilla" && store != "none" && !store.empty() && store != "system") {
        return fail(kit::Error("unknown certificate store: " + store));
      }
      return fail(kit::Error("certificate store is not available in this build"));
    }
  }

  b->endpoint_ = std::make_unique<adapter::endpoint::Manager>(f.NewLogger("endpoint"),
                                                              endpoint_registry, b->limits_);
  b->inbound_ = std::make_unique<adapter::inbound::Manager>(
      f.NewLogger("inbound"), inbound_registry, b->endpoint_.get(), b->limits_);
  b->outbound_ = std::make_unique<adapter::outbound::Manager>(
      f.NewLogger("outbound"), outbound_registry, b->endpoint_.get(), c.RouteFinal(),
      b->limits_);
  b->dns_transport_ = std::make_unique<DNSTransportManager>();
  b->service_ = std::make_unique<adapter::service::Manager>(f.NewLogger("service"),
                                                            service_registry, b->limits_);
  s.Register<adapter::EndpointManager>(b->endpoint_.get());
  s.Register<adapter::InboundManager>(b->inbound_.get());
  s.Register<adapter::OutboundManager>(b->outbound_.get());
  s.Register<adapter::DNSTransportManager>(b->dns_transport_.get());
  s.Register<adapter::ServiceManager>(b->service_.get());
  b->dns_router_ = std::make_unique<DNSRouter>();
  s.Register<adapter::DNSRouter>(b->dns_router_.get());
  b->network_ = std::make_unique<NetworkManager>();
  s.Register<adapter::NetworkManager>(b->network_.get());
  b->connection_ = std::make_unique<ConnectionManager>(f.NewLogger("connection"));
  s.Register<adapter::ConnectionManager>(b->connection_.get());
  b->router_ =
      std::make_unique<box::Router>(f.NewLogger("router"), b->outbound_.get(), b->connection_.get());
  s.Register<adapter::Router>(b->router_.get());
  if (const auto* rules = option::FindKey(c.route, "rules"); rules && rules->is_array() &&
                                                            !rules->empty()) {
    b->logger_->Warn("route rules are not applied yet: every connection uses the default outbound");
  }
  if (c.ntp_enabled) return fail(kit::Error("create NTP service: not available in this build"));
  if (const auto* servers = option::FindKey(c.dns, "servers");
      servers && servers->is_array() && !servers->empty()) {
    b->logger_->Warn("DNS servers are not built yet: domains resolve through the system");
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
  b->outbound_->Initialize([ctx = b->ctx_, router = b->router_.get(),
                            logger = f.NewLogger("outbound/direct")]()
                               -> kit::Result<adapter::OutboundPtr> {
    auto o = protocol::direct::NewOutbound(ctx, router, logger, "direct", {});
    if (!o) return kit::Fail(o.error());
    return adapter::OutboundPtr(*o);
  });
  if (c.cache_file_enabled) {
    return fail(kit::Error("create cache file: not available in this build"));
  }
  if (c.clash_api_present) return fail(kit::Wrapf(adapter::ErrInvalidArgument, "create clash-server"));
  if (!c.v2ray_api_listen.empty()) {
    return fail(kit::Wrapf(adapter::ErrInvalidArgument, "create v2ray-server"));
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
  if (log_factory_) (void)log_factory_->Close();
}

kit::Status Box::PreStart() {
  {
    common::taskmonitor::Monitor monitor(logger_, limits_.start);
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
  if (auto st = log_factory_->Close(); !st) {
    errors.push_back(kit::Wrapf(st.error(), "close logger"));
  }
  return kit::JoinStatus(std::move(errors));
}

}  // namespace pelorix::box
