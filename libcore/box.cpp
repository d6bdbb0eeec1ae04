/*
 * Builds a platform instance from configuration text and runs it through one start and one close.
 * NewPelorixInstance decodes and assembles the box under a cancellable context, and the
 * BoxInstance then owns both. Start and Close hold the same lock throughout, so a Close during a
 * start waits until Abort or the start's own end releases it. The process-wide main instance has
 * its own mutex, taken inside the instance lock by Close; never nest them the other way round.
 */
#include "libcore/box.h"

#include "kit/base/guard.h"
#include "libcore/geo.h"
#include "libcore/platform_box.h"
#include "libvarko/varko_log/varko_log.h"

namespace libcore {

namespace {
std::mutex main_mu;
std::shared_ptr<BoxInstance> main_instance;
}  // namespace

std::shared_ptr<BoxInstance> MainInstance() {
  std::lock_guard lock(main_mu);
  return main_instance;
}

namespace internal {
void SetMainInstance(std::shared_ptr<BoxInstance> instance) {
  std::lock_guard lock(main_mu);
  main_instance = std::move(instance);
}
}  // namespace internal

// A single error is passed on as it is, so callers can still match its identity; several become
// one new error that keeps only their texts: "a", empty, "b" gives "a\nb".
kit::Status JoinErr(std::vector<kit::Error> errors) {
  std::vector<kit::Error> present;
  for (auto& e : errors) {
    if (!e.Empty()) present.push_back(std::move(e));
  }
  if (present.empty()) return kit::Ok();
  if (present.size() == 1) return kit::Fail(present[0]);
  std::string text;
  for (size_t i = 0; i < present.size(); ++i) text += (i ? "\n" : "") + present[i].Message();
  return kit::Fail(kit::Error(text));
}

BoxInstance::BoxInstance(std::shared_ptr<pelorix::box::Box> box, kit::async::ContextPtr ctx)
    : box_(std::move(box)), ctx_(std::move(ctx)) {}

BoxInstance::~BoxInstance() { ctx_->Cancel(); }

kit::Status BoxInstance::Start() {
  return kit::Guard("box.Start", [&]() -> kit::Status {
    std::lock_guard lock(access_);
    if (state_ != 0) return kit::Fail("already started");
    // Set before the box starts, so a failed start cannot be retried; the instance can then only
    // be closed.
    state_ = 1;
    return box_->Start();
  });
}

kit::Status BoxInstance::Close() {
  return kit::Guard("box.Close", [&]() -> kit::Status {
    std::lock_guard lock(access_);
    if (state_ == 2) return kit::Ok();
    state_ = 2;
    {
      std::lock_guard main_lock(main_mu);
      // Another instance may have been recorded since, and closing this one must not clear it.
      if (main_instance.get() == this) main_instance.reset();
    }
    ctx_->Cancel();
    (void)box_->Close();
    return kit::Ok();
  });
}

void BoxInstance::SetV2rayStats(const std::string& outbounds) {
  std::lock_guard lock(access_);
  if (v2api_owner_) {
    libvarko::varko_log::StdLog("duplicate call of SetV2rayStats");
    return;
  }
  std::vector<std::string> tags;
  size_t start = 0;
  for (;;) {
    size_t nl = outbounds.find('\n', start);
    // "proxy\ndirect" gives the tags "proxy" and "direct"; without a further newline, npos as the
    // length takes the rest.
    tags.push_back(outbounds.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  auto ss = pelorix::box::PxStatsService::New(true, {}, tags, {});
  v2api_owner_ = std::make_unique<pelorix::box::PxV2rayServer>(ss);
  box_->Router()->AppendTracker(ss);
  // Published last: readers load this pointer without the lock, and the release store paired with
  // their acquire load shows them a fully built server. The owner is never replaced, so the
  // pointer holds as long as the instance.
  v2api_.store(v2api_owner_.get(), std::memory_order_release);
}

int64_t BoxInstance::QueryStats(const std::string& tag, const std::string& direction) {
  auto* v2 = v2api_.load(std::memory_order_acquire);
  if (!v2) return 0;
  return v2->QueryStats("outbound>>>" + tag + ">>>traffic>>>" + direction);
}

pelorix::adapter::ConnectionTracker* BoxInstance::StatsTracker() const {
  auto* v2 = v2api_.load(std::memory_order_acquire);
  return v2 ? v2->Service().get() : nullptr;
}

kit::Result<std::shared_ptr<BoxInstance>> NewPelorixInstance(
    std::string_view config, std::shared_ptr<kit::async::Runtime> runtime) {
  return kit::Guard("NewPelorixInstance", [&]() -> kit::Result<std::shared_ptr<BoxInstance>> {
    InstallGeoHooks();
    auto ctx = kit::async::WithCancel(kit::async::Context::Background());
    pelorix::box::Registries r;
    r.inbound = InboundRegistry();
    r.outbound = OutboundRegistry();
    r.endpoint = EndpointRegistry();
    r.dns_transport = DNSTransportRegistry();
    r.service = std::make_shared<pelorix::adapter::service::Registry>();
    auto bctx = pelorix::box::Context(ctx, std::move(r));
    auto decoded = pelorix::box::DecodeOptions(bctx, config);
    if (!decoded) {
      // No BoxInstance exists yet whose destructor would cancel the context, so each failure path
      // does it.
      ctx->Cancel();
      return kit::Fail(kit::Wrapf(decoded.error(), "decode config"));
    }
    pelorix::box::BoxOptions o;
    o.options = std::move(*decoded);
    o.context = bctx;
    o.log_writer = PlatformLogWriter();
    o.runtime = runtime ? std::move(runtime) : pelorix::box::ProcessRuntime();
    auto box = pelorix::box::Box::New(std::move(o));
    if (!box) {
      ctx->Cancel();
      return kit::Fail(kit::Wrapf(box.error(), "create service"));
    }
    return std::make_shared<BoxInstance>(*box, ctx);
  });
}

}  // namespace libcore
