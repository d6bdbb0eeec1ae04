// The local proxy port, measured in one run on one machine:
//   download   a large download (server to client) without proxy, through a minimal blocking
//              relay (the baseline any relay hop costs), through the mixed port with SOCKS5 and
//              with HTTP CONNECT, and through microsocks (a peer SOCKS5 server) when installed
//   connect    new connections per second through SOCKS5: mixed port against microsocks
// then the memory per idle connection relayed by the mixed port.
// The mixed inbound hands every connection to a router that dials the destination directly,
// reports the outcome to the inbound and relays with kit::net::Relay, as the connection manager
// does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "pelorix/common/listener/listener.h"
#include "pelorix/protocol/mixed/mixed.h"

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
  if (via == Via::kDirect) return Connect(target);
  int fd = Connect(proxy);
  if (fd < 0) return -1;
  bool ok = true;
  if (via == Via::kSocks5 || via == Via::kMicrosocks) ok = Socks5Connect(fd, target);
  if (via == Via::kHttpConnect) ok = HttpConnect(fd, target);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- the mixed port ---------------------------------------------------------------------------

class DirectRouter final : public pelorix::adapter::ConnectionRouterEx {
 public:
  std::atomic<size_t> active{0};

  void RouteConnectionEx(pelorix::adapter::ContextPtr ctx, kit::net::ConnPtr conn,
                         pelorix::adapter::InboundContext metadata,
                         pelorix::adapter::CloseHandler on_close) override {
    kit::async::Spawn(pelorix::common::listener::LoopOf(ctx),
                      Serve(ctx, conn, metadata.destination, std::move(on_close)));
  }
  void RoutePacketConnectionEx(pelorix::adapter::ContextPtr, kit::net::PacketConnPtr conn,
                               pelorix::adapter::InboundContext,
                               pelorix::adapter::CloseHandler on_close) override {
    conn->Close();
    if (on_close) on_close(kit::Error("no packets here"));
  }

 private:
  kit::net::Task<void> Serve(pelorix::adapter::ContextPtr ctx, kit::net::ConnPtr conn,
                             Socksaddr destination, pelorix::adapter::CloseHandler on_close) {
    auto remote = co_await kit::net::DialTcp(ctx, destination);
    if (!remote) {
      if (auto* f = kit::net::FindLayer<kit::net::HandshakeFailureReporter>(conn.get())) {
        (void)co_await f->HandshakeFailure(remote.error());
      }
      conn->Close();
      if (on_close) on_close(remote.error());
      co_return;
    }
    if (auto* r = kit::net::FindLayer<kit::net::HandshakeSuccessReporter>(conn.get())) {
      (void)co_await r->HandshakeSuccess();
    }
    ++active;
    auto st = co_await kit::net::Relay(conn, *remote);
    --active;
    if (on_close) on_close(st ? kit::Error() : st.error());
  }
};

struct MixedPort {
  DirectRouter router;
  std::shared_ptr<pelorix::protocol::mixed::Inbound> inbound;
  MixedPort() {
    pelorix::option::HTTPMixedInboundOptions o;
    auto in = pelorix::protocol::mixed::NewInboundWithRouter(nullptr, &router, nullptr,
                                                             "mixed-in", o);
    if (!in || !(*in)->Start(pelorix::adapter::StartStage::kStart)) {
      std::fprintf(stderr, "mixed inbound did not start\n");
      std::abort();
    }
    inbound = *in;
  }
  ~MixedPort() { (void)inbound->Close(); }
  uint16_t Port() const { return inbound->Addr().Port(); }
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
double IdleBytesPerConn(int n) {
  qv::bench::HoldingSink sink(static_cast<size_t>(n) * 2);
  MixedPort mixed;
  return qv::bench::IdleGrowthPerConn(
      n, sink, [&] { return Open(Via::kSocks5, mixed.Port(), sink.Port()); },
      [&] { return mixed.router.active.load(); });
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  // The idle-memory child forks before any loop thread exists.
  constexpr int kIdle = 2000;
  const double idle = qv::bench::InFreshProcess([] { return IdleBytesPerConn(kIdle); });

  for (Via v : {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kHttpConnect, Via::kMicrosocks}) {
    qv::bench::RegisterManual(std::string("download/") + ViaName(v), 5, BM_Download, v);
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
                v == Via::kSocks5 || v == Via::kHttpConnect ? " (aim 0.90)" : "");
  }
  std::printf("\nnew connections per second through SOCKS5 (8 clients):\n");
  for (Via v : {Via::kSocks5, Via::kMicrosocks}) {
    std::printf("  %-22s %8.0f\n", ViaName(v), Best(std::string("connect/") + ViaName(v)));
  }
  std::printf("\nmemory per idle connection through the mixed port (%d connections, RSS growth):\n",
              kIdle);
  std::printf("  %.0f bytes (aim < 16384)\n", idle);
  return 0;
}
