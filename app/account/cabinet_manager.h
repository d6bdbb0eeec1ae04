// The account cabinet's operations: sign-in, resynchronisation with the saved session and
// sign-out. Every subscription of the account is imported through the subscription manager;
// the saved account lives in the core's state, reached through its StateStore. Network
// exchanges hold no lock; the state lock is taken only to read the saved account and to
// change it, and the file is written after it.
#pragma once

#include <string>
#include <vector>

#include "app/account/cabinet_sites.h"
#include "app/core/http_transport.h"
#include "app/core/state_store.h"
#include "kit/base/error.h"

namespace app {

class SubscriptionManager;

class CabinetManager {
 public:
  // `store` and `subscriptions` outlive the manager. `cabinets` empty: the built-in table
  // (tests point it at their own server).
  CabinetManager(StateStore& store, SubscriptionManager& subscriptions,
                 std::vector<CabinetEntry> cabinets = {});
  CabinetManager(const CabinetManager&) = delete;
  CabinetManager& operator=(const CabinetManager&) = delete;

  // Signs in and imports every subscription of the account, or does the same with the saved
  // session. Counts are numbers of subscriptions imported.
  kit::Result<int> Login(const std::string& project, const std::string& email,
                         const std::string& password);
  kit::Result<int> SyncSaved(const std::string& project);
  // Removes every saved account of `project`, writes the state and notifies; the write's error
  // is the result.
  kit::Status Logout(const std::string& project);
  // The transport to the cabinet: through the tunnel, and outside it when that fails.
  HTTPTransportPtr Transport();

 private:
  const std::vector<CabinetEntry>& cabinets() const;
  // Imports the account's subscriptions one at a time, then saves the account (whatever the
  // imports gave).
  kit::Result<int> importAccount(const CabinetEntry& entry, const std::string& email,
                                 const std::string& access, const std::string& refresh);

  StateStore& store_;
  SubscriptionManager& subscriptions_;
  const std::vector<CabinetEntry> cabinets_;
};

}  // namespace app
