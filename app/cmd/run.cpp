#include "app/cmd/run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "app/app.h"
#include "app/cli.h"
#include "app/cmd/engine_inproc.h"
#include "app/cmd/window_run.h"
#include "app/datadir.h"
#include "app/endpoints.h"
#include "app/process.h"
#include "app/secret_store.h"
#include "app/selfcheck.h"
#include "libcore/desktop_runtime.h"

namespace app::cmd {

namespace {

// One line through the standard logger: local date and time, then the text. Before the core
// facade is initialised this is the terminal; afterwards standard error is the log file.
void logLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::cerr << stamp << " " << text << std::endl;
}

int fatal(const kit::Error& err) {
  logLine("quorvanta: " + err.Message());
  return 1;
}

std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

AppOptions appOptions(const std::string& dataDir, const std::string& exePath) {
  AppOptions o;
  o.dataDir = dataDir;
  o.eng = std::make_shared<inprocEngine>();
  o.credentials = std::make_shared<SecretServiceStore>(logLine);
  o.initCore = [](const std::string& cache, const std::string& assets) {
    libcore::InitDesktopCore(cache, assets, assets, true);
  };
  o.processPath = exePath.empty() ? std::string() : coreProcessPath();
  o.log = logLine;
  return o;
}

}  // namespace

int Main(int argc, char** argv) {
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
  auto dataDir = resolveDataDir(flags.data, startDir, processDirEnv());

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
    return selfCheck(std::move(co), std::cout);
  }

  if (!dataDir) return fatal(dataDir.error());
  // The signals are taken by the run loop: block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // One copy per instance key: a later one hands its arguments over before it touches the data.
  auto instance = takeInstanceLock(args);
  if (!instance) return fatal(instance.error());
  if (instance->forwarded) return 0;

  auto made = App::newApp(appOptions(*dataDir, exe));
  if (!made) return fatal(made.error());
  return runWindow(std::move(*made), flags, deepLinkFromArgs(flags.rest), sigs, *instance, fatal,
                   logLine);
}

}  // namespace app::cmd
