/*
 * Carries the window from start-up to quit: showing, hiding, imports, relaunch, and the background
 * loop behind statistics, update checks and subscription refreshes. SetStart has to come before
 * startup and domReady, which read what it stored; domReady then starts the loop and the one-time
 * start tasks. Slow work runs as tasks that end through tasks_. The mutex covers the start values,
 * the relaunch command and the refresh times, and it is released before calls into the window, the
 * core or the network.
 */
#include "app/bridge/window_life.h"

#include <ctime>

#include "app/bridge/bridge_tasks.h"
#include "app/bridge/core_calls.h"
#include "app/bridge/page_events.h"
#include "app/core/app.h"
#include "app/core/cli.h"
#include "app/core/deeplink.h"
#include "app/core/http_transport.h"
#include "app/core/process.h"
#include "kit/url/url.h"

namespace app {

namespace {

// The wall-clock time the subscriptions' stored update times are compared with.
int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

WindowLife::WindowLife(App& core, const BridgeOptions& opts, PageEvents& events, BridgeTasks& tasks,
                       CoreCalls& calls)
    : core_(core), opts_(opts), events_(events), tasks_(tasks), calls_(calls) {}

// The loop's deadlines, the gap between forced refreshes and the retry times all read this clock,
// so a clock set in the options drives them together. Stored subscription times use unixNow
// instead.
WindowLife::Clock::time_point WindowLife::now() const {
  return opts_.now ? opts_.now() : Clock::now();
}

void WindowLife::SetStart(bool hidden, bool connect, std::string importURL) {
  std::lock_guard lock(mu_);
  startHidden_ = hidden;
  startConnect_ = connect;
  startImport_ = std::move(importURL);
}

bool WindowLife::quitting() const { return tasks_.Stopped(); }

bool WindowLife::visible() const { return events_.Visible(); }

void WindowLife::startup(kit::webview::Window& w) {
  // Attached before the stop check below, while Quit stops the tasks before it looks for the
  // window. Whichever way the two overlap, at least one of them sees the other and closes the
  // window.
  events_.Attach(w.shared_from_this());
  bool hidden = false;
  {
    std::lock_guard lock(mu_);
    hidden = startHidden_;
  }
  events_.SetVisible(!hidden);
  // A quit that came (from a signal) before the window existed had no window to close.
  if (tasks_.Stopped()) w.Quit();
}

void WindowLife::domReady() {
  bool expected = false;
  // Only the first call goes on, so a page that loads again does not start a second loop or
  // another connect.
  if (!loopStarted_.compare_exchange_strong(expected, true)) return;
  std::string url;
  bool connect = false;
  {
    std::lock_guard lock(mu_);
    // The swap empties the stored URL, so the import is asked for once.
    url.swap(startImport_);
    connect = startConnect_;
  }
  tasks_.Spawn([this] { loop(); });
  // The settings are read off the toolkit's thread: a connect in flight holds the state lock.
  tasks_.Spawn([this, connect] {
    if (!connect && !core_.Snapshot().state.settings.autoConnect) return;
    kit::Status st = calls_.Connect();
    if (!st) {
      opts_.log("connect at start failed: " + redactURLsIn(st.error().Message()));
      kit::json::OrderedJson t = kit::json::OrderedJson::object();
      t["kind"] = "error";
      t["text"] = st.error().Message();
      events_.Emit("toast", t);
    }
  });
  if (!url.empty()) {
    tasks_.Spawn([this, url] {
      if (tasks_.SleepUnlessStopped(opts_.importDelay)) requestImport(url);
    });
  }
}

bool WindowLife::beforeClose(kit::webview::Window& w) {
  // The size of a maximised or minimised window is not stored; the last normal size stays.
  if (!w.IsMaximised() && !w.IsMinimised()) {
    auto [width, height] = w.Size();
    if (width >= 400 && height >= 300) core_.SaveWindowSize(width, height);
  }
  // There is no tray to hide into: closing always ends the program.
  if (!tasks_.Stopped() && core_.Snapshot().state.settings.closeToTray) tasks_.Stop();
  return false;
}

void WindowLife::shutdown() {
  tasks_.Stop();
  (void)core_.Disconnect();
}

// Without a window this does nothing. Visibility is set first, which lets the loop send statistics
// again, and the pushed view brings the page up to date.
void WindowLife::Show() {
  auto w = events_.Window();
  if (!w) return;
  events_.SetVisible(true);
  autoUpdateSubs(true);
  w->Show();
  calls_.pushView();
}

void WindowLife::Hide() {
  auto w = events_.Window();
  if (!w) return;
  events_.SetVisible(false);
  w->Hide();
}

void WindowLife::Quit() {
  tasks_.Stop();
  if (auto w = events_.Window()) w->Quit();
}

void WindowLife::requestImport(const std::string& url) {
  Show();
  std::string host = url;
  if (auto u = kit::url::Parse(url); u && !u->host.empty()) host = u->host;
  kit::json::OrderedJson o = kit::json::OrderedJson::object();
  o["url"] = url;
  o["host"] = host;
  events_.Emit("import-request", o);
}

void WindowLife::secondInstance(const std::vector<std::string>& args) {
  const std::string url = deepLinkFromArgs(args);
  if (opts_.binaryReplaced && opts_.binaryReplaced()) {
    RelaunchCommand again;
    again.path = opts_.executable ? opts_.executable() : std::string();
    // Running is read before Quit, because shutdown disconnects and the answer would then be lost.
    again.args = relaunchArgs(static_cast<pid_t>(opts_.pid), core_.Running(), url);
    {
      std::lock_guard lock(mu_);
      // Stored before Quit, so that pendingRelaunch finds it once the window is gone.
      relaunch_ = std::move(again);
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

RelaunchCommand WindowLife::pendingRelaunch() {
  std::lock_guard lock(mu_);
  return relaunch_;
}

void WindowLife::loop() {
  const auto start = now();
  auto subAt = start + opts_.subFirst;
  auto updateAt = start + opts_.updateFirst;
  bool firstSub = true;
  while (tasks_.SleepUnlessStopped(opts_.tick)) {
    core_.tickRates();
    if (events_.Visible()) events_.Emit("stats", calls_.stats());
    recheckTunLeftover();
    const auto t = now();
    // One job per tick. When both are due the update check goes first, and the subscriptions
    // follow on a later tick, as updateAt has moved on by then.
    if (t >= updateAt) {
      tasks_.Spawn([this] { (void)calls_.CheckUpdate(); });
      // Counted from this tick and not from the old deadline, so a long pause leads to one late
      // check instead of several in a row.
      updateAt = t + opts_.updatePeriod;
    } else if (t >= subAt) {
      // The first refresh is a forced one and obeys the gap. If Show has just forced one, this is
      // skipped and the next comes a full period later.
      autoUpdateSubs(firstSub);
      firstSub = false;
      subAt = t + opts_.subPeriod;
    }
  }
}

void WindowLife::recheckTunLeftover() {
  // Looks again only while a notice is up, so an ordinary run does not pay for the search on each
  // tick.
  if (calls_.tunLeftover().empty() || !opts_.findTunLeftover) return;
  auto found = opts_.findTunLeftover();
  if (!found) return;  // unknown now: the notice stays
  // The outer value says whether the search gave an answer, the inner one whether rules were
  // found. An answer without rules becomes an empty list, which takes the notice down.
  std::vector<std::string> commands = found->value_or(std::vector<std::string>());
  const bool gone = commands.empty();
  if (!calls_.setTunLeftover(std::move(commands))) return;
  if (gone) {
    opts_.log("tun: the routing rules left by the killed run are gone; the network is free again");
  }
  calls_.pushView();
}

void WindowLife::autoUpdateSubs(bool force) {
  if (force) {
    const auto t = now();
    std::lock_guard lock(mu_);
    // Showing the window repeatedly within the gap starts no further forced refresh. The periodic
    // ones do not pass this check.
    if (lastForcedRefresh_ && t - *lastForcedRefresh_ < opts_.forcedRefreshGap) return;
  }
  bool expected = false;
  // One refresh at a time; a call that comes during one is dropped, not queued.
  if (!subUpdating_.compare_exchange_strong(expected, true)) return;
  tasks_.Spawn([this, force] {
    // Lowers the flag on every way out of the task. A return that left it up would block all later
    // refreshes.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{subUpdating_};
    if (force) {
      const auto t = now();
      std::lock_guard lock(mu_);
      // Stamped only by a task that really runs, so a forced call dropped at the flag does not use
      // up the gap.
      lastForcedRefresh_ = t;
    }
    const auto urls = opts_.subs.subscriptionsToRefresh
                          ? opts_.subs.subscriptionsToRefresh(unixNow(), force)
                          : std::vector<std::string>();
    for (const auto& url : urls) {
      if (tasks_.Stopped()) return;
      {
        const auto t = now();
        std::lock_guard lock(mu_);
        // A URL that failed lately is passed over until its retry time, in a forced refresh too;
        // the others still go ahead.
        if (auto it = subRetryAt_.find(url); it != subRetryAt_.end() && t < it->second) continue;
      }
      // Read again for each URL, so switching the setting on during a refresh stops the rest of
      // it.
      if (core_.Snapshot().state.settings.disableSubAutoUpdate) return;
      auto n = opts_.subs.refreshSubscriptions(url);
      {
        const auto t = now();
        std::lock_guard lock(mu_);
        // A success clears the wait, and a failure sets it anew from the time the request ended.
        if (n) {
          subRetryAt_.erase(url);
        } else {
          subRetryAt_[url] = t + opts_.subRetry;
        }
      }
      if (!n) {
        // The reason, but never the path or query of a URL: a subscription's grant access.
        opts_.log("subscription auto-update failed; retry in 5 minutes (" + redactURL(url) + ": " +
                  redactURLsIn(n.error().Message()) + ")");
      }
    }
  });
}

}  // namespace app
