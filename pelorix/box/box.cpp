#include "pelorix/box/box.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"
#include "pelorix/box/debug.h"
#include "pelorix/box/steps.h"
#include "pelorix/dns/transport/register.h"
#include "pelorix/dns/transport_registry.h"

namespace pelorix::box {

namespace {

using adapter::StartStage;

// The network namespace of the calling thread (the inode of its namespace file); 0 when the
// system does not tell.
uint64_t ThreadNetworkNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// An instance opens sockets on the thread that makes and starts it (its listeners, the
// interface monitor) and on its loops (its dials): all must be in one network namespace, or
// it would listen in one and dial in another. A thread inherits the namespace of the thread
// that made it, so loops made on a thread that had entered another namespace run there.
kit::Status CheckLoopsNetworkNamespace(kit::async::Runtime& rt) {
  // A call on one of the loops is in their namespace by construction; one on another
  // runtime's loop cannot wait for these loops.
  if (kit::async::InAnyLoopThread()) return kit::Ok();
  const uint64_t own = ThreadNetworkNamespace();
  if (own == 0) return kit::Ok();
  for (size_t i = 0; i < rt.Size(); ++i) {
    auto loop = kit::async::RunSync(
        kit::async::Context::Background(),
        []() -> kit::async::Task<kit::Result<uint64_t>> { co_return ThreadNetworkNamespace(); },
        rt.ExecutorAt(i));
    if (!loop) return kit::Fail(kit::Error::Wrap(loop.error(), "runtime loop"));
    if (*loop != 0 && *loop != own) {
      return kit::Fail(
          "runtime loops run in another network namespace than the thread making the "
          "instance: make the runtime in the instance's namespace");
    }
  }
  return kit::Ok();
}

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

// The registries a context carries, each with its option side (which reads through the adapter
// side, so the two are kept together).
struct RegistriesValue {
  Registries registries;
  std::shared_ptr<option::InboundOptionsRegistry> inbound;
  std::shared_ptr<option::OutboundOptionsRegistry> outbound;
  std::shared_ptr<option::EndpointOptionsRegistry> endpoint;
  std::shared_ptr<option::DNSTransportOptionsRegistry> dns_transport;
  std::shared_ptr<option::ServiceOptionsRegistry> service;
};

template <class Side, class AdapterRegistry>
std::shared_ptr<Side> OptionSideOf(const std::shared_ptr<AdapterRegistry>& registry) {
  if (!registry) return nullptr;
  // The option side holds a pointer into the adapter side; the value keeps both.
  return std::make_shared<OptionSide<Side, AdapterRegistry>>(registry.get());
}

const RegistriesValue* RegistriesIn(const adapter::ContextPtr& ctx) {
  return ctx ? ctx->Value<RegistriesValue>() : nullptr;
}

// "1.05": whole seconds, a dot and exactly two digits, truncated.
std::string Seconds(kit::async::Clock::Duration d) {
  auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 10;
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

}  // namespace

std::shared_ptr<kit::async::Runtime> ProcessRuntime() {
  return std::shared_ptr<kit::async::Runtime>(std::shared_ptr<kit::async::Runtime>(),
                                              &kit::async::Runtime::Global());
}

std::shared_ptr<adapter::DNSTransportRegistry> NewDNSTransportRegistry() {
  auto r = dns::NewTransportRegistry();
  dns::transport::RegisterTransports(*r);
  return r;
}

Registries NewRegistries() {
  Registries r;
  r.inbound = std::make_shared<adapter::inbound::Registry>();
  r.outbound = std::make_shared<adapter::outbound::Registry>();
  r.endpoint = std::make_shared<adapter::endpoint::Registry>();
  r.dns_transport = NewDNSTransportRegistry();
  r.service = std::make_shared<adapter::service::Registry>();
  return r;
}

adapter::ContextPtr Context(adapter::ContextPtr ctx, Registries r) {
  if (!ctx) ctx = kit::async::Context::Background();
  RegistriesValue v;
  if (const auto* had = RegistriesIn(ctx)) v = *had;
  auto take = [](auto& kept, auto& offered, auto& side) {
    if (kept || !offered) return;
    kept = std::move(offered);
    side = OptionSideOf<typename std::decay_t<decltype(side)>::element_type>(kept);
  };
  take(v.registries.inbound, r.inbound, v.inbound);
  take(v.registries.outbound, r.outbound, v.outbound);
  take(v.registries.endpoint, r.endpoint, v.endpoint);
  take(v.registries.dns_transport, r.dns_transport, v.dns_transport);
  take(v.registries.service, r.service, v.service);
  return kit::async::WithValue(ctx, std::move(v));
}

option::DecodeContext DecodeContextFrom(const adapter::ContextPtr& ctx) {
  option::DecodeContext d;
  const auto* v = RegistriesIn(ctx);
  if (!v) return d;
  d.inbound = v->inbound.get();
  d.outbound = v->outbound.get();
  d.endpoint = v->endpoint.get();
  d.service = v->service.get();
  d.dns_transport = v->dns_transport.get();
  return d;
}

Registries RegistriesFrom(const adapter::ContextPtr& ctx) {
  const auto* v = RegistriesIn(ctx);
  return v ? v->registries : Registries{};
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
  // Every part runs on the loops its instance names; there is no process-wide default.
  if (!o.runtime) return kit::Fail("missing runtime in box options");
  KIT_TRY(CheckLoopsNetworkNamespace(*o.runtime));
  b->runtime_ = std::move(o.runtime);
  // What the host's context already offers (a time source, a pause manager) seeds the record.
  b->services_ = std::make_shared<adapter::Services>(*adapter::ServicesOf(o.context));
  b->ctx_ = adapter::WithServices(
      adapter::WithRuntime(o.context ? o.context : kit::async::Context::Background(), *b->runtime_),
      b->services_);
  auto registries = Steps::FindRegistries(RegistriesFrom(b->ctx_));
  if (!registries) return kit::Fail(registries.error());
  b->assembly_.EnsurePauseManager(*b->services_);

  const option::Options& c = o.options;
  // Absent sections read as their defaults; nothing is copied.
  static const option::ExperimentalOptions kNoExperimental;
  static const option::DebugOptions kNoDebug;
  static const option::RouteOptions kNoRoute;
  static const option::DNSOptions kNoDNS;
  const option::ExperimentalOptions& experimental =
      c.experimental ? *c.experimental : kNoExperimental;
  const option::DebugOptions& debug = experimental.debug ? *experimental.debug : kNoDebug;
  const option::RouteOptions& route = c.route ? *c.route : kNoRoute;
  const option::DNSOptions& dns = c.dns ? *c.dns : kNoDNS;
  const bool need_clash_api = experimental.clash_api.has_value();
  const bool need_v2ray_api = experimental.v2ray_api && !experimental.v2ray_api->listen.empty();

  KIT_TRY(Steps::MakeLogging(*b, c, o.platform_writer, o.log_writer, need_clash_api));
  auto steps = [&]() -> kit::Status {
    KIT_TRY(Steps::MakeSupport(*b, c, debug));
    KIT_TRY(Steps::MakeCore(*b, *registries, route, dns));
    Steps::MakeMemoryGuard(*b, debug);
    b->assembly_.PublishTimeSource(*b->services_, c);
    KIT_TRY(Steps::MakeDNS(*b, dns));
    KIT_TRY(Steps::MakeAdapters(*b, c));
    KIT_TRY(Steps::MakeDefaults(*b));
    auto& extra = b->assembly_;
    extra.MakeCacheFile(b->ctx_, *b->services_, c);
    KIT_TRY(
        extra.MakeClashServer(b->ctx_, *b->services_, b->log_factory_.get(), c, b->router_.get()));
    if (need_v2ray_api) {
      return kit::Fail(kit::Wrapf(adapter::ErrInvalidArgument, "create v2ray-server"));
    }
    KIT_TRY(extra.MakeNTPService(b->ctx_, *b->log_factory_, c));
    for (auto& service : extra.services) b->internal_services_.push_back(std::move(service));
    extra.services.clear();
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
  if (assembly_.time) assembly_.time->Set(nullptr);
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
