// Soak of the program's local proxy port: the real executable, connected in "mixed" mode with
// the settings the app writes by default, holds thousands of SOCKS5 connections relayed to an
// echo server. It runs under a chosen soft descriptor limit (the hard limit raised high enough
// for all of them), while open a new client must be served, and after the close its
// descriptors must return to where they were and its resident memory near it.
//
// Everything runs in a network namespace of its own (the loopback interface only) with a
// private X display for the program's window. Needs root (the hard limit is raised), `ip` and
// Xvfb; without them it says so and skips.
//
//   port_soak [--connections=10000] [--soft=1024|hard] [--hard=65536]
//
// Without --soft it runs twice: soft limit 1,024 and soft limit equal to the hard one. Where
// the hard limit cannot be raised (no CAP_SYS_RESOURCE), the connections are cut to what fits
// under the one there is: 9,800 under 20,000. The exit status is 1 when a check failed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/port_soak.h"
#include "tests/support/program.h"
#include "tests/support/relay_load.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace qt = qv::testing;

// What the program holds besides its connections (its baseline is about 60 descriptors, the
// relays' pipes kept for reuse up to 32 per loop thread), for fitting them under a hard limit.
constexpr size_t kOwnDescriptors = 400;
// Descriptors must be back at the baseline within this time after the close.
constexpr auto kSettleLimit = 10s;

struct Options {
  size_t connections = 10000;
  rlim_t hard = 65536;
  std::vector<rlim_t> softs;  // 0: equal to the hard limit
};

int Check(bool ok, const std::string& what) {
  std::printf("  %s %s\n", ok ? "ok:  " : "FAIL:", what.c_str());
  return ok ? 0 : 1;
}

// Prints the figures of one run and checks them; the number of failed checks.
int Report(const Options& o, rlim_t soft, const qt::PortSoakFigures& f) {
  const double per_conn_fds =
      f.relayed ? double(f.fds_peak - f.fds_base) / double(f.relayed) : 0.0;
  const double per_conn_kib =
      f.relayed ? double(f.rss_peak - f.rss_base) / double(f.relayed) : 0.0;
  std::printf("  limit at start: soft %llu, hard %llu; the program runs with soft %ld\n",
              static_cast<unsigned long long>(soft), static_cast<unsigned long long>(o.hard),
              f.limit);
  std::printf("  connections: %zu asked, %zu relayed, %zu failed, opened in %.1f s; %zu "
              "echoed in each of 3 later rounds\n",
              o.connections, f.relayed, f.failed, f.open_seconds, f.exchanged);
  std::printf("  new client while open: %s, slowest of 5 %.1f ms; after the close: %s\n",
              f.probe_served ? "served" : "NOT served", f.probe_ms,
              f.served_after ? "served" : "NOT served");
  const std::string settled =
      f.settle_ms >= 0 ? std::to_string(static_cast<long>(f.settle_ms)) + " ms after the close"
                       : "never";
  std::printf("  descriptors: baseline %ld, peak %ld (%.2f per connection), after %ld "
              "(back at baseline %s)\n",
              f.fds_base, f.fds_peak, per_conn_fds, f.fds_after, settled.c_str());
  std::printf("  memory (RSS): baseline %.1f MiB, peak %.1f MiB (%.1f KiB per connection), "
              "after %.1f MiB (%+.1f MiB)\n",
              f.rss_base / 1024.0, f.rss_peak / 1024.0, per_conn_kib, f.rss_after / 1024.0,
              (f.rss_after - f.rss_base) / 1024.0);
  const long slack = qt::RssSlackKiB(f);
  int failed = 0;
  failed += Check(f.relayed == o.connections && f.exchanged == o.connections,
                  "every connection relayed and echoing");
  failed += Check(f.probe_served, "a new client is served while they are open");
  // /proc gives -1 once the program is gone: no figure of a dead program passes.
  failed += Check(f.settle_ms >= 0 && f.fds_after >= 0 && f.fds_after <= f.fds_base,
                  "descriptors back at the baseline within " +
                      std::to_string(std::chrono::seconds(kSettleLimit).count()) + " s");
  failed += Check(f.rss_base > 0 && f.rss_after > 0 && f.rss_after <= f.rss_base + slack,
                  "memory within " + std::to_string(slack / 1024) + " MiB of the baseline");
  failed += Check(f.served_after, "a new client is served after the close");
  const std::string status = f.exit_status == qt::Program::kRunning ? "still running"
                             : f.exit_status < 0 ? "signal " + std::to_string(-f.exit_status)
                                                 : "status " + std::to_string(f.exit_status);
  failed += Check(f.exit_status == 0, "the program ends cleanly on SIGTERM (" + status + ")");
  return failed;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const std::string& key) -> const char* {
      return a.rfind(key, 0) == 0 ? a.c_str() + key.size() : nullptr;
    };
    if (a.rfind("--benchmark", 0) == 0) continue;  // the bench runner's flags
    if (auto v = value("--connections=")) {
      o.connections = std::strtoul(v, nullptr, 10);
    } else if (auto v = value("--hard=")) {
      o.hard = std::strtoul(v, nullptr, 10);
    } else if (auto v = value("--soft=")) {
      o.softs.push_back(std::string(v) == "hard" ? 0 : std::strtoul(v, nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--connections=N] [--soft=N|hard]... [--hard=N]\n",
                   argv[0]);
      return false;
    }
  }
  if (o.softs.empty()) o.softs = {1024, 0};
  return o.connections > 0 && o.hard > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // This process holds the client ends and the echo process the server ends.
  rlimit own{o.hard, o.hard};
  if (::setrlimit(RLIMIT_NOFILE, &own) != 0) {
    // Without CAP_SYS_RESOURCE the hard limit cannot rise: run under the one there is.
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    std::printf("port soak: the hard descriptor limit cannot be raised to %llu; %llu it is\n",
                static_cast<unsigned long long>(o.hard),
                static_cast<unsigned long long>(now.rlim_max));
    o.hard = now.rlim_max;
    own = {o.hard, o.hard};
    ::setrlimit(RLIMIT_NOFILE, &own);
    // Two descriptors per connection in the program, and room for what it holds besides.
    const size_t fit = o.hard > 2 * kOwnDescriptors ? (o.hard - kOwnDescriptors) / 2 : 1;
    if (o.connections > fit) {
      std::printf("port soak: %zu connections fit under it, not %zu\n", fit, o.connections);
      o.connections = fit;
    }
  }
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) {
    std::printf("port soak skipped: %s\n", why.c_str());
    return 0;
  }
  auto ns = qt::NetNs::Create();
  if (!ns || !qt::EnterNetNs((*ns)->Name())) {
    std::printf("port soak skipped: no network namespace: %s\n",
                ns ? "setns failed" : ns.error().Message().c_str());
    return 0;
  }
  auto echo = qt::EchoProcess::Start();
  if (!echo) {
    std::printf("port soak: %s\n", echo.error().Message().c_str());
    return 1;
  }
  // The program's window on a private display; in a sanitized build the leak checker ignores
  // what the toolkit libraries keep for the process's life, as in the window tests.
  qt::ProgramDisplay display(QV_LSAN_SUPPRESSIONS);
  if (display.Display().empty()) {
    std::printf("port soak skipped: Xvfb is not available\n");
    return 0;
  }

  int failed = 0;
  for (rlim_t soft : o.softs) {
    const rlim_t s = soft == 0 ? o.hard : soft;
    std::printf("port soak: %zu connections, soft limit %llu%s, hard limit %llu\n",
                o.connections, static_cast<unsigned long long>(s), soft == 0 ? " (= hard)" : "",
                static_cast<unsigned long long>(o.hard));
    qt::PortSoakOptions so;
    so.program = QV_QUORVANTA_BIN;
    so.connections = o.connections;
    so.soft = s;
    so.hard = o.hard;
    so.warm_up = std::min<size_t>(o.connections, 1000);
    so.settle_limit = kSettleLimit;
    auto f = qt::SoakProgramPort(so, (*echo)->Port());
    if (!f) {
      std::printf("  FAIL: %s\n", f.error().Message().c_str());
      ++failed;
      continue;
    }
    failed += Report(o, s, *f);
    if (!f->terminal.empty()) std::printf("  the program said:\n%s\n", f->terminal.c_str());
  }
  std::printf("port soak: %s\n", failed == 0 ? "all checks passed" : "CHECKS FAILED");
  return failed == 0 ? 0 : 1;
}
