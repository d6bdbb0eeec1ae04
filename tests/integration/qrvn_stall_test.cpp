// The whole program while a QRVN server leaves its set-up unanswered, for every protocol version
// and after each step of its set-up (reaching the server, the handshake, the device proof): the
// program stays idle (its CPU time over a stall of several seconds is a small fraction of one
// core), reports the step that stalled, and a termination signal ends it in order while it
// waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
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
  void TearDown() override {
    server_.reset();
    if (check_port_ != 0) qv::testing::ReleasePortPair(check_port_);
  }

  // Admits the check's process only when the local port it takes from its process number, and
  // the sidecar's above it, are free and reserved for this test: checks and peers of other tests
  // run at the same time.
  std::function<bool(pid_t)> AdmitCheck() {
    return [this](pid_t pid) {
      const auto port = static_cast<uint16_t>(app::checkPort(pid));
      if (!qv::testing::ReservePortPair(port)) return false;
      check_port_ = port;
      return true;
    };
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
  uint16_t check_port_ = 0;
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

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Stages, QrvnStallTest, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Stages, QrvnStallWindowTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
