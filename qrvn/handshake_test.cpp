/*
 * Tests the client's handshake at three levels: single functions, the coroutine fed with scripted
 * bytes in memory, and the full exchange with a test server over TCP. Scripted returns the result
 * together with the recorded writes, so tests can compare exact bytes. Against dials the server of
 * an Env and returns the result alone. Several tests compare whole error messages, so changing an
 * error text or its prefix breaks them.
 */
#include "qrvn/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qrvn/test_env.h"
#include "tests/support/mem_conn.h"

namespace qrvn {
namespace {

using testing::Env;
using testing::Sync;
using qv::testing::MemConn;
using qv::testing::Unhex;

TEST(Handshake, DefaultPlayerName) {
  // 0x1234 is 4660 and needs no reduction, 0xFFFF is 65535 and wraps to 5535, and 7 shows the zero
  // padding.
  struct Case {
    uint8_t a, b;
    const char* name;
  } cases[] = {{0x12, 0x34, "Player4660"}, {0xFF, 0xFF, "Player5535"}, {0x00, 0x07, "Player0007"}};
  for (const auto& c : cases) {
    std::array<uint8_t, 16> id{};
    id[0] = c.a;
    id[1] = c.b;
    EXPECT_EQ(FallbackUsername(id), c.name);
  }
}

TEST(Handshake, PlayerUUIDIsStableVersion4) {
  for (uint8_t seed : {0, 1, 0xFF}) {
    std::array<uint8_t, 16> id{};
    id.fill(seed);
    const auto a = PlayerUUID(id), b = PlayerUUID(id);
    EXPECT_EQ(a, b);
    // The version nibble must be 4 and the top two bits of byte 8 must be binary 10, whatever the
    // hash gave for the seed.
    EXPECT_EQ(a[6] >> 4, 4);
    EXPECT_EQ(a[8] >> 6, 2);
  }
}

// Runs the client's half against scripted server bytes; returns the error and what it wrote.
std::pair<kit::Result<HandshakeResult>, std::vector<std::string>> Scripted(
    const std::string& server_bytes, Config cfg) {
  boost::asio::io_context io;
  auto mem = std::make_shared<MemConn>();
  mem->Feed(server_bytes);
  // Handshake takes its Config by reference. The parameter cfg outlives the coroutine, since
  // io.run returns after it has finished, and f.get then has a result ready.
  auto f = boost::asio::co_spawn(io, Handshake(io.get_executor(), mem, cfg), boost::asio::use_future);
  io.run();
  return {f.get(), mem->Writes()};
}

Config Basic() {
  Config c;
  // Nothing is dialed in the scripted tests; the address just supplies the host and port written
  // into the first packet.
  c.server = "203.0.113.5:443";
  c.server_key.assign(32, 9);
  c.device_secret = kit::SecureBuffer(std::vector<uint8_t>{1, 2, 3});
  c.device_id = testing::kDeviceID;
  return c;
}

TEST(Handshake, FirstPacketsCarryTheDisguise) {
  // With no server bytes the read of the request meets the end at once, which leaves the opening
  // write as the only one.
  auto [r, writes] = Scripted("", Basic());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "qrvn: encryption request: EOF");
  ASSERT_EQ(writes.size(), 1u);
  const auto hs = mc::Handshake(769, "203.0.113.5", 443, 2);
  const auto login = mc::LoginStart("Player4660", PlayerUUID(testing::kDeviceID));
  std::string want(hs.begin(), hs.end());
  want.append(login.begin(), login.end());
  EXPECT_EQ(writes[0], want);
  // 769 as a VarInt: the low seven bits are 1, plus the continuation bit 0x81, then 769 >> 7 = 6.
  EXPECT_NE(writes[0].find(Unhex("8106")), std::string::npos);
  // The same settings give the same first bytes every time.
  auto again = Scripted("", Basic());
  EXPECT_EQ(again.second, writes);
  // Host and username from the settings.
  Config c = Basic();
  c.host = "mc.example";
  c.username = "Steve";
  c.protocol = 765;
  auto named = Scripted("", std::move(c));
  const auto hs2 = mc::Handshake(765, "mc.example", 443, 2);
  EXPECT_EQ(named.second[0].substr(0, hs2.size()), std::string(hs2.begin(), hs2.end()));
}

std::string RequestFrame(const mc::Bytes& body) {
  auto f = mc::Frame(1, body);
  return std::string(f.begin(), f.end());
}

// A well-formed request body. The failure cases use it as it is to get past parsing, or with one
// byte added to be refused there.
mc::Bytes RequestBody() {
  mc::Bytes b;
  mc::AppendString(b, "");
  mc::AppendBytes(b, mc::Bytes(162, 7));
  mc::AppendBytes(b, mc::Bytes(4, 1));
  b.push_back(1);
  return b;
}

TEST(Handshake, ScriptedServerFailures) {
  auto disconnect = mc::Frame(0, mc::Bytes{2, 'n', 'o'});
  auto body = RequestBody();
  auto extra = body;
  extra.push_back(0);
  struct Case {
    const char* name;
    std::string server;
    std::string error;
  } cases[] = {
      {"login refused", std::string(disconnect.begin(), disconnect.end()),
       "qrvn: server rejected the device"},
      {"request too long", RequestFrame(mc::Bytes(4097, 0)),
       "qrvn: encryption request: mc: malformed packet"},
      {"request with extra byte", RequestFrame(extra), "mc: malformed packet"},
      {"closed after the response", RequestFrame(body), "qrvn: server rejected the device"},
      {"short server key", RequestFrame(body) + std::string(31, 'k'),
       "qrvn: server rejected the device"},
  };
  // The message tells the stage. A failed packet read carries the "encryption request" prefix, a
  // body that does not parse passes its error on bare, and a stream that ends after the response
  // counts as a rejection, whether 0 or 31 of the 32 key bytes came.
  for (const auto& c : cases) {
    auto [r, writes] = Scripted(c.server, Basic());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

TEST(Handshake, BlobsDifferEachTime) {
  const Key32 t{};
  auto a = SealAuth(RandomBytes, std::vector<uint8_t>(32, 9), std::vector<uint8_t>{1}, t,
                    testing::kDeviceID);
  auto b = SealAuth(RandomBytes, std::vector<uint8_t>(32, 9), std::vector<uint8_t>{1}, t,
                    testing::kDeviceID);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->blob, b->blob);
  // The random filler alone would make the blobs differ, so this checks separately that the
  // ephemeral key is new too.
  EXPECT_NE(a->auth.e_pub, b->auth.e_pub);
}

kit::Result<HandshakeResult> Against(Env& env, std::string secret = testing::kSecret) {
  auto cfg = env.ClientConfig(secret);
  // The settings go in as a parameter, not a capture: the coroutine keeps its own copy of a
  // parameter, while captures would die with the temporary lambda.
  return Sync([](Config cfg) -> kit::async::Task<kit::Result<HandshakeResult>> {
    KIT_CO_ASSIGN_OR_RETURN(auto d, kit::net::Socksaddr::Parse(cfg.server));
    KIT_CO_ASSIGN_OR_RETURN(auto tcp, co_await kit::net::DialTcp(testing::Timeout(), d));
    // Handshake sets no deadline itself, so without this a silent server would hang the test.
    tcp->SetDeadline(kit::net::Clock::now() + std::chrono::seconds(5));
    auto ex = co_await boost::asio::this_coro::executor;
    auto r = co_await Handshake(ex, tcp, cfg);
    if (r) {
      // Data flows both ways over the record connection.
      r->conn->Close();
    } else {
      // A failed handshake returns no connection to close, so the socket is closed directly.
      tcp->Close();
    }
    co_return r;
  }(std::move(cfg)));
}

TEST(Handshake, AgainstTheTestServer) {
  Env env;
  auto r = Against(env);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->hello.version, 1);
  EXPECT_EQ(r->hello.node, "test-node");
  // A different secret changes the proof, and the refusal must reach the caller without the
  // secret's text in the message.
  auto bad = Against(env, "wrong secret");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(kit::Is(bad.error(), ErrServerRejectedDevice));
  EXPECT_EQ(bad.error().Message().find("wrong secret"), std::string::npos);
}

TEST(Handshake, FirstRecordMustBeAHello) {
  // The Data case has a valid Hello payload and still fails, because the type is checked before
  // the JSON. The last case passes without "node", which is optional.
  struct Case {
    uint8_t type;
    std::string payload;
    bool ok;
  } cases[] = {{kRecordData, R"({"v":1})", false},
               {kRecordCover, "", false},
               {kRecordHello, "not json", false},
               {kRecordHello, R"({"v":1})", true}};
  for (const auto& c : cases) {
    Env env;
    auto o = env.Options(qv::qrvnserver::Mode::kNormal, 0);
    o.hello_type = c.type;
    o.hello = c.payload.empty() ? " " : c.payload;
    env.server.reset();
    env.server = std::move(*qv::qrvnserver::Server::Start(std::move(o)));
    auto r = Against(env);
    EXPECT_EQ(bool(r), c.ok) << int(c.type) << " " << c.payload;
    if (!r) {
      EXPECT_TRUE(kit::Is(r.error(), ErrServerRejectedDevice));
    }
  }
}

}  // namespace
}  // namespace qrvn
