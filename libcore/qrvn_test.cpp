#include "libcore/qrvn.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "tests/qrvn-server/server.h"
#include "tests/support/ports.h"

namespace libcore {
namespace {

constexpr std::array<uint8_t, 16> kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kSecret = "runtime-secret";

struct Fixture {
  std::array<uint8_t, 32> priv{}, pub{};
  std::unique_ptr<qv::qrvnserver::Server> server;
  Fixture() {
    std::tie(priv, pub) = qv::qrvnserver::NewServerKey();
    qv::qrvnserver::Options o;
    o.private_key = priv;
    o.devices.push_back({kID, kSecret});
    o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 9);
    server = std::move(*qv::qrvnserver::Server::Start(std::move(o)));
  }
  // One "qrvn" entry for this server.
  std::string Entry(const std::string& tag, const std::string& secret = kSecret,
                    const std::string& transport_member = "") const {
    return R"({)" + transport_member + R"("tag":")" + tag +
           R"(","server":"127.0.0.1","port":)" + std::to_string(server->Port()) +
           R"(,"serverKey":")" +
           kit::text::base64::Std.Encode(std::as_bytes(std::span(pub))) + R"(","deviceId":")" +
           kit::text::hex::Encode(std::as_bytes(std::span(kID))) + R"(","deviceSecret":")" +
           kit::text::hex::Encode(secret) + R"("})";
  }
};

TEST(PrepareQrvnXray, DocumentsWithoutAListPassUnchanged) {
  const std::string cases[] = {
      R"({"outbounds":[{"port":"__QRVN_PORT_a__"}]}  )",
      "// comment\n{\"qrvn\":[{\"tag\":\"a\"}],\"b\":\"__QRVN_PORT_a__\"}",
      R"({"b":1,"other":{"qrvn":[]}})",
      "not json at all \"qrvn\"",
  };
  for (const auto& c : cases) {
    auto r = PrepareQrvnXray(c);
    ASSERT_TRUE(r) << c;
    EXPECT_EQ(r->config, c);
    EXPECT_TRUE(r->runtimes.empty());
  }
}

TEST(PrepareQrvnXray, EmptyListIsDroppedAndTheDocumentReencoded) {
  for (const char* list : {"[]", "null"}) {
    auto r = PrepareQrvnXray(std::string(R"({ "z": 1, "qrvn": )") + list + R"(, "a": {"y":2,"x":[1, 2]} })");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->config, R"({"a":{"x":[1,2],"y":2},"z":1})");
  }
}

TEST(PrepareQrvnXray, BadEntries) {
  struct Case {
    std::string list, error;
  } cases[] = {
      {R"([{"port":"443"}])", "QRVN: bad config: "},
      {R"([{"port":4294967296}])", "QRVN: bad config: "},
      {R"({"tag":"a"})", "QRVN: bad config: "},
      {R"([{"serverKey":"AAAA","deviceId":"00","deviceSecret":"01"}])", "QRVN: bad server key"},
      {R"([{"serverKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","deviceId":"00","deviceSecret":"01"}])",
       "QRVN: bad device key"},
      {R"([{"serverKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","deviceId":"000102030405060708090a0b0c0d0e0f","deviceSecret":""}])",
       "QRVN: bad device key"},
      {R"([{"transport":"qrvn-v1","server":"127.0.0.1","port":1,"serverKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","deviceId":"000102030405060708090a0b0c0d0e0f","deviceSecret":"01"}])",
       "QRVN: unsupported transport \"qrvn-v1\""},
  };
  for (const auto& c : cases) {
    auto r = PrepareQrvnXray(R"({"qrvn":)" + c.list + "}");
    ASSERT_FALSE(r) << c.list;
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << r.error().Message();
  }
}

bool Accepts(int32_t port) { return qv::testing::TcpPortAccepts(static_cast<uint16_t>(port)); }

TEST(PrepareQrvnXray, StartsRuntimesAndFillsTheirPorts) {
  Fixture f;
  const std::string doc = R"({"outbounds":[{"port":"__QRVN_PORT_a__"},{"port":"__QRVN_PORT_b__"},)"
                          R"({"port":"__QRVN_PORT_none__"},{"path":"/x__QRVN_PORT_a__"}],"qrvn":[)" +
                          f.Entry("a") + "," + f.Entry("b", kSecret, R"("transport":"QRVN-V1",)") +
                          "," + f.Entry("a") + "]}";
  auto r = PrepareQrvnXray(doc);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->runtimes.size(), 3u);
  const int32_t a = r->runtimes[0]->Port(), b = r->runtimes[1]->Port();
  EXPECT_TRUE(Accepts(a) && Accepts(b) && Accepts(r->runtimes[2]->Port()));
  EXPECT_EQ(r->config, R"({"outbounds":[{"port":)" + std::to_string(a) + R"(},{"port":)" +
                           std::to_string(b) +
                           R"(},{"port":"__QRVN_PORT_none__"},{"path":"/x__QRVN_PORT_a__"}]})")
      << "placeholders without their own quotes stay";
  r->Stop();
  // The listener closes on its own loop, right after.
  for (int i = 0; i < 100 && Accepts(a); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Accepts(a));
  r->Stop();
}

TEST(PrepareQrvnXray, AFailingEntryStopsTheOnesBefore) {
  Fixture f;
  auto r = PrepareQrvnXray(R"({"qrvn":[)" + f.Entry("a") + "," + f.Entry("b") + "," +
                           f.Entry("c", "wrong secret") + "]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), QrvnRuntime::kRejectedText);
  EXPECT_EQ(f.server->GetStats().sessions.load(), 2u);
}

TEST(QrvnRuntime, Lifecycle) {
  Fixture f;
  QrvnRuntime rt;
  EXPECT_EQ(rt.Port(), 0);
  rt.Stop();
  rt.SetServer("127.0.0.1", 1);  // nothing listens there
  ASSERT_TRUE(rt.SetServerKey(kit::text::base64::Std.Encode(std::as_bytes(std::span(f.pub)))));
  ASSERT_TRUE(rt.SetDevice(kit::text::hex::Encode(std::as_bytes(std::span(kID))),
                           kit::text::hex::Encode(std::string(kSecret))));
  auto st = rt.Start(3000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().substr(0, 6), "QRVN: ");
  EXPECT_EQ(rt.Port(), 0);
  rt.SetServer("127.0.0.1", f.server->Port());
  ASSERT_TRUE(rt.Start(3000));
  EXPECT_GT(rt.Port(), 0);
  auto again = rt.Start(3000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "QRVN: already running");
  rt.Stop();
  rt.Stop();
  EXPECT_EQ(rt.Port(), 0);
}

}  // namespace
}  // namespace libcore
