// The bridge's side of the window's life: the shell's callbacks, show/hide/quit, the offer of a
// deep link, the second launch with its relaunch, and the background loop with the one-second
// sample, the automatic subscription refresh and the periodic update check.
#include <ctime>

#include "app/bridge/bridge.h"
#include "app/core/cli.h"
#include "app/core/deeplink.h"
#include "app/core/http_transport.h"
#include "app/core/process.h"
#include "kit/url/url.h"

namespace app {

namespace {

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

void Bridge::startup(kit::webview::Window& w) {
  {
    std::lock_guard lock(ctxMu_);
    ctx_ = w.shared_from_this();
  }
  visible_ = !startHidden_;
  // A quit that came (from a signal) before the window existed had no window to close.
  if (quitting_) w.Quit();
}

void Bridge::domReady() {
  bool expected = false;
  if (!loopStarted_.compare_exchange_strong(expected, true)) return;
  spawn([this] { loop(); });
  // The settings are read off the toolkit's thread: a connect in flight holds the state lock.
  spawn([this] {
    if (!startConnect_ && !core_.Snapshot().state.settings.autoConnect) return;
    kit::Status st = Connect();
    if (!st) {
      opts_.log("connect at start failed: " + redactURLsIn(st.error().Message()));
      kit::json::OrderedJson t = kit::json::OrderedJson::object();
      t["kind"] = "error";
      t["text"] = st.error().Message();
      emit("toast", t);
    }
  });
  std::string url;
  {
    std::lock_guard lock(startMu_);
    url.swap(startImport_);
  }
  if (!url.empty()) {
    spawn([this, url] {
      if (sleepUnlessQuitting(opts_.importDelay)) requestImport(url);
    });
  }
}

bool Bridge::beforeClose(kit::webview::Window& w) {
  if (!w.IsMaximised() && !w.IsMinimised()) {
    auto [width, height] = w.Size();
    if (width >= 400 && height >= 300) core_.SaveWindowSize(width, height);
  }
  // There is no tray to hide into: closing always ends the program.
  if (!quitting_ && core_.Snapshot().state.settings.closeToTray) quitting_ = true;
  return false;
}

void Bridge::shutdown() {
  stopTasks();
  (void)core_.Disconnect();
}

void Bridge::Show() {
  auto w = window();
  if (!w) return;
  visible_ = true;
  autoUpdateSubs(true);
  w->Show();
  pushView();
}

void Bridge::Hide() {
  auto w = window();
  if (!w) return;
  visible_ = false;
  w->Hide();
}

void Bridge::Quit() {
  stopTasks();
  if (auto w = window()) w->Quit();
}

void Bridge::requestImport(const std::string& url) {
  Show();
  std::string host = url;
  if (auto u = kit::url::Parse(url); u && !u->host.empty()) host = u->host;
  kit::json::OrderedJson o = kit::json::OrderedJson::object();
  o["url"] = url;
  o["host"] = host;
  emit("import-request", o);
}

void Bridge::secondInstance(const std::vector<std::string>& args) {
  const std::string url = deepLinkFromArgs(args);
  if (opts_.binaryReplaced && opts_.binaryReplaced()) {
    {
      std::lock_guard lock(relaunchMu_);
      relaunch_.path = opts_.executable ? opts_.executable() : std::string();
      relaunch_.args = relaunchArgs(static_cast<pid_t>(opts_.pid), core_.Running(), url);
    }
    Quit();
    return;
  }
  if (!url.empty()) {
    requestImport(url);
  } else {
    Show();
  }
}

RelaunchCommand Bridge::pendingRelaunch() {
  std::lock_guard lock(relaunchMu_);
  return relaunch_;
}

void Bridge::loop() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto subAt = start + opts_.subFirst;
  auto updateAt = start + opts_.updateFirst;
  bool firstSub = true;
  while (sleepUnlessQuitting(opts_.tick)) {
    core_.tickRates();
    if (visible_) emit("stats", stats());
    recheckTunLeftover();
    const auto now = Clock::now();
    if (now >= updateAt) {
      spawn([this] { (void)CheckUpdate(); });
      updateAt = now + opts_.updatePeriod;
    } else if (now >= subAt) {
      autoUpdateSubs(firstSub);
      firstSub = false;
      subAt = now + opts_.subPeriod;
    }
  }
}

void Bridge::recheckTunLeftover() {
  {
    std::lock_guard lock(leftoverMu_);
    if (tunLeftover_.empty() || !opts_.findTunLeftover) return;
  }
  auto found = opts_.findTunLeftover();
  if (!found) return;  // unknown now: the notice stays
  std::vector<std::string> now = found->value_or(std::vector<std::string>());
  {
    std::lock_guard lock(leftoverMu_);
    if (now == tunLeftover_) return;
    tunLeftover_ = now;
  }
  if (now.empty()) {
    opts_.log("tun: the routing rules left by the killed run are gone; the network is free again");
  }
  pushView();
}

void Bridge::autoUpdateSubs(bool force) {
  if (force && unixNow() - lastSubOpen_ < opts_.forcedRefreshGap.count()) return;
  bool expected = false;
  if (!subUpdating_.compare_exchange_strong(expected, true)) return;
  spawn([this, force] {
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{subUpdating_};
    if (force) lastSubOpen_ = unixNow();
    const auto urls = opts_.subs.subscriptionsToRefresh
                          ? opts_.subs.subscriptionsToRefresh(unixNow(), force)
                          : std::vector<std::string>();
    for (const auto& url : urls) {
      if (quitting_) return;
      const auto now = std::chrono::steady_clock::now();
      if (auto it = subRetryAt_.find(url); it != subRetryAt_.end() && now < it->second) continue;
      if (core_.Snapshot().state.settings.disableSubAutoUpdate) return;
      auto n = opts_.subs.refreshSubscriptions(url);
      if (!n) {
        subRetryAt_[url] = std::chrono::steady_clock::now() + opts_.subRetry;
        // The reason, but never the path or query of a URL: a subscription's grant access.
        opts_.log("subscription auto-update failed; retry in 5 minutes (" + redactURL(url) + ": " +
                  redactURLsIn(n.error().Message()) + ")");
      } else {
        subRetryAt_.erase(url);
      }
    }
  });
}

}  // namespace app
