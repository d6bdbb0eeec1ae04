// The local proxy port, measured in one run on one machine:
//   download   a large download (server to client) without proxy, through a minimal blocking
//              relay (the baseline any relay hop costs), through the mixed port with SOCKS5 and
//              with HTTP CONNECT, and through microsocks (a peer SOCKS5 server) when installed
//   connect    new connections per second through SOCKS5: mixed port against microsocks
// then the memory per idle connection relayed by the mixed port.
// The mixed inbound hands every connection to a router that dials the destination directly,
// reports the outcome to the inbound and relays with kit::net::Relay, as the connection manager
// does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "pelorix/common/listener/listener.h"
#include "pelorix/protocol/mixed/mixed.h"

namespace {

using kit::net::Socksaddr;

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kBytesPerRun = 1ull << 30;

// ---- plain blocking sockets -------------------------------------------------------------------

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::listen(fd, 4096);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void PumpBlocking(int from, int to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0 || !WriteAll(to, buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Serves every accepted connection: `bytes` of data, then the end (0: close at once). Runs until
// destroyed.
class Source {
 public:
  explicit Source(uint64_t bytes) : bytes_(bytes) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        if (bytes_ == 0) {
          ::close(c);
          continue;
        }
        std::thread([c, n = bytes_] {
          std::vector<char> data(kChunk, 'x');
          for (uint64_t sent = 0; sent < n; sent += kChunk) {
            if (!WriteAll(c, data.data(), kChunk)) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  uint64_t bytes_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

class MinimalRelay {
 public:
  explicit MinimalRelay(uint16_t upstream) : upstream_(upstream) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) break;
        int out = Connect(upstream_);
        std::thread([in, out] {
          std::thread back(PumpBlocking, out, in);
          PumpBlocking(in, out);
          back.join();
          ::close(in);
          ::close(out);
        }).detach();
      }
    });
  }
  ~MinimalRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t upstream_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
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
    int probe = Listen(&port);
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

std::mutex results_mu;
std::map<std::string, double> results;  // name -> best value

void Record(const std::string& name, double v) {
  std::lock_guard lock(results_mu);
  results[name] = std::max(results[name], v);
}

uint16_t ProxyPort(Via via, uint16_t target, MixedPort* mixed, Microsocks* micro,
                   std::unique_ptr<MinimalRelay>& minimal) {
  switch (via) {
    case Via::kDirect:
      return 0;
    case Via::kMinimal:
      minimal = std::make_unique<MinimalRelay>(target);
      return minimal->Port();
    case Via::kSocks5:
    case Via::kHttpConnect:
      return mixed->Port();
    case Via::kMicrosocks:
      return micro->Port();
  }
  return 0;
}

void BM_Download(benchmark::State& state, Via via) {
  MixedPort mixed;
  Microsocks micro;
  if (via == Via::kMicrosocks && micro.Port() == 0) {
    state.SkipWithError("microsocks is not installed");
    return;
  }
  Source source(kBytesPerRun);
  std::unique_ptr<MinimalRelay> minimal;
  uint16_t proxy = ProxyPort(via, source.Port(), &mixed, &micro, minimal);
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = Open(via, proxy, source.Port());
    if (fd < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    uint64_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    ::close(fd);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != kBytesPerRun) {
      state.SkipWithError("short download");
      return;
    }
    state.SetIterationTime(secs);
    Record(std::string("download/") + ViaName(via), static_cast<double>(kBytesPerRun) / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

// New connections through a SOCKS5 server, each waiting for the CONNECT reply and the end sent
// by a destination that closes at once; 8 clients in parallel.
void BM_Connect(benchmark::State& state, Via via) {
  MixedPort mixed;
  Microsocks micro;
  if (via == Via::kMicrosocks && micro.Port() == 0) {
    state.SkipWithError("microsocks is not installed");
    return;
  }
  Source closer(0);
  std::unique_ptr<MinimalRelay> minimal;
  const uint16_t proxy = ProxyPort(via, closer.Port(), &mixed, &micro, minimal);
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
          int fd = Open(via, proxy, closer.Port());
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
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    const double rate = (kClients * kPerClient - failed.load()) / secs;
    state.counters["conn/s"] = rate;
    state.counters["failed"] = failed.load();
    Record(std::string("connect/") + ViaName(via), rate);
  }
}

// ---- memory per idle relayed connection -------------------------------------------------------

size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Opens `n` SOCKS5 connections through the mixed port to a sink that holds them idle; returns
// the RSS growth per connection.
double IdleBytesPerConn(int n) {
  uint16_t sink_port = 0;
  int sink_fd = Listen(&sink_port);
  std::vector<int> held;
  std::mutex held_mu;
  std::thread acceptor([&] {
    for (;;) {
      int c = ::accept4(sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::lock_guard lock(held_mu);
      held.push_back(c);
    }
  });
  std::vector<int> clients;
  clients.reserve(static_cast<size_t>(n) + 200);
  double per = 0;
  {
    MixedPort mixed;
    auto open = [&](int count) {
      for (int i = 0; i < count; ++i) clients.push_back(Open(Via::kSocks5, mixed.Port(), sink_port));
      while (mixed.router.active.load() < clients.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    open(200);  // warm-up: pools, tables and the allocator's arenas
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t before = RssBytes();
    open(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t after = RssBytes();
    per = static_cast<double>(after - before) / n;
    for (int fd : clients) ::close(fd);
    {
      std::lock_guard lock(held_mu);
      for (int fd : held) ::close(fd);
      held.clear();
    }
    while (mixed.router.active.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::shutdown(sink_fd, SHUT_RDWR);
  ::close(sink_fd);
  acceptor.join();
  return per;
}

double InFreshProcess(int n) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    double v = IdleBytesPerConn(n);
    (void)!::write(fds[1], &v, sizeof(v));
    ::_exit(0);
  }
  ::close(fds[1]);
  double v = -1;
  if (::read(fds[0], &v, sizeof(v)) != sizeof(v)) v = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  // The idle-memory child forks before any loop thread exists.
  constexpr int kIdle = 2000;
  const double idle = InFreshProcess(kIdle);

  for (Via v : {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kHttpConnect, Via::kMicrosocks}) {
    benchmark::RegisterBenchmark((std::string("download/") + ViaName(v)).c_str(), BM_Download, v)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  for (Via v : {Via::kSocks5, Via::kMicrosocks}) {
    benchmark::RegisterBenchmark((std::string("connect/") + ViaName(v)).c_str(), BM_Connect, v)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double minimal = results["download/minimal"];
  std::printf("\ndownload of 1 GiB (best of 5, GiB/s) and ratio to the minimal relay:\n");
  for (Via v : {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kHttpConnect, Via::kMicrosocks}) {
    const double bps = results[std::string("download/") + ViaName(v)];
    std::printf("  %-22s %6.2f  %.2f%s\n", ViaName(v), bps / (1 << 30),
                minimal > 0 ? bps / minimal : 0.0,
                v == Via::kSocks5 || v == Via::kHttpConnect ? " (aim 0.90)" : "");
  }
  std::printf("\nnew connections per second through SOCKS5 (8 clients):\n");
  for (Via v : {Via::kSocks5, Via::kMicrosocks}) {
    std::printf("  %-22s %8.0f\n", ViaName(v), results[std::string("connect/") + ViaName(v)]);
  }
  std::printf("\nmemory per idle connection through the mixed port (%d connections, RSS growth):\n",
              kIdle);
  std::printf("  %.0f bytes (aim < 16384)\n", idle);
  return 0;
}
