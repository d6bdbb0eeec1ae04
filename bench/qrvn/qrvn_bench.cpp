// QRVN throughput on loopback against the same transfer direct, in one run:
//   direct  sender -> sink over loopback (the ceiling)
//   v1      sender -> local forwarder -> V1 client -> test server -> sink (records sealed and
//           opened on both ends, one multiplexer stream per transfer)
//   v2      the same over QRVN-V2 (RakNet, the message layer, TLS 1.3 and the multiplexer),
//           on loopback and through a UDP shim with 1 % loss and 20 ms of delay each way (V1
//           has no such path here: loss for TCP needs the kernel's netem)
//   v2quic  the same over QRVN-V2-QUIC (our QUIC in datagram mode, BBR) to the ngtcp2 test server
//   v3      the same over QRVN-V3 (V2-QUIC in ICMP echo messages) between two network
//           namespaces the benchmark makes and removes (needs root and raw ICMP sockets)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "qrvn/client.h"
#include "qrvn/forward.h"
#include "qrvn/quic/client/client.h"
#include "qrvn/v2/client.h"
#include "qrvn/v3/available.h"
#include "qrvn/v3/client.h"
#include "tests/qrvn-server/quic_front.h"
#include "tests/qrvn-server/server.h"
#include "tests/qrvn-server/udp_shim.h"
#include "tests/qrvn-server/v3_pair.h"

namespace {

constexpr uint64_t kBytes = 256ull << 20;
constexpr std::array<uint8_t, 16> kDevice = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kSecret = "bench-device-secret";  // V2-QUIC wants 16 bytes or more
// V3 carries at most 1208 bytes per echo message: a smaller transfer keeps its run short.
constexpr uint64_t kV3Bytes = 32ull << 20;

// Sends `bytes` to `port` and waits until the sink has read them all.
void Transfer(uint16_t port, uint64_t bytes = kBytes) {
  int fd = qv::bench::Connect(port);
  if (fd < 0) return;
  std::vector<char> chunk(qv::bench::kChunk, 'q');
  for (uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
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
  cfg.device_secret =
      kit::SecureBuffer(std::span(reinterpret_cast<const uint8_t*>(kSecret), std::strlen(kSecret)));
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

// The client settings V2, V2-QUIC and V3 share.
qrvn::v2::Config V2Config(const std::string& server, std::span<const uint8_t> key) {
  qrvn::v2::Config cfg;
  cfg.server = server;
  cfg.server_key.assign(key.begin(), key.end());
  cfg.device_id = kDevice;
  cfg.device_secret =
      kit::SecureBuffer(std::span(reinterpret_cast<const uint8_t*>(kSecret), std::strlen(kSecret)));
  return cfg;
}

// Transfers through a forwarder of the client `made` (connected first, so that the set-up is not
// timed); a client that could not be made skips the benchmark.
template <class C>
void RunForwarded(benchmark::State& state, const kit::Result<std::shared_ptr<C>>& made,
                  uint64_t bytes) {
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  const qrvn::ProtocolClientPtr client = *made;
  auto st = kit::async::RunSync(
      kit::async::Context::Background(),
      [&] { return client->Connect(kit::async::Context::Background()); }, client->Loop());
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto fwd = qrvn::Listen(client, "127.0.0.1:0");
  if (!fwd) {
    state.SkipWithError(fwd.error().Message().c_str());
    return;
  }
  const uint16_t local = (*fwd)->Addr().Port();
  for (auto _ : state) Transfer(local, bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  (*fwd)->Close();
  (void)client->Close();
}

// A V2 or V2-QUIC client (`C`) of the server on loopback `port`, run as RunForwarded does.
template <class C>
void RunLoopbackClient(benchmark::State& state, uint16_t port, std::span<const uint8_t> key,
                       uint64_t bytes) {
  RunForwarded(state,
               C::New(V2Config("127.0.0.1:" + std::to_string(port), key),
                      kit::async::Runtime::Global().NextExecutor()),
               bytes);
}

// V2 to a test server, straight or through an impairment shim.
void RunV2(benchmark::State& state, bool lossy, uint64_t bytes) {
  auto sink = Sink();
  qv::qrvnserver::Options o;
  o.transport = qv::qrvnserver::Transport::kV2;
  o.devices.push_back({kDevice, kSecret});
  o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), sink.Port());
  auto server = qv::qrvnserver::Server::Start(std::move(o));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  uint16_t port = (*server)->Port();
  std::shared_ptr<qv::qrvnserver::UdpShim> shim;
  if (lossy) {
    qv::qrvnserver::UdpShim::Options so;
    so.loss = 0.01;
    so.delay = std::chrono::milliseconds(20);
    auto s = qv::qrvnserver::UdpShim::Start(kit::async::Runtime::Global().NextExecutor(), port, so);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    shim = *s;
    port = shim->Port();
  }
  RunLoopbackClient<qrvn::v2::Client>(state, port, (*server)->PublicKey(), bytes);
  if (shim) shim->Close();
}

void BM_V2Quic(benchmark::State& state) {
  auto sink = Sink();
  qv::qrvnserver::QuicOptions o;
  o.devices.push_back({kDevice, kSecret});
  o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), sink.Port());
  auto server = qv::qrvnserver::V2QuicServer::Start(std::move(o));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  RunLoopbackClient<qrvn::quic::Client>(state, (*server)->Port(), (*server)->PublicKey(), kBytes);
}

void BM_V3(benchmark::State& state) {
  if (!qrvn::v3::Available()) {
    state.SkipWithError("no raw ICMP sockets here");
    return;
  }
  auto sink = Sink();
  qv::qrvnserver::IcmpOptions o;
  o.quic.devices.push_back({kDevice, kSecret});
  o.quic.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), sink.Port());
  auto pair = qv::qrvnserver::V3Pair::Start(std::move(o), "10.86.0");
  if (!pair) {
    state.SkipWithError(pair.error().Message().c_str());
    return;
  }
  qrvn::v3::Config cfg;
  cfg.v2 = V2Config((*pair)->ServerAddress(), (*pair)->Server().PublicKey());
  RunForwarded(state, qrvn::v3::Client::New(cfg, (*pair)->Loop()), kV3Bytes);
}

void BM_V2(benchmark::State& state) { RunV2(state, false, kBytes); }
void BM_V2Loss1Delay20ms(benchmark::State& state) { RunV2(state, true, 32ull << 20); }

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V2Quic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_V2Loss1Delay20ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
