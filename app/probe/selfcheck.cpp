/*
 * Runs the self-check from start to exit status, flushing the report as it goes so that finished
 * steps stay visible if a later one hangs. An application is built read-only, the selected server
 * is prepared and pinged, then connected and probed by the engine's own URL test, through the
 * local proxy port and, in tun mode, by a direct request. Failing to initialise, select or connect
 * ends the run at once; later failures are collected so that the remaining probes still report.
 * Pings made before connecting are information only and don't affect the status.
 */
#include "app/probe/selfcheck.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "app/core/labels.h"
#include "app/core/profile_ops.h"
#include "app/probe/failure_text.h"
#include "app/probe/httpfetch.h"
#include "app/probe/pinger.h"
#include "kit/text/text.h"
#include "kit/time/duration.h"

namespace app {

namespace {

using std::chrono::steady_clock;

int64_t msSince(steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t).count();
}

// A text padded with blanks on the right to `width` characters.
std::string padRight(const std::string& s, size_t width) {
  size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx: "нет" is
  // 6 bytes but 3 characters.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  // The comparison comes first because width - chars is unsigned and would wrap for a longer text.
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

int checkPort(long pid) { return 20800 + static_cast<int>(pid % 1000); }

int selfCheck(CheckOptions options, std::ostream& out) {
  auto env = options.app.getenv;
  // A lookup given in the options replaces the process environment entirely; an unset variable
  // reads as empty either way.
  auto getenv = [&](const char* name) -> std::string {
    if (env) return env(name).value_or("");
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  // Must be set before newApp, which receives these options.
  options.app.read_only = true;
  auto made = App::newApp(options.app);
  if (!made) {
    out << "init: " << made.error().Message() << "\n" << std::flush;
    return 1;
  }
  App& a = **made;
  // Any value other than "tun", unset included, means mixed; the mode in the stored settings is
  // not consulted.
  const std::string mode = getenv("QUORVANTA_CHECK_MODE") == "tun" ? "tun" : "mixed";
  auto selected = a.PrepareCheck(mode, checkPort(options.pid));
  if (!selected) {
    out << "no server selected\n" << std::flush;
    return 1;
  }
  out << fmt::format("server: {} ({} {}:{})\n", selected->name, selected->type, selected->server,
                     selected->port)
      << std::flush;
  const std::string& probe = options.probes.connectivity;

  if (getenv("QUORVANTA_CHECK_ALL") == "1") {
    const auto t0 = steady_clock::now();
    std::vector<Profile> list;
    for (const auto& p : a.Snapshot().state.profiles) {
      if (!isPointer(p)) list.push_back(p);
    }
    std::mutex printMu;
    int ok = 0;
    // The callback may run on several threads, so the lock guards both `out` and `ok`. The locals
    // it captures by reference stay valid because pingProfiles returns only when all tests are
    // done.
    pingProfiles(a.Engine(), list, probe, [&](const std::string& id, int32_t ms) {
      a.setLatency(id, ms);
      std::lock_guard lock(printMu);
      for (const auto& p : list) {
        if (p.id != id) continue;
        // A clipped name is 28 characters plus "…", 29 in all, and gets no padding; "first" gets
        // 23 blanks.
        out << "  " << padRight(clipStr(p.name, 28), 28) << " "
            << (ms > 0 ? std::to_string(ms) + " ms" : std::string("нет ответа")) << "\n";
      }
      out << std::flush;
      if (ms > 0) ++ok;
    });
    // The callback above carries no error text, so profiles left without a positive latency are
    // tested again, one by one, to print the reason. A second try that succeeds prints nothing and
    // doesn't change `ok`.
    for (const auto& p : list) {
      auto [stored, found] = a.ProfileByID(p.id);
      if (!found || stored.latency >= 1) continue;
      auto [ms, err] = urlTestProfile(a.Engine(), p, probe);
      if (!err.Empty()) {
        out << "  ! " << padRight(clipStr(p.name, 26), 26) << " " << clipStr(err.Message(), 140)
            << "\n";
      }
    }
    // The time includes the repeated tests, not just the parallel round.
    const auto took = kit::time::Duration(
        std::chrono::round<std::chrono::milliseconds>(steady_clock::now() - t0));
    out << fmt::format("url ping: {}/{} ok in {}\n", ok, list.size(),
                       kit::time::FormatDuration(took))
        << std::flush;
  }

  if (auto [ms, err] = urlTestProfile(a.Engine(), *selected, probe); ms > 0) {
    out << fmt::format("url ping (before connect): {} ms\n", ms);
  } else {
    out << "url ping (before connect): FAIL " << err.Message() << "\n";
  }
  out << std::flush;

  const auto t1 = steady_clock::now();
  if (auto st = a.ConnectForCheck(); !st) {
    out << "connect: " << st.error().Message() << "\n" << std::flush;
    return 1;
  }
  out << fmt::format("core started in {} ms\n", msSince(t1)) << std::flush;

  bool failed = false;
  // The result is kept: it supplies the cause for failed proxy requests below and takes part in
  // the final verdict.
  auto urlTest = a.Engine().URLTest(probe, 5000);
  if (urlTest) {
    out << fmt::format("url test: {} ms\n", *urlTest);
  } else {
    out << "url test: " << urlTest.error().Message() << "\n";
  }
  out << std::flush;

  const int port = a.Snapshot().state.settings.mixedPort;
  for (const std::string& url : {probe, options.probes.ipEcho}) {
    const auto t = steady_clock::now();
    auto body = fetchViaProxy(url, port);
    if (body) {
      // The body is trimmed, then clipped: 70 letters print as 60 and "…". An empty 204 answer
      // leaves the line ending in a blank.
      out << fmt::format("via proxy {}: {} ms {}\n", url, msSince(t),
                         clipStr(kit::text::TrimSpace(*body), 60));
    } else if (!urlTest) {
      // The local proxy port answers a failed dial by closing the request, which says nothing
      // of the cause; the engine's own test of the outbound has named it.
      out << fmt::format("via proxy {}: FAIL {}\n", url,
                         connectionTestFailure(*selected, urlTest.error()));
      failed = true;
    } else {
      out << fmt::format("via proxy {}: FAIL {}\n", url, body.error().Message());
      failed = true;
    }
    out << std::flush;
  }

  if (mode == "tun") {
    const auto t = steady_clock::now();
    // This request is given no proxy port, so it tests the path that ordinary traffic takes in tun
    // mode.
    auto body = fetchDirect(options.probes.ipEcho, std::chrono::seconds(20), 256);
    if (body) {
      out << fmt::format("via tun: {} ms {}\n", msSince(t), kit::text::TrimSpace(*body));
    } else {
      out << "via tun: FAIL " << body.error().Message() << "\n";
      failed = true;
    }
    out << std::flush;
  }

  (void)a.Disconnect();
  // Both conditions are needed, since a failed engine test does not set `failed` by itself when
  // the fetches succeed.
  if (urlTest && !failed) {
    out << "OK\n" << std::flush;
    return 0;
  }
  return 1;
}

}  // namespace app
