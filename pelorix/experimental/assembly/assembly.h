// The optional services of a platform instance that its configuration switches on: the pause
// manager every instance has, the cache file, the control API server and the NTP service. The
// instance calls these at their places in its assembly; each publishes what it makes in the
// instance's services and appends its lifecycle service in order.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/adapter/store.h"
#include "pelorix/common/pause/pause.h"
#include "pelorix/log/log.h"
#include "pelorix/option/options.h"

namespace pelorix::experimental {

// Makes the control API server; empty: the platform's own.
using ClashServerConstructor = std::function<kit::Result<std::shared_ptr<adapter::ClashServer>>(
    adapter::ContextPtr, log::Factory*, option::ClashAPIOptions)>;

struct Assembly {
  std::shared_ptr<common::pause::Manager> pause;         // when the context had none
  std::shared_ptr<adapter::TimeServiceWrapper> time;     // when NTP is enabled
  std::vector<adapter::LifecycleServicePtr> services;    // cache file, control API, NTP

  // A pause manager into the services unless they have one.
  void EnsurePauseManager(adapter::Services& services);
  // With "ntp" enabled: the time source, published before anything that reads the time exists.
  void PublishTimeSource(adapter::Services& services, const option::Options& options);
  // With "experimental"."cache_file"."enabled": the cache file, published as the cache file.
  // `ctx` is the instance's, carrying `services`.
  void MakeCacheFile(const adapter::ContextPtr& ctx, adapter::Services& services,
                     const option::Options& options);
  // With "experimental"."clash_api": the control API server, a tracker of `router` and
  // published as the control API server. Fails as "create clash-server: ...".
  kit::Status MakeClashServer(const adapter::ContextPtr& ctx, adapter::Services& services,
                              log::Factory* logs, const option::Options& options,
                              adapter::Router* router,
                              const ClashServerConstructor& constructor = nullptr);
  // With "ntp" enabled: the NTP service behind the time source. Fails as
  // "create NTP service: ...".
  kit::Status MakeNTPService(const adapter::ContextPtr& ctx, log::Factory& logs,
                             const option::Options& options);
};

}  // namespace pelorix::experimental
