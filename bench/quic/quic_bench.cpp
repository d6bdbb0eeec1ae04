// Bulk transfer through our QUIC against the same transfer through ngtcp2's example client and
// server, one run each on loopback (TLS 1.3, AES-128-GCM, P-256 certificate):
//   ngtcp2    gtlsclient downloads 1 GiB of generated content from gtlsserver (HTTP/3)
//   kit_quic  our client downloads 1 GiB from our server, in this process, one loop each
// Reported: MiB/s and CPU seconds per GiB (both ends together).
// Goal: kit_quic at 0.8 of ngtcp2's throughput or better, at no more CPU per GiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "kit/quic/connection.h"
#include "kit/quic/wire.h"
#include "tests/support/command.h"
#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/tls_server_config.h"

namespace {

namespace asio = boost::asio;
using kit::Result;
using kit::Status;
using kit::async::Task;
using namespace kit::quic;

// Compares a 1 GiB loopback download by two external ngtcp2 programs with the same download over
// two coroutines in this process. Both benchmarks take their certificate from one temporary
// directory, time themselves with the steady clock and hand wall time and CPU seconds to a common
// reporting function. In the in-process case the server must be listening before the clock starts,
// since the client dials the port that the server side recorded. The client speaks first with a
// single byte, the server answers with the whole payload, and the client counts what arrives, so a
// short transfer is rejected instead of being reported.
constexpr uint64_t kBytes = uint64_t{1} << 30;

// Adds user and system time, whole seconds and microseconds separately: 1 s 500000 us of user time
// plus 0 s 250000 us of system time gives 1.75. The caller takes the difference of two readings,
// as the counters run from the start of the process.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Built on the first call and kept for the rest of the process, so both benchmarks present the
// same certificate and key. Without the certificate files neither server could start, hence the
// abort.
qv::testing::TempDir& Dir() {
  static auto* d = [] {
    auto t = qv::testing::TempDir::Create("quic-bench");
    if (!t || !qv::testing::WriteTestCertificates(*t / "", "DNS:bench.test")) std::abort();
    return new qv::testing::TempDir(std::move(*t));
  }();
  return *d;
}

// Both benchmarks are registered with UseManualTime, so the time set here is the one the library
// reports. With 1 GiB moved in 2 s the rate is 1024 / 2 = 512 MiB/s; the CPU figure is scaled by
// 2^30 / kBytes, which is 1 at the present size.
void Report(benchmark::State& state, double seconds, double cpu) {
  state.SetIterationTime(seconds);
  state.counters["MiB/s"] = static_cast<double>(kBytes) / (1 << 20) / seconds;
  state.counters["cpu_s_per_GiB"] = cpu * static_cast<double>(uint64_t{1} << 30) / kBytes;
}

void BM_Ngtcp2(benchmark::State& state) {
  for (auto _ : state) {
    auto port = qv::testing::FreeUdpPort();
    if (!port) std::abort();
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so the second
    // reading is taken after the inner block has destroyed both programs.
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    {
      // The client asks for a path that is the byte count itself, 1073741824, and the length limit
      // of 2G leaves room for it. Raising kBytes beyond that limit needs a larger value here.
      qv::testing::Program server(
          "gtlsserver", {"-q", "--max-dyn-length=2G", "-d", Dir() / "", "127.0.0.1",
                         std::to_string(*port), Dir() / "srv.key", Dir() / "srv.pem"});
      // Gives the server time to bind its port before the client sends. The same 0.2 s is taken
      // off the measured time below, so the two values must change together.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      qv::testing::Program client("gtlsclient",
                                  {"-q", "--exit-on-all-streams-close", "127.0.0.1",
                                   std::to_string(*port),
                                   "https://bench.test/" + std::to_string(kBytes)});
      if (client.Wait(std::chrono::seconds(600)) != 0) {
        state.SkipWithError("gtlsclient failed");
        return;
      }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.2;
    Report(state, secs, CpuSeconds(RUSAGE_CHILDREN) - cpu0);
  }
}
BENCHMARK(BM_Ngtcp2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The ALPN name has to equal the one the client offers in BM_KitQuic, or the handshake finds no
// common protocol.
Config Server() {
  auto c = qv::testing::TlsServerConfigFromFiles(Dir() / "srv.pem", Dir() / "srv.key");
  if (!c) std::abort();
  (*c)->alpn = {"bench"};
  (*c)->cipher_suites = {0x1301};
  Config cfg;
  cfg.tls_server = *c;
  return cfg;
}

// Serves one connection and one stream, then ends. Any failed step just returns; the client
// notices through its byte count.
Task<void> ServeAll(std::shared_ptr<Listener> l) {
  auto c = co_await l->Accept(nullptr);
  if (!c) co_return;
  auto s = co_await (*c)->AcceptStream(nullptr);
  if (!s) co_return;
  std::vector<std::byte> chunk(256 * 1024, std::byte{0x5a});
  // The chunk of 256 KiB divides kBytes exactly, so 4096 writes send 2^30 bytes. With a size that
  // does not divide it, the last write would overshoot and the client's equality check would fail.
  for (uint64_t sent = 0; sent < kBytes; sent += chunk.size()) {
    if (!co_await (*s)->Write(chunk)) co_return;
  }
  (void)(*s)->CloseWrite();
  (void)co_await (*c)->Wait(nullptr);
}

void BM_KitQuic(benchmark::State& state) {
  for (auto _ : state) {
    kit::async::Runtime rt(2);
    // Server and client get an executor each, so the two ends can run in parallel as the two
    // ngtcp2 processes do.
    auto sex = rt.ExecutorAt(0), cex = rt.ExecutorAt(1);
    uint16_t port = 0;
    std::shared_ptr<Listener> listener;
    auto st = kit::async::RunSync(
        nullptr,
        [&]() -> Task<Status> {
          // Port 0 lets the system choose a free port; the real number is read back for the
          // client's Dial.
          auto udp = kit::net::ListenUdp(sex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
          if (!udp) co_return kit::Fail(udp.error());
          port = (*udp)->LocalAddr().Port();
          KIT_CO_ASSIGN_OR_RETURN(listener, Listener::Listen(sex, *udp, Server()));
          asio::co_spawn(sex, ServeAll(listener), asio::detached);
          co_return kit::Ok();
        },
        sex);
    if (!st) std::abort();
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    // The coroutines capture locals by reference, which holds because RunSync blocks until each
    // has finished.
    uint64_t got = 0;
    auto r = kit::async::RunSync(
        nullptr,
        [&]() -> Task<Status> {
          auto udp = kit::net::ListenUdp(cex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
          if (!udp) co_return kit::Fail(udp.error());
          auto tls = std::make_shared<kit::tls::ClientConfig>();
          tls->server_name = "bench.test";
          tls->insecure = true;
          tls->alpn = {"bench"};
          Config cfg;
          cfg.tls_client = tls;
          KIT_CO_ASSIGN_OR_RETURN(
              auto c, co_await Connection::Dial(
                          nullptr, *udp,
                          kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), port), cfg));
          KIT_CO_ASSIGN_OR_RETURN(auto s, co_await c->OpenStream(nullptr));
          // A QUIC peer learns of a new stream only from a frame on it, so without this byte the
          // server would stay in AcceptStream.
          std::vector<std::byte> hello(1, std::byte{1});
          KIT_CO_TRY(co_await s->Write(hello));
          std::vector<std::byte> buf(256 * 1024);
          for (;;) {
            auto n = co_await s->Read(buf);
            // End of stream and a broken connection both leave the loop here; comparing got with
            // kBytes afterwards tells them apart.
            if (!n) break;
            got += *n;
          }
          c->Close();
          co_return kit::Ok();
        },
        cex);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    if (!r || got != kBytes) {
      state.SkipWithError("transfer failed");
      return;
    }
    (void)kit::async::RunSync(
        nullptr,
        [&]() -> Task<Status> {
          // Runs on the server's executor, where the listener was created, and after both
          // readings, so closing is not part of the figures.
          listener->Close();
          co_return kit::Ok();
        },
        sex);
    Report(state, secs, cpu);
  }
}
BENCHMARK(BM_KitQuic)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
