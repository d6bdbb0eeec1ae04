/*
 * Imports pasted servers and keeps subscriptions up to date in the app's stored state. Fetching
 * and parsing happen first, and the result is then merged in one Change call, whose return value
 * tells the store whether to leave the connection, restart it or stop it. Pasted URLs and
 * refreshes both go through SubscribeURL, which holds subRefreshMu_ from the fetch to the merge,
 * so two of them cannot interleave. When the bypass setting is on and the engine runs, a fetch
 * that times out in the tunnel is made again outside it.
 */
#include "app/import/subscription_manager.h"

#include <chrono>

#include "app/account/qrvn_panel.h"
#include "app/import/import.h"
#include "app/import/subscription_fetch.h"
#include "app/import/subscription_merge.h"
#include "app/state/state_file.h"

namespace app {

namespace {

int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A URL is tried as a subscription first, then the same text is parsed as servers. If both fail,
// the caller sees the fetch error and not the parser's.
kit::Result<ImportCount> SubscriptionManager::ImportPasted(const std::string& text) {
  const std::string t = cleanPasted(text);
  if (t.empty()) return kit::Fail(std::string(kErrClipboardEmpty));
  const std::string url = subscriptionURLFromText(t);
  if (url.empty()) return ImportText(t);
  auto n = SubscribeURL(url, "");
  if (n) return n;
  if (auto alt = ImportText(t)) return alt;
  return n;
}

kit::Result<ImportCount> SubscriptionManager::ImportText(const std::string& text) {
  KIT_ASSIGN_OR_RETURN(Imported imported, parseRawDepth(text, 0));
  std::vector<Profile>& profiles = imported.profiles;
  KIT_TRY(CheckImportCount(profiles.size()));
  // Counted before the profiles are moved into the state, which leaves the vector unusable.
  const ImportCount count{static_cast<int>(profiles.size()), imported.skipped};
  auto done = store_.Change([&](State& s) -> kit::Result<StateStore::Then> {
    appendImported(s, std::move(profiles));
    return StateStore::Then::stay;
  });
  if (!done.saved) return kit::Fail(done.saved.error());
  return count;
}

// Each attempt has one deadline for its whole hint loop: 10 s through the tunnel, then 20 s
// outside it.
kit::Result<fetchResult> SubscriptionManager::fetchSubscriptionWithFallback(
    const std::string& url, const std::string& hwid, const std::string& userAgent) {
  bool bypass = false;
  store_.Read([&](const State& s) { bypass = s.settings.subTimeoutBypass; });
  auto eng = store_.EngineHandle();
  if (!eng || !store_.Running() || !bypass) return fetchSubscription(url, hwid, userAgent);
  using kit::async::Context;
  auto tunnelCtx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(10));
  HTTPClient tunnel{defaultTransport(), std::chrono::milliseconds(0)};
  auto first = fetchSubscriptionClient(tunnelCtx, tunnel, url, hwid, userAgent);
  tunnelCtx->Cancel();
  // Only a timeout leads to the second attempt. An answer such as HTTP 404 came from the server
  // and is returned at once.
  if (first || !kit::Is(first.error(), kit::ErrDeadlineExceeded)) return first;
  store_.Log("subscription fetch through the tunnel timed out, retrying outside it: " +
             redactURL(url));
  auto directCtx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // A single request may take 15 s of the 20, so one silent hint leaves about 5 s for the rest.
  HTTPClient direct{directHTTPTransport(std::move(eng)), std::chrono::seconds(15)};
  auto second = fetchSubscriptionClient(directCtx, direct, url, hwid, userAgent);
  directCtx->Cancel();
  return second;
}

kit::Result<ImportCount> SubscriptionManager::SubscribeURL(const std::string& url,
                                                           const std::string& name) {
  // Taken for each URL, so another caller may get in between two URLs of a refresh.
  std::lock_guard subLock(subRefreshMu_);
  std::string hwid, userAgent;
  store_.Read([&](const State& s) {
    hwid = s.deviceId;
    userAgent = s.settings.userAgent;
  });
  KIT_ASSIGN_OR_RETURN(fetchResult fetched, fetchSubscriptionWithFallback(url, hwid, userAgent));
  // The own-protocol hosts of the subscription's panel; when it cannot be reached, those of
  // the previous import stay.
  std::vector<Profile> previous;
  store_.Read([&](const State& s) {
    for (const auto& p : s.profiles) {
      if (p.group == url) previous.push_back(p);
    }
  });
  fetched.profiles =
      withQrvn(std::move(fetched.profiles), fetched.meta.panelUrl, url, hwid, previous,
               PanelTransport(), [this](std::string_view line) { store_.Log(line); });
  // Checked after the panel's hosts were added, so the limit covers both sources together.
  KIT_TRY(CheckImportCount(fetched.profiles.size()));
  const ImportCount count{static_cast<int>(fetched.profiles.size()), fetched.skipped};
  const int64_t now = unixSeconds(store_.Now());
  auto done = store_.Change([&](State& s) -> kit::Result<StateStore::Then> {
    const bool reconnect =
        applySubscription(s, url, name, std::move(fetched.profiles), fetched.meta, now);
    return reconnect ? StateStore::Then::reconnect : StateStore::Then::stay;
  });
  kit::Status reconnected = done.connection;
  // A reconnect that was cancelled does not count as a failure of the import.
  if (!reconnected && IsConnectCancelled(reconnected.error())) reconnected = kit::Ok();
  if (!reconnected) store_.Log("reconnect after refresh: " + reconnected.error().Message());
  // A failed save is reported ahead of a failed reconnect.
  if (!done.saved) return kit::Fail(done.saved.error());
  // The servers are in; the user still has to learn that the connection is gone.
  if (!reconnected) return kit::Fail(reconnected.error());
  return count;
}

// Fails only if every URL failed. With results of 5 added, an error, and 2 added with 1 skipped,
// it returns 7 and 1 and drops the error.
kit::Result<ImportCount> SubscriptionManager::RefreshSubscriptions(const std::string& key) {
  std::vector<std::string> urls;
  store_.Read([&](const State& s) { urls = subscriptionURLsFor(s, key); });
  if (urls.empty()) return kit::Fail(std::string(kErrNothingToRefresh));
  ImportCount total;
  bool any = false;
  std::optional<kit::Error> firstErr;
  for (const auto& url : urls) {
    auto n = SubscribeURL(url, "");
    if (n) {
      total.added += n->added;
      total.skipped += n->skipped;
      any = true;
    } else if (!firstErr) {
      firstErr = n.error();
    }
  }
  // Set whenever this is reached: the list was not empty, and each URL without a success left an
  // error.
  if (!any) return kit::Fail(*firstErr);
  return total;
}

std::vector<std::string> SubscriptionManager::subscriptionsToRefresh(Clock::time_point now,
                                                                     bool force) {
  std::vector<std::string> due;
  store_.Read(
      [&](const State& s) { due = app::subscriptionsToRefresh(s, unixSeconds(now), force); });
  return due;
}

std::vector<std::string> SubscriptionManager::DueSubscriptions() {
  return subscriptionsToRefresh(store_.Now(), false);
}

// A failed disconnect is only logged; the returned status is that of the save.
kit::Status SubscriptionManager::DeleteSubscription(const std::string& key) {
  auto done = store_.Change([&](State& s) -> kit::Result<StateStore::Then> {
    return deleteSubscription(s, key) ? StateStore::Then::disconnect : StateStore::Then::stay;
  });
  if (!done.connection) store_.Log("stop: " + done.connection.error().Message());
  return done.saved;
}

kit::Status SubscriptionManager::RenameSubscription(const std::string& key,
                                                    const std::string& name) {
  return store_
      .Change([&](State& s) -> kit::Result<StateStore::Then> {
        KIT_TRY(renameSubscription(s, key, name));
        return StateStore::Then::stay;
      })
      .saved;
}

// Reads the setting on each call, so a change applies from the next subscription on.
HTTPTransportPtr SubscriptionManager::PanelTransport() {
  bool bypass = false;
  store_.Read([&](const State& s) { bypass = s.settings.subTimeoutBypass; });
  return bypass ? subscriptionTimeoutTransport(store_.EngineHandle()) : defaultTransport();
}

}  // namespace app
