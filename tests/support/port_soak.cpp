#include "tests/support/port_soak.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/relay_load.h"
#include "tests/support/temp_dir.h"

namespace qv::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Samples a process's resident memory and descriptors until stopped, keeping the largest.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            rss_ = std::max(rss_.load(), ResidentKiB(pid));
            fds_ = std::max(fds_.load(), OpenDescriptors(pid));
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Rss() const { return rss_; }
  long Fds() const { return fds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> rss_{0}, fds_{0};
  std::thread thread_;
};

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The descriptor count once it has held still for a second (or when `limit` has passed).
long SettledDescriptors(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  long last = OpenDescriptors(pid);
  auto since = Clock::now();
  while (Clock::now() < deadline && Clock::now() - since < 1s) {
    std::this_thread::sleep_for(100ms);
    long now = OpenDescriptors(pid);
    if (now != last) {
      last = now;
      since = Clock::now();
    }
  }
  return last;
}

// The resident memory once it has stopped falling for a second (or when `limit` has passed):
// handing freed memory back to the system takes the kernel a while on a busy machine.
long SettledResidentKiB(pid_t pid, std::chrono::milliseconds limit) {
  constexpr long kStill = 256;  // KiB
  const auto deadline = Clock::now() + limit;
  long low = ResidentKiB(pid);
  auto since = Clock::now();
  while (Clock::now() < deadline && Clock::now() - since < 1s) {
    std::this_thread::sleep_for(100ms);
    const long now = ResidentKiB(pid);
    if (now < low - kStill) {
      low = now;
      since = Clock::now();
    }
  }
  return ResidentKiB(pid);
}

std::string Tail(const std::string& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace

long RssSlackKiB(const PortSoakFigures& f) {
  return std::max(16L * 1024, (f.rss_peak - f.rss_base) / 10);
}

kit::Result<PortSoakFigures> SoakProgramPort(const PortSoakOptions& o, uint16_t echo) {
  static std::atomic<int> run{0};
  KIT_ASSIGN_OR_RETURN(auto dir, TempDir::Create("qv-soak"));
  KIT_ASSIGN_OR_RETURN(uint16_t port, FreeTcpPort());
  // The app's default settings in "mixed" mode. The selected profile's server is never used
  // (loopback destinations bypass the proxy), so nothing leaves the machine.
  const std::string data = (dir.Path() / "data").string();
  KIT_TRY(dir.WriteFile("data/state.json",
                        R"({"settings": {"mode": "mixed", "mixedPort": )" + std::to_string(port) +
                            R"(}, "profiles": [{"id": "p1", "name": "soak", "type": "socks",
            "server": "127.0.0.1", "port": 9, "outbound": {"type": "socks",
            "server": "127.0.0.1", "server_port": 9}}], "selectedId": "p1"})"));
  const std::string instance =
      "soak-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
  Program program(o.program, {"--data", data, "--connect"},
                  [soft = o.soft, hard = o.hard, &instance] {
                    rlimit r{soft, hard};
                    return ::setrlimit(RLIMIT_NOFILE, &r) == 0 &&
                           ::setenv("QUORVANTA_INSTANCE", instance.c_str(), 1) == 0;
                  });
  const pid_t pid = program.Pid();
  const std::string log = data + "/cache/quorvanta.log";
  PortSoakFigures f;
  auto said = [&] { return program.Terminal() + "\n-- log:\n" + Tail(log, 3000); };

  bool ready = false;
  for (auto deadline = Clock::now() + 60s; !ready && Clock::now() < deadline && program.Running();) {
    ready = ServedOnce(port, echo, o.payload, 1s);
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  if (!ready) return kit::Fail("the program did not serve its port:\n" + said());
  f.limit = OpenFileSoftLimit(pid);

  {
    RelayedConnections warm(port, echo);
    warm.Open(o.warm_up, o.payload);
  }
  f.fds_base = SettledDescriptors(pid, 10s);
  std::this_thread::sleep_for(2s);
  f.rss_base = ResidentKiB(pid);

  Sampler sampler(pid);
  RelayedConnections conns(port, echo);
  auto t0 = Clock::now();
  f.relayed = conns.Open(o.connections, o.payload);
  f.open_seconds = MsSince(t0) / 1000;
  f.failed = conns.Failed();
  // They stay open and keep talking: three more rounds on every one of them.
  f.exchanged = conns.Size();
  for (int round = 0; round < 3; ++round) {
    f.exchanged = std::min(f.exchanged, conns.ExchangeAll(o.payload));
  }
  // New clients while all of them are open.
  f.probe_served = true;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    f.probe_served = ServedOnce(port, echo, o.payload) && f.probe_served;
    f.probe_ms = std::max(f.probe_ms, MsSince(t));
  }
  f.fds_peak = OpenDescriptors(pid);
  std::this_thread::sleep_for(300ms);
  sampler.Stop();
  f.fds_peak = std::max(f.fds_peak, sampler.Fds());
  f.rss_peak = std::max(sampler.Rss(), ResidentKiB(pid));

  auto closed = Clock::now();
  conns.CloseAll();
  while (Clock::now() - closed < o.settle_limit) {
    const long now = OpenDescriptors(pid);  // -1 once the program is gone
    if (now >= 0 && now <= f.fds_base) {
      f.settle_ms = MsSince(closed);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  f.fds_after = SettledDescriptors(pid, o.settle_limit);
  std::this_thread::sleep_for(o.rss_delay);
  f.rss_after = SettledResidentKiB(pid, o.settle_limit);
  // A program that died is a zombie until reaped: /proc still shows it, without descriptors.
  if (!program.Running()) {
    f.settle_ms = -1;
    f.fds_after = f.rss_after = -1;
  }
  f.served_after = ServedOnce(port, echo, o.payload);

  program.Signal(SIGTERM);
  f.exit_status = program.Wait(20s);
  if (f.exit_status != 0 || f.relayed != o.connections || !f.probe_served) f.terminal = said();
  return f;
}

}  // namespace qv::testing
