// The local proxy port, measured in one run on one machine:
//   download   a large download (server to client) without proxy, through a minimal splice
//              relay (the baseline any relay hop costs), through the mixed port with SOCKS5 and
//              with HTTP CONNECT, and through microsocks (a peer SOCKS5 server) when installed
//   parallel   the same bytes over 16 and over 64 connections at once, with the CPU time the
//              whole process spent per GiB, the proxy's own (the threads it started, or the
//              peer's process) and when the last stream got its first byte
//   connect    new connections per second through SOCKS5: the mixed port against the peer
//              SOCKS5 servers installed (microsocks, dante, v2ray)
//   syscalls   system calls per connection (strace -c on the proxy's threads or processes
//              while a fixed number of SOCKS5 connections, each a 1-byte exchange, runs),
//              beside the connections per second of the connect figures
//   first      new connections per second whose client writes first and waits for the echo:
//              1 byte, a lone 0x00 (which may begin DNS over TCP, so sniffing waits its
//              time-out), two bytes that rule every sniffer out (0x00 0x05: a DNS length under
//              12), a TLS ClientHello, an HTTP request; the mixed port with the app's default
//              configuration (sniffing on) against the same with sniffing off
// then the memory per idle connection relayed by the mixed port.
// The mixed port is a whole platform instance built from the configuration the app writes
// (sniffing on, so every client sends its request at once, as browsers do). It and the minimal
// relay get the same number of threads: one per CPU the benchmark may use (taskset -c 4-7: 4).
// The figures are medians of rounds in which every proxy runs once in turn.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/synth/synth_platform.h"
#include "bench/proxy/mixed_port.h"
#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "libcore/box.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"

namespace {

using kit::net::Socksaddr;
using qv::bench::Connect;
using qv::bench::kBytesPerRun;
using qv::bench::kChunk;
using qv::bench::Median;
using qv::bench::ReadFull;
using qv::bench::Record;
using qv::bench::Socks5Connect;
using qv::bench::SpliceRelay;
using qv::bench::Values;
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
            pthread_setname_np(pthread_self(), "source");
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

bool HttpConnect(int fd, uint16_t port) {
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(port) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (!WriteAll(fd, req.data(), req.size())) return false;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) return false;
    head += c;
  }
  return head.find(" 200 ") != std::string::npos;
}

// The median of the per-round ratios of the figures under `name` to those under `base`; 0 when
// either is missing a round.
double PairedRatio(const std::string& name, const std::string& base) {
  const std::vector<double> v = Values(name), b = Values(base);
  if (v.empty() || v.size() != b.size()) return 0;
  std::vector<double> ratios;
  for (size_t i = 0; i < v.size(); ++i) {
    if (b[i] > 0) ratios.push_back(v[i] / b[i]);
  }
  return Median(ratios);
}

// The threads the mixed port and the minimal relay each get.
size_t Threads() { return std::max<size_t>(qv::bench::AllowedCpus(), 1); }

enum class Via { kDirect, kMinimal, kSocks5, kHttpConnect, kMicrosocks, kDante, kV2ray, kNoSniff };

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
    case Via::kDante:
      return "dante";
    case Via::kV2ray:
      return "v2ray";
    case Via::kNoSniff:
      return "mixed-socks5-nosniff";
  }
  return "?";
}

bool IsPeer(Via v) { return v == Via::kMicrosocks || v == Via::kDante || v == Via::kV2ray; }

// Opens a connection to `target` through the proxy at `proxy` (0: none).
int Open(Via via, uint16_t proxy, uint16_t target) {
  int fd = Connect(via == Via::kDirect ? target : proxy);
  if (fd < 0) return -1;
  bool ok = true;
  if (via == Via::kSocks5 || via == Via::kNoSniff || IsPeer(via)) ok = Socks5Connect(fd, target);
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

using qv::bench::MixedPort;

// A peer SOCKS5 server without authentication on a free loopback port; null when it is not
// installed or did not start.
std::unique_ptr<qv::testing::Peer> StartSocksPeer(Via via) {
  qv::testing::PeerOptions o;
  switch (via) {
    case Via::kMicrosocks:
      o.program = "microsocks";
      o.args = {"-i", "127.0.0.1", "-p", "{port}"};
      break;
    case Via::kDante:
      o.program = "danted";
      o.args = {"-f", "{config}"};
      o.config =
          "logoutput: {dir}/danted.log\n"
          "internal: 127.0.0.1 port = {port}\n"
          "external: 127.0.0.1\n"
          "socksmethod: none\n"
          "user.privileged: root\n"
          "user.unprivileged: nobody\n"
          "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
      break;
    case Via::kV2ray:
      // Closes a connection as soon as both directions ended (its default waits seconds after
      // one ended, which would measure the wait).
      o.program = "v2ray";
      o.args = {"-config", "{config}"};
      o.config_name = "v2ray.json";
      o.config = R"({"log":{"loglevel":"warning"},)"
                 R"("policy":{"levels":{"0":{"uplinkOnly":0,"downlinkOnly":0}}},)"
                 R"("inbounds":[{"listen":"127.0.0.1","port":{port},"protocol":"socks",)"
                 R"("settings":{"udp":false}}],"outbounds":[{"protocol":"freedom"}]})";
      break;
    default:
      return nullptr;
  }
  if (!qv::testing::HaveProgram(o.program)) return nullptr;
  auto peer = qv::testing::Peer::Start(o);
  return peer ? std::move(*peer) : nullptr;
}

// The proxy a benchmark goes through, started for it, with the port to use (0: none).
struct ProxyUnderTest {
  std::unique_ptr<MixedPort> mixed;
  std::unique_ptr<qv::testing::Peer> peer;
  std::unique_ptr<SpliceRelay> minimal;
  Via via;
  uint16_t port = 0;
  // The threads our proxies (the mixed port, the minimal relay) started in this process.
  std::vector<pid_t> threads;

  ProxyUnderTest(Via v, uint16_t target) : via(v) {
    const std::set<pid_t> before = qv::bench::ThreadIds();
    Start(target);
    threads = qv::bench::ThreadsSince(before);
    // Named (as the sources' and the clients' threads are), so that a profile of the benchmark
    // tells whose threads the kernel charged (perf report --sort comm).
    for (pid_t t : threads) {
      std::ofstream("/proc/self/task/" + std::to_string(t) + "/comm")
          << "px-" << std::string(ViaName(via)).substr(0, 12);
    }
  }
  // CPU seconds the proxy has used so far: its threads, or the peer's process (0: no proxy).
  double CpuSeconds() const {
    if (peer) return qv::bench::ProcessCpuSeconds(peer->Pid());
    return qv::bench::ThreadsCpuSeconds(threads);
  }
  void Start(uint16_t target) {
    switch (via) {
      case Via::kDirect:
        break;
      case Via::kMinimal:
        minimal = std::make_unique<SpliceRelay>(target, Threads());
        port = minimal->Port();
        break;
      case Via::kSocks5:
      case Via::kHttpConnect:
      case Via::kNoSniff:
        mixed = std::make_unique<MixedPort>(Threads(), via != Via::kNoSniff);
        port = mixed->Port();
        break;
      case Via::kMicrosocks:
      case Via::kDante:
      case Via::kV2ray:
        peer = StartSocksPeer(via);
        if (peer) port = peer->Port();
        break;
    }
  }
  // False, with the benchmark skipped, when the proxy is not available here.
  bool Ready(benchmark::State& state) {
    if (IsPeer(via) && !peer) {
      state.SkipWithError(
          (std::string(ViaName(via)) + " is not installed or did not start").c_str());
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
    Record(std::string("download/") + ViaName(via), static_cast<double>(kBytesPerRun) / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

// CPU time (user and system) the whole process has used, in seconds: the clients, the source
// and the proxy alike, so that the difference between proxies is the proxy's.
double ProcessCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string ParallelName(int streams, Via via) {
  return "download" + std::to_string(streams) + "/" + ViaName(via);
}

// The same bytes over `streams` connections at once, each carrying its share; records the
// throughput and the process's CPU seconds per GiB.
void BM_DownloadParallel(benchmark::State& state, Via via, int streams) {
  const uint64_t per_stream = kBytesPerRun / static_cast<uint64_t>(streams);
  const uint64_t total_bytes = per_stream * static_cast<uint64_t>(streams);
  Source source(per_stream);
  ProxyUnderTest proxy(via, source.Port());
  if (!proxy.Ready(state)) return;
  for (auto _ : state) {
    std::atomic<uint64_t> total{0};
    std::atomic<int> failed{0};
    const double cpu_start = ProcessCpuSeconds();
    const double proxy_cpu_start = proxy.CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    // When each stream got its first byte: a proxy that serves the streams already running
    // before the new ones' handshakes starts the last ones late.
    std::vector<double> first_byte(static_cast<size_t>(streams), 0);
    for (int i = 0; i < streams; ++i) {
      clients.emplace_back([&, i] {
        pthread_setname_np(pthread_self(), "client");
        int fd = proxy.Open(source.Port());
        if (fd < 0) {
          ++failed;
          return;
        }
        char b;
        if (::read(fd, &b, 1) == 1) {
          first_byte[static_cast<size_t>(i)] = qv::bench::SecondsSince(start);
          total += 1 + qv::bench::Drain(fd);
        }
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    double secs = qv::bench::SecondsSince(start);
    const double cpu = ProcessCpuSeconds() - cpu_start;
    const double proxy_cpu = proxy.CpuSeconds() - proxy_cpu_start;
    if (failed.load() > 0 || total.load() != total_bytes) {
      state.SkipWithError("short download");
      return;
    }
    state.SetIterationTime(secs);
    const double gib = static_cast<double>(total_bytes) / (1 << 30);
    Record(ParallelName(streams, via), static_cast<double>(total_bytes) / secs);
    Record(ParallelName(streams, via) + "/cpu", cpu / gib);
    Record(ParallelName(streams, via) + "/proxy-cpu", proxy_cpu / gib);
    const double last_start = *std::max_element(first_byte.begin(), first_byte.end());
    Record(ParallelName(streams, via) + "/start", last_start * 1e3);
    state.counters["cpu_s/GiB"] = cpu / gib;
    state.counters["proxy_cpu_s/GiB"] = proxy_cpu / gib;
    state.counters["last_first_byte_ms"] = last_start * 1e3;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
}

// New connections through a SOCKS5 server, each waiting for the CONNECT reply and the end sent
// by a destination that closes at once; 8 clients in parallel.
// Runs `clients` threads that each make `per_client` connections with `one` (false: failed),
// and records the rate of those that succeeded under `name`.
template <class Fn>
void MeasureConnectionRate(benchmark::State& state, const std::string& name, int clients,
                           int per_client, const Fn& one) {
  for (auto _ : state) {
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (int i = 0; i < per_client; ++i) {
          if (!one()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    double secs = qv::bench::SecondsSince(start);
    state.SetIterationTime(secs);
    const double rate = (clients * per_client - failed.load()) / secs;
    state.counters["conn/s"] = rate;
    state.counters["failed"] = failed.load();
    Record(name, rate);
  }
}

void BM_Connect(benchmark::State& state, Via via) {
  Source closer(0);
  ProxyUnderTest proxy(via, closer.Port());
  if (!proxy.Ready(state)) return;
  MeasureConnectionRate(state, std::string("connect/") + ViaName(via), 8, 500, [&] {
    int fd = proxy.Open(closer.Port());
    if (fd < 0) return false;
    char b;
    while (::read(fd, &b, 1) > 0) {
    }
    ::close(fd);
    return true;
  });
}

// ---- connections whose client writes first ----------------------------------------------------

// What a client writes first after the proxy's reply.
enum class First { kOneByte, kZeroByte, kTwoBytesNotDns, kTlsHello, kHttp };

const char* FirstName(First f) {
  switch (f) {
    case First::kOneByte:
      return "1-byte";
    case First::kZeroByte:
      return "0x00";
    case First::kTwoBytesNotDns:
      return "0x00-0x05";
    case First::kTlsHello:
      return "tls-hello";
    case First::kHttp:
      return "http";
  }
  return "?";
}

// A TLS 1.3 ClientHello for "example.com", as a browser's first record.
std::string TlsHello() {
  const std::string host = "example.com";
  std::string ext;
  auto u16 = [](std::string& o, size_t v) {
    o.push_back(static_cast<char>(v >> 8));
    o.push_back(static_cast<char>(v & 0xff));
  };
  // server_name
  std::string sni;
  u16(sni, host.size() + 3);
  sni.push_back(0);
  u16(sni, host.size());
  sni += host;
  u16(ext, 0x0000);
  u16(ext, sni.size());
  ext += sni;
  // supported_versions: TLS 1.3
  u16(ext, 0x002b);
  u16(ext, 3);
  ext += std::string("\x02\x03\x04", 3);
  std::string body;
  body += std::string("\x03\x03", 2);
  body += std::string(32, '\x11');  // random
  body.push_back(0);                // no session id
  u16(body, 2);
  body += std::string("\x13\x01", 2);  // TLS_AES_128_GCM_SHA256
  body += std::string("\x01\x00", 2);  // no compression
  u16(body, ext.size());
  body += ext;
  std::string hs;
  hs.push_back(1);  // ClientHello
  hs.push_back(static_cast<char>(body.size() >> 16));
  u16(hs, body.size() & 0xffff);
  hs += body;
  std::string rec = std::string("\x16\x03\x01", 3);
  u16(rec, hs.size());
  return rec + hs;
}

const std::string& FirstBytes(First f) {
  static const std::string one = "q";
  static const std::string zero(1, '\0');
  static const std::string not_dns("\x00\x05", 2);
  static const std::string hello = TlsHello();
  static const std::string http = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  switch (f) {
    case First::kOneByte:
      return one;
    case First::kZeroByte:
      return zero;
    case First::kTwoBytesNotDns:
      return not_dns;
    case First::kTlsHello:
      return hello;
    case First::kHttp:
      return http;
  }
  return one;
}

// Echoes what every accepted connection sends until it closes.
class Echo {
 public:
  Echo()
      : acceptor_([](int c) {
          std::thread([c] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof buf)) > 0) {
              if (!WriteAll(c, buf, static_cast<size_t>(n))) break;
            }
            ::close(c);
          }).detach();
        }) {}
  uint16_t Port() const { return acceptor_.Port(); }

 private:
  qv::bench::Acceptor acceptor_;
};

std::string FirstRecordName(First f, Via via) {
  return std::string("first/") + FirstName(f) + "/" + ViaName(via);
}

// New connections through the mixed port whose client, after the SOCKS5 reply, writes `first`
// and waits for the echo before closing: the proxy must pass the bytes on without waiting for
// more of them. 8 clients in parallel.
void BM_FirstWrite(benchmark::State& state, Via via, First first) {
  Echo echo;
  ProxyUnderTest proxy(via, echo.Port());
  if (!proxy.Ready(state)) return;
  const std::string& bytes = FirstBytes(first);
  // Fewer when each connection may wait the sniff time-out.
  const int per_client = first == First::kZeroByte ? 10 : 250;
  MeasureConnectionRate(state, FirstRecordName(first, via), 8, per_client, [&] {
    std::string back(bytes.size(), '\0');
    int fd = Connect(proxy.port);
    const bool ok = fd >= 0 && Socks5Connect(fd, echo.Port()) &&
                    WriteAll(fd, bytes.data(), bytes.size()) &&
                    ReadFull(fd, back.data(), back.size()) && back == bytes;
    if (fd >= 0) ::close(fd);
    return ok;
  });
}

// ---- system calls per connection ------------------------------------------------------------

// `pid` and every process descended from it (dante serves from child processes).
std::vector<pid_t> ProcessTree(pid_t pid) {
  std::vector<pid_t> tree = {pid};
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::ifstream f("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(f, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      parent_of.emplace_back(p, parent);
    }
    ::closedir(d);
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    for (auto [p, parent] : parent_of) {
      if (parent == tree[i]) tree.push_back(p);
    }
  }
  return tree;
}

// Counts the system calls of the threads or processes in `targets` (with `follow`, also of
// every thread and process they start) while `run` runs; -1 when strace is missing or failed.
template <class Fn>
double CountSyscalls(const std::vector<pid_t>& targets, bool follow, const Fn& run) {
  if (!qv::testing::HaveProgram("strace") || targets.empty()) return -1;
  char path[] = "/tmp/qv-proxy-bench-strace.XXXXXX";
  const int out = ::mkstemp(path);
  if (out < 0) return -1;
  ::close(out);
  std::vector<std::string> args = {"strace", "-c", "-o", path};
  if (follow) args.push_back("-f");
  for (pid_t t : targets) {
    args.push_back("-p");
    args.push_back(std::to_string(t));
  }
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (tracer < 0) return -1;
  // strace attaches within this; the connections of `run` all fall after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  // The summary's last line: "100.00  <seconds>  <usecs/call>  <calls>  [<errors>]  total".
  std::ifstream f(path);
  std::string line, total;
  while (std::getline(f, line)) {
    if (line.find(" total") != std::string::npos) total = line;
  }
  ::unlink(path);
  std::istringstream fields(total);
  std::vector<std::string> v;
  for (std::string w; fields >> w;) v.push_back(w);
  if (v.size() < 5) return -1;
  return std::atof(v[3].c_str());
}

// System calls the proxy makes per SOCKS5 connection (for the minimal relay: per relayed
// connection) whose client writes one byte, waits for its echo and closes; -1: not measured.
double SyscallsPerConnection(Via via) {
  constexpr int kConnections = 200;
  Echo echo;
  const std::set<pid_t> before = qv::bench::ThreadIds();
  ProxyUnderTest proxy(via, echo.Port());
  if (IsPeer(via) && !proxy.peer) return -1;
  const std::string byte = "q";
  auto one = [&] {
    int fd = Connect(proxy.port);
    std::string back(1, '\0');
    const bool ok = fd >= 0 && (via == Via::kMinimal || Socks5Connect(fd, echo.Port())) &&
                    WriteAll(fd, byte.data(), 1) && ReadFull(fd, back.data(), 1) && back == byte;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // Warm up: pools, lazily started threads.
  for (int i = 0; i < 20; ++i) one();
  std::vector<pid_t> targets;
  bool follow = false;
  if (IsPeer(via)) {
    targets = ProcessTree(proxy.peer->Pid());
    follow = true;
  } else {
    // The proxy's own threads in this process: those it started. Not followed, since that
    // would take in every thread of the process, the clients' and the echo server's too.
    targets = qv::bench::ThreadsSince(before);
  }
  int failed = 0;
  const double calls = CountSyscalls(targets, follow, [&] {
    for (int i = 0; i < kConnections; ++i) failed += one() ? 0 : 1;
  });
  if (calls < 0 || failed > 0) return -1;
  return calls / kConnections;
}

// ---- memory per idle relayed connection -------------------------------------------------------

// Opens `n` SOCKS5 connections through the mixed port to a sink that holds them idle; returns
// the growth per connection of the resident memory, of the heap in use (mallinfo2: what the
// connections themselves allocated, without the allocator's slack) and of the descriptors.
struct IdleCost {
  double bytes = 0;
  double heap = 0;
  double descriptors = 0;
};

size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

IdleCost IdleCostPerConn(int n) {
  qv::bench::HoldingSink sink(static_cast<size_t>(n) * 2);
  MixedPort mixed(Threads());
  IdleCost cost;
  size_t fds_before = 0, heap_before = 0;
  cost.bytes = qv::bench::IdleGrowthPerConn(
      n, sink, [&] { return Open(Via::kSocks5, mixed.Port(), sink.Port()); },
      [&] { return sink.Held(); },
      [&](bool after) {
        // The client and sink sockets are this process's too: two per connection.
        if (!after) {
          fds_before = qv::bench::OpenDescriptors();
          heap_before = HeapInUse();
        } else {
          cost.heap = (static_cast<double>(HeapInUse()) - static_cast<double>(heap_before)) / n;
          cost.descriptors = static_cast<double>(qv::bench::OpenDescriptors() - fds_before) / n - 2;
        }
      });
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  // With --benchmark_filter only the chosen benchmarks run: the figures measured outside them
  // (idle memory, system calls) are left out.
  bool filtered = false;
  for (int i = 1; i < argc; ++i) {
    filtered = filtered || std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
  }
  // The idle-memory children fork before any loop thread exists.
  constexpr int kIdle = 2000;
  double idle = -1, idle_heap = -1, idle_fds = -1;
  if (!filtered) {
    idle = qv::bench::InFreshProcess([] { return IdleCostPerConn(kIdle).bytes; });
    idle_heap = qv::bench::InFreshProcess([] { return IdleCostPerConn(kIdle).heap; });
    idle_fds = qv::bench::InFreshProcess([] { return IdleCostPerConn(kIdle).descriptors; });
  }

  const Via singles[] = {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kHttpConnect,
                         Via::kMicrosocks};
  const Via parallels[] = {Via::kDirect, Via::kMinimal, Via::kSocks5, Via::kMicrosocks};
  const Via socks[] = {Via::kSocks5, Via::kMinimal, Via::kMicrosocks, Via::kDante, Via::kV2ray};
  // In rounds, each proxy once per round in turn, so that a change in the machine's load hits
  // all of a round alike; the ratios are taken per round.
  constexpr int kRounds = 5;
  constexpr int kConnectRounds = 3;
  for (int r = 0; r < kRounds; ++r) {
    for (Via v : singles) {
      qv::bench::RegisterManual(std::string("download/") + ViaName(v), 1, BM_Download, v);
    }
  }
  const int stream_counts[] = {16, 64};
  for (int streams : stream_counts) {
    for (int r = 0; r < kRounds; ++r) {
      for (Via v : parallels) {
        qv::bench::RegisterManual(ParallelName(streams, v), 1, BM_DownloadParallel, v, streams);
      }
    }
  }
  for (int r = 0; r < kConnectRounds; ++r) {
    for (Via v : socks) {
      qv::bench::RegisterManual(std::string("connect/") + ViaName(v), 1, BM_Connect, v);
    }
  }
  const First firsts[] = {First::kOneByte, First::kZeroByte, First::kTwoBytesNotDns,
                          First::kTlsHello, First::kHttp};
  const Via sniffing[] = {Via::kSocks5, Via::kNoSniff};
  for (int r = 0; r < kConnectRounds; ++r) {
    for (First f : firsts) {
      for (Via v : sniffing) {
        qv::bench::RegisterManual(FirstRecordName(f, v), 1, BM_FirstWrite, v, f);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Counted after the timed runs: a traced proxy is slow, and its figures are not timed.
  std::vector<double> syscalls;
  for (Via v : socks) syscalls.push_back(filtered ? -1 : SyscallsPerConnection(v));

  std::printf(
      "\nthreads: %zu loops for the mixed port, %zu epoll threads for the minimal splice "
      "relay (one per CPU allowed)\n",
      Threads(), Threads());
  auto median = [](const std::string& name) { return Median(Values(name)); };
  std::printf(
      "\ndownload of 1 GiB, median of %d rounds (GiB/s), and the median of the per-round "
      "ratios to the minimal relay:\n",
      kRounds);
  for (Via v : singles) {
    const std::string name = std::string("download/") + ViaName(v);
    std::printf("  %-22s %6.2f  %.2f%s\n", ViaName(v), median(name) / (1 << 30),
                PairedRatio(name, "download/minimal"),
                v == Via::kSocks5 || v == Via::kHttpConnect ? " (aim 0.95 single stream)" : "");
  }
  for (int streams : stream_counts) {
    std::printf(
        "\n%d parallel downloads of %llu MiB each, median of %d rounds (GiB/s), the ratio "
        "to the minimal relay, the process's CPU seconds per GiB, the proxy's own (its "
        "threads, or the peer's process) with the median of its per-round ratios to the "
        "minimal relay's, and when the last stream got its first byte:\n",
        streams, static_cast<unsigned long long>(kBytesPerRun / streams >> 20), kRounds);
    for (Via v : parallels) {
      const std::string name = ParallelName(streams, v);
      // A peer runs in a process of its own: its CPU is not the benchmark process's.
      const std::string cpu =
          IsPeer(v) ? std::string("    -") : fmt::format("{:5.2f}", median(name + "/cpu"));
      const std::string minimal = ParallelName(streams, Via::kMinimal);
      std::printf("  %-22s %6.2f  %.2f  %s s/GiB  proxy %5.2f s/GiB %.2f  %5.0f ms%s\n", ViaName(v),
                  median(name) / (1 << 30), PairedRatio(name, minimal), cpu.c_str(),
                  median(name + "/proxy-cpu"),
                  PairedRatio(name + "/proxy-cpu", minimal + "/proxy-cpu"), median(name + "/start"),
                  v == Via::kSocks5 ? " (aim 0.95; proxy CPU aim <= 1.1)" : "");
    }
  }
  std::printf(
      "\nnew connections per second through SOCKS5 (8 clients; the minimal relay: "
      "without SOCKS5), median of %d rounds, the mixed port's ratio to each (0: not "
      "installed), and the proxy's system calls per connection of a 1-byte exchange "
      "(strace -c over 200 connections; -: not measured):\n",
      kConnectRounds);
  for (size_t i = 0; i < std::size(socks); ++i) {
    const Via v = socks[i];
    const std::string name = std::string("connect/") + ViaName(v);
    const std::string calls =
        syscalls[i] < 0 ? std::string("     -") : fmt::format("{:6.1f}", syscalls[i]);
    std::printf("  %-22s %8.0f  %.2f  %s syscalls/conn%s\n", ViaName(v), median(name),
                PairedRatio("connect/mixed-socks5", name), calls.c_str(),
                v == Via::kSocks5 ? " (aim <= 40)" : (v == Via::kMinimal ? "" : " (aim > 1)"));
  }
  std::printf(
      "\nnew connections per second whose client writes first and waits for the echo "
      "(8 clients), median of %d rounds, sniffing on (the app's default) and off, and "
      "the ratio on/off:\n",
      kConnectRounds);
  for (First f : firsts) {
    const std::string on = FirstRecordName(f, Via::kSocks5);
    const std::string off = FirstRecordName(f, Via::kNoSniff);
    // A lone 0x00 may be the first byte of a DNS-over-TCP length: sniffing rightly waits.
    const char* aim = f == First::kZeroByte ? "(waits the sniff time-out)" : "(aim 0.90)";
    std::printf("  %-10s %8.0f %8.0f  %.2f %s\n", FirstName(f), median(on), median(off),
                PairedRatio(on, off), aim);
  }
  std::printf("\nmemory per idle connection through the mixed port (%d connections):\n", kIdle);
  std::printf(
      "  %.0f bytes RSS growth (aim < 12288), %.0f bytes heap in use, %.2f descriptors "
      "(aim 2)\n",
      idle, idle_heap, idle_fds);
  return 0;
}
