// Start and stop of a platform instance for the configuration the program writes in mixed
// mode. Entries whose types are not in this build yet (the mixed inbound, the SOCKS outbound,
// DNS servers) are left out, so the figure covers the frame, the managers and the outbounds.
#include <benchmark/benchmark.h>

#include "libcore/box.h"

namespace {

constexpr const char* kMixedMode =
    R"({"log":{"level":"info","timestamp":true,"output":"/dev/null"},)"
    R"("dns":{"final":"dns-remote","strategy":"prefer_ipv4"},)"
    R"("outbounds":[{"type":"direct","tag":"proxy"},{"type":"direct","tag":"direct"},)"
    R"({"type":"block","tag":"block"}],)"
    R"("route":{"final":"proxy","auto_detect_interface":true}})";

void BM_InstanceStartStop(benchmark::State& state) {
  for (auto _ : state) {
    auto instance = libcore::NewPelorixInstance(kMixedMode);
    if (!instance) {
      state.SkipWithError(instance.error().Message().c_str());
      return;
    }
    if (auto st = (*instance)->Start(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    (*instance)->SetV2rayStats("proxy\ndirect");
    (void)(*instance)->Close();
  }
}
BENCHMARK(BM_InstanceStartStop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
