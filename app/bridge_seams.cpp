#include "app/bridge_seams.h"

#include "app/app.h"

namespace app {

void fillMissing(SubscriptionOps& ops) {
  auto unavailable = [] { return kit::Fail(std::string(kErrImportUnavailable)); };
  if (!ops.importPasted) {
    ops.importPasted = [=](const std::string&) -> kit::Result<int> { return unavailable(); };
  }
  if (!ops.refreshSubscriptions) {
    ops.refreshSubscriptions = [=](const std::string&) -> kit::Result<int> {
      return unavailable();
    };
  }
  if (!ops.deleteSubscription) {
    ops.deleteSubscription = [=](const std::string&) -> kit::Status { return unavailable(); };
  }
  if (!ops.renameSubscription) {
    ops.renameSubscription = [=](const std::string&, const std::string&) -> kit::Status {
      return unavailable();
    };
  }
  if (!ops.subscriptionsToRefresh) {
    // An empty list and no error: a timer that asks simply finds nothing due.
    ops.subscriptionsToRefresh = [](int64_t, bool) { return std::vector<std::string>(); };
  }
  if (!ops.cabinetLogin) {
    ops.cabinetLogin = [=](const std::string&, const std::string&,
                           const std::string&) -> kit::Result<int> { return unavailable(); };
  }
  if (!ops.cabinetSync) {
    ops.cabinetSync = [=](const std::string&) -> kit::Result<int> { return unavailable(); };
  }
}

SubscriptionOps subscriptionOpsFor(App& core) {
  // The importers and the cabinet client connect here as the core offers them.
  (void)core;
  SubscriptionOps ops;
  fillMissing(ops);
  return ops;
}

}  // namespace app
