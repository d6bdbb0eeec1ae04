#include "app/bridge/bridge_seams.h"

#include "app/core/app.h"

namespace app {

void fillMissing(SubscriptionOps& ops) {
  auto unavailable = [] { return kit::Fail(std::string(kErrImportUnavailable)); };
  if (!ops.importPasted) {
    ops.importPasted = [=](const std::string&) -> kit::Result<ImportCount> {
      return unavailable();
    };
  }
  if (!ops.refreshSubscriptions) {
    ops.refreshSubscriptions = [=](const std::string&) -> kit::Result<ImportCount> {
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
  SubscriptionOps ops;
  ops.importPasted = [&core](const std::string& text) { return core.ImportPasted(text); };
  ops.refreshSubscriptions = [&core](const std::string& key) {
    return core.RefreshSubscriptions(key);
  };
  ops.deleteSubscription = [&core](const std::string& key) { return core.DeleteSubscription(key); };
  ops.renameSubscription = [&core](const std::string& key, const std::string& name) {
    return core.RenameSubscription(key, name);
  };
  ops.subscriptionsToRefresh = [&core](int64_t now_unix, bool force) {
    return core.subscriptionsToRefresh(Clock::time_point(std::chrono::seconds(now_unix)), force);
  };
  ops.cabinetLogin = [&core](const std::string& cabinet, const std::string& email,
                             const std::string& password) {
    return core.CabinetLogin(cabinet, email, password);
  };
  ops.cabinetSync = [&core](const std::string& cabinet) { return core.CabinetSyncSaved(cabinet); };
  fillMissing(ops);
  return ops;
}

}  // namespace app
