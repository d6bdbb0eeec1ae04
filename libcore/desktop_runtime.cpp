#include "libcore/desktop_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "kit/base/folder.h"
#include "kit/base/guard.h"
#include "kit/os/protect.h"
#include "libcore/qrvn.h"
#include "libcore/xray_sidecar.h"
#include "libvarko/varko_log/varko_log.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/settings/system_proxy.h"
#include "pelorix/constant/constant.h"
#include "pelorix/protocol/tor/process.h"
#include "pelorix/protocol/tor/tor.h"
#include "pelorix/protocol/tun/tun.h"

namespace libcore {

namespace {

// The log file's size limit: past it the file is rotated once ("quorvanta.log.1").
constexpr int64_t kLogFileLimit = 2 << 20;

// Loading the facade switches the default dialer's network-strategy path off: every dial and
// packet listen of the default dialer takes the plain path.
[[maybe_unused]] const bool facade_network_strategy_off = [] {
  pelorix::common::dialer::NetworkStrategyDisabled.store(true);
  return true;
}();

std::mutex facade_mu;  // the facade lock: the desktop instance and the sidecar flag
std::shared_ptr<BoxInstance> desktop_instance;
// The context of the start StartDesktop is making, which StopDesktop and AbortDesktopStart end
// without the facade lock (its end aborts the platform instance being started and ends the
// own-protocol connects of the sidecar's start).
std::mutex starting_mu;
kit::async::ContextPtr starting_ctx;
bool sidecar_started = false;
std::mutex geo_mu;
std::string geo_assets_dir;

// Makes `dir` (private: the cache folder holds the log, and the working folder what the cores
// write), reached by descriptor (see kit::Folder); what it made in a folder of another user is
// that user's. Says why a folder cannot be used.
std::optional<kit::Folder> MakeDirs(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto folder = kit::Folder::Open(dir, 0700);
  if (!folder) {
    libvarko::varko_log::StdLog("folder: " + folder.error().Message());
    return std::nullopt;
  }
  return std::move(*folder);
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

void StopSidecarLocked() {
  if (!sidecar_started) return;
  (void)StopXraySidecar();
  sidecar_started = false;
}

}  // namespace

void InitDesktopCore(const std::string& cache_dir, const std::string& assets_dir,
                     const std::string& geo_assets, bool log_enabled) {
  auto st = kit::Guard("InitDesktopCore", [&] {
    libvarko::varko_log::SetRunMode(libvarko::varko_log::RunMode::kDesktop);
    // The sidecar starts a QRVN runtime for each own-protocol entry of its document.
    sidecar::SetQrvnStarter(QrvnSidecarStarter());
    auto cache = MakeDirs(cache_dir);
    MakeDirs(assets_dir);
    MakeDirs(geo_assets);
    // The working folder, entered by descriptor: the cores' relative files (the platform's
    // cache file) are made there, never in a folder that a link put in its place names.
    if (cache) {
      auto work = cache->Sub("no_backup", 0700);
      if (!work) {
        libvarko::varko_log::StdLog("working folder: " + work.error().Message());
      } else if (::fchdir(work->fd()) != 0) {
        // Ignored: the working folder only holds files the cores may write.
      }
    }
    std::string geo = WithSlash(geo_assets);
    pelorix::constant::AddResourcePath(geo);
    {
      std::lock_guard lock(geo_mu);
      geo_assets_dir = geo;
    }
    libvarko::varko_log::SetDisabled(!log_enabled);
    libvarko::varko_log::SetTrim(false);
    (void)libvarko::varko_log::SetupLog(
        kLogFileLimit, (std::filesystem::path(cache_dir) / "quorvanta.log").string());
    // Inbounds with "set_system_proxy" point the desktop's proxy settings at themselves; what
    // an earlier run left set when it died is put back first.
    const auto proxy_options = pelorix::common::settings::OptionsFromEnvironment(
        (std::filesystem::path(cache_dir) / "system-proxy.recovery").string());
    if (auto restored = pelorix::common::settings::RestoreAfterCrash(proxy_options); !restored) {
      libvarko::varko_log::StdLog("restore system proxy: " + restored.error().Message());
    }
    pelorix::common::listener::SetSystemProxyFactory(
        [proxy_options](
            const std::string& host, uint16_t port,
            bool socks) -> kit::Result<std::unique_ptr<pelorix::common::listener::SystemProxy>> {
          return pelorix::common::settings::NewSystemProxy(host, port, socks, proxy_options);
        });
  });
  if (!st) libvarko::varko_log::StdLog(st.error().Message());
}

std::string GeoAssetsDir() {
  std::lock_guard lock(geo_mu);
  return geo_assets_dir;
}

kit::Status StartDesktop(const std::string& platform_config, const std::string& sidecar_config,
                         kit::async::ContextPtr cancel) {
  return kit::Guard("StartDesktop", [&]() -> kit::Status {
    std::lock_guard lock(facade_mu);
    if (desktop_instance) return kit::Fail("already running");
    if (platform_config.empty()) return kit::Fail("empty Pelorix config");
    auto ctx = kit::async::WithCancel(cancel ? cancel : kit::async::Context::Background());
    {
      std::lock_guard starting(starting_mu);
      starting_ctx = ctx;
    }
    struct Clear {
      ~Clear() {
        std::lock_guard starting(starting_mu);
        starting_ctx.reset();
      }
    } clear;
    if (ctx->Done()) return kit::Fail(ctx->Err());
    // The sidecar's own-protocol runtimes dial their servers as it starts, before the TUN
    // inbound does: their sockets (the QRVN-V3 one is an ICMP socket, which no route rule of
    // the platform can send around the device) must already carry the mark that keeps them
    // out of the tunnel.
    const uint32_t mark = pelorix::protocol::tun::ConfiguredProtectMark(platform_config);
    if (mark != 0) kit::os::SetProtectMark(mark);
    auto unmark = [&] {
      if (mark != 0) kit::os::SetProtectMark(0);
    };
    if (!sidecar_config.empty()) {
      QrvnStartScope scope(ctx);
      if (auto st = StartXraySidecar(sidecar_config); !st) {
        unmark();
        return st;
      }
      sidecar_started = true;
    }
    // The platform's SOCKS outbound to the sidecar carries the credentials of this start.
    const std::string config =
        sidecar_config.empty() ? platform_config
                               : WithSidecarCredentials(platform_config, RunningSidecarAccess());
    auto instance = NewPelorixInstance(config);
    if (!instance) {
      StopSidecarLocked();
      unmark();
      return kit::Fail(instance.error());
    }
    // Runs at once when the start has ended already.
    auto abort = ctx->AfterFunc([inst = *instance] { inst->Abort(); });
    auto started = (*instance)->Start();
    abort.Stop();
    if (started && ctx->Done()) started = kit::Fail(ctx->Err());
    if (auto st = started; !st) {
      (void)(*instance)->Close();
      StopSidecarLocked();
      unmark();
      return st;
    }
    (*instance)->SetV2rayStats("proxy\ndirect");
    internal::SetMainInstance(*instance);
    desktop_instance = *instance;
    return kit::Ok();
  });
}

bool IsMissingDomainResolver(const kit::Error& err) {
  return kit::Is(err, pelorix::common::dialer::ErrMissingDomainResolver);
}

void AbortDesktopStart() {
  kit::async::ContextPtr starting;
  {
    std::lock_guard lock(starting_mu);
    starting = starting_ctx;
  }
  if (starting) starting->Cancel();
}

kit::Status StopDesktop() {
  return kit::Guard("StopDesktop", [&]() -> kit::Status {
    AbortDesktopStart();
    std::lock_guard lock(facade_mu);
    std::vector<kit::Error> errors;
    if (desktop_instance) {
      auto st = desktop_instance->Close();
      errors.push_back(st ? kit::Error() : st.error());
      desktop_instance.reset();
    }
    if (sidecar_started) {
      auto st = StopXraySidecar();
      sidecar_started = false;
      errors.push_back(st ? kit::Error() : st.error());
    }
    return JoinErr(std::move(errors));
  });
}

bool IsDesktopRunning() {
  std::lock_guard lock(facade_mu);
  return desktop_instance != nullptr;
}

int64_t DesktopQueryStats(const std::string& tag, const std::string& direction) {
  std::lock_guard lock(facade_mu);
  if (!desktop_instance) return 0;
  return desktop_instance->QueryStats(tag, direction);
}

std::shared_ptr<BoxInstance> DesktopInstance() {
  std::lock_guard lock(facade_mu);
  return desktop_instance;
}

std::string VersionBox() {
#if defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "arm64";
#else
  constexpr const char* kArch = "unknown";
#endif
#if defined(__clang__)
  const std::string toolchain = std::string("clang ") + __clang_version__;
#else
  const std::string toolchain = std::string("g++ ") + __VERSION__;
#endif
  return "Pelorix: " + std::string(pelorix::constant::kVersion) + "\n" + toolchain + "@linux/" +
         kArch;
}

bool EndTorProcesses(std::chrono::milliseconds limit) {
  return pelorix::protocol::tor::EndAll(limit);
}

void SetTorBootstrapObserver(std::function<void(int, const std::string&)> fn) {
  pelorix::protocol::tor::SetBootstrapObserver(std::move(fn));
}

}  // namespace libcore
