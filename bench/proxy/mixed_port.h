// The program's mixed port for the proxy benchmarks: a whole platform instance from the
// configuration the app writes for a connection in mixed mode with a direct profile (the mixed
// inbound, the router with its sniff, DNS and private-address rules, the connection manager and
// the direct outbound), on a runtime of its own with `threads` loops.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/synth/synth_platform.h"
#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "libcore/box.h"

namespace qv::bench {

struct MixedPort {
  std::shared_ptr<libcore::BoxInstance> instance;
  uint16_t port = 0;
  explicit MixedPort(size_t threads, bool sniff = true) {
    int probe = Listen(&port);
    ::close(probe);
    app::Settings s;
    s.mode = "mixed";
    s.mixedPort = port;
    s.sniff = sniff;
    s.logLevel = "error";
    app::Profile p;
    p.id = "direct";
    p.type = "direct";
    p.outbound = nlohmann::json{{"type", "direct"}, {"tag", "direct-profile"}};
    auto config = app::buildClientConfig(p, s, "");
    if (config) {
      auto runtime = std::make_shared<kit::async::Runtime>(threads);
      if (auto made = libcore::NewPelorixInstance(config->platform, runtime)) instance = *made;
    }
    if (!instance || !instance->Start()) {
      std::fprintf(stderr, "platform instance did not start\n");
      std::abort();
    }
  }
  ~MixedPort() { (void)instance->Close(); }
  uint16_t Port() const { return port; }
};

}  // namespace qv::bench
