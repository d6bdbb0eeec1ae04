// The socks outbound against real SOCKS servers on loopback: microsocks (no authentication) and
// dante (user name and password, UDP ASSOCIATE carrying DNS queries to unbound); curl drives
// downloads through a mixed inbound whose router dials through the outbound.
#include "pelorix/protocol/socks/socks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "kit/text/text.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "tests/support/proxy_router.h"
#include "tests/support/runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"

namespace pelorix::protocol::socks {
namespace {

using pelorix::testing::NginxFixture;

// The tests of this file run in parallel processes: each has its own system user and its own
// address on the loopback interface, so that one process's tear-down leaves the others alone.
const std::string kUser = "qvsocks" + std::to_string(::getpid());
// The DNS server's address for the UDP tests: a global-unicast IPv4 address on the loopback
// interface. A SOCKS5 client names 0.0.0.0 in its UDP ASSOCIATE for such a destination; for a
// loopback or private one it names an IPv6 address, which an IPv4-only dante refuses (code 8).
const std::string kDNSAddress = "198.18." + std::to_string(::getpid() / 250 % 250) + "." +
                                std::to_string(::getpid() % 250 + 1);
constexpr const char* kPassword = "Pw-for-socks-test1";

// useradd and userdel lock the account files and fail while another process holds them.
bool RunWithRetries(const std::vector<std::string>& argv) {
  for (int i = 0; i < 50; ++i) {
    auto r = qv::testing::RunCommand(argv);
    if (r && r->exit_code == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class SocksOutboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto st = NginxFixture::Start(); !st) {
      skip_ = new std::string(st.error().Message());
      return;
    }
    for (const char* p : {"microsocks", "danted", "unbound", "curl", "useradd", "chpasswd",
                          "dig", "ip"}) {
      if (!qv::testing::HaveProgram(p)) {
        skip_ = new std::string(std::string("needs ") + p);
        return;
      }
    }
    qv::testing::PeerOptions m;
    m.program = "microsocks";
    m.args = {"-i", "127.0.0.1", "-p", "{port}"};
    auto micro = qv::testing::Peer::Start(m);
    ASSERT_TRUE(micro) << micro.error().Message();
    micro_ = micro->release();

    // Dante checks user names and passwords against the system's accounts.
    (void)qv::testing::RunCommand({"userdel", kUser});
    ASSERT_TRUE(RunWithRetries({"useradd", "-M", "-s", "/usr/sbin/nologin", kUser}));
    ASSERT_TRUE(RunWithRetries({"sh", "-c", "echo '" + kUser + ":" + kPassword + "' | chpasswd"}));
    qv::testing::PeerOptions d;
    d.program = "danted";
    d.args = {"-f", "{config}"};
    d.config =
        "logoutput: {dir}/danted.log\n"
        "internal: 127.0.0.1 port = {port}\n"
        "external: 127.0.0.1\n"
        "socksmethod: username\n"
        "user.privileged: root\n"
        "user.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
        "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    auto dante = qv::testing::Peer::Start(d);
    ASSERT_TRUE(dante) << dante.error().Message();
    dante_ = dante->release();

    // Removed again in TearDownTestSuite; an address left by an earlier run is reused.
    auto added = qv::testing::RunCommand(
        {"ip", "addr", "add", kDNSAddress + "/32", "dev", "lo"});
    ASSERT_TRUE(added);
    ASSERT_TRUE(added->exit_code == 0 || added->output.find("exists") != std::string::npos)
        << added->output;
    qv::testing::UnboundSetup setup;
    setup.interfaces = {"127.0.0.1@{port}", kDNSAddress + "@{port}"};
    setup.server_lines = {R"(local-zone: "test.example." static)",
                          R"(local-data: "a.test.example. 60 IN A 192.0.2.7")"};
    auto u = qv::testing::UnboundOptions(setup);
    auto unbound = qv::testing::Peer::Start(u);
    ASSERT_TRUE(unbound) << unbound.error().Message();
    unbound_ = unbound->release();
  }
  static void TearDownTestSuite() {
    delete micro_;
    delete dante_;
    delete unbound_;
    micro_ = dante_ = unbound_ = nullptr;
    (void)RunWithRetries({"userdel", kUser});
    (void)qv::testing::RunCommand(
        {"ip", "addr", "del", kDNSAddress + "/32", "dev", "lo"});
    NginxFixture::Stop();
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
    if (!micro_ || !dante_ || !unbound_) GTEST_SKIP() << "peers did not start";
  }

  static std::shared_ptr<Outbound> MakeOutbound(uint16_t port, std::string version = "",
                                                std::string user = "", std::string pass = "") {
    option::SOCKSOutboundOptions o;
    o.server.server = "127.0.0.1";
    o.server.server_port = port;
    o.version = std::move(version);
    o.username = std::move(user);
    o.password = std::move(pass);
    auto out = NewOutbound(nullptr, nullptr, nullptr, "proxy", std::move(o));
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : nullptr;
  }

  // curl -> mixed inbound -> router dialling through `outbound` -> SOCKS server -> nginx.
  static void Download(adapter::Dialer* outbound, const std::string& curl_proxy_scheme) {
    pelorix::testing::DirectRouter router;
    router.dialer = outbound;
    option::HTTPMixedInboundOptions o;
    auto in = mixed::NewInboundWithRouter(qv::testing::WithPartsRuntime(), &router, nullptr,
                                          "mixed-in", o);
    ASSERT_TRUE(in);
    ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
    auto dir = qv::testing::TempDir::Create("qv-socks-out");
    ASSERT_TRUE(dir);
    const std::string out = (dir->Path() / "out.bin").string();
    auto r = qv::testing::RunCommand(
        {"curl", "-sS", "--fail", "--noproxy", "", "-x",
         fmt::format("{}://127.0.0.1:{}", curl_proxy_scheme, (*in)->Addr().Port()), "-o", out,
         fmt::format("http://127.0.0.1:{}/big.bin", NginxFixture::Port())});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->output;
    EXPECT_EQ(NginxFixture::Sha256(out), NginxFixture::Sha256(NginxFixture::BigPath()));
    (void)(*in)->Close();
  }

  // unbound on the global-unicast address the UDP tests ask.
  static kit::net::Socksaddr DNSServer() {
    return kit::net::Socksaddr(*kit::net::IpAddr::Parse(kDNSAddress), unbound_->Port());
  }

  static inline std::string* skip_ = nullptr;
  static inline qv::testing::Peer* micro_ = nullptr;
  static inline qv::testing::Peer* dante_ = nullptr;
  static inline qv::testing::Peer* unbound_ = nullptr;
};

TEST_F(SocksOutboundTest, DownloadsThroughMicrosocksAndDante) {
  auto micro = MakeOutbound(micro_->Port());
  ASSERT_TRUE(micro);
  Download(micro.get(), "socks5h");
  Download(micro.get(), "http");
  auto dante = MakeOutbound(dante_->Port(), "5", kUser, kPassword);
  ASSERT_TRUE(dante);
  Download(dante.get(), "socks5");
}

TEST_F(SocksOutboundTest, DanteRefusesWrongPassword) {
  auto dante = MakeOutbound(dante_->Port(), "5", kUser, "wrong");
  ASSERT_TRUE(dante);
  auto conn = kit::async::RunSync(kit::async::Context::Background(), [&]() {
    return dante->DialContext(nullptr, "tcp",
                              kit::net::Socksaddr(kit::net::IpAddr::Loopback4(),
                                                  NginxFixture::Port()));
  });
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "socks5: incorrect user name or password");
}

// dig asks a local UDP port; each query goes through one association with dante to unbound and
// the answer comes back the same way.
TEST_F(SocksOutboundTest, UDPAssociateCarriesDigQueriesThroughDante) {
  auto dante = MakeOutbound(dante_->Port(), "", kUser, kPassword);
  ASSERT_TRUE(dante);
  const kit::net::Socksaddr dns = DNSServer();
  std::atomic<uint16_t> local_port{0};
  std::atomic<bool> dig_done{false};
  std::string dig_output;
  int dig_exit = -1;
  std::thread dig([&] {
    while (local_port.load() == 0 && !dig_done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (local_port.load() != 0) {
      auto r = qv::testing::RunCommand({"dig", "+tries=2", "+timeout=3", "+short", "@127.0.0.1",
                                        "-p", std::to_string(local_port.load()),
                                        "a.test.example", "A"});
      if (r) {
        dig_exit = r->exit_code;
        dig_output = r->output;
      }
    }
    dig_done = true;
  });
  auto served = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> adapter::Task<kit::Result<int>> {
        auto ex = co_await boost::asio::this_coro::executor;
        KIT_CO_ASSIGN_OR_RETURN(
            auto local,
            kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
        KIT_CO_ASSIGN_OR_RETURN(auto pc, co_await dante->ListenPacket(nullptr, dns));
        local_port = local->LocalAddr().Port();
        std::vector<std::byte> buf(2048);
        int answered = 0;
        // Until dig is done: its query out through the association, the answer back.
        while (!dig_done.load()) {
          local->SetReadDeadline(kit::net::Clock::now() + std::chrono::milliseconds(200));
          auto q = co_await local->ReadFrom(buf);
          if (!q) continue;
          const kit::net::Socksaddr asker = q->from;
          KIT_CO_TRY(co_await pc->WriteTo(std::span<const std::byte>(buf.data(), q->size), dns));
          pc->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(3));
          auto a = co_await pc->ReadFrom(buf);
          if (!a) continue;
          EXPECT_EQ(a->from.ToString(), dns.ToString());
          KIT_CO_TRY(co_await local->WriteTo(std::span<const std::byte>(buf.data(), a->size),
                                             asker));
          ++answered;
        }
        pc->Close();
        local->Close();
        co_return answered;
      });
  dig_done = true;
  dig.join();
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_GE(*served, 1);
  EXPECT_EQ(dig_exit, 0) << dig_output;
  EXPECT_EQ(kit::text::TrimSpace(dig_output), "192.0.2.7") << dig_output;
}

// Answers read one after another through one association: each comes whole, or cut to the
// reader's buffer, and none carries bytes of the one before.
TEST_F(SocksOutboundTest, UDPAnswersFillTheReadersBuffer) {
  auto dante = MakeOutbound(dante_->Port(), "", kUser, kPassword);
  ASSERT_TRUE(dante);
  const kit::net::Socksaddr dns = DNSServer();
  // A query for a.test.example/A with the given id.
  auto query = [](uint8_t id) {
    std::string q{static_cast<char>(id), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    q += std::string("\x01" "a\x04test\x07" "example\x00\x00\x01\x00\x01", 20);
    return q;
  };
  struct Case {
    uint8_t id;
    size_t buffer;
    bool whole;  // else cut to the buffer
  };
  const Case cases[] = {{0x11, 2048, true}, {0x22, 12, false}, {0x33, 2048, true}};
  auto got = kit::async::RunSync(
      kit::async::Context::Background(),
      [&]() -> adapter::Task<kit::Result<std::vector<std::string>>> {
        KIT_CO_ASSIGN_OR_RETURN(auto pc, co_await dante->ListenPacket(nullptr, dns));
        std::vector<std::string> answers;
        for (const auto& c : cases) {
          const std::string q = query(c.id);
          KIT_CO_TRY(co_await pc->WriteTo(
              std::span<const std::byte>(reinterpret_cast<const std::byte*>(q.data()), q.size()),
              dns));
          pc->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(5));
          std::vector<std::byte> buf(c.buffer);
          auto a = co_await pc->ReadFrom(buf);
          if (!a) break;
          EXPECT_EQ(a->from.ToString(), dns.ToString());
          answers.emplace_back(reinterpret_cast<const char*>(buf.data()), a->size);
        }
        pc->Close();
        co_return answers;
      });
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), std::size(cases));
  for (size_t i = 0; i < got->size(); ++i) {
    const std::string& a = (*got)[i];
    SCOPED_TRACE(i);
    ASSERT_GE(a.size(), 12u);
    EXPECT_EQ(a[0], static_cast<char>(cases[i].id));
    EXPECT_EQ(a[1], static_cast<char>(cases[i].id));
    EXPECT_TRUE(static_cast<uint8_t>(a[2]) & 0x80) << "an answer";
    if (cases[i].whole) {
      // The question comes back, then the address.
      EXPECT_NE(a.find(query(cases[i].id).substr(12)), std::string::npos);
      EXPECT_NE(a.find(std::string("\xc0\x00\x02\x07", 4)), std::string::npos);
    } else {
      EXPECT_EQ(a.size(), cases[i].buffer);
    }
  }
}

TEST(SocksOutbound, ConstructionAndNetworkErrors) {
  option::SOCKSOutboundOptions o;
  o.server.server = "127.0.0.1";
  o.server.server_port = 1;
  o.version = "6";
  auto bad = NewOutbound(nullptr, nullptr, nullptr, "proxy", o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown socks version: 6");
  o.version = "4";
  auto v4 = NewOutbound(nullptr, nullptr, nullptr, "proxy", o);
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->Network(), (std::vector<std::string>{"tcp", "udp"}));
  auto run = [&](auto fn) { return kit::async::RunSync(kit::async::Context::Background(), fn); };
  auto ip = run([&]() { return (*v4)->DialContext(nullptr, "ip", kit::net::Socksaddr()); });
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "unknown network: ip");
  auto udp = run([&]() {
    return (*v4)->ListenPacket(nullptr, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 53));
  });
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "socks4: udp unsupported");
}

}  // namespace
}  // namespace pelorix::protocol::socks
