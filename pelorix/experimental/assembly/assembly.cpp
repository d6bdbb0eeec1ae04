/*
 * Builds the optional services of an instance from its options, publishes them in the caller's
 * adapter::Services and queues those with a lifecycle in the member vector. PublishTimeSource has
 * to run before MakeNTPService, because the first makes the wrapper that the second fills. Where a
 * parameter is also called services, the member is reached through this->. A feature that is
 * switched off returns early and changes nothing.
 */
#include "pelorix/experimental/assembly/assembly.h"

#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/ntp/ntp.h"
#include "pelorix/experimental/cachefile/cache.h"
#include "pelorix/experimental/clashapi/server.h"

namespace pelorix::experimental {

void Assembly::EnsurePauseManager(adapter::Services& services) {
  // The published pointer is weak, so the manager lives only while someone owns it; the pause
  // member is that owner when it is made here.
  if (!services.pause.expired()) return;
  pause = std::make_shared<common::pause::Manager>();
  services.pause = pause;
}

void Assembly::PublishTimeSource(adapter::Services& services, const option::Options& o) {
  if (!o.ntp || !o.ntp->enabled) return;
  time = std::make_shared<adapter::TimeServiceWrapper>();
  services.time = time;
}

void Assembly::MakeCacheFile(const adapter::ContextPtr& ctx, adapter::Services& services,
                             const option::Options& o) {
  if (!o.experimental || !o.experimental->cache_file || !o.experimental->cache_file->enabled) {
    return;
  }
  auto cache = cachefile::CacheFile::New(ctx, *o.experimental->cache_file);
  services.cache_file = cache;
  this->services.push_back(std::move(cache));
}

kit::Status Assembly::MakeClashServer(const adapter::ContextPtr& ctx, adapter::Services& services,
                                      log::Factory* logs, const option::Options& o,
                                      adapter::Router* router,
                                      const ClashServerConstructor& constructor) {
  if (!o.experimental || !o.experimental->clash_api) return kit::Ok();
  // A copy, so the computed mode list does not end up in the caller's options.
  option::ClashAPIOptions api = *o.experimental->clash_api;
  api.mode_list = clashapi::CalculateClashModeList(o);
  auto make = constructor ? constructor : clashapi::DefaultConstructor();
  auto server = make(ctx, logs, std::move(api));
  // Failing here leaves nothing tracked, published or queued.
  if (!server) return kit::Fail(kit::Wrapf(server.error(), "create clash-server"));
  if (router) router->AppendTracker(*server);
  services.clash_server = *server;
  this->services.push_back(*server);
  return kit::Ok();
}

kit::Status Assembly::MakeNTPService(const adapter::ContextPtr& ctx, log::Factory& logs,
                                     const option::Options& o) {
  if (!o.ntp || !o.ntp->enabled) return kit::Ok();
  const auto& ntp = *o.ntp;
  auto dialer = common::dialer::New(ctx, ntp.dialer, ntp.server.ServerIsDomain());
  if (!dialer) return kit::Fail(kit::Wrapf(dialer.error(), "create NTP service"));
  common::ntp::ServiceOptions so;
  so.server = ntp.server.Build();
  so.interval = ntp.interval;
  so.write_to_system = ntp.write_to_system;
  auto service =
      std::make_shared<common::ntp::Service>(ctx, *dialer, logs.NewLogger("ntp"), std::move(so));
  // The wrapper gets a bare pointer, so the service must outlive its use through time, which is
  // null if PublishTimeSource made no wrapper.
  if (time) time->Set(service.get());
  services.push_back(adapter::NewLifecycleService(service, "ntp service"));
  return kit::Ok();
}

}  // namespace pelorix::experimental
