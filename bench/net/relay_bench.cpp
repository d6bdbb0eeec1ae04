// Relay throughput and memory, measured in one run on one machine:
//   direct     sender -> receiver over loopback (the ceiling)
//   minimal    a plain relay: two threads per connection, blocking 64 KiB reads and writes (the
//              baseline any relay hop costs)
//   relay      kit::net::Relay, splice and copy paths, 1 and 4 loops
// each with 1 and 16 parallel streams; then the memory per idle relayed connection.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"

namespace {

using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::Task;
using qv::bench::Best;
using qv::bench::Connect;
using qv::bench::kBytesPerRun;
using qv::bench::kChunk;
using qv::bench::Listen;
using qv::bench::MinimalRelay;
using qv::bench::Record;
using qv::bench::WriteAll;

// ---- sender and sink ---------------------------------------------------------------------------

// A sink: accepts `streams` connections and reads each to its end.
class Sink {
 public:
  explicit Sink(int streams) : streams_(streams), first_(static_cast<size_t>(streams)) {
    // Called in the body, not the initializer list: fd_ is declared before port_, so there the
    // port written by Listen would be reset to 0 by port_'s own initializer.
    fd_ = Listen(&port_);
  }
  ~Sink() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  void Start() {
    // Set before the thread exists, so the readers can use it without a lock.
    start_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
      std::vector<std::thread> readers;
      for (int i = 0; i < streams_; ++i) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        // i is the order of acceptance, not the sender's number. Each reader writes just its own
        // slot of first_, which was sized in the constructor and never grows, so no lock is
        // needed.
        readers.emplace_back([this, c, i] {
          char b;
          // Waits for a single byte to time the stream's start, then drains the rest. A stream
          // that ends without data keeps 0 as its time.
          if (::read(c, &b, 1) == 1) {
            first_[static_cast<size_t>(i)] = qv::bench::SecondsSince(start_);
            qv::bench::Drain(c);
          }
          ::close(c);
        });
      }
      for (auto& r : readers) r.join();
    });
  }
  // Must be called once after Start and before the sink is destroyed, since destroying a joinable
  // std::thread ends the process. It also makes first_ complete for LastFirstByte.
  void Wait() { thread_.join(); }
  // When the last stream's first byte arrived, in seconds from Start.
  double LastFirstByte() const { return *std::max_element(first_.begin(), first_.end()); }

 private:
  int streams_;
  std::vector<double> first_;
  std::chrono::steady_clock::time_point start_;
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
    // per is copied into each sender, while data and port are shared by reference, which holds
    // because all senders are joined before the return. 16 streams each take a sixteenth of the
    // total.
    senders.emplace_back([&, per = total / streams] {
      int fd = Connect(port);
      if (fd < 0) return;
      // Whole chunks are written, so a share that is not a multiple of kChunk is rounded up to the
      // next one.
      for (uint64_t sent = 0; sent < per; sent += kChunk) WriteAll(fd, data.data(), kChunk);
      ::shutdown(fd, SHUT_WR);
      char b;
      // After the half-close the sender stays until the other side closes or fails, so its socket
      // is not closed while data may still be on the way.
      while (::read(fd, &b, 1) > 0) {
      }
      ::close(fd);
    });
  }
  for (auto& s : senders) s.join();
  sink.Wait();
  return qv::bench::SecondsSince(start);
}

// ---- the middle hops --------------------------------------------------------------------------

class OurRelay {
 public:
  OurRelay(kit::async::Runtime& rt, uint16_t upstream, bool splice)
      : rt_(rt), upstream_(kit::net::IpAddr::Loopback4(), upstream), splice_(splice) {
    // Port 0 lets the kernel pick a free port, which Port() reads back from the listener.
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
      // The loop is chosen before the accept, so that the connection is accepted for the same
      // executor that Serve then runs on. Connections are thus spread over the runtime's loops.
      auto loop = rt_.NextExecutor();
      auto c = co_await ln_->Accept(loop);
      // An accept error ends the loop for good; no further connection is taken after it.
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
    // Counts connections with both sides open: raised after the dial succeeds and lowered when
    // Relay returns. A failed dial never touches it.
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
  // Atomic because Serve runs on several loops and Active() is read from outside them.
  std::atomic<size_t> active_{0};
  uint64_t counted_ = 0;  // only to make the callback do some work, as a real one would
};

// ---- benchmarks -------------------------------------------------------------------------------

enum class Mode { kDirect, kMinimal, kSplice, kCopy, kEpollSplice };

// The result is both the benchmark's name and the key for Record, Best and Values, so registering
// and reporting must build it from the same arguments. Splice with 4 loops and 16 streams gives
// splice/loops:4/streams:16; direct and minimal leave the loops out, and their callers pass 0.
std::string Name(Mode m, int loops, int streams) {
  const char* mode = m == Mode::kDirect        ? "direct"
                     : m == Mode::kMinimal     ? "minimal"
                     : m == Mode::kEpollSplice ? "epoll-splice"
                     : m == Mode::kSplice      ? "splice"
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
      MinimalRelay relay(sink.Port());
      secs = Transfer(relay.Port(), sink, streams, kBytesPerRun);
    } else if (mode == Mode::kEpollSplice) {
      // Taken after the sink's accept thread has started and before the relay's threads do, so the
      // difference is the relay's threads alone. The senders and the sink's readers start later
      // and are not counted either.
      const std::set<pid_t> before = qv::bench::ThreadIds();
      qv::bench::SpliceRelay relay(sink.Port(), static_cast<size_t>(loops));
      const std::vector<pid_t> threads = qv::bench::ThreadsSince(before);
      const double cpu0 = qv::bench::ThreadsCpuSeconds(threads);
      secs = Transfer(relay.Port(), sink, streams, kBytesPerRun);
      Record(Name(mode, loops, streams) + "/cpu", qv::bench::ThreadsCpuSeconds(threads) - cpu0);
    } else {
      const std::set<pid_t> before = qv::bench::ThreadIds();
      kit::async::Runtime rt(static_cast<size_t>(loops));
      const std::vector<pid_t> threads = qv::bench::ThreadsSince(before);
      const double cpu0 = qv::bench::ThreadsCpuSeconds(threads);
      {
        OurRelay relay(rt, sink.Port(), mode == Mode::kSplice);
        secs = Transfer(relay.Port(), sink, streams, kBytesPerRun);
      }
      Record(Name(mode, loops, streams) + "/cpu", qv::bench::ThreadsCpuSeconds(threads) - cpu0);
      rt.Stop();
    }
    // The time comes from Transfer, so setting up the sink, the relay and the runtime is left out
    // of it.
    state.SetIterationTime(secs);
    Record(Name(mode, loops, streams), static_cast<double>(kBytesPerRun) / secs);
    // Counted from the sink's Start, so unlike the transfer time it includes setting up the relay.
    Record(Name(mode, loops, streams) + "/start", sink.LastFirstByte());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

// ---- memory per idle relayed connection -------------------------------------------------------

// Opens `n` connections through the relay to a sink that accepts and holds them idle, and
// returns the RSS growth per connection.
double IdleBytesPerConn(bool splice, int n) {
  qv::bench::HoldingSink sink(static_cast<size_t>(n) * 2);
  kit::async::Runtime rt(1);
  double per = 0;
  {
    // The relay goes before the runtime is stopped, as its listener and coroutines live on the
    // runtime's loop.
    OurRelay relay(rt, sink.Port(), splice);
    per = qv::bench::IdleGrowthPerConn(
        n, sink, [&] { return Connect(relay.Port()); }, [&] { return relay.Active(); });
  }
  rt.Stop();
  return per;
}

}  // namespace

// The relay's threads' CPU per GiB against the epoll splice relay's on as many threads, with
// 64 streams on 4 loops (the relay's turns between streams at their dearest), in rounds.
void ManyStreams(bool run) {
  constexpr int kStreams = 64, kLoops = 4, kRounds = 5;
  if (!run) {
    for (int r = 0; r < kRounds; ++r) {
      // The two relays alternate within a round, so each pair runs close together and a slow spell
      // of the machine tends to hit both.
      for (Mode m : {Mode::kEpollSplice, Mode::kSplice}) {
        qv::bench::RegisterManual(Name(m, kLoops, kStreams), 1, BM_Transfer, m, kLoops, kStreams);
      }
    }
    return;
  }
  const std::string ours = Name(Mode::kSplice, kLoops, kStreams);
  const std::string base = Name(Mode::kEpollSplice, kLoops, kStreams);
  const std::vector<double> a = qv::bench::Values(ours + "/cpu"),
                            b = qv::bench::Values(base + "/cpu");
  // Prints nothing when these benchmarks did not run, for instance because of a filter, or when
  // the rounds cannot be paired.
  if (a.empty() || a.size() != b.size()) return;
  std::vector<double> ratios;
  // Round i is compared with round i: 1.2 s against 1.0 s gives 1.2, and above 1 our relay used
  // more CPU.
  for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
  std::printf(
      "\n%d streams on %d loops, the relay threads' CPU seconds per GiB (median of %d rounds) "
      "and when the last stream's first byte arrived:\n",
      kStreams, kLoops, kRounds);
  for (const std::string& n : {base, ours}) {
    std::printf("  %-34s %5.2f s/GiB  %5.1f ms\n", n.c_str(),
                qv::bench::Median(qv::bench::Values(n + "/cpu")),
                qv::bench::Median(qv::bench::Values(n + "/start")) * 1e3);
  }
  std::printf("  ratio, median of the rounds' ratios: %.2f\n", qv::bench::Median(ratios));
}

int main(int argc, char** argv) {
  qv::bench::RaiseFileLimit();
  // This first call just registers, which has to happen before the benchmarks are run. The call
  // with true reports, and needs the recorded values.
  ManyStreams(false);

  for (int streams : {1, 16}) {
    for (Mode m : {Mode::kDirect, Mode::kMinimal}) {
      qv::bench::RegisterManual(Name(m, 0, streams), 5, BM_Transfer, m, 0, streams);
    }
    for (Mode m : {Mode::kSplice, Mode::kCopy}) {
      for (int loops : {1, 4}) {
        qv::bench::RegisterManual(Name(m, loops, streams), 5, BM_Transfer, m, loops, streams);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ManyStreams(true);

  std::printf("\nthroughput (best of 5, GiB/s) and ratio to the minimal relay:\n");
  for (int streams : {1, 16}) {
    double minimal = Best(Name(Mode::kMinimal, 0, streams));
    double direct = Best(Name(Mode::kDirect, 0, streams));
    // Without a positive baseline no ratio can be formed, so this number of streams is left out of
    // the table.
    if (minimal <= 0) continue;
    std::printf("  %-28s %6.2f\n", Name(Mode::kDirect, 0, streams).c_str(), direct / (1 << 30));
    std::printf("  %-28s %6.2f  1.00\n", Name(Mode::kMinimal, 0, streams).c_str(),
                minimal / (1 << 30));
    for (Mode m : {Mode::kSplice, Mode::kCopy}) {
      for (int loops : {1, 4}) {
        // 3.8 GiB/s against a minimal relay at 4.0 prints 0.95. The aims are printed for
        // comparison and do not affect the exit status.
        double v = Best(Name(m, loops, streams));
        std::printf("  %-28s %6.2f  %.2f (aim %.2f)\n", Name(m, loops, streams).c_str(),
                    v / (1 << 30), v / minimal, m == Mode::kSplice ? 0.95 : 0.85);
      }
    }
  }
  constexpr int kIdle = 2000;
  std::printf("\nmemory per idle relayed connection (%d connections, RSS growth):\n", kIdle);
  // A fresh process for each path, since memory the earlier runs freed but kept could be reused
  // and hide the growth.
  std::printf("  splice path: %.0f bytes (aim < 16384)\n",
              qv::bench::InFreshProcess([] { return IdleBytesPerConn(true, kIdle); }));
  std::printf("  copy path:   %.0f bytes (aim < 16384)\n",
              qv::bench::InFreshProcess([] { return IdleBytesPerConn(false, kIdle); }));
  return 0;
}
