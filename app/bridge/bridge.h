// The one object the window binds into the page: every operation the page calls by name, the
// events the page listens to, the window's callbacks and the background loop with its timers.
// It owns no application data: every change goes through App, and the screen model is rebuilt
// from App's state after each one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/bridge_seams.h"
#include "app/core/app.h"
#include "app/update/update.h"
#include "kit/base/error.h"
#include "kit/json/json.h"
#include "kit/webview/webview.h"

namespace app {

// Errors the bridge itself gives; the page shows them unchanged.
inline constexpr std::string_view kErrConnectInFlight = "подключение уже выполняется";
inline constexpr std::string_view kErrNoWindow = "нет окна";
inline constexpr std::string_view kErrSweepRunning = "проверка уже идёт";
inline constexpr std::string_view kErrNoAnswer = "сервер не отвечает";
inline constexpr std::string_view kErrNoInternetVia = "нет доступа в интернет через сервер: ";
inline constexpr std::string_view kErrNotSupported = "не поддерживается на этой ОС";
inline constexpr std::string_view kErrBadLink = "некорректная ссылка";

struct BridgeOptions {
  SubscriptionOps subs;
  // The update manifest's addresses and how one is fetched.
  std::vector<std::string> manifestURLs;
  ManifestFetch fetchManifest;
  // The connectivity-check address of latency and connection tests.
  std::string connectivityURL;
  // GET through the local HTTP proxy port (the connection test).
  std::function<kit::Result<std::string>(const std::string& url, int port)> fetchViaProxy;
  // The desktop's opener for folders and links.
  std::function<kit::Status(const std::string&)> openPath;
  std::function<kit::Status(const std::string&)> openURL;
  // The relaunch after the executable was replaced: whether it was, this executable's path and
  // this process's id.
  std::function<bool()> binaryReplaced;
  std::function<std::string()> executable;
  int64_t pid = 0;
  std::function<bool()> isRoot;
  std::function<void(std::string_view)> log;
  // The commands that remove the routing a killed run in "tun" mode left, found at start while
  // it blocks the network (empty: nothing blocks), and how to look again: while they are shown
  // the loop looks each tick, so that the notice goes once they are removed.
  std::vector<std::string> tunLeftover;
  std::function<kit::Result<std::optional<std::vector<std::string>>>()> findTunLeftover;
  // Timers of the background loop (tests shorten them).
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds subFirst{1000};
  std::chrono::milliseconds subPeriod{15000};
  std::chrono::milliseconds updateFirst{15000};
  std::chrono::milliseconds updatePeriod{3600 * 1000};
  std::chrono::milliseconds importDelay{400};
  std::chrono::seconds subRetry{300};
  std::chrono::seconds forcedRefreshGap{60};
};

// The defaults of a real run: the build's endpoints, the desktop opener, the process's own
// executable and id, geteuid() == 0, lines on standard error.
BridgeOptions defaultBridgeOptions(App& core);

struct RelaunchCommand {
  std::string path;
  std::vector<std::string> args;
};

class Bridge {
 public:
  Bridge(App& core, BridgeOptions options);
  // Waits for the bridge's tasks (see Finish).
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The command-line choices, before the window runs.
  void SetStart(bool hidden, bool connect, std::string importURL);

  // The window shell's callbacks, wired to this bridge.
  kit::webview::Callbacks Callbacks();
  // One bound call by name with its arguments (a JSON array).
  kit::webview::CallResult Call(const std::string& method, const std::string& argsJson);

  // Shell callbacks.
  void startup(kit::webview::Window& w);
  void domReady();
  bool beforeClose(kit::webview::Window& w);
  void shutdown();
  void secondInstance(const std::vector<std::string>& args);

  // Window operations.
  void Show();
  void Hide();
  void Quit();
  std::string ReadClipboard();

  // Builds the View and emits it as "view". Safe from any thread.
  void pushView();
  kit::json::OrderedJson view();
  kit::json::OrderedJson stats();

  // The command to start after the window has closed (empty path: none).
  RelaunchCommand pendingRelaunch();
  bool quitting() const { return quitting_; }
  bool visible() const { return visible_; }

  // Waits up to `limit` for every task the bridge started; false when some still run.
  bool Finish(std::chrono::milliseconds limit);

  // Operations (also reachable through Call).
  kit::Status Connect();
  kit::Status Disconnect();
  kit::Status Toggle();
  kit::Status Select(const std::string& id);
  kit::Result<int64_t> TestConnection();
  kit::Status PingAll(const std::string& groupKey);
  kit::Result<int64_t> PingOne(const std::string& id);
  kit::Status CopyText(const std::string& text);
  kit::Result<bool> FixTun();
  std::string ReadLog(int64_t lines);
  kit::Status ClearLog();
  kit::Status OpenURL(const std::string& url);
  kit::Result<std::optional<UpdateInfo>> CheckUpdate();
  kit::Status InstallUpdate();
  void CabinetLogout(const std::string& id);

 private:
  using Json = kit::json::Json;
  using OrderedJson = kit::json::OrderedJson;
  using Op = std::function<kit::Result<OrderedJson>(const Json& args)>;

  void registerOps();
  bool connecting() const { return connecting_ > 0; }
  void emit(std::string_view name, const OrderedJson& payload);
  std::shared_ptr<kit::webview::Window> window();
  // Runs `fn` as a task of its own, counted by Finish.
  void spawn(std::function<void()> fn);
  // Sleeps up to `d`; returns early (false) when quitting.
  // Ends the sleeps of every task and tells them to stop.
  void stopTasks();
  bool sleepUnlessQuitting(std::chrono::milliseconds d);

  void loop();
  void autoUpdateSubs(bool force);
  // While the notice of routing left by a killed "tun" run is shown: look again, and drop or
  // refresh it.
  void recheckTunLeftover();
  void requestImport(const std::string& url);
  std::string logPath() const;

  App& core_;
  BridgeOptions opts_;
  std::map<std::string, Op, std::less<>> ops_;

  std::mutex ctxMu_;
  std::shared_ptr<kit::webview::Window> ctx_;

  std::atomic<bool> connectGuard_{false};
  std::atomic<int> connecting_{0};
  std::atomic<bool> installing_{false};
  std::atomic<bool> loopStarted_{false};
  std::atomic<bool> pinging_{false};
  std::atomic<bool> subUpdating_{false};
  std::atomic<int64_t> lastSubOpen_{0};
  std::map<std::string, std::chrono::steady_clock::time_point> subRetryAt_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> quitting_{false};

  bool startHidden_ = false;
  bool startConnect_ = false;
  std::mutex startMu_;
  std::string startImport_;

  std::mutex updateMu_;
  std::optional<UpdateInfo> update_;
  std::mutex leftoverMu_;
  std::vector<std::string> tunLeftover_;

  std::mutex relaunchMu_;
  RelaunchCommand relaunch_;

  // Tasks and the loop's wake-up.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

}  // namespace app
