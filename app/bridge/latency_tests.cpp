#include "app/bridge/latency_tests.h"

#include <chrono>

#include "app/bridge/bridge_options.h"
#include "app/bridge/bridge_tasks.h"
#include "app/bridge/core_calls.h"
#include "app/bridge/page_events.h"
#include "app/core/app.h"
#include "app/core/profile_ops.h"
#include "app/probe/failure_text.h"
#include "app/probe/pinger.h"

namespace app {

namespace {

kit::json::OrderedJson latencyEvent(const std::string& id, int64_t ms) {
  kit::json::OrderedJson o = kit::json::OrderedJson::object();
  o["id"] = id;
  o["ms"] = ms;
  return o;
}

}  // namespace

LatencyTests::LatencyTests(App& core, const BridgeOptions& opts, PageEvents& events,
                           BridgeTasks& tasks, CoreCalls& calls)
    : core_(core), opts_(opts), events_(events), tasks_(tasks), calls_(calls) {}

kit::Status LatencyTests::PingAll(const std::string& groupKey) {
  bool expected = false;
  if (!sweeping_.compare_exchange_strong(expected, true)) {
    return kit::Fail(std::string(kErrSweepRunning));
  }
  std::vector<Profile> list;
  for (const auto& p : core_.Snapshot().state.profiles) {
    const std::string group = p.group.empty() ? std::string("manual") : p.group;
    if (!groupKey.empty() && group != groupKey) continue;
    if (isPointer(p)) continue;
    list.push_back(p);
  }
  tasks_.Spawn([this, list = std::move(list)] {
    pingProfiles(core_.Engine(), list, opts_.connectivityURL,
                 [this](const std::string& id, int32_t ms) {
                   core_.setLatency(id, ms);
                   events_.Emit("latency", latencyEvent(id, ms));
                 });
    core_.saveNow();
    calls_.pushView();
    sweeping_ = false;
  });
  return kit::Ok();
}

kit::Result<int64_t> LatencyTests::PingOne(const std::string& id) {
  auto [p, ok] = core_.ProfileByID(id);
  if (!ok) return kit::Fail(std::string(kErrProfileNotFound));
  if (isPointer(p)) return kit::Fail(std::string(kErrSeparator));
  auto [ms, err] = urlTestProfile(core_.Engine(), p, opts_.connectivityURL);
  core_.setLatency(id, ms);
  core_.saveNow();
  events_.Emit("latency", latencyEvent(id, ms));
  if (ms > 0) return ms;
  return kit::Fail(serverTestFailure(p, err));
}

kit::Result<int64_t> LatencyTests::TestConnection() {
  if (core_.Running()) {
    const int port = core_.Snapshot().state.settings.mixedPort;
    const auto start = std::chrono::steady_clock::now();
    auto got = opts_.fetchViaProxy ? opts_.fetchViaProxy(opts_.connectivityURL, port)
                                   : kit::Result<std::string>(kit::Fail("no proxy client"));
    if (!got) {
      // The local proxy port answers a failed dial by closing the request (an end of stream to
      // the client); the engine's own test of the connection's outbound names the cause.
      kit::Error cause = got.error();
      if (auto direct = core_.Engine().URLTest(opts_.connectivityURL, kProfileTestTimeoutMs);
          !direct) {
        cause = direct.error();
      }
      const snapshot snap = core_.Snapshot();
      const Profile* via = selectedProfile(snap.state);
      return kit::Fail(connectionTestFailure(via ? *via : Profile{}, cause));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  }
  const snapshot snap = core_.Snapshot();
  const Profile* selected = selectedProfile(snap.state);
  if (!selected) return kit::Fail(std::string(kErrNoneSelected));
  auto [ms, err] = urlTestProfile(core_.Engine(), *selected, opts_.connectivityURL);
  core_.setLatency(selected->id, ms);
  calls_.pushView();
  if (ms > 0) return ms;
  return kit::Fail(serverTestFailure(*selected, err));
}

}  // namespace app
