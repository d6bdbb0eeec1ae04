// The profile tester: the latency of one server profile measured in a temporary core, without
// touching the running tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace app::proftest {

// With a sidecar document (not blank) the sidecar branch, otherwise a temporary platform
// instance from `platformConfig` and its URL test. Everything started is stopped again.
kit::Result<int32_t> URLTest(const std::string& platformConfig, const std::string& sidecarConfig,
                             const std::string& url, int32_t timeoutMs);

// The sidecar branch.
kit::Result<int32_t> xrayTest(const std::string& sidecarConfig, const std::string& url,
                              int32_t timeoutMs);

// A TCP port on 127.0.0.1 that was free a moment ago (the sidecar branch lets the engine
// bind port 0 instead).
kit::Result<uint16_t> freePort();

// The sidecar document rewritten for a test: one SOCKS inbound "test-in" on 127.0.0.1:`port`,
// all traffic to the first balancer or else the first proxy outbound, logging off, "api",
// "stats", "policy" and "dns" removed; compact JSON with sorted keys.
kit::Result<std::string> testXrayConfig(std::string_view document, int port);

}  // namespace app::proftest
