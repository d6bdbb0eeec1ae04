// Start and stop of a platform instance for the configuration the program writes in "mixed"
// mode for a VLESS profile, built by the program's own builder: the mixed inbound, the DNS
// servers and rules, the route rules and the outbounds, as a user's connect and disconnect run
// them. The server is never dialled: starting an instance opens no outbound connection.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/synth/synth_platform.h"
#include "libcore/box.h"

namespace {

// A loopback TCP port that was free a moment ago, for the mixed inbound.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

void BM_InstanceStartStop(benchmark::State& state) {
  app::Profile profile;
  profile.type = "vless";
  profile.server = "127.0.0.1";
  profile.port = 9;
  profile.outbound = app::Json::parse(
      R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":9,)"
      R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"})");
  app::Settings settings;
  settings.mode = "mixed";
  settings.mixedPort = FreePort();
  auto config = app::buildClientConfig(profile, settings, "");
  if (!config) {
    state.SkipWithError(config.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto instance = libcore::NewPelorixInstance(config->platform);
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
