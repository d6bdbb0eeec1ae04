// Relay throughput and memory, measured in one run on one machine:
//   direct     sender -> receiver over loopback (the ceiling)
//   minimal    a plain relay: two threads per connection, blocking 64 KiB reads and writes (the
//              baseline any relay hop costs)
//   relay      kit::net::Relay, splice and copy paths, 1 and 4 loops
// each with 1 and 16 parallel streams; then the memory per idle relayed connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"

namespace {

using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::Task;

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

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies until end of stream, then half-closes the destination.
void PumpBlocking(int from, int to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0 || !WriteAll(to, buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// A sink: accepts `streams` connections and reads each to its end.
class Sink {
 public:
  explicit Sink(int streams) : streams_(streams) { fd_ = Listen(&port_); }
  ~Sink() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  void Start() {
    thread_ = std::thread([this] {
      std::vector<std::thread> readers;
      for (int i = 0; i < streams_; ++i) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        readers.emplace_back([c] {
          std::vector<char> buf(kChunk);
          while (::read(c, buf.data(), buf.size()) > 0) {
          }
          ::close(c);
        });
      }
      for (auto& r : readers) r.join();
    });
  }
  void Wait() { thread_.join(); }

 private:
  int streams_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sends `total` bytes split over `streams` connections to `port`; returns seconds taken until
// the sink has read everything.
double Transfer(uint16_t port, Sink& sink, int streams, uint64_t total) {
  std::vector<char> data(kChunk, 'x');
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back([&, per = total / streams] {
      int fd = Connect(port);
      if (fd < 0) return;
      for (uint64_t sent = 0; sent < per; sent += kChunk) WriteAll(fd, data.data(), kChunk);
      ::shutdown(fd, SHUT_WR);
      char b;
      while (::read(fd, &b, 1) > 0) {
      }
      ::close(fd);
    });
  }
  for (auto& s : senders) s.join();
  sink.Wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- the middle hops --------------------------------------------------------------------------

class MinimalRelay {
 public:
  MinimalRelay(uint16_t upstream, int streams) : upstream_(upstream), streams_(streams) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      std::vector<std::thread> pumps;
      for (int i = 0; i < streams_; ++i) {
        int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) break;
        int out = Connect(upstream_);
        pumps.emplace_back([in, out] {
          std::thread back(PumpBlocking, out, in);
          PumpBlocking(in, out);
          back.join();
          ::close(in);
          ::close(out);
        });
      }
      for (auto& p : pumps) p.join();
    });
  }
  ~MinimalRelay() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t upstream_;
  int streams_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

class OurRelay {
 public:
  OurRelay(kit::async::Runtime& rt, uint16_t upstream, bool splice)
      : rt_(rt), upstream_(kit::net::IpAddr::Loopback4(), upstream), splice_(splice) {
    auto ln = kit::net::ListenTcp(rt_.ExecutorAt(0), Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    if (!ln) {
      std::fprintf(stderr, "listen: %s\n", ln.error().Message().c_str());
      std::abort();
    }
    ln_ = *ln;
    kit::async::Spawn(rt_.ExecutorAt(0), AcceptLoop());
  }
  ~OurRelay() { ln_->Close(); }
  uint16_t Port() const { return ln_->Addr().Port(); }
  size_t Active() const { return active_; }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      auto loop = rt_.NextExecutor();
      auto c = co_await ln_->Accept(loop);
      if (!c) co_return;
      kit::async::Spawn(loop, Serve(*c));
    }
  }
  Task<void> Serve(ConnPtr in) {
    auto ctx = kit::async::Context::Background();
    auto out = co_await kit::net::DialTcp(ctx, upstream_);
    if (!out) {
      in->Close();
      co_return;
    }
    ++active_;
    kit::net::RelayOptions o;
    o.allow_splice = splice_;
    uint64_t* counted = &counted_;
    o.on_bytes = [counted](bool, size_t n) { *counted += n; };
    (void)co_await kit::net::Relay(in, *out, o);
    --active_;
  }

  kit::async::Runtime& rt_;
  Socksaddr upstream_;
  bool splice_;
  kit::net::TcpListenerPtr ln_;
  std::atomic<size_t> active_{0};
  uint64_t counted_ = 0;  // only to make the callback do some work, as a real one would
};

// ---- benchmarks -------------------------------------------------------------------------------

enum class Mode { kDirect, kMinimal, kSplice, kCopy };

std::mutex results_mu;
std::map<std::string, double> results;  // name -> bytes per second (best run)

void Record(const std::string& name, double bps) {
  std::lock_guard lock(results_mu);
  results[name] = std::max(results[name], bps);
}

std::string Name(Mode m, int loops, int streams) {
  const char* mode = m == Mode::kDirect    ? "direct"
                     : m == Mode::kMinimal ? "minimal"
                     : m == Mode::kSplice  ? "splice"
                                           : "copy";
  if (m == Mode::kDirect || m == Mode::kMinimal) return fmt::format("{}/streams:{}", mode, streams);
  return fmt::format("{}/loops:{}/streams:{}", mode, loops, streams);
}

void BM_Transfer(benchmark::State& state, Mode mode, int loops, int streams) {
  for (auto _ : state) {
    Sink sink(streams);
    sink.Start();
    double secs = 0;
    if (mode == Mode::kDirect) {
      secs = Transfer(sink.Port(), sink, streams, kBytesPerRun);
    } else if (mode == Mode::kMinimal) {
      MinimalRelay relay(sink.Port(), streams);
      secs = Transfer(relay.Port(), sink, streams, kBytesPerRun);
    } else {
      kit::async::Runtime rt(static_cast<size_t>(loops));
      {
        OurRelay relay(rt, sink.Port(), mode == Mode::kSplice);
        secs = Transfer(relay.Port(), sink, streams, kBytesPerRun);
      }
      rt.Stop();
    }
    state.SetIterationTime(secs);
    Record(Name(mode, loops, streams), static_cast<double>(kBytesPerRun) / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

// ---- memory per idle relayed connection -------------------------------------------------------

size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Opens `n` connections through the relay to a sink that accepts and holds them idle, and
// returns the RSS growth per connection.
double IdleBytesPerConn(bool splice, int n) {
  uint16_t sink_port = 0;
  int sink_fd = Listen(&sink_port);
  std::vector<int> held;
  std::mutex held_mu;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      int c = ::accept4(sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::lock_guard lock(held_mu);
      held.push_back(c);
    }
  });
  held.reserve(static_cast<size_t>(n) * 2);
  std::vector<int> clients;
  clients.reserve(static_cast<size_t>(n) * 2);
  kit::async::Runtime rt(1);
  double per = 0;
  {
    OurRelay relay(rt, sink_port, splice);
    auto open = [&](int count) {
      for (int i = 0; i < count; ++i) clients.push_back(Connect(relay.Port()));
      while (relay.Active() < clients.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
      // The far side ends too, so that every relayed connection finishes both directions.
      std::lock_guard lock(held_mu);
      for (int fd : held) ::close(fd);
      held.clear();
    }
    while (relay.Active() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rt.Stop();
  stop = true;
  ::shutdown(sink_fd, SHUT_RDWR);
  ::close(sink_fd);
  acceptor.join();
  for (int fd : held) ::close(fd);
  return per;
}

// Measures in a child process, so that memory freed by earlier runs does not hide growth.
double InFreshProcess(bool splice, int n) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    double v = IdleBytesPerConn(splice, n);
    (void)!::write(fds[1], &v, sizeof(v));
    ::_exit(0);
  }
  ::close(fds[1]);
  double v = -1;
  if (::read(fds[0], &v, sizeof(v)) != sizeof(v)) v = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  for (int streams : {1, 16}) {
    for (Mode m : {Mode::kDirect, Mode::kMinimal}) {
      benchmark::RegisterBenchmark(Name(m, 0, streams).c_str(), BM_Transfer, m, 0, streams)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
    for (Mode m : {Mode::kSplice, Mode::kCopy}) {
      for (int loops : {1, 4}) {
        benchmark::RegisterBenchmark(Name(m, loops, streams).c_str(), BM_Transfer, m, loops,
                                     streams)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nthroughput (best of 5, GiB/s) and ratio to the minimal relay:\n");
  for (int streams : {1, 16}) {
    double minimal = results[Name(Mode::kMinimal, 0, streams)];
    double direct = results[Name(Mode::kDirect, 0, streams)];
    if (minimal <= 0) continue;
    std::printf("  %-28s %6.2f\n", Name(Mode::kDirect, 0, streams).c_str(), direct / (1 << 30));
    std::printf("  %-28s %6.2f  1.00\n", Name(Mode::kMinimal, 0, streams).c_str(),
                minimal / (1 << 30));
    for (Mode m : {Mode::kSplice, Mode::kCopy}) {
      for (int loops : {1, 4}) {
        double v = results[Name(m, loops, streams)];
        std::printf("  %-28s %6.2f  %.2f (aim %.2f)\n", Name(m, loops, streams).c_str(),
                    v / (1 << 30), v / minimal, m == Mode::kSplice ? 0.95 : 0.85);
      }
    }
  }
  constexpr int kIdle = 2000;
  std::printf("\nmemory per idle relayed connection (%d connections, RSS growth):\n", kIdle);
  std::printf("  splice path: %.0f bytes (aim < 16384)\n", InFreshProcess(true, kIdle));
  std::printf("  copy path:   %.0f bytes (aim < 16384)\n", InFreshProcess(false, kIdle));
  return 0;
}
