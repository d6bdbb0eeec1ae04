// The core facade: the narrow entry through which the application starts and stops the tunnel
// and reads its traffic counters. Calls block the calling application thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "libcore/box.h"

namespace libcore {

// Sets up the folders, the working directory, the geo-asset directory and the log file
// "quorvanta.log" in `cache_dir`; failures are ignored (a panic is logged).
void InitDesktopCore(const std::string& cache_dir, const std::string& assets_dir,
                     const std::string& geo_assets_dir, bool log_enabled);

// "already running", "empty Pelorix config", the sidecar's error, "decode config: ...",
// "create service: ..." or the start error; on any failure everything started is stopped.
// When `cancel` ends (before or during the start) the start ends soon with its error.
kit::Status StartDesktop(const std::string& platform_config, const std::string& sidecar_config,
                         kit::async::ContextPtr cancel = nullptr);
// Whether a StartDesktop failure is a DNS server given by name without a domain resolver.
bool IsMissingDomainResolver(const kit::Error& err);
// Aborts a start in progress first (see AbortDesktopStart).
kit::Status StopDesktop();
// Ends the waits of a StartDesktop in progress (a tor bootstrap, the sidecar's own-protocol
// connects) so that it fails soon; callable from any thread, holding no lock of the facade.
// Nothing when none runs.
void AbortDesktopStart();
// Where tor's bootstrap progress goes besides the log (percentage, tor's summary), for every
// instance of the process; empty: nowhere.
void SetTorBootstrapObserver(std::function<void(int, const std::string&)> fn);
bool IsDesktopRunning();
// The program is ending: every tor process it started (of the desktop instance or of a profile
// test) is killed and reaped, and its temporary folder removed, waiting up to `limit`; false
// when some remain.
bool EndTorProcesses(std::chrono::milliseconds limit);
// Bytes of the outbound `tag` in `direction` ("uplink"/"downlink") since the previous reading.
int64_t DesktopQueryStats(const std::string& tag, const std::string& direction);
std::string VersionBox();

// The running desktop instance (for URL tests and direct requests), or null.
std::shared_ptr<BoxInstance> DesktopInstance();

// The geo-asset directory (ends with "/"), set by InitDesktopCore.
std::string GeoAssetsDir();

}  // namespace libcore
