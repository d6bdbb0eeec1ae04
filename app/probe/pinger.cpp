/*
 * Measures how long a test request takes through a profile's server. testConfigs turns the profile
 * into a document for the engine, urlTestProfile runs one test with it, and pingProfiles runs many
 * at once on threads, up to a fixed number. A failed measurement is reported as -1 milliseconds.
 */
#include "app/probe/pinger.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/core/labels.h"
#include "app/core/loose.h"
#include "app/import/import.h"
#include "app/synth/synth_platform.h"
#include "app/synth/synth_sidecar.h"
#include "kit/json/json.h"
#include "kit/text/text.h"

namespace app {

// On success just one of the two documents is filled. The profile's own xrayJson comes first, then
// a sidecar built from its outbound; the platform document is made only when both are empty.
kit::Result<TestDocs> testConfigs(const Profile& p) {
  TestDocs d;
  d.sidecar = std::string(kit::text::TrimSpace(p.xrayJson));
  if (d.sidecar.empty() && p.outbound) d.sidecar = buildXraySidecarFromPelorix(&*p.outbound);
  if (!d.sidecar.empty()) return d;
  if (!p.outbound || !p.outbound->is_object()) return kit::Fail("у профиля нет outbound");
  Json proxy = *cloneMap(&*p.outbound);
  // The tag has to match "final" in the route below, and "dns-direct" the tag of the DNS server. A
  // resolver already set in the outbound is kept.
  proxy["tag"] = "proxy";
  if (!proxy.contains("domain_resolver")) proxy["domain_resolver"] = "dns-direct";
  Json doc = {
      {"log", {{"disabled", true}}},
      {"dns", {{"servers", Json::array({dnsServer("dns-direct", "77.88.8.8", "", "")})}}},
      {"outbounds",
       Json::array(
           {proxy, {{"type", "direct"}, {"tag", "direct"}, {"domain_resolver", "dns-direct"}}})},
      {"route",
       {{"auto_detect_interface", true},
        {"default_domain_resolver", "dns-direct"},
        {"final", "proxy"}}},
  };
  d.platform = kit::json::Write(doc);
  return d;
}

std::pair<int32_t, kit::Error> urlTestProfile(engine& eng, const Profile& p,
                                              const std::string& url) {
  // A type nothing here carries is not measured: the test would only fail on the type.
  if (!p.type.empty()) {
    if (auto uncarried = uncarriedTypeError(p)) return {-1, *uncarried};
  }
  auto docs = testConfigs(p);
  if (!docs) return {-1, docs.error()};
  auto ms = eng.ProfileTest(docs->platform, docs->sidecar, url, kProfileTestTimeoutMs);
  if (!ms) return {-1, ms.error()};
  // A time of 0 or less counts as failed without a reason; the empty error is later worded as no
  // answer.
  if (*ms <= 0) return {-1, kit::Error()};
  return {*ms, kit::Error()};
}

// Returns only after all tests have ended. `done` runs on the test threads, possibly several at a
// time, so it must do its own locking; it gets the time but not the error.
void pingProfiles(engine& eng, const std::vector<Profile>& profiles, const std::string& url,
                  const std::function<void(const std::string& id, int32_t ms)>& done) {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<std::thread> tasks;
  tasks.reserve(profiles.size());
  for (const auto& p : profiles) {
    {
      std::unique_lock lock(mu);
      // Waits for a free place before starting the next thread. The place is given back after
      // `done` returns, so a slow callback also holds up the queue.
      cv.wait(lock, [&] { return running < kMaxParallelTests; });
      ++running;
    }
    tasks.emplace_back([&, copy = p] {
      auto [ms, err] = urlTestProfile(eng, copy, url);
      done(copy.id, ms);
      {
        std::lock_guard lock(mu);
        --running;
      }
      cv.notify_all();
    });
  }
  // The threads refer to this function's locals and arguments, so they must all be joined before
  // it returns.
  for (auto& t : tasks) t.join();
}

std::string shortErr(const kit::Error& err) {
  std::string text = err.Message();
  if (text.size() > 120) {
    // Messages are chained as "outer: inner: cause", so in a text over 120 bytes the part after
    // the last ": " is kept as the cause. Shorter texts keep the whole chain.
    size_t pos = text.rfind(": ");
    if (pos != std::string::npos && pos > 0) text = text.substr(pos + 2);
  }
  return clipStr(text, 120);
}

}  // namespace app
