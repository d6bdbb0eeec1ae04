// What the bridge is given: the services it calls besides the application core, and the
// timers of its background loop; and the errors the bridge itself gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/bridge_seams.h"
#include "app/update/update.h"
#include "kit/base/error.h"

namespace app {

class App;

// Errors the bridge itself gives; the page shows them unchanged.
inline constexpr std::string_view kErrConnectInFlight = "подключение уже выполняется";
inline constexpr std::string_view kErrNoWindow = "нет окна";
inline constexpr std::string_view kErrSweepRunning = "проверка уже идёт";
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
  // The clock of the window's timers: steady, so that a change of the system's time never
  // moves them (tests set a manual one). Empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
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
// executable and id, whether it may configure the network (kit::CanConfigureNetwork: root or
// CAP_NET_ADMIN; "isRoot"), lines on standard error.
BridgeOptions defaultBridgeOptions(App& core);

struct RelaunchCommand {
  std::string path;
  std::vector<std::string> args;
};

}  // namespace app
