/*
 * Maps the engine interface onto libcore's free functions for the desktop runtime. The class adds
 * no fields of its own and passes no handle, so Start, Stop, Running and Stats meet only in the
 * state libcore keeps.
 */
#include "app/cmd/engine_inproc.h"

#include "app/proftest/proftest.h"
#include "libcore/desktop_runtime.h"
#include "libcore/direct_http.h"
#include "libcore/urltest.h"
#include "sidecar/version.h"

namespace app::cmd {

kit::Result<int32_t> inprocEngine::ProfileTest(const std::string& platformConfig,
                                               const std::string& sidecarConfig,
                                               const std::string& url, int32_t timeoutMs) {
  // Brings its own pair of configs, while URLTest below passes only a URL and leaves the rest to
  // the desktop runtime.
  return proftest::URLTest(platformConfig, sidecarConfig, url, timeoutMs);
}

bool inprocEngine::Running() { return libcore::IsDesktopRunning(); }

kit::Status inprocEngine::Start(const std::string& platformConfig, const std::string& sidecarConfig,
                                const kit::async::ContextPtr& cancel) {
  auto st = libcore::StartDesktop(platformConfig, sidecarConfig, cancel);
  // The error is looked at only after a failure. Success and other errors go back as they came.
  if (!st && libcore::IsMissingDomainResolver(st.error())) {
    return kit::Fail(MarkMissingDomainResolver(st.error()));
  }
  return st;
}

int64_t inprocEngine::Stats(const std::string& tag, const std::string& direction) {
  return libcore::DesktopQueryStats(tag, direction);
}

kit::Status inprocEngine::Stop() { return libcore::StopDesktop(); }

kit::Result<int32_t> inprocEngine::URLTest(const std::string& url, int32_t timeoutMs) {
  return libcore::DesktopUrlTest(url, timeoutMs);
}

std::pair<std::string, std::string> inprocEngine::Versions() {
  // Sidecar first, platform second: both are strings, so a swap would still compile.
  return {sidecar::VersionNumbers(), platformVersionFromBox(libcore::VersionBox())};
}

kit::Result<std::string> inprocEngine::DirectHTTP(const std::string& request) {
  return libcore::DesktopDirectHTTP(request);
}

}  // namespace app::cmd
