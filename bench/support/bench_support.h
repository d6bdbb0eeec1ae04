// Pieces the throughput and memory benchmarks share: plain blocking loopback sockets, a minimal
// blocking relay as the baseline, idle-memory measurement and the best figure of each run.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench {

inline constexpr size_t kChunk = 64 * 1024;
inline constexpr uint64_t kBytesPerRun = 1ull << 30;

// ---- plain blocking sockets on 127.0.0.1 -------------------------------------------------------

// A listening socket on a kernel-chosen port, stored in *port.
int Listen(uint16_t* port);
// A connected socket with TCP_NODELAY, or -1.
int Connect(uint16_t port);
bool WriteAll(int fd, const void* p, size_t n);
bool ReadFull(int fd, void* p, size_t n);
// Copies until end of stream, then half-closes the destination.
void PumpBlocking(int from, int to);
// Reads until end of stream (or error); returns the bytes read.
uint64_t Drain(int fd);

// Listens on a loopback port and hands every accepted connection to `on_accept`, on one thread,
// until destroyed.
class Acceptor {
 public:
  explicit Acceptor(std::function<void(int)> on_accept);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  uint16_t Port() const { return port_; }
  // Stops accepting and waits for the accept thread; the destructor does it too.
  void Stop();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A child process that sends kBytesPerRun to every connection it accepts, so that its CPU is
// not the benchmark's. Make it before any other thread exists (fork with threads running is not
// safe); it dies with its parent.
class SourceProcess {
 public:
  SourceProcess();
  ~SourceProcess();
  SourceProcess(const SourceProcess&) = delete;
  SourceProcess& operator=(const SourceProcess&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int pid_ = -1;
  uint16_t port_ = 0;
};

// SOCKS5 without authentication, CONNECT to 127.0.0.1:port; true once the reply says success.
bool Socks5Connect(int fd, uint16_t port);

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_THREAD.
double RusageSeconds(int who);

// User and system CPU seconds of another process so far (from /proc); 0 when it is gone.
double ProcessCpuSeconds(pid_t pid);

// The ids of this process's threads now.
std::set<pid_t> ThreadIds();
// The threads of this process started since `before` (ThreadIds()) was taken.
std::vector<pid_t> ThreadsSince(const std::set<pid_t>& before);
// User and system CPU seconds the threads `tids` of this process have used so far (those that
// have ended count nothing).
double ThreadsCpuSeconds(const std::vector<pid_t>& tids);

// CPU seconds of this process less the calling thread's: what a proxy in this process spends
// while the calling thread reads what it relays.
double CpuBesideThisThread();

// The benchmark's runs of a download through a SOCKS5 proxy: each run connects to `socks_port`,
// asks for the source process on `source_port` and reads kBytesPerRun to the end; its time is
// the run's time. `cpu` (a reading in seconds, taken before and after each run) gives the
// counter "cpu_s_per_GiB". False, with the benchmark skipped and the reason given, when a run
// fails.
bool SocksDownloads(benchmark::State& state, uint16_t socks_port, uint16_t source_port,
                    const std::function<double()>& cpu);

// A plain relay: two threads per connection, blocking 64 KiB reads and writes (the baseline any
// relay hop costs).
class MinimalRelay {
 public:
  explicit MinimalRelay(uint16_t upstream);
  ~MinimalRelay();
  uint16_t Port() const { return acceptor_.Port(); }

 private:
  uint16_t upstream_;
  std::vector<std::thread> pumps_;  // touched only by the accept thread until it ended
  Acceptor acceptor_;
};

// A minimal relay on a fixed number of threads: each thread an epoll loop, every connection on
// one of them in turn, bytes moved with splice(2) through a pipe per direction. The baseline for
// a relay given the same number of threads.
class SpliceRelay {
 public:
  SpliceRelay(uint16_t upstream, size_t threads);
  ~SpliceRelay();
  SpliceRelay(const SpliceRelay&) = delete;
  SpliceRelay& operator=(const SpliceRelay&) = delete;
  uint16_t Port() const { return acceptor_ ? acceptor_->Port() : 0; }
  size_t Threads() const { return loops_.size(); }

 private:
  struct Loop;
  uint16_t upstream_;
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_ = 0;  // touched only by the accept thread
  std::unique_ptr<Acceptor> acceptor_;
};

// The CPUs this process may run on (its affinity mask, as taskset sets it).
size_t AllowedCpus();

// Accepts connections and holds them open, idle, until CloseHeld() or destruction.
class HoldingSink {
 public:
  explicit HoldingSink(size_t expected);
  ~HoldingSink();
  uint16_t Port() const { return acceptor_.Port(); }
  void CloseHeld();
  // Connections held now.
  size_t Held();

 private:
  std::mutex mu_;
  std::vector<int> held_;
  Acceptor acceptor_;
};

// ---- measuring --------------------------------------------------------------------------------

double SecondsSince(std::chrono::steady_clock::time_point start);

size_t RssBytes();

// Opens `n` connections with `open` (a connected socket or -1) to the peer of `sink`, after 200
// for warm-up (pools, tables and the allocator's arenas), waiting each time until `active`
// counts them all; returns the RSS growth per connection of the `n`. Afterwards both ends are
// closed and it waits until `active` is 0 again.
// `around`, when given, runs just before the first reading (false) and just after the second
// (true), for measures of its own.
double IdleGrowthPerConn(int n, HoldingSink& sink, const std::function<int()>& open,
                         const std::function<size_t()>& active,
                         const std::function<void(bool after)>& around = {});

// Descriptors this process has open.
size_t OpenDescriptors();

// Runs `measure` in a child process, so that memory freed by earlier runs does not hide growth;
// -1 when the child gave no figure.
double InFreshProcess(const std::function<double()>& measure);

// Keeps every value recorded under each name, in order.
void Record(const std::string& name, double value);
double Best(const std::string& name);
// The values in the order recorded.
std::vector<double> Values(const std::string& name);
// The median of `v` (0 when empty).
double Median(std::vector<double> v);

// Lifts the open-file limit to its maximum (many connections per run).
void RaiseFileLimit();

// Registers a benchmark that reports its own time, in milliseconds, for a fixed number of runs.
template <class Fn, class... Args>
void RegisterManual(const std::string& name, int iterations, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), fn, args...)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}

}  // namespace qv::bench
