#include "app/cmd/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/bridge/view.h"
#include "app/cmd/engine_inproc.h"
#include "app/cmd/signals.h"
#include "app/cmd/window_run.h"
#include "app/core/app.h"
#include "app/core/cli.h"
#include "app/core/process.h"
#include "app/probe/endpoints.h"
#include "app/probe/selfcheck.h"
#include "app/state/datadir.h"
#include "app/state/secret_store.h"
#include "kit/async/runtime.h"
#include "kit/base/privileges.h"
#include "kit/text/quote.h"
#include "libcore/desktop_runtime.h"
#include "libcore/tun_routes.h"

namespace app::cmd {

namespace {

// The terminal the program was started from: standard error as it was before the core facade
// made the log file take its place (-1 when there was none).
int terminal_fd = -1;

std::string StampedLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(stamp) + " " + kit::text::EscapeControls(text) + "\n";
}

// One line through the standard logger: local date and time, then the text (escaped: it may
// carry outside input). Before the core facade is initialised this is the terminal;
// afterwards standard error is the log file.
void logLine(std::string_view text) {
  const std::string line = StampedLine(text);
  std::cerr << line << std::flush;
}

// A line the user must see while no window exists: the log, and the terminal when the log has
// taken standard error's place.
void Notice(std::string_view text) {
  const std::string line = StampedLine(text);
  std::cerr << line << std::flush;
  struct stat term {
  }, err{};
  if (terminal_fd < 0 || ::fstat(terminal_fd, &term) != 0 || ::fstat(STDERR_FILENO, &err) != 0 ||
      (term.st_dev == err.st_dev && term.st_ino == err.st_ino)) {
    return;
  }
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(terminal_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

int fatal(const kit::Error& err) {
  Notice("quorvanta: " + err.Message());
  return 1;
}

std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

AppOptions appOptions(const std::string& dataDir, const std::string& exePath) {
  AppOptions o;
  o.data_dir = dataDir;
  o.eng = std::make_shared<inprocEngine>();
  o.credentials = std::make_shared<SecretServiceStore>(logLine);
  o.init_core = [](const std::string& cache, const std::string& assets) {
    libcore::InitDesktopCore(cache, assets, assets, true);
  };
  o.process_path = exePath.empty() ? std::string() : coreProcessPath();
  o.log = Notice;
  return o;
}

}  // namespace

int Main(int argc, char** argv) {
  // What the program and its web engine create (state, log, the engine's storage and caches)
  // is its user's alone.
  ::umask(077);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const ParsedFlags parsed = parseFlags(args);
  if (parsed.status == -1) {
    std::cerr << parsed.message;
    return 0;
  }
  if (parsed.status != 0) {
    std::cerr << parsed.message;
    return 2;
  }
  const Flags& flags = parsed.flags;
  // QUORVANTA_LOOPS bounds the network loops (one per core by default).
  if (const char* loops = std::getenv("QUORVANTA_LOOPS")) {
    const long n = std::strtol(loops, nullptr, 10);
    if (n > 0) {
      kit::async::Runtime::SetGlobalThreads(
          std::min<size_t>(static_cast<size_t>(n), kit::async::Runtime::DefaultThreads()));
    }
  }
  if (flags.version) {
    std::cout << kAppName << " " << kVersion << std::endl;
    return 0;
  }

  // Relative paths are made absolute now: the core facade changes the working directory.
  const std::string startDir = currentDir();
  const char* pathEnv = std::getenv("PATH");
  const std::string exe = executablePath(argc > 0 ? argv[0] : "", startDir, pathEnv ? pathEnv : "");
  setStartPath(exe);
  rememberBinary(exe);
  auto dataDir = ResolveDataDir(flags.data, startDir, ProcessDirEnv());

  if (flags.waitPid > 0) {
    waitForExit(static_cast<pid_t>(flags.waitPid), std::chrono::seconds(10));
  }

  if (flags.check) {
    if (!dataDir) {
      std::cout << "init: " << dataDir.error().Message() << std::endl;
      return 1;
    }
    CheckOptions co;
    co.app = appOptions(*dataDir, exe);
    co.probes = endpoints();
    co.pid = ::getpid();
    // A tor profile may wait minutes for tor's bootstrap: each step is shown as it comes.
    libcore::SetTorBootstrapObserver([](int progress, const std::string&) {
      const std::string line = "tor: bootstrapped " + std::to_string(progress) + "%\n";
      std::cout << line << std::flush;
    });
    // A termination signal ends the check at once, with the tor processes it started and their
    // temporary folders (the check's engines hold no state worth an orderly stop).
    takeTerminationSignals();
    std::atomic<bool> checked{false};
    std::thread watch([&checked] {
      while (!checked) {
        if (waitTerminationSignal(std::chrono::milliseconds(100)) == 0) continue;
        libcore::AbortDesktopStart();
        (void)libcore::EndTorProcesses(std::chrono::milliseconds(1500));
        std::cout << "check: interrupted" << std::endl;
        std::_Exit(1);
      }
    });
    const int status = selfCheck(std::move(co), std::cout);
    checked = true;
    watch.join();
    libcore::SetTorBootstrapObserver(nullptr);
    (void)libcore::EndTorProcesses(std::chrono::milliseconds(1500));
    return status;
  }

  if (!dataDir) return fatal(dataDir.error());
  // The signals are taken by the run loop: block them before any thread of ours starts.
  // SIGHUP ends the program the same orderly way: its default would skip the disconnect (and in
  // "tun" mode leave routes behind).
  takeTerminationSignals();
  terminal_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

  // One copy per instance key: a later one hands its arguments over before it touches the data.
  auto instance = takeInstanceLock(args);
  if (!instance) return fatal(instance.error());
  if (!instance->notice.empty()) Notice(instance->notice);
  if (instance->forwarded) return 0;
  // Rules that a killed copy left behind in "tun" mode would otherwise outlive it.
  if (kit::CanConfigureNetwork()) (void)libcore::RemoveStaleTunRoutes();

  auto made = App::newApp(appOptions(*dataDir, exe));
  if (!made) return fatal(made.error());
  // A copy that runs without the lock says so in its log too.
  if (!instance->notice.empty()) logLine(instance->notice);
  // Without the network capability those rules stay, and nothing reaches the network: the log, the
  // terminal and the window say so and how to remove them.
  std::vector<std::string> leftover;
  if (!kit::CanConfigureNetwork()) {
    if (auto found = libcore::FindStaleTunRoutes(); found && *found) {
      leftover = std::move(**found);
      Notice(tunLeftoverLogLine(leftover));
    }
  }
  return runWindow(std::move(*made), flags, deepLinkFromArgs(flags.rest), *instance, fatal, logLine,
                   std::move(leftover));
}

}  // namespace app::cmd
