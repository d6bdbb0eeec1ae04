#include "app/cmd/window_run.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "app/bridge/bridge.h"
#include "app/bridge/view.h"
#include "app/bridge/window_options.h"
#include "app/cmd/signals.h"
#include "app/core/process.h"
#include "app/frontend/assets.h"
#include "app/state/datadir.h"
#include "kit/webview/gtk/gtk.h"
#include "kit/webview/instance.h"
#include "libcore/desktop_runtime.h"
#include "libcore/tun_routes.h"

namespace app::cmd {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Later copies' arguments, held until the bridge is there to take them.
struct SecondInstanceSlot {
  std::mutex mu;
  std::function<void(std::vector<std::string>)> target;
  std::vector<std::vector<std::string>> queued;

  void deliver(std::vector<std::string> args) {
    std::function<void(std::vector<std::string>)> t;
    {
      std::lock_guard lock(mu);
      if (!target) {
        queued.push_back(std::move(args));
        return;
      }
      t = target;
    }
    t(std::move(args));
  }
  void attach(std::function<void(std::vector<std::string>)> t) {
    std::vector<std::vector<std::string>> pending;
    {
      std::lock_guard lock(mu);
      target = t;
      pending.swap(queued);
    }
    for (auto& a : pending) t(std::move(a));
  }
};

// What the program's end may still wait for once the window has closed: background tasks that
// measure or fetch over the network (their results are not needed any more, and the state is
// saved), then tor processes still ending. The whole end stays within the 3 s a termination
// signal is promised.
constexpr auto kTasksAtEnd = std::chrono::milliseconds(1000);
constexpr auto kTorAtEnd = std::chrono::milliseconds(1000);

// Ends the process now, with tor's processes and folders gone.
[[noreturn]] void endNow() {
  (void)libcore::EndTorProcesses(kTorAtEnd);
  std::fflush(nullptr);
  std::_Exit(0);
}

// SIGINT, SIGTERM or SIGHUP (the terminal closed): quit the window, give it 2 s, disconnect and
// end with 0, unless the program ended by itself first.
class SignalWatch {
 public:
  SignalWatch(Bridge& bridge, App& core) {
    thread_ = std::thread([this, &bridge, &core] {
      for (;;) {
        int sig = waitTerminationSignal(std::chrono::milliseconds(100));
        if (done_) return;
        if (sig == 0) continue;
        // The window's close disconnects, which ends a start under way at once.
        bridge.window().Quit();
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::seconds(2), [this] { return done_.load(); })) return;
        lock.unlock();
        // The window did not close in time: the disconnect (which puts the system's proxy
        // settings back) gets a moment of its own, and the program ends then in any case.
        std::thread([&core] {
          (void)core.Disconnect();
          endNow();
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        endNow();
      }
    });
  }
  ~SignalWatch() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

kit::Result<InstanceStart> takeInstanceLock(const std::vector<std::string>& args) {
  auto slot = std::make_shared<SecondInstanceSlot>();
  const std::string instance = envOr("QUORVANTA_INSTANCE");
  auto got = kit::webview::InstanceLock::Acquire(
      instanceKey(instance), args,
      [slot](std::vector<std::string> a) { slot->deliver(std::move(a)); },
      kit::webview::InstanceDirs::ForUser(kProgramName));
  if (!got) return kit::Fail(got.error());
  InstanceStart out;
  out.forwarded = got->forwarded;
  const std::string which = "QUORVANTA_INSTANCE=\"" + instance + "\"";
  if (got->forwarded) {
    out.notice = "quorvanta: a copy is already running for this user (" + which +
                 "); this launch handed its arguments to it and ends. That copy keeps its own data "
                 "folder: another QUORVANTA_INSTANCE runs a second copy";
  } else if (got->stranger_uid) {
    out.notice = "quorvanta: the single-instance socket for " + which +
                 " is held by a program of another user (uid " +
                 std::to_string(*got->stranger_uid) +
                 "); nothing was handed to it, and this copy runs on its own";
  } else if (!got->unlocked.empty()) {
    out.notice =
        "quorvanta: no folder that only this user can write holds the single-instance "
        "socket for " +
        which + " (" + got->unlocked +
        "); this copy runs on its own, and later launches do not hand their arguments "
        "to it";
  }
  out.lock = std::shared_ptr<kit::webview::InstanceLock>(std::move(got->lock));
  out.attach = [slot](std::function<void(std::vector<std::string>)> t) {
    slot->attach(std::move(t));
  };
  return out;
}

int runWindow(std::unique_ptr<App> core, const Flags& flags, const std::string& deepLink,
              InstanceStart& instance, const std::function<int(const kit::Error&)>& fatal,
              const std::function<void(std::string_view)>& log,
              std::vector<std::string> tunLeftover) {
  BridgeOptions bridgeOptions = defaultBridgeOptions(*core);
  bridgeOptions.tunLeftover = std::move(tunLeftover);
  bridgeOptions.findTunLeftover = libcore::FindStaleTunRoutes;
  // Callbacks from the core's and the lock's threads hold the bridge only while they run.
  auto bridge = std::make_shared<Bridge>(*core, std::move(bridgeOptions));
  std::weak_ptr<Bridge> weak = bridge;
  core->SetOnChange([weak] {
    if (auto b = weak.lock()) b->pushView();
  });
  // Tor's bootstrap steps, which may take minutes, go to the log whatever its level and to the
  // window as the connect's detail.
  libcore::SetTorBootstrapObserver([weak, log](int progress, const std::string& summary) {
    log("tor: bootstrapped " + std::to_string(progress) + "%: " + summary);
    if (auto b = weak.lock()) b->calls().ConnectProgress(torBootstrapDetail(progress, summary));
  });
  bridge->window().SetStart(flags.hidden, flags.connect, deepLink);
  instance.attach([weak](std::vector<std::string> args) {
    if (auto b = weak.lock()) b->window().secondInstance(args);
  });
  struct Detach {
    App& core;
    InstanceStart& instance;
    ~Detach() {
      core.SetOnChange(nullptr);
      libcore::SetTorBootstrapObserver(nullptr);
      instance.attach([](std::vector<std::string>) {});
    }
  } detach{*core, instance};

  const char* gpuEnv = std::getenv("QUORVANTA_GPU");
  kit::webview::Options options = windowOptions(
      core->Snapshot().state.ui, flags.hidden,
      pageNeverUsesGpu(gpuEnv ? std::optional<std::string_view>(gpuEnv) : std::nullopt,
                       kit::webview::HasGpuRenderNode()));
  options.assets = [](std::string_view path) -> std::optional<kit::webview::Asset> {
    auto data = frontend::Find(path);
    if (!data) return std::nullopt;
    return kit::webview::Asset{*data, kit::webview::ContentTypeFor(path)};
  };
  if (auto icon = frontend::Find("img/icon.png")) options.icon_png = *icon;
  // The web engine keeps its storage (the HSTS list, caches) in folders named after the
  // program: they are private like the data folder, also ones that an older version left open.
  // A folder that is refused (a link of another user where it should be, when run as root)
  // is not handed to the engine either: it then keeps nothing on disk.
  for (const auto& dir : webEngineDirs(ProcessDirEnv(), options.program_name)) {
    if (auto st = MakePrivateTree(dir); !st) {
      log("web engine folder: " + st.error().Message() + "; the window keeps nothing on disk");
      options.ephemeral_storage = true;
    }
  }
  options.log = [log](const std::string& line) { log(line); };

  kit::Status ran;
  {
    SignalWatch watch(*bridge, *core);
    ran = kit::webview::RunGtk(options, bridge->Callbacks());
    // The program is ending: the disconnect ends a connect still waiting for its server.
    (void)core->Disconnect();
  }
  if (!ran) return fatal(ran.error());
  const RelaunchCommand again = bridge->window().pendingRelaunch();
  if (!again.path.empty()) {
    if (auto st = relaunch(again.path, again.args); !st) log("relaunch: " + st.error().Message());
  }
  // Tasks still measuring or refreshing are not waited for long: the state is already saved.
  if (!bridge->Finish(kTasksAtEnd)) endNow();
  (void)libcore::EndTorProcesses(kTorAtEnd);
  return 0;
}

}  // namespace app::cmd
