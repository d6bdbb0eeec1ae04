// The local proxy port, measured in one run on one machine:
//   download   a large download (server to client) without proxy, through a minimal blocking
//              relay (the baseline any relay hop costs), through the mixed port with SOCKS5 and
//              with HTTP CONNECT, and through microsocks (a peer SOCKS5 server) when installed
//   connect    new connections per second through SOCKS5: mixed port against microsocks
// then the memory per idle connection relayed by the mixed port.
// The mixed port is a whole platform instance built from the configuration the app writes
// (sniffing on, so every client sends its request at once, as browsers do).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/synth_platform.h"
#include "bench/support/bench_support.h"
#include "libcore/box.h"

namespace {

using kit::net::Socksaddr;
using qv::bench::Best;
using qv::bench::Connect;
using qv::bench::kBytesPerRun;
using qv::bench::kChunk;
using qv::bench::MinimalRelay;
using qv::bench::ReadFull;
using qv::bench::RecordBest;
using qv::bench::WriteAll;

// ---- the servers ------------------------------------------------------------------------------

// Serves every accepted connection: `bytes` of data, then the end (0: close at once). Runs until
// destroyed.
class Source {
 public:
  explicit Source(uint64_t bytes)
      : acceptor_([bytes](int c) {
          if (bytes == 0) {
            ::close(c);
            return;
          }
          std::thread([c, bytes] {
            std::vector<char> data(kChunk, 'x');
            for (uint64_t sent = 0; sent < bytes; sent += kChunk) {
              if (!WriteAll(c, data.data(), kChunk)) break;
            }
            // The client's request is read before the close, so that the end is a clean one
            // and not a reset that could cut the data short.
            ::shutdown(c, SHUT_WR);
            while (::read(c, data.data(), data.size()) > 0) {
            }
            ::close(c);
          }).detach();
        }) {}
  uint16_t Port() const { return acceptor_.Port(); }

 private:
  qv::bench::Acceptor acceptor_;
};

// ---- the proxy handshakes of a client ---------------------------------------------------------

// SOCKS5 without authentication, CONNECT to 127.0.0.1:port; true once the reply says success.
bool Socks5Connect(int fd, uint16_t port) {
  const unsigned char greet[] = {5, 1, 0};
  unsigned char reply[10];
  if (!WriteAll(fd, greet, sizeof(greet)) || !ReadFull(fd, reply, 2) || reply[1] != 0) {
    return false;
  }
  unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                         static_cast<unsigned char>(port & 0xff)};
  return WriteAll(fd, req, sizeof(req)) && ReadFull(fd, reply, 10) && reply[1] == 0;
}

bool HttpConnect(int fd, uint16_t port) {
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n\r\n";
  if (!WriteAll(fd, req.data(), req.size())) return false;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) return false;
    head += c;
  }
  return head.find(" 200 ") != std::string::npos;
}

enum class Via { kDirect, kMinimal, kSocks5, kHttpConnect, kMicrosocks };

const char* ViaName(Via v) {
  switch (v) {
    case Via::kDirect:
      return "direct";
    case Via::kMinimal:
      return "minimal";
    case Via::kSocks5:
      return "mixed-socks5";
    case Via::kHttpConnect:
      return "mixed-http-connect";
    case Via::kMicrosocks:
      return "microsocks";
  }
  return "?";
}

// Opens a connection to `target` through the proxy at `proxy` (0: none).
int Open(Via via, uint16_t proxy, uint16_t target) {
  int fd = Connect(via == Via::kDirect ? target : proxy);
  if (fd < 0) return -1;
  bool ok = true;
  if (via == Via::kSocks5 || via == Via::kMicrosocks) ok = Socks5Connect(fd, target);
  if (via == Via::kHttpConnect) ok = HttpConnect(fd, target);
  // The client speaks first, as a browser does; the servers here do not read it.
  static const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!ok || !WriteAll(fd, kRequest.data(), kRequest.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- the mixed port ---------------------------------------------------------------------------

// A whole platform instance from the configuration the app writes for a connection in mixed
// mode with a direct profile: the mixed inbound, the router with its sniff, DNS and
// private-address rules, the connection manager and the direct outbound.
struct MixedPort {
  std::shared_ptr<libcore::BoxInstance> instance;
  uint16_t port = 0;
  MixedPort() {
    int probe = qv::bench::Listen(&port);
    ::close(probe);
    app::Settings s;
    s.mode = "mixed";
    s.mixedPort = port;
    s.logLevel = "error";
    app::Profile p;
    p.id = "direct";
    p.type = "direct";
    p.outbound = nlohmann::json{{"type", "direct"}, {"tag", "direct-profile"}};
    auto config = app::buildClientConfig(p, s, "");
    if (config) {
      if (auto made = libcore::NewPelorixInstance(config->platform)) instance = *made;
    }
    if (!instance || !instance->Start()) {
      std::fprintf(stderr, "platform instance did not start\n");
      std::abort();
    }
  }
  ~MixedPort() { (void)instance->Close(); }
  uint16_t Port() const { return port; }
};

// microsocks on a free port, when installed.
class Microsocks {
 public:
  Microsocks() {
    uint16_t port = 0;
    int probe = qv::bench::Listen(&port);
    ::close(probe);
    pid_ = ::fork();
    if (pid_ == 0) {
      // It logs every connection; that is not part of the figures.
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      std::string p = std::to_string(port);
      ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        port_ = port;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t Port() const { return port_; }  // 0: not running

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The proxy a benchmark goes through, started for it, with the port to use (0: none).
struct ProxyUnderTest {
  MixedPort mixed;
  Microsocks micro;
  std::unique_ptr<MinimalRelay> minimal;
  Via via;
  uint16_t port = 0;

  ProxyUnderTest(Via v, uint16_t target) : via(v) {
    switch (via) {
      case Via::kDirect:
        break;
      case Via::kMinimal:
        minimal = std::make_unique<MinimalRelay>(target);
        port = minimal->Port();
        break;
      case Via::kSocks5:
      case Via::kHttpConnect:
        port = mixed.Port();
        break;
      case Via::kMicrosocks:
        port = micro.Port();
        break;
    }
  }
  // False, with the benchmark skipped, when the proxy is not available here.
  bool Ready(benchmark::State& state) {
    if (via == Via::kMicrosocks && micro.Port() == 0) {
      state.SkipWithError("microsocks is not installed");
      return false;
    }
    return true;
  }
  int Open(uint16_t target) const { return ::Open(via, port, target); }
};

void BM_Download(benchmark::State& state, Via via) {
  Source source(kBytesPerRun);
  ProxyUnderTest proxy(via, source.Port());
  if (!proxy.Ready(state)) return;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = proxy.Open(source.Port());
    if (fd < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    const uint64_t got = qv::bench::Drain(fd);
    ::close(fd);
    double secs = qv::bench::SecondsSince(start);
    if (got != kBytesPerRun) {
      state.SkipWithError("short download");
      return;
    }
    state.SetIterationTime(secs);
    RecordBest(std::string("download/") + ViaName(via), static_cast<double>(kBytesPerRun) / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

// The same bytes over 16 connections at once, each carrying a sixteenth.
void BM_Download16(benchmark::State& state, Via via) {
  constexpr int kStreams = 16;
  constexpr uint64_t kPerStream = kBytesPerRun / kStreams;
  Source source(kPerStream);
  ProxyUnderTest proxy(via, source.Port());
  if (!proxy.Ready(state)) return;
  for (auto _ : state) {
    std::atomic<uint64_t> total{0};
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.emplace_back([&] {
        int fd = proxy.Open(source.Port());
        if (fd < 0) {
          ++failed;
          return;
        }
        total += qv::bench::Drain(fd);
        ::close(fd);
      });
    }
    for (auto& t : streams) t.join();
    double secs = qv::bench::SecondsSince(start);
    if (failed.load() > 0 || total.load() != kBytesPerRun) {
      state.SkipWithError("short download");
      return;
    }
    state.SetIterationTime(secs);
    RecordBest(std::string("download16/") + ViaName(via),
               static_cast<double>(kBytesPerRun) / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

// New connections through a SOCKS5 server, each waiting for the CONNECT reply and the end sent
// by a destination that closes at once; 8 clients in parallel.
void BM_Connect(benchmark::State& state, Via via) {
  Source closer(0);
  ProxyUnderTest proxy(via, closer.Port());
  if (!proxy.Ready(state)) return;
  constexpr int kClients = 8;
  constexpr int kPerClient = 500;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        char b;
        for (int i = 0; i < kPerClient; ++i) {
          int fd = proxy.Open(closer.Port());
          if (fd < 0) {
            ++failed;
            continue;
          }
          while (::read(fd, &b, 1) > 0) {
          }
          ::close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    double secs = qv::bench::SecondsSince(start);
    state.SetIterationTime(secs);
    const double rate = (kClients * kPerClient - failed.load()) / secs;
    state.counters["conn/s"] = rate;
    state.counters["failed"] = failed.load();
    RecordBest(std::string("connect/") + ViaName(via), rate);
  }
}

// ---- memory per idle relayed connection -------------------------------------------------------

// Opens `n` SOCKS5 connections through the mixed port to a sink that holds them idle; returns
// the RSS growth per connection.
struct IdleCost {
  double bytes = 0;
  double descriptors = 0;
};

IdleCost IdleCostPerConn(int n) {
  qv::bench::HoldingSink sink(static_cast<size_t>(n) * 2);
  MixedPort mixed;
  IdleCost cost;
  size_t fds_before = 0;
  cost.bytes = qv::bench::IdleGrowthPerConn(
      n, sink, [&] { return Open(Via::kSocks5, mixed.Port(), sink.Port()); },
      [&] { return sink.Held(); },
      [&](bool after) {
        // The client and sink sockets are this process's too: two per connection.
        if (!after) {
          fds_before = qv::bench::OpenDescriptors();
        } else {
          cost.descriptors =
              static_cast<double>(qv::bench::OpenDescriptors() - fds_before) / n - 2;
        }
      });
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  // The idle-memory child forks before any loop thread exists.
  constexpr int kIdle = 2000;
  const double idle = qv::bench::InFreshProcess([] { return IdleCostPerConn(kIdle).bytes; });
  const double idle_fds =
      qv::bench::InFreshProcess([] { return IdleCostPerConn(kIdle).descriptors; });

  for (Via v : {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kHttpConnect, Via::kMicrosocks}) {
    qv::bench::RegisterManual(std::string("download/") + ViaName(v), 5, BM_Download, v);
  }
  for (Via v : {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kMicrosocks}) {
    qv::bench::RegisterManual(std::string("download16/") + ViaName(v), 5, BM_Download16, v);
  }
  for (Via v : {Via::kSocks5, Via::kMicrosocks}) {
    qv::bench::RegisterManual(std::string("connect/") + ViaName(v), 3, BM_Connect, v);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double minimal = Best("download/minimal");
  std::printf("\ndownload of 1 GiB (best of 5, GiB/s) and ratio to the minimal relay:\n");
  for (Via v : {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kHttpConnect, Via::kMicrosocks}) {
    const double bps = Best(std::string("download/") + ViaName(v));
    std::printf("  %-22s %6.2f  %.2f%s\n", ViaName(v), bps / (1 << 30),
                minimal > 0 ? bps / minimal : 0.0,
                v == Via::kSocks5 || v == Via::kHttpConnect ? " (aim 0.95 single stream)" : "");
  }
  const double minimal16 = Best("download16/minimal");
  std::printf("\n16 parallel downloads of 64 MiB (best of 5, GiB/s), ratio to the minimal one:\n");
  for (Via v : {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kMicrosocks}) {
    const double bps = Best(std::string("download16/") + ViaName(v));
    std::printf("  %-22s %6.2f  %.2f%s\n", ViaName(v), bps / (1 << 30),
                minimal16 > 0 ? bps / minimal16 : 0.0, v == Via::kSocks5 ? " (aim 0.90)" : "");
  }
  std::printf("\nnew connections per second through SOCKS5 (8 clients):\n");
  for (Via v : {Via::kSocks5, Via::kMicrosocks}) {
    std::printf("  %-22s %8.0f\n", ViaName(v), Best(std::string("connect/") + ViaName(v)));
  }
  std::printf("\nmemory per idle connection through the mixed port (%d connections, RSS growth):\n",
              kIdle);
  std::printf("  %.0f bytes (aim < 12288), %.2f descriptors (aim 2)\n", idle, idle_fds);
  return 0;
}
