// The import and subscription operations: pasted text, server definitions, subscriptions
// fetched, merged into the state, refreshed, renamed and removed. They work on the core's state
// through its StateStore. The subscription lock is held for a whole fetch-and-merge so that
// imports and refreshes run one at a time: one manager serves one core. The state lock is held
// only for the short steps, never while the network is waited for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/core/http_transport.h"
#include "app/core/state_store.h"
#include "app/import/import.h"
#include "kit/base/error.h"

namespace app {

struct fetchResult;

class SubscriptionManager {
 public:
  // `store` outlives the manager.
  explicit SubscriptionManager(StateStore& store) : store_(store) {}
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  // Each counts the profiles it brought and the server entries of the text or body it had to
  // skip.
  // Pasted, dropped or clipboard text: a subscription URL is fetched, anything else imported.
  kit::Result<ImportCount> ImportPasted(const std::string& text);
  // Server definitions in any supported format, without a subscription.
  kit::Result<ImportCount> ImportText(const std::string& text);
  // Fetches one subscription and merges it; `name` may be empty. When the merge changed the
  // selected profile, the connection (connected or connecting) follows it.
  kit::Result<ImportCount> SubscribeURL(const std::string& url, const std::string& name);
  // Refreshes every subscription (empty key) or the one whose URL or identifier is `key`.
  kit::Result<ImportCount> RefreshSubscriptions(const std::string& key);
  // URLs due for a background refresh (`force`: all, unless background refresh is off).
  std::vector<std::string> subscriptionsToRefresh(Clock::time_point now, bool force);
  std::vector<std::string> DueSubscriptions();
  // Removing the subscription of the selected profile disconnects.
  kit::Status DeleteSubscription(const std::string& key);
  kit::Status RenameSubscription(const std::string& key, const std::string& name);
  // The subscription fetch, through the tunnel first and outside it when that is too slow.
  kit::Result<fetchResult> fetchSubscriptionWithFallback(const std::string& url,
                                                         const std::string& hwid,
                                                         const std::string& userAgent);
  // The transport of the own-protocol panel: it falls back outside the tunnel only while
  // "subTimeoutBypass" is on.
  HTTPTransportPtr PanelTransport();

 private:
  StateStore& store_;
  std::mutex subRefreshMu_;
};

}  // namespace app
