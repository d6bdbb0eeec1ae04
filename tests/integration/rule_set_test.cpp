// Rule sets in a whole instance built from the configuration the app writes (mixed mode), with
// a downloaded set served by nginx and the "geoip:" and "geosite:" sets of the geo-asset folder:
// connections that a set names are refused, others pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/synth/synth_platform.h"
#include "libcore/box.h"
#include "libcore/desktop_runtime.h"
#include "tests/support/command.h"
#include "tests/support/geosite_writer.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/srs_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A SOCKS5 CONNECT through the mixed port; true when the proxy reports success.
bool SocksConnect(uint16_t proxy, const std::string& address_field, uint16_t port) {
  qv::testing::WireClient c(proxy);
  if (!c.Ok() || !c.Send(std::string("\x05\x01\x00", 3)) ||
      c.Recv(2) != std::string("\x05\x00", 2)) {
    return false;
  }
  c.Send(std::string("\x05\x01\x00", 3) + address_field + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xff));
  std::string reply = c.Recv(10);
  return reply.size() >= 2 && reply[1] == 0;
}

std::string Domain(const std::string& name) {
  return std::string(1, '\x03') + char(name.size()) + name;
}
std::string IPv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(&a), 4);
}

class RuleSetInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("rule-set-instance"));
    const std::string geo = *dir_ / "geo";
    fs::create_directories(geo);
    libcore::InitDesktopCore(*dir_ / "cache", *dir_ / "assets", geo, false);
    std::ofstream(geo + "/geosite.db", std::ios::binary)
        << qv::testing::geosite::Write({{"test", {{1, "site.test"}}}});
    std::ofstream(*dir_ / "networks.txt") << "127.0.0.3/32 zz\n192.0.2.0/24 yy\n";
    auto made = qv::testing::RunChecked({QV_FIXTURES "/geoip/write_geoip.pl", geo + "/geoip.db",
                                         "6", "string", *dir_ / "networks.txt"});
    ASSERT_TRUE(made) << made.error().Message();

    qv::testing::NginxSite site;
    site.server = "    root {dir}/www;\n";
    auto peer = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(peer) << peer.error().Message();
    nginx_ = peer->release();
    const std::string www = nginx_->Dir() / "www";
    fs::create_directories(www);
    std::ofstream(www + "/remote.srs", std::ios::binary)
        << qv::testing::srs::DomainRuleFile({"remote.test"}, {});
    fs::permissions(nginx_->Dir().Path(), fs::perms::all);
    fs::permissions(www, fs::perms::all);
    fs::permissions(www + "/remote.srs", fs::perms::all);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }

  // The app's default document for a direct profile, with the sets' reject rule first.
  static std::string Config(uint16_t port, const std::string& remote_path) {
    app::Settings s;
    s.mode = "mixed";
    s.mixedPort = port;
    s.directDns = "local";
    app::Profile p;
    p.id = "direct";
    p.type = "direct";
    p.outbound = Json{{"type", "direct"}, {"tag", "direct-profile"}};
    auto config = app::buildClientConfig(p, s, "");
    EXPECT_TRUE(config) << config.error().Message();
    Json doc = Json::parse(config->platform);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/" + remote_path;
    doc["route"]["rule_set"] = Json::array({
        {{"type", "remote"}, {"tag", "remote"}, {"url", url}, {"download_detour", "direct"}},
        // A database path has no extension to tell the (unused) format by.
        {{"type", "local"}, {"tag", "site"}, {"format", "source"}, {"path", "geosite:test"}},
        {{"type", "local"}, {"tag", "country"}, {"format", "source"}, {"path", "geoip:ZZ"}},
    });
    auto& rules = doc["route"]["rules"];
    rules.insert(rules.begin(),
                 Json{{"rule_set", {"remote", "site", "country"}}, {"action", "reject"}});
    return doc.dump();
  }

  static qv::testing::TempDir* dir_;
  static qv::testing::Peer* nginx_;
};

qv::testing::TempDir* RuleSetInstanceTest::dir_ = nullptr;
qv::testing::Peer* RuleSetInstanceTest::nginx_ = nullptr;

TEST_F(RuleSetInstanceTest, SetsRefuseWhatTheyName) {
  auto port = qv::testing::FreeTcpPort();
  ASSERT_TRUE(port);
  auto instance = libcore::NewPelorixInstance(Config(*port, "remote.srs"));
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = (*instance)->Start();
  ASSERT_TRUE(st) << st.error().Message();

  // nginx is the target: a refused CONNECT fails before any dial, an allowed one reaches it.
  const uint16_t web = nginx_->Port();
  EXPECT_FALSE(SocksConnect(*port, Domain("remote.test"), web));
  EXPECT_FALSE(SocksConnect(*port, Domain("www.site.test"), web));
  EXPECT_FALSE(SocksConnect(*port, IPv4("127.0.0.3"), web));
  EXPECT_TRUE(SocksConnect(*port, IPv4("127.0.0.1"), web));
  EXPECT_TRUE(SocksConnect(*port, Domain("localhost"), web));
  // A name that no set holds is answered before its dial, so the refusals above are the sets'.
  EXPECT_TRUE(SocksConnect(*port, Domain("other.test"), web));
  ASSERT_TRUE((*instance)->Close());
}

TEST_F(RuleSetInstanceTest, MissingRemoteSetFailsStart) {
  auto port = qv::testing::FreeTcpPort();
  ASSERT_TRUE(port);
  auto instance = libcore::NewPelorixInstance(Config(*port, "absent.srs"));
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = (*instance)->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("initial rule-set: remote: unexpected status: 404 Not Found"),
            std::string::npos)
      << st.error().Message();
  (void)(*instance)->Close();
}

}  // namespace
