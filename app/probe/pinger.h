// Latency tests of profiles: the per-profile test document, one profile through the engine's
// profile tester, several at most five at a time, and the short error text shown for a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/core/engine.h"
#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

inline constexpr int32_t kProfileTestTimeoutMs = 8000;
inline constexpr size_t kMaxParallelTests = 5;

struct TestDocs {
  std::string platform;
  std::string sidecar;
};

// Exactly one non-empty document: the profile's sidecar text (or its outbound converted for the
// sidecar), else a minimal platform document around its outbound. "у профиля нет outbound"
// when it has neither.
kit::Result<TestDocs> testConfigs(const Profile& p);

// The latency of one profile (-1 with the error on failure).
std::pair<int32_t, kit::Error> urlTestProfile(engine& eng, const Profile& p,
                                              const std::string& url);

// Tests the profiles, at most five at once, calling `done` with each id and result (-1 on
// failure) as tests finish; returns when all have.
void pingProfiles(engine& eng, const std::vector<Profile>& profiles, const std::string& url,
                  const std::function<void(const std::string& id, int32_t ms)>& done);

// The error text for the page: past 120 bytes only what follows the last ": ", then cut to
// 120 characters and "…".
std::string shortErr(const kit::Error& err);

}  // namespace app
