// The whole program while a QRVN server leaves its set-up unanswered, for every protocol version
// and after each step of its set-up (reaching the server, the handshake, the device proof): the
// program stays idle (its CPU time over a stall of several seconds is a small fraction of one
// core), reports the step that stalled, and a termination signal ends it in order while it
// waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/integration/qrvn_fixture.h"
#include "tests/qrvn-server/icmp_front.h"
#include "tests/qrvn-server/quic_front.h"
#include "tests/qrvn-server/server.h"
#include "tests/qrvn-server/stall_server.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/program_check.h"
#include "tests/support/program_window.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qv::qrvnserver::Stall;
using qv::qrvnserver::StallServer;

constexpr const char* kUUID = "0d6c9a52-3f1e-4b7a-8e2d-5c4b3a291807";
constexpr std::array<uint8_t, 16> kDevice = {7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr const char* kSecret = "stall-test-device-secret";
// The key a client pins where no server of this protocol answers far enough to show one.
constexpr std::array<uint8_t, 32> kNoServerKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                  23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The server of a case and where it stalls.
enum class Peer {
  kTcpAfterAccept,   // a plain TCP server that never writes (V1)
  kUdpSilent,        // a plain UDP server that never writes (V2, V2-QUIC)
  kRakNetAfterOpen,  // answers RakNet's open requests only (V2)
  kHandshake,        // the test server, silent in its handshake (V1, V2)
  kProof,            // the test server, silent at the device proof (every version)
  kSystemEcho,       // V3 to loopback, where only the system's own echo replies answer
};

struct Case {
  const char* name;
  const char* transport;
  Peer peer;
  // What the report of the stalled set-up must say.
  const char* stage;
};

const Case kCases[] = {
    {"V1SilentAfterAccept", "QRVN-V1", Peer::kTcpAfterAccept,
     "qrvn: encryption request: read: i/o timeout"},
    {"V1SilentInHandshake", "QRVN-V1", Peer::kHandshake, "qrvn: server key: read: i/o timeout"},
    {"V1SilentAtProof", "QRVN-V1", Peer::kProof, "qrvn: hello record: read: i/o timeout"},
    {"V2SilentFromTheStart", "QRVN-V2", Peer::kUdpSilent, ": discover mtu: read: i/o timeout"},
    {"V2SilentAfterOpen", "QRVN-V2", Peer::kRakNetAfterOpen, ": connect: i/o timeout"},
    {"V2SilentInTls", "QRVN-V2", Peer::kHandshake, "qrvn-v2: TLS handshake: i/o timeout"},
    {"V2SilentAtProof", "QRVN-V2", Peer::kProof, "qrvn-v2: device proof: i/o timeout"},
    {"V2QuicSilent", "QRVN-V2-QUIC", Peer::kUdpSilent, "quic: handshake timed out"},
    {"V2QuicSilentAtProof", "QRVN-V2-QUIC", Peer::kProof, "qrvn-quic: device proof: i/o timeout"},
    {"V3Unanswered", "QRVN-V3", Peer::kSystemEcho, "quic: handshake timed out"},
    {"V3SilentAtProof", "QRVN-V3", Peer::kProof, "qrvn-quic: device proof: i/o timeout"},
};

// The stalling server of one case, whichever kind it is.
struct StalledServer {
  std::unique_ptr<StallServer> plain;
  std::unique_ptr<qv::qrvnserver::Server> stream;  // V1 and V2
  std::unique_ptr<qv::qrvnserver::V2QuicServer> quic;
  // V3: the namespace the program runs in (with the server, when there is one).
  std::unique_ptr<qv::testing::NetNs> ns;
  std::unique_ptr<qv::qrvnserver::V3IcmpServer> icmp;
  int port = 7;  // V3: the ICMP channel
  std::array<uint8_t, 32> key = kNoServerKey;
  std::function<size_t()> heard;  // set-ups the server has seen begin; none: cannot tell
};

kit::Result<std::unique_ptr<StalledServer>> StartServer(const Case& c) {
  auto s = std::make_unique<StalledServer>();
  const std::string transport = c.transport;
  auto plain = [&](Stall how) -> kit::Status {
    KIT_ASSIGN_OR_RETURN(s->plain, StallServer::Start(how));
    s->port = s->plain->Port();
    s->heard = [p = s->plain.get()] { return p->Received(); };
    return kit::Ok();
  };
  switch (c.peer) {
    case Peer::kTcpAfterAccept:
      KIT_TRY(plain(Stall::kTcpAfterAccept));
      return s;
    case Peer::kUdpSilent:
      KIT_TRY(plain(Stall::kUdpSilent));
      return s;
    case Peer::kRakNetAfterOpen:
      KIT_TRY(plain(Stall::kRakNetAfterOpen));
      return s;
    case Peer::kSystemEcho:
      // In a namespace of its own, where no other echo traffic reaches the program's raw
      // socket (the host's may be busy with other tests' pings).
      if (qv::testing::NetNsUnavailableReason().empty()) {
        KIT_ASSIGN_OR_RETURN(s->ns, qv::testing::NetNs::Create());
      }
      return s;
    case Peer::kHandshake:
    case Peer::kProof:
      break;
  }
  if (transport == "QRVN-V1" || transport == "QRVN-V2") {
    qv::qrvnserver::Options o;
    o.devices.push_back({kDevice, kSecret});
    o.mode = c.peer == Peer::kProof ? qv::qrvnserver::Mode::kSilentAtProof
                                    : qv::qrvnserver::Mode::kSilentInHandshake;
    if (transport == "QRVN-V2") {
      o.transport = qv::qrvnserver::Transport::kV2;
    } else {
      auto [priv, pub] = qv::qrvnserver::NewServerKey();
      o.private_key = priv;
    }
    KIT_ASSIGN_OR_RETURN(s->stream, qv::qrvnserver::Server::Start(std::move(o)));
    s->port = s->stream->Port();
    s->key = s->stream->PublicKey();
    s->heard = [p = s->stream.get()] { return p->GetStats().connections.load(); };
    return s;
  }
  qv::qrvnserver::QuicOptions q;
  q.devices.push_back({kDevice, kSecret});
  q.silent_proof = true;
  if (transport == "QRVN-V2-QUIC") {
    KIT_ASSIGN_OR_RETURN(s->quic, qv::qrvnserver::V2QuicServer::Start(std::move(q)));
    s->port = s->quic->Port();
    s->key = s->quic->PublicKey();
    s->heard = [p = s->quic.get()] { return p->GetStats().connections.load(); };
    return s;
  }
  // V3: the server's raw socket in a namespace of the test's own, where the program runs too
  // and reaches it on 127.0.0.1.
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) return kit::Fail(why);
  KIT_ASSIGN_OR_RETURN(s->ns, qv::testing::NetNs::Create());
  qv::qrvnserver::IcmpOptions o;
  o.quic = std::move(q);
  o.netns = s->ns->Name();
  o.channel = 9;
  KIT_ASSIGN_OR_RETURN(s->icmp, qv::qrvnserver::V3IcmpServer::Start(std::move(o)));
  s->port = s->icmp->Channel();
  s->key = s->icmp->PublicKey();
  s->heard = [p = s->icmp.get()] { return p->GetStats().connections.load(); };
  return s;
}

class QrvnStallTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    auto s = StartServer(c);
    if (!s && c.peer == Peer::kProof && std::string(c.transport) == "QRVN-V3") {
      GTEST_SKIP() << s.error().Message();
    }
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto dir = qv::testing::TempDir::Create("qv-stall");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // The port of the connect case; the check takes its own from its process number.
    auto mixed = qv::testing::FreeTcpPort();
    ASSERT_TRUE(mixed);
    const auto doc = qv::testing::qrvn_e2e::QrvnSidecarDocument(
        kUUID, qv::testing::qrvn_e2e::QrvnEntry(c.transport, "127.0.0.1", server_->port,
                                                server_->key, kDevice, kSecret));
    const auto state = qv::testing::qrvn_e2e::OneProfileState(
        {{"mode", "mixed"}, {"directDns", "local"}, {"mixedPort", *mixed}}, "127.0.0.1", doc);
    ASSERT_TRUE(dir_->WriteFile("data/state.json", state.dump(2)));
  }
  void TearDown() override { server_.reset(); }

  // Admits the check's process only on check ports held for this test.
  std::function<bool(pid_t)> AdmitCheck() {
    return [this](pid_t pid) { return check_ports_.Admit(pid); };
  }

  std::string Data() const { return (dir_->Path() / "data").string(); }

  // Runs before the program starts, in its process: enters the server's namespace when the
  // server has one, then `more`.
  std::function<bool()> BeforeExec(std::function<bool()> more = nullptr) const {
    std::string ns = server_->ns ? server_->ns->Name() : "";
    return [ns, more] { return (ns.empty() || qv::testing::EnterNetNs(ns)) && (!more || more()); };
  }

  // The set-up is under way: the server has heard from the client (where the server cannot
  // tell, a moment has passed).
  void AwaitSetUp(qv::testing::Program& p) {
    if (!server_->heard) {
      std::this_thread::sleep_for(4s);
      return;
    }
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (p.Running() && std::chrono::steady_clock::now() < limit && server_->heard() == 0) {
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<StalledServer> server_;
  std::optional<qv::testing::TempDir> dir_;
  qv::testing::CheckPortHold check_ports_;
};

// `quorvanta --check`: its test of the profile and its connect each wait out the set-up's limit
// without using the processor, and both report the step that stalled.
TEST_P(QrvnStallTest, CheckStaysIdleAndNamesTheStalledStep) {
  const std::string out = (dir_->Path() / "check.out").string();
  qv::testing::Program p(qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN),
                         {"--check", "--data", Data()}, BeforeExec([out] {
                           const int fd =
                               ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                           return fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO &&
                                  ::setenv("QUORVANTA_TEST_ENDPOINTS",
                                           "connectivity=http://127.0.0.1:9/generate_204;"
                                           "ipecho=http://127.0.0.1:9/ip",
                                           1) == 0;
                         }),
                         AdmitCheck());
  AwaitSetUp(p);
  // A stall of 5 s, well inside the first set-up's limit.
  std::this_thread::sleep_for(1s);
  const double before = qv::testing::CpuSeconds(p.Pid());
  std::this_thread::sleep_for(5s);
  const double after = qv::testing::CpuSeconds(p.Pid());
  ASSERT_TRUE(p.Running()) << qv::testing::ReadFile(out) << p.Terminal();
  EXPECT_LT(after - before, 1.0) << "CPU seconds over a 5 s stall";
  EXPECT_EQ(p.Wait(90s), 1) << qv::testing::ReadFile(out) << p.Terminal();
  const std::string report = qv::testing::ReadFile(out);
  EXPECT_NE(report.find("url ping (before connect): FAIL"), std::string::npos) << report;
  const auto connect = report.find("connect: QRVN: ");
  ASSERT_NE(connect, std::string::npos) << report;
  EXPECT_NE(report.find(GetParam().stage, connect), std::string::npos) << report;
  EXPECT_EQ(report.find("context deadline exceeded"), std::string::npos) << report;
}

class QrvnStallWindowTest : public qv::testing::ProgramWindowTest<QrvnStallTest> {
 protected:
  void SetUp() override {
    if (!WindowReady("stall")) GTEST_SKIP() << "Xvfb is not available";
    QrvnStallTest::SetUp();
  }
};

// The program connecting at its start (`--connect`) while the server stalls: a termination
// signal ends the connect and then the program in order (status 0), as soon as the window has
// closed (3 s at most, then the disconnect), not after the set-up's limit.
TEST_P(QrvnStallWindowTest, TerminationEndsAStalledConnect) {
  qv::testing::Program p(qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN),
                         {"--data", Data(), "--connect"}, BeforeExec());
  AwaitSetUp(p);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (p.Running() && !qv::testing::SignalsTaken(p.Pid()) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(p.Running()) << p.Terminal();
  std::this_thread::sleep_for(1s);
  // The shipped program ends within 3 s: the quit gives its window at most that, and the
  // disconnect that follows has nothing to wait for (the stalled connect ended at once). The
  // sanitizer build's leak checker scans the whole heap as the process ends, which on a busy
  // machine takes seconds more.
  const auto allowed = std::getenv("QV_PROGRAM") ? 3s : 10s;
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  int status = p.Wait(allowed);
  if (status == qv::testing::Program::kRunning) {
    status = p.Wait(60s);
    ADD_FAILURE() << "ended only after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - signalled)
                         .count()
                  << " ms";
  }
  EXPECT_EQ(status, 0) << p.Terminal();
  if (HasFailure()) {
    std::cerr << qv::testing::ReadFile(dir_->Path() / "data" / "cache" / "quorvanta.log");
  }
}

// What the page does for the tests below, after the bridge script (development builds only):
// it asks for the view and the counters four times a second, noting how long each answer took,
// what it said and whether the home page showed the server then, and (when `disconnect`)
// presses "disconnect" as soon as the view says a start is under way.
std::string StartProbe(bool disconnect) {
  return std::string(R"JS((async () => {
  const post = (m) => window.webkit.messageHandlers.qvprobe.postMessage(m);
  const log = (t) => post('log:' + t);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let disconnect = )JS") +
         (disconnect ? "true" : "false") + R"JS(;
  for (let i = 0; i < 300 && !window.quorvanta; i++) await sleep(50);
  for (let i = 0; i < 400; i++) {
    const t0 = performance.now();
    let v;
    try {
      v = await window.quorvanta.GetView();
      await window.quorvanta.GetStats();
    } catch (e) { log('error ' + e.message); return; }
    const drawn = document.body.textContent.includes('own server');
    log('call ' + Math.round(performance.now() - t0) + ' ' + v.connecting + ' ' + v.running + ' ' + drawn);
    if (disconnect && v.connecting) {
      disconnect = false;
      const t1 = performance.now();
      const d = await window.quorvanta.Disconnect();
      log('disconnected ' + Math.round(performance.now() - t1) + ' ' + d.connecting + ' ' + d.running);
    }
    await sleep(250);
  }
})();
)JS";
}

// The page's notes: each line of `out` split into words.
std::vector<std::vector<std::string>> ProbeLines(const std::string& out) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(qv::testing::ReadFile(out));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!w.empty()) lines.push_back(std::move(w));
  }
  return lines;
}

class QrvnStalledStartTest : public QrvnStallWindowTest {
 protected:
  // The program connecting at its start, shown or hidden, with the page's probe (whose notes
  // go to probe.out) where the build has one.
  std::unique_ptr<qv::testing::Program> StartProgram(bool hidden, bool disconnect) {
    const std::string probe = (dir_->Path() / "probe.js").string();
    probe_out_ = (dir_->Path() / "probe.out").string();
    EXPECT_TRUE(dir_->WriteFile("probe.js", StartProbe(disconnect)));
    std::vector<std::string> args = {"--data", Data(), "--connect"};
    if (hidden) args.push_back("--hidden");
    return std::make_unique<qv::testing::Program>(
        qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN), args,
        BeforeExec([probe, out = probe_out_] {
          return ::setenv("QV_WEBVIEW_PROBE", probe.c_str(), 1) == 0 &&
                 ::setenv("QV_WEBVIEW_PROBE_OUT", out.c_str(), 1) == 0;
        }));
  }
  // The shipped build has no probe.
  static bool Probed() { return std::getenv("QV_PROGRAM") == nullptr; }
  std::string Log() const {
    return qv::testing::ReadFile(dir_->Path() / "data" / "cache" / "quorvanta.log");
  }
  bool AwaitLog(qv::testing::Program& p, const std::string& needle, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (p.Running() && std::chrono::steady_clock::now() < end) {
      if (Log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return Log().find(needle) != std::string::npos;
  }
  // SIGTERM ends the program in order within the promised time.
  void ExpectOrderlyEnd(qv::testing::Program& p) {
    const auto allowed = std::getenv("QV_PROGRAM") ? 3s : 10s;
    p.Signal(SIGTERM);
    const int status = p.Wait(allowed);
    EXPECT_EQ(status, 0) << p.Terminal() << Log();
    if (status == qv::testing::Program::kRunning) (void)p.Wait(60s);
  }
  std::string probe_out_;

  // A start at launch that stalls for its whole limit: the page's calls answer at once all
  // along (the view saying that a start is under way), the home page shows the server while
  // the start waits (drawn before it began or during it), and the program lives on past the
  // web engine's release of the script contexts those calls used.
  void StalledStartAtLaunch(bool hidden) {
    auto p = StartProgram(hidden, false);
    AwaitSetUp(*p);
    ASSERT_TRUE(AwaitLog(*p, "connect at start failed", 60s)) << p->Terminal() << Log();
    // Past the engine's release of its contexts (10 s unused), twice over.
    for (int i = 0; i < 24 && p->Running(); ++i) std::this_thread::sleep_for(1s);
    ASSERT_TRUE(p->Running()) << "ended by itself: " << p->Wait(1s) << "\n" << p->Terminal();
    if (Probed()) {
      int during = 0;
      long slowest = 0;
      bool drawn = false;
      for (const auto& w : ProbeLines(probe_out_)) {
        if (w[0] == "call" && w.size() == 5) {
          slowest = std::max(slowest, std::stol(w[1]));
          if (w[2] == "true") ++during;
          if (w[2] == "true" && w[4] == "true") drawn = true;
        }
        EXPECT_NE(w[0], "error") << qv::testing::ReadFile(probe_out_);
      }
      EXPECT_GE(during, 5) << qv::testing::ReadFile(probe_out_);
      // Far below the start's 15 s limit: a call that waited for the start would take it.
      EXPECT_LT(slowest, 7500) << qv::testing::ReadFile(probe_out_);
      EXPECT_TRUE(drawn) << "no call during the start found the server shown\n"
                         << qv::testing::ReadFile(probe_out_);
    }
    ExpectOrderlyEnd(*p);
  }
};

TEST_P(QrvnStalledStartTest, ShownPageAnswersDuringTheStartAndTheProgramLivesOn) {
  StalledStartAtLaunch(false);
}

TEST_P(QrvnStalledStartTest, HiddenPageAnswersDuringTheStartAndTheProgramLivesOn) {
  StalledStartAtLaunch(true);
}

// "Disconnect" pressed while the start waits ends the start at once: the page's call answers
// within a moment with nothing running, and the program lives on.
TEST_P(QrvnStalledStartTest, DisconnectEndsTheStartAtOnce) {
  if (!Probed()) GTEST_SKIP() << "the shipped build has no page probe";
  auto p = StartProgram(false, true);
  AwaitSetUp(*p);
  bool seen = false;
  for (int i = 0; i < 300 && !seen && p->Running(); ++i) {
    for (const auto& w : ProbeLines(probe_out_)) {
      if (w[0] != "disconnected") continue;
      seen = true;
      ASSERT_EQ(w.size(), 4u);
      EXPECT_LT(std::stol(w[1]), 7500);  // far below the start's 15 s limit
      EXPECT_EQ(w[2], "false");
      EXPECT_EQ(w[3], "false");
    }
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << qv::testing::ReadFile(probe_out_) << p->Terminal();
  EXPECT_EQ(Log().find("connect at start failed"), std::string::npos) << Log();
  ASSERT_TRUE(p->Running()) << p->Terminal();
  ExpectOrderlyEnd(*p);
}

// The silent servers of every protocol version: one that accepts and never writes (V1), a UDP
// socket that reads and never answers (V2, V2-QUIC), and no answer at all (V3).
const Case kSilentCases[] = {
    {"V1SilentAfterAccept", "QRVN-V1", Peer::kTcpAfterAccept, ""},
    {"V2SilentFromTheStart", "QRVN-V2", Peer::kUdpSilent, ""},
    {"V2QuicSilent", "QRVN-V2-QUIC", Peer::kUdpSilent, ""},
    {"V3Unanswered", "QRVN-V3", Peer::kSystemEcho, ""},
};

// The soak of the stalled start (scripts/stall-soak runs it against the shipped program; skipped
// unless QV_STALL_SOAK gives the starts per protocol and window): each run starts the program
// connecting, its window hidden or shown, to a silent server of one protocol, waits for the
// start to fail at its limit and then past the web engine's release of its script contexts,
// and ends it with SIGTERM. QV_STALL_SOAK_CASES names the protocols' cases (comma-separated;
// default all), QV_STALL_SOAK_WINDOW "hidden", "shown" or "both" (the default). Runs go side by
// side (QV_STALL_SOAK_JOBS, default 8). Any run that ended by itself, by a signal or not in
// order fails the soak; the counts and the time are printed.
TEST(QrvnStalledStartSoak, RepeatedStalledStarts) {
  const char* per = std::getenv("QV_STALL_SOAK");
  if (!per) GTEST_SKIP() << "QV_STALL_SOAK is not set";
  const int runs = std::max(1, std::atoi(per));
  const char* jobsEnv = std::getenv("QV_STALL_SOAK_JOBS");
  const int jobs = std::max(1, jobsEnv ? std::atoi(jobsEnv) : 8);
  const char* casesEnv = std::getenv("QV_STALL_SOAK_CASES");
  const std::string cases = casesEnv ? "," + std::string(casesEnv) + "," : "";
  const char* windowEnv = std::getenv("QV_STALL_SOAK_WINDOW");
  const std::string window = windowEnv ? windowEnv : "both";
  ASSERT_TRUE(window == "hidden" || window == "shown" || window == "both") << window;
  std::vector<bool> hiddens;
  if (window != "shown") hiddens.push_back(true);
  if (window != "hidden") hiddens.push_back(false);
  qv::testing::ProgramDisplay display(QV_LSAN_SUPPRESSIONS);
  ASSERT_FALSE(display.Display().empty()) << "Xvfb is not available";
  struct Run {
    const Case* c;
    bool hidden;
    std::string Name() const { return std::string(c->name) + (hidden ? " hidden" : " shown"); }
  };
  std::vector<Run> work;
  for (int i = 0; i < runs; ++i) {
    for (const auto& c : kSilentCases) {
      if (!cases.empty() && cases.find("," + std::string(c.name) + ",") == std::string::npos) {
        continue;
      }
      for (bool hidden : hiddens) work.push_back({&c, hidden});
    }
  }
  ASSERT_FALSE(work.empty()) << "no case is named " << cases;
  const auto began = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::map<std::string, int> outcomes;  // "<case> <outcome>" -> count
  auto run = [&](const Case& c, bool hidden, size_t n) -> std::string {
    auto server = StartServer(c);
    if (!server) return "no server: " + server.error().Message();
    auto dir = qv::testing::TempDir::Create("qv-soak");
    if (!dir) return "no folder";
    auto mixed = qv::testing::FreeTcpPort();
    if (!mixed) return "no port";
    const auto doc = qv::testing::qrvn_e2e::QrvnSidecarDocument(
        kUUID, qv::testing::qrvn_e2e::QrvnEntry(c.transport, "127.0.0.1", (*server)->port,
                                                (*server)->key, kDevice, kSecret));
    const auto state = qv::testing::qrvn_e2e::OneProfileState(
        {{"mode", "mixed"}, {"directDns", "local"}, {"mixedPort", *mixed}}, "127.0.0.1", doc);
    if (!dir->WriteFile("data/state.json", state.dump(2))) return "no state";
    const std::string data = (dir->Path() / "data").string();
    const std::string ns = (*server)->ns ? (*server)->ns->Name() : "";
    const std::string instance =
        "stall-soak-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    std::vector<std::string> args = {"--data", data, "--connect"};
    if (hidden) args.push_back("--hidden");
    qv::testing::Program p(qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN), args, [ns, instance] {
      return ::setenv("QUORVANTA_INSTANCE", instance.c_str(), 1) == 0 &&
             (ns.empty() || qv::testing::EnterNetNs(ns));
    });
    const auto log = dir->Path() / "data" / "cache" / "quorvanta.log";
    const auto failed = [&] {
      return qv::testing::ReadFile(log).find("connect at start failed") != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (p.Running() && !failed() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
    }
    if (!failed()) return p.Running() ? "start never ended" : "ended during the start";
    // Past the web engine's release of the contexts of the calls made during the start (10 s
    // unused), twice over.
    for (int i = 0; i < 48 && p.Running(); ++i) std::this_thread::sleep_for(500ms);
    if (!p.Running()) {
      const int status = p.Wait(1s);
      return status < 0 ? "killed by signal " + std::to_string(-status)
                        : "ended by itself " + std::to_string(status);
    }
    p.Signal(SIGTERM);
    const int status = p.Wait(5s);
    if (status == qv::testing::Program::kRunning) return "no end after SIGTERM";
    if (status < 0) return "killed by signal " + std::to_string(-status) + " at its end";
    return status == 0 ? "ok" : "status " + std::to_string(status);
  };
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < work.size();) {
        const std::string outcome = run(*work[i].c, work[i].hidden, i);
        std::lock_guard lock(mu);
        ++outcomes[work[i].Name() + ": " + outcome];
        std::cerr << "stall soak " << (i + 1) << "/" << work.size() << " " << work[i].Name() << ": "
                  << outcome << std::endl;
      }
    });
  }
  for (auto& w : workers) w.join();
  int bad = 0;
  for (const auto& [what, count] : outcomes) {
    std::cerr << "stall soak: " << count << " x " << what << "\n";
    if (what.size() < 4 || what.substr(what.size() - 4) != ": ok") bad += count;
  }
  std::cerr << "stall soak: " << work.size() << " runs, " << bad << " failed, in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                began)
                   .count()
            << " s\n";
  EXPECT_EQ(bad, 0);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Stages, QrvnStallTest, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Stages, QrvnStallWindowTest, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Silent, QrvnStalledStartTest, ::testing::ValuesIn(kSilentCases), CaseName);

}  // namespace
