/*
 * Builds the table of callbacks through which the bridge reaches subscriptions and cabinets.
 * subscriptionOpsFor binds them all to one shared pair of managers, so a cabinet login and a
 * pasted import go through the same subscription manager. fillMissing takes a table that may be
 * partly set and plugs the holes with stubs, so that calling an unset operation gives an error or
 * an empty list instead of throwing std::bad_function_call.
 */
#include "app/bridge/bridge_seams.h"

#include <memory>

#include "app/account/cabinet_manager.h"
#include "app/core/app.h"
#include "app/import/subscription_manager.h"

namespace app {

void fillMissing(SubscriptionOps& ops) {
  // The stubs capture this by copy because they outlive the call; their explicit return types turn
  // the one failure into a Result or a Status.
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
    // This signature has no room for an error, so the stub reports nothing due and a refresh run
    // ends without work.
    ops.subscriptionsToRefresh = [](int64_t, bool) { return std::vector<std::string>(); };
  }
  if (!ops.cabinetLogin) {
    ops.cabinetLogin = [=](const std::string&, const std::string&,
                           const std::string&) -> kit::Result<int> { return unavailable(); };
  }
  if (!ops.cabinetSync) {
    ops.cabinetSync = [=](const std::string&) -> kit::Result<int> { return unavailable(); };
  }
  if (!ops.cabinetLogout) {
    ops.cabinetLogout = [=](const std::string&) -> kit::Status { return unavailable(); };
  }
}

namespace {

// The managers of one core, the cabinet's after the subscriptions' it imports through.
struct Managers {
  explicit Managers(App& core) : subscriptions(core), cabinet(core, subscriptions) {}
  // Must stay declared before cabinet: members are built in declaration order, and cabinet's
  // constructor is handed this one.
  SubscriptionManager subscriptions;
  CabinetManager cabinet;
};

}  // namespace

SubscriptionOps subscriptionOpsFor(App& core) {
  // Each callback holds a share, so the managers live until the last copy of any callback is gone.
  auto m = std::make_shared<Managers>(core);
  SubscriptionOps ops;
  ops.importPasted = [m](const std::string& text) { return m->subscriptions.ImportPasted(text); };
  ops.refreshSubscriptions = [m](const std::string& key) {
    return m->subscriptions.RefreshSubscriptions(key);
  };
  ops.deleteSubscription = [m](const std::string& key) {
    return m->subscriptions.DeleteSubscription(key);
  };
  ops.renameSubscription = [m](const std::string& key, const std::string& name) {
    return m->subscriptions.RenameSubscription(key, name);
  };
  ops.subscriptionsToRefresh = [m](int64_t now_unix, bool force) {
    // Whole seconds since the epoch become a time point: 60 is one minute after it.
    return m->subscriptions.subscriptionsToRefresh(
        Clock::time_point(std::chrono::seconds(now_unix)), force);
  };
  ops.cabinetLogin = [m](const std::string& cabinet, const std::string& email,
                         const std::string& password) {
    return m->cabinet.Login(cabinet, email, password);
  };
  ops.cabinetSync = [m](const std::string& cabinet) { return m->cabinet.SyncSaved(cabinet); };
  ops.cabinetLogout = [m](const std::string& cabinet) { return m->cabinet.Logout(cabinet); };
  return ops;
}

}  // namespace app
