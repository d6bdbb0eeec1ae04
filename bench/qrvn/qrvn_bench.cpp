// QRVN throughput on loopback against the same transfer direct, in one run:
//   direct  sender -> sink over loopback (the ceiling)
//   v1      sender -> local forwarder -> V1 client -> test server -> sink (records sealed and
//           opened on both ends, one multiplexer stream per transfer)
//   v2      the same over QRVN-V2 (RakNet, the message layer, TLS 1.3 and the multiplexer),
//           on loopback and through a UDP shim with 1 % loss and 20 ms of delay each way (V1
//           has no such path here: loss for TCP needs the kernel's netem)
//   v2quic  the same over QRVN-V2-QUIC (our QUIC in datagram mode, BBR) to the ngtcp2 test server
//   v2idle  a connected V2 client carrying nothing: its CPU per second (keep-alives only)
//   v3      the same over QRVN-V3 (V2-QUIC in ICMP echo messages) between two network
//           namespaces the benchmark makes and removes (needs root and raw ICMP sockets)
// Each protocol's run gives the CPU seconds per GiB of the client's own threads (the loops of
// the process-wide runtime and the client's loop, which also runs the forwarder) apart from the
// test server's (the threads its start made): counters client_cpu_s/GiB and server_cpu_s/GiB.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>
#include <optional>
#include <set>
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

// The threads of the process-wide runtime's loops, found when it starts (first use).
const std::vector<pid_t>& GlobalLoopThreads() {
  static const std::vector<pid_t> threads = [] {
    const std::set<pid_t> before = qv::bench::ThreadIds();
    (void)kit::async::Runtime::Global();
    return qv::bench::ThreadsSince(before);
  }();
  return threads;
}

// The id of the thread that runs `loop`.
pid_t ThreadOf(const kit::async::Executor& loop) {
  std::promise<pid_t> tid;
  boost::asio::post(loop, [&] { tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
  return tid.get_future().get();
}

// The client's threads and the test server's, and the CPU seconds they spent in the runs.
struct CpuSplit {
  std::vector<pid_t> client = GlobalLoopThreads();
  std::vector<pid_t> server;
  double client_s = 0, server_s = 0;
  // The threads started since `before`, less the client's, are the server's.
  void ServerSince(const std::set<pid_t>& before) {
    for (pid_t t : qv::bench::ThreadsSince(before)) {
      if (std::find(client.begin(), client.end(), t) == client.end()) server.push_back(t);
    }
  }
  void AddClientLoop(const kit::async::Executor& loop) {
    const pid_t t = ThreadOf(loop);
    if (std::find(client.begin(), client.end(), t) == client.end()) client.push_back(t);
    std::erase(server, t);
  }
  // Runs `transfer` and adds what it cost each side.
  template <class Fn>
  void Measure(const Fn& transfer) {
    const double c0 = qv::bench::ThreadsCpuSeconds(client);
    const double s0 = qv::bench::ThreadsCpuSeconds(server);
    transfer();
    client_s += qv::bench::ThreadsCpuSeconds(client) - c0;
    server_s += qv::bench::ThreadsCpuSeconds(server) - s0;
  }
  void Report(benchmark::State& state, uint64_t bytes) const {
    const double gib = static_cast<double>(state.iterations() * bytes) / (1 << 30);
    state.counters["client_cpu_s/GiB"] = client_s / gib;
    state.counters["server_cpu_s/GiB"] = server_s / gib;
  }
};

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
  CpuSplit cpu;
  const std::set<pid_t> before = qv::bench::ThreadIds();
  auto server = qv::qrvnserver::Server::Start(std::move(o));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  cpu.ServerSince(before);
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
  for (auto _ : state) cpu.Measure([&] { Transfer(port); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  cpu.Report(state, kBytes);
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

// The client `made`, connected; none (and the benchmark skipped) when it could not be made or
// connect.
template <class C>
qrvn::ProtocolClientPtr Connected(benchmark::State& state,
                                  const kit::Result<std::shared_ptr<C>>& made) {
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return nullptr;
  }
  const qrvn::ProtocolClientPtr client = *made;
  auto st = kit::async::RunSync(
      kit::async::Context::Background(),
      [&] { return client->Connect(kit::async::Context::Background()); }, client->Loop());
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return nullptr;
  }
  return client;
}

// Transfers through a forwarder of the client `made` (connected first, so that the set-up is not
// timed); a client that could not be made skips the benchmark.
template <class C>
void RunForwarded(benchmark::State& state, const kit::Result<std::shared_ptr<C>>& made,
                  uint64_t bytes, CpuSplit& cpu) {
  const qrvn::ProtocolClientPtr client = Connected(state, made);
  if (!client) return;
  auto fwd = qrvn::Listen(client, "127.0.0.1:0");
  if (!fwd) {
    state.SkipWithError(fwd.error().Message().c_str());
    return;
  }
  const uint16_t local = (*fwd)->Addr().Port();
  cpu.AddClientLoop(client->Loop());
  for (auto _ : state) cpu.Measure([&] { Transfer(local, bytes); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  cpu.Report(state, bytes);
  (*fwd)->Close();
  (void)client->Close();
}

// A V2 or V2-QUIC client (`C`) of the server on loopback `port`, run as RunForwarded does.
template <class C>
void RunLoopbackClient(benchmark::State& state, uint16_t port, std::span<const uint8_t> key,
                       uint64_t bytes, CpuSplit& cpu) {
  RunForwarded(state,
               C::New(V2Config("127.0.0.1:" + std::to_string(port), key),
                      kit::async::Runtime::Global().NextExecutor()),
               bytes, cpu);
}

// V2 to a test server, straight or through an impairment shim.
// A V2 test server forwarding to `backend` (none: nowhere), its threads counted as the server's
// in `cpu`; none, and the benchmark skipped, when it does not start.
std::unique_ptr<qv::qrvnserver::Server> StartV2Server(benchmark::State& state, CpuSplit& cpu,
                                                      std::optional<uint16_t> backend) {
  qv::qrvnserver::Options o;
  o.transport = qv::qrvnserver::Transport::kV2;
  o.devices.push_back({kDevice, kSecret});
  if (backend) o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), *backend);
  const std::set<pid_t> before = qv::bench::ThreadIds();
  auto server = qv::qrvnserver::Server::Start(std::move(o));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return nullptr;
  }
  cpu.ServerSince(before);
  return std::move(*server);
}

void RunV2(benchmark::State& state, bool lossy, uint64_t bytes) {
  auto sink = Sink();
  CpuSplit cpu;
  auto server = StartV2Server(state, cpu, sink.Port());
  if (!server) return;
  uint16_t port = server->Port();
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
  RunLoopbackClient<qrvn::v2::Client>(state, port, server->PublicKey(), bytes, cpu);
  if (shim) shim->Close();
}

void BM_V2Quic(benchmark::State& state) {
  auto sink = Sink();
  qv::qrvnserver::QuicOptions o;
  o.devices.push_back({kDevice, kSecret});
  o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), sink.Port());
  CpuSplit cpu;
  const std::set<pid_t> before = qv::bench::ThreadIds();
  auto server = qv::qrvnserver::V2QuicServer::Start(std::move(o));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  cpu.ServerSince(before);
  RunLoopbackClient<qrvn::quic::Client>(state, (*server)->Port(), (*server)->PublicKey(), kBytes,
                                        cpu);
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
  CpuSplit cpu;
  const std::set<pid_t> before = qv::bench::ThreadIds();
  auto pair = qv::qrvnserver::V3Pair::Start(std::move(o), "10.86.0");
  if (!pair) {
    state.SkipWithError(pair.error().Message().c_str());
    return;
  }
  // The pair's threads are the server's but for its client loop (RunForwarded takes it out).
  cpu.ServerSince(before);
  qrvn::v3::Config cfg;
  cfg.v2 = V2Config((*pair)->ServerAddress(), (*pair)->Server().PublicKey());
  RunForwarded(state, qrvn::v3::Client::New(cfg, (*pair)->Loop()), kV3Bytes, cpu);
}

// A connected V2 client with nothing to carry (keep-alives only): the CPU its threads and the
// test server's spend per second idle, counters client_cpu_% and server_cpu_% (of one core).
void BM_V2Idle(benchmark::State& state) {
  constexpr auto kIdle = std::chrono::seconds(10);
  CpuSplit cpu;
  auto server = StartV2Server(state, cpu, std::nullopt);
  if (!server) return;
  const qrvn::ProtocolClientPtr client = Connected(
      state, qrvn::v2::Client::New(
                 V2Config("127.0.0.1:" + std::to_string(server->Port()), server->PublicKey()),
                 kit::async::Runtime::Global().NextExecutor()));
  if (!client) return;
  cpu.AddClientLoop(client->Loop());
  for (auto _ : state) cpu.Measure([&] { std::this_thread::sleep_for(kIdle); });
  const double seconds =
      static_cast<double>(state.iterations()) * std::chrono::duration<double>(kIdle).count();
  state.counters["client_cpu_%"] = cpu.client_s / seconds * 100;
  state.counters["server_cpu_%"] = cpu.server_s / seconds * 100;
  (void)client->Close();
}

void BM_V2(benchmark::State& state) { RunV2(state, false, kBytes); }
void BM_V2Loss1Delay20ms(benchmark::State& state) { RunV2(state, true, 32ull << 20); }

// First: a case before it would still be closing its connections while this one measures.
BENCHMARK(BM_V2Idle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V2Quic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_V2Loss1Delay20ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // The process-wide runtime starts before anything else, so that its threads are known.
  (void)GlobalLoopThreads();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
