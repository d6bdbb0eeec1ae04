// The application core's import and subscription operations. The subscription lock is held for
// a whole fetch-and-merge so that imports and refreshes run one at a time; the state lock only
// for the short steps, never while the network is waited for.
#include <chrono>

#include "app/account/qrvn_panel.h"
#include "app/core/app.h"
#include "app/core/http_transport.h"
#include "app/core/profile_ops.h"
#include "app/import/import.h"
#include "app/import/subscription_fetch.h"
#include "app/import/subscription_merge.h"
#include "app/state/state_file.h"

namespace app {

namespace {

int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Runs `change` on `state` and then `save`; when the changed state is too large for its file,
// the state goes back to what it was before the change.
template <class Change, class Save>
kit::Status ChangeUnlessTooLarge(State& state, Change&& change, Save&& save) {
  State before = state;
  change(state);
  kit::Status st = save();
  if (!st && kit::Is(st.error(), ErrStateTooLarge)) state = std::move(before);
  return st;
}

}  // namespace

kit::Result<ImportCount> App::ImportPasted(const std::string& text) {
  const std::string t = cleanPasted(text);
  if (t.empty()) return kit::Fail(std::string(kErrClipboardEmpty));
  const std::string url = subscriptionURLFromText(t);
  if (url.empty()) return ImportText(t);
  auto n = SubscribeURL(url, "");
  if (n) return n;
  if (auto alt = ImportText(t)) return alt;
  return n;
}

kit::Result<ImportCount> App::ImportText(const std::string& text) {
  KIT_ASSIGN_OR_RETURN(Imported imported, parseRawDepth(text, 0));
  std::vector<Profile>& profiles = imported.profiles;
  KIT_TRY(CheckImportCount(profiles.size()));
  const ImportCount count{static_cast<int>(profiles.size()), imported.skipped};
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    st = ChangeUnlessTooLarge(
        state_, [&](State& s) { appendImported(s, std::move(profiles)); },
        [this] { return save(); });
  }
  changed();
  if (!st) return kit::Fail(st.error());
  return count;
}

kit::Result<fetchResult> App::fetchSubscriptionWithFallback(const std::string& url,
                                                            const std::string& hwid,
                                                            const std::string& userAgent) {
  bool bypass = false;
  {
    std::lock_guard lock(mu_);
    bypass = state_.settings.subTimeoutBypass;
  }
  if (!engine_ || !Running() || !bypass) return fetchSubscription(url, hwid, userAgent);
  using kit::async::Context;
  auto tunnelCtx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(10));
  HTTPClient tunnel{defaultTransport(), std::chrono::milliseconds(0)};
  auto first = fetchSubscriptionClient(tunnelCtx, tunnel, url, hwid, userAgent);
  tunnelCtx->Cancel();
  if (first || !kit::Is(first.error(), kit::ErrDeadlineExceeded)) return first;
  opts_.log("subscription fetch through the tunnel timed out, retrying outside it: " +
            redactURL(url));
  auto directCtx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(20));
  HTTPClient direct{directHTTPTransport(engine_), std::chrono::seconds(15)};
  auto second = fetchSubscriptionClient(directCtx, direct, url, hwid, userAgent);
  directCtx->Cancel();
  return second;
}

kit::Result<ImportCount> App::SubscribeURL(const std::string& url, const std::string& name) {
  std::lock_guard subLock(subRefreshMu_);
  const std::string hwid = HWID();
  std::string userAgent;
  {
    std::lock_guard lock(mu_);
    userAgent = state_.settings.userAgent;
  }
  KIT_ASSIGN_OR_RETURN(fetchResult fetched, fetchSubscriptionWithFallback(url, hwid, userAgent));
  // The own-protocol hosts of the subscription's panel; when it cannot be reached, those of
  // the previous import stay.
  std::vector<Profile> previous;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : state_.profiles) {
      if (p.group == url) previous.push_back(p);
    }
  }
  fetched.profiles = withQrvn(std::move(fetched.profiles), fetched.meta.panelUrl, url, hwid,
                              previous, PanelTransport(), opts_.log);
  KIT_TRY(CheckImportCount(fetched.profiles.size()));
  const ImportCount count{static_cast<int>(fetched.profiles.size()), fetched.skipped};
  kit::Status st, reconnected;
  kit::Result<follow> f = follow{};
  {
    std::lock_guard lock(mu_);
    bool reconnect = false;
    st = ChangeUnlessTooLarge(
        state_,
        [&](State& s) {
          reconnect = applySubscription(s, url, name, std::move(fetched.profiles), fetched.meta,
                                        unixSeconds(opts_.now()));
        },
        [this] { return save(); });
    if (!st && kit::Is(st.error(), ErrStateTooLarge)) reconnect = false;
    if (reconnect) f = reconnectLocked();
  }
  changed();
  reconnected = f ? runFollow(*f) : kit::Fail(f.error());
  if (f && f->start) changed();
  if (!reconnected && IsConnectCancelled(reconnected.error())) reconnected = kit::Ok();
  if (!reconnected) opts_.log("reconnect after refresh: " + reconnected.error().Message());
  if (!st) return kit::Fail(st.error());
  // The servers are in; the user still has to learn that the connection is gone.
  if (!reconnected) return kit::Fail(reconnected.error());
  return count;
}

kit::Result<ImportCount> App::RefreshSubscriptions(const std::string& key) {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mu_);
    urls = subscriptionURLsFor(state_, key);
  }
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
  if (!any) return kit::Fail(*firstErr);
  return total;
}

std::vector<std::string> App::subscriptionsToRefresh(Clock::time_point now, bool force) {
  std::lock_guard lock(mu_);
  return app::subscriptionsToRefresh(state_, unixSeconds(now), force);
}

std::vector<std::string> App::DueSubscriptions() {
  return subscriptionsToRefresh(opts_.now(), false);
}

kit::Status App::DeleteSubscription(const std::string& key) {
  kit::Status st;
  follow f;
  {
    std::lock_guard lock(mu_);
    if (deleteSubscription(state_, key)) f = disconnectLocked();
    st = save();
  }
  changed();
  if (auto stopped = runFollow(f); !stopped) opts_.log("stop: " + stopped.error().Message());
  if (f.stop) changed();
  return st;
}

kit::Status App::RenameSubscription(const std::string& key, const std::string& name) {
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    st = renameSubscription(state_, key, name);
    if (st) st = save();
  }
  changed();
  return st;
}

HTTPTransportPtr App::CabinetTransport() { return cabinetFallbackTransport(engine_); }

HTTPTransportPtr App::PanelTransport() {
  bool bypass = false;
  {
    std::lock_guard lock(mu_);
    bypass = state_.settings.subTimeoutBypass;
  }
  return bypass ? subscriptionTimeoutTransport(engine_) : defaultTransport();
}

}  // namespace app
