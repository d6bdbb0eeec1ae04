// QRVN-V1 throughput on loopback against the same transfer direct, in one run:
//   direct  sender -> sink over loopback (the ceiling)
//   v1      sender -> local forwarder -> V1 client -> test server -> sink (records sealed and
//           opened on both ends, one multiplexer stream per transfer)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "qrvn/client.h"
#include "qrvn/forward.h"
#include "tests/qrvn-server/server.h"

namespace {

constexpr uint64_t kBytes = 256ull << 20;
constexpr std::array<uint8_t, 16> kDevice = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kSecret = "bench-secret";

// Sends kBytes to `port` and waits until the sink has read them all.
void Transfer(uint16_t port) {
  int fd = qv::bench::Connect(port);
  if (fd < 0) return;
  std::vector<char> chunk(qv::bench::kChunk, 'q');
  for (uint64_t sent = 0; sent < kBytes; sent += chunk.size()) {
    if (!qv::bench::WriteAll(fd, chunk.data(), chunk.size())) break;
  }
  ::shutdown(fd, SHUT_WR);
  char b;
  (void)::read(fd, &b, 1);  // the sink closes when it has read everything
  ::close(fd);
}

// Reads every accepted connection to its end, then closes it.
qv::bench::Acceptor Sink() {
  return qv::bench::Acceptor([](int fd) {
    std::thread([fd] {
      qv::bench::Drain(fd);
      ::close(fd);
    }).detach();
  });
}

void BM_Direct(benchmark::State& state) {
  auto sink = Sink();
  for (auto _ : state) Transfer(sink.Port());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_V1(benchmark::State& state) {
  auto sink = Sink();
  auto [priv, pub] = qv::qrvnserver::NewServerKey();
  qv::qrvnserver::Options o;
  o.private_key = priv;
  o.devices.push_back({kDevice, kSecret});
  o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), sink.Port());
  auto server = qv::qrvnserver::Server::Start(std::move(o));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  qrvn::Config cfg;
  cfg.server = "127.0.0.1:" + std::to_string((*server)->Port());
  cfg.server_key.assign(pub.begin(), pub.end());
  cfg.device_id = kDevice;
  cfg.device_secret = kit::SecureBuffer(
      std::span(reinterpret_cast<const uint8_t*>(kSecret), std::strlen(kSecret)));
  auto client = qrvn::Client::New(std::move(cfg), kit::async::Runtime::Global().NextExecutor());
  auto fwd = qrvn::Listen(*client, "127.0.0.1:0");
  if (!fwd) {
    state.SkipWithError(fwd.error().Message().c_str());
    return;
  }
  const uint16_t port = (*fwd)->Addr().Port();
  for (auto _ : state) Transfer(port);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  (*fwd)->Close();
  (void)(*client)->Close();
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
