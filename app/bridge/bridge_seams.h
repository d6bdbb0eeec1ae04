// What the bridge forwards to the subscription operations (app/import) and the account
// cabinet's (app/account). The bridge calls these and nothing else of that code, so connecting
// them to the core is one place: subscriptionOpsFor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/import/import.h"
#include "kit/base/error.h"

namespace app {

class App;

inline constexpr std::string_view kErrImportUnavailable =
    "импорт подписок ещё не поддерживается в этой сборке";

struct SubscriptionOps {
  // Pasted or dropped text, or the clipboard's: a subscription link or server definitions.
  std::function<kit::Result<ImportCount>(const std::string& text)> importPasted;
  // Key empty: every subscription; else one subscription's URL or identifier.
  std::function<kit::Result<ImportCount>(const std::string& key)> refreshSubscriptions;
  std::function<kit::Status(const std::string& key)> deleteSubscription;
  std::function<kit::Status(const std::string& key, const std::string& name)> renameSubscription;
  // The URLs due for an automatic refresh at `nowUnix` (all of them when forced).
  std::function<std::vector<std::string>(int64_t nowUnix, bool force)> subscriptionsToRefresh;
  std::function<kit::Result<int>(const std::string& cabinet, const std::string& email,
                                 const std::string& password)>
      cabinetLogin;
  std::function<kit::Result<int>(const std::string& cabinet)> cabinetSync;
  std::function<kit::Status(const std::string& cabinet)> cabinetLogout;
};

// The operations of one subscription manager and one cabinet manager (the built-in cabinets)
// over `core`, which outlives the operations; the operations own the managers.
SubscriptionOps subscriptionOpsFor(App& core);

// Fills every operation left empty with one that fails with kErrImportUnavailable.
void fillMissing(SubscriptionOps& ops);

}  // namespace app
