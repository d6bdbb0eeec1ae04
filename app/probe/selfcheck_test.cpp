// The self-check's report over the recording engine, with the local proxy port served by
// tinyproxy and the probe addresses by nginx, both on loopback.
#include "app/probe/selfcheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/core/fake_engine.h"
#include "app/state/state_file.h"
#include "kit/json/json.h"
#include "kit/net/listen_error.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace app {
namespace {

using qv::testing::Peer;
using qv::testing::PeerOptions;

std::unique_ptr<Peer> startNginx() {
  qv::testing::NginxSite site;
  site.http = "  default_type text/plain;\n";
  site.server =
      "    location = /generate_204 { return 204; }\n"
      "    location = /ip { return 200 \"  203.0.113.7\\n\"; }\n"
      "    location = /long { return 200 \"" +
      std::string(70, 'L') +
      "\"; }\n"
      "    location / { return 404; }\n";
  auto p = Peer::Start(qv::testing::NginxPeer(site));
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// A hold on one port of the self-check's range (and the one above it) across test processes,
// through the reservation every test's ports go through: the tests of this file run in parallel
// with each other and with peers of other tests, and would otherwise take the same port.
struct PortHold {
  int port = 0;
  PortHold() = default;
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  ~PortHold() { Release(); }
  bool Take(int p) {
    Release();
    if (!qv::testing::ReservePortPair(static_cast<uint16_t>(p))) return false;
    port = p;
    return true;
  }
  void Release() {
    if (port != 0) qv::testing::ReleasePortPair(static_cast<uint16_t>(port));
    port = 0;
  }
};

// tinyproxy on a port of the self-check's range; `pid` gets the process number that maps to it.
std::unique_ptr<Peer> startTinyproxy(long& pid, PortHold& hold) {
  for (int port = 21799; port >= 20800; port -= 37) {
    if (!hold.Take(port)) continue;
    if (qv::testing::TcpPortAccepts(static_cast<uint16_t>(port))) continue;
    PeerOptions o;
    o.program = "tinyproxy";
    o.config_name = "tinyproxy.conf";
    o.args = {"-d", "-c", "{config}"};
    o.port = static_cast<uint16_t>(port);
    o.config =
        "Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
        "LogLevel Info\nPidFile \"{dir}/tinyproxy.pid\"\n";
    auto p = Peer::Start(o);
    if (!p) continue;
    pid = 1000 + (port - 20800);  // 20800 + pid % 1000 == port
    return std::move(*p);
  }
  return nullptr;
}

class SelfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::HaveProgram("nginx") || !qv::testing::HaveProgram("tinyproxy")) {
      GTEST_SKIP() << "nginx and tinyproxy are needed";
    }
    nginx_ = startNginx();
    proxy_.reset();
    proxy_ = startTinyproxy(pid_, hold_);
    ASSERT_TRUE(nginx_ && proxy_);
    dir_.emplace(*qv::testing::TempDir::Create("qv-check"));
    eng_ = std::make_shared<FakeEngine>();
    State s = FreshState();
    s.settings.mode = "tun";
    s.settings.mixedPort = 2080;
    Profile p;
    p.id = "1";
    p.name = "first";
    p.type = "socks";
    p.server = "127.0.0.1";
    p.port = 1080;
    p.outbound = kit::json::Json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1080}};
    s.profiles.push_back(p);
    p.id = "2";
    p.name = "second server with a name longer than twenty-eight";
    s.profiles.push_back(p);
    s.selectedId = "1";
    ASSERT_TRUE(SaveState(statePath(dir()), s, nullptr));
    stored_ = fileText();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(nginx_->Port()); }
  std::string dir() const { return dir_->Path().string(); }
  std::string fileText() const {
    std::ifstream in(statePath(dir()));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int run(std::string ipPath, std::ostringstream& out) {
    CheckOptions o;
    o.app.data_dir = dir();
    o.app.eng = eng_;
    o.app.is_root = [] { return false; };
    o.app.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.app.log = [](std::string_view) {};
    o.probes.connectivity = base() + "/generate_204";
    o.probes.ipEcho = base() + ipPath;
    o.pid = pid_;
    return selfCheck(std::move(o), out);
  }

  PortHold hold_;
  std::unique_ptr<Peer> nginx_, proxy_;
  long pid_ = 0;
  std::optional<qv::testing::TempDir> dir_;
  std::shared_ptr<FakeEngine> eng_;
  std::map<std::string, std::string> env_;
  std::string stored_;
};

// The report with the variable times replaced by "T".
std::string normalised(const std::string& report) {
  return std::regex_replace(report, std::regex(R"(\d+ ms)"), "T ms");
}

TEST_F(SelfCheckTest, EverythingPassesInMixedModeWithoutWritingTheState) {
  eng_->SetLatency(42);
  std::ostringstream out;
  EXPECT_EQ(run("/ip", out), 0) << out.str();
  const std::string p = std::to_string(proxy_->Port());
  EXPECT_EQ(normalised(out.str()),
            "server: first (socks 127.0.0.1:1080)\n"
            "url ping (before connect): T ms\n"
            "core started in T ms\n"
            "url test: T ms\n"
            "via proxy " +
                base() +
                "/generate_204: T ms \n"
                "via proxy " +
                base() +
                "/ip: T ms 203.0.113.7\n"
                "OK\n");
  // Connected in mixed mode on the check's port, and disconnected at the end.
  ASSERT_EQ(eng_->Starts().size(), 1u);
  auto doc = *kit::json::Read(eng_->Starts()[0].platform);
  bool sawPort = false;
  for (const auto& in : doc["inbounds"]) {
    EXPECT_NE(in.value("type", ""), "tun");
    if (in.value("listen_port", 0) == proxy_->Port()) sawPort = true;
  }
  EXPECT_TRUE(sawPort);
  EXPECT_FALSE(eng_->Running());
  EXPECT_EQ(fileText(), stored_);
}

TEST_F(SelfCheckTest, FailedProbesAndCutAnswers) {
  eng_->SetLatency(kit::Result<int32_t>(kit::Fail("probe timed out")));
  std::ostringstream out;
  EXPECT_EQ(run("/missing", out), 1);
  const std::string r = out.str();
  EXPECT_NE(r.find("url ping (before connect): FAIL probe timed out\n"), std::string::npos) << r;
  EXPECT_NE(r.find("url test: probe timed out\n"), std::string::npos) << r;
  // The proxy port only closes a failed request: the lines give the cause the engine's own test
  // of the server found.
  EXPECT_NE(
      r.find("via proxy " + base() +
             "/missing: FAIL нет доступа в интернет через сервер 127.0.0.1:1080: нет ответа\n"),
      std::string::npos)
      << r;
  EXPECT_EQ(r.find("OK"), std::string::npos);
  EXPECT_EQ(r.find("via tun"), std::string::npos);

  // When the engine's test passes, the proxy's own answer is the cause.
  std::ostringstream missing;
  eng_->SetLatency(5);
  EXPECT_EQ(run("/missing", missing), 1);
  EXPECT_NE(missing.str().find("via proxy " + base() + "/missing: FAIL HTTP 404\n"),
            std::string::npos)
      << missing.str();

  std::ostringstream cut;
  EXPECT_EQ(run("/long", cut), 0);
  EXPECT_NE(cut.str().find(" ms " + std::string(60, 'L') + "…\n"), std::string::npos) << cut.str();
}

TEST_F(SelfCheckTest, NothingSelectedAndConnectFailure) {
  State s = FreshState();
  ASSERT_TRUE(SaveState(statePath(dir()), s, nullptr));
  std::ostringstream none;
  EXPECT_EQ(run("/ip", none), 1);
  EXPECT_EQ(none.str(), "no server selected\n");
  EXPECT_TRUE(eng_->Calls().empty());

  SetUp();
  // The check's own local port is taken.
  const kit::net::Socksaddr at(kit::net::IpAddr::Loopback4(),
                               static_cast<uint16_t>(checkPort(pid_)));
  eng_->FailNextStart(kit::net::MarkListenFailure(
      kit::FromCode(std::make_error_code(std::errc::address_in_use), "listen tcp"), at));
  std::ostringstream failed;
  EXPECT_EQ(run("/ip", failed), 1);
  EXPECT_NE(failed.str().find(std::string("connect: ") + std::string(kErrPortBusy) + "\n"),
            std::string::npos)
      << failed.str();
}

TEST_F(SelfCheckTest, TunModeWithoutRootEndsWithTheRunWithRootText) {
  // The tun check skips the pre-check; the start itself then fails without root rights.
  env_["QUORVANTA_CHECK_MODE"] = "tun";
  eng_->FailNextStart(
      kit::FromCode(std::make_error_code(std::errc::operation_not_permitted), "configure tun"));
  std::ostringstream out;
  EXPECT_EQ(run("/ip", out), 1);
  EXPECT_NE(out.str().find("connect: " + std::string(kRunWithRootText)), std::string::npos)
      << out.str();
}

TEST_F(SelfCheckTest, CheckAllMeasuresEveryProfileFirst) {
  env_["QUORVANTA_CHECK_ALL"] = "1";
  eng_->SetLatency(31);
  std::ostringstream out;
  EXPECT_EQ(run("/ip", out), 0) << out.str();
  const std::string r = normalised(out.str());
  EXPECT_NE(r.find("  first                        T ms\n"), std::string::npos) << r;
  EXPECT_NE(r.find("  second server with a name lo… T ms\n"), std::string::npos) << r;
  EXPECT_TRUE(std::regex_search(r, std::regex(R"(url ping: 2/2 ok in \d+(\.\d+)?(ms|s|µs)\n)")))
      << r;
  EXPECT_EQ(fileText(), stored_);
}

TEST(CheckPort, FromTheProcessNumber) {
  EXPECT_EQ(checkPort(12345), 21145);
  EXPECT_EQ(checkPort(1000), 20800);
  EXPECT_EQ(checkPort(999), 21799);
}

}  // namespace
}  // namespace app
