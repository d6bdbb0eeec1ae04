#include "libcore/qrvn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "qrvn/handshake.h"
#include "qrvn/quic/identity.h"
#include "qrvn/v2/client.h"
#include "tests/qrvn-server/server.h"
#include "tests/qrvn-server/udp_shim.h"
#include "tests/support/ports.h"

namespace libcore {
namespace {

constexpr std::array<uint8_t, 16> kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kSecret = "runtime-secret";

struct Fixture {
  std::array<uint8_t, 32> priv{}, pub{};
  std::unique_ptr<qv::qrvnserver::Server> server;
  explicit Fixture(qv::qrvnserver::Transport t = qv::qrvnserver::Transport::kV1) {
    std::tie(priv, pub) = qv::qrvnserver::NewServerKey();
    qv::qrvnserver::Options o;
    o.transport = t;
    o.private_key = priv;
    o.devices.push_back({kID, kSecret});
    o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 9);
    server = std::move(*qv::qrvnserver::Server::Start(std::move(o)));
    if (t == qv::qrvnserver::Transport::kV2) pub = server->PublicKey();
  }
  // One "qrvn" entry for this server.
  std::string Entry(const std::string& tag, const std::string& secret = kSecret,
                    const std::string& transport_member = "") const {
    return R"({)" + transport_member + R"("tag":")" + tag + R"(","server":"127.0.0.1","port":)" +
           std::to_string(server->Port()) + R"(,"serverKey":")" +
           kit::text::base64::Std.Encode(std::as_bytes(std::span(pub))) + R"(","deviceId":")" +
           kit::text::hex::Encode(std::as_bytes(std::span(kID))) + R"(","deviceSecret":")" +
           kit::text::hex::Encode(secret) + R"("})";
  }
};

// The sidecar's document preparation with the runtimes as its starter.
class QrvnStarterTest : public ::testing::Test {
 protected:
  void SetUp() override { sidecar::SetQrvnStarter(QrvnSidecarStarter()); }
  void TearDown() override { sidecar::SetQrvnStarter(nullptr); }
};

TEST_F(QrvnStarterTest, BadEntries) {
  struct Case {
    std::string list, error;
  } cases[] = {
      {R"([{"serverKey":"AAAA","deviceId":"00","deviceSecret":"01"}])", "QRVN: bad server key"},
      {R"([{"serverKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","deviceId":"00","deviceSecret":"01"}])",
       "QRVN: bad device key"},
      {R"([{"serverKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","deviceId":"000102030405060708090a0b0c0d0e0f","deviceSecret":""}])",
       "QRVN: bad device key"},
      {R"([{"transport":"qrvn-v1","server":"127.0.0.1","port":1,"serverKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","deviceId":"000102030405060708090a0b0c0d0e0f","deviceSecret":"01"}])",
       "QRVN: unsupported transport \"qrvn-v1\""},
  };
  for (const auto& c : cases) {
    auto r = sidecar::PrepareQrvn(R"({"qrvn":)" + c.list + "}");
    ASSERT_FALSE(r) << c.list;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(DecodeQrvnSpecs, TypesAndNames) {
  auto ok = DecodeQrvnSpecs(R"([{"TAG":"a","Port":443,"protocol":null,"extra":[1]},null])");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].tag, "a");
  EXPECT_EQ((*ok)[0].port, 443);
  for (const char* bad : {R"([{"port":"443"}])", R"([{"port":4294967296}])", R"([{"port":1.5}])",
                          R"({"tag":"a"})", R"([{"tag":1}])"}) {
    EXPECT_FALSE(DecodeQrvnSpecs(bad)) << bad;
  }
}

bool Accepts(int32_t port) { return qv::testing::TcpPortAccepts(static_cast<uint16_t>(port)); }

// Waits until `done()` holds, looking again every few milliseconds, for at most `limit`; whether
// it came to hold.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The server counts a session on its own loop after it has answered the handshake, so the
// client can be done before the count moves: the count once it has reached `want` (or the
// wait's limit has passed), for the caller to compare.
size_t SessionsAfterSettling(const Fixture& f, size_t want) {
  const auto& n = f.server->GetStats().sessions;
  (void)WaitUntil([&] { return n.load() >= want; });
  return n.load();
}

TEST_F(QrvnStarterTest, StartsRuntimesAndFillsTheirPorts) {
  Fixture f;
  const std::string doc =
      R"({"outbounds":[{"port":"__QRVN_PORT_a__"},{"port":"__QRVN_PORT_b__"},)"
      R"({"port":"__QRVN_PORT_none__"},{"path":"/x__QRVN_PORT_a__"}],"qrvn":[)" +
      f.Entry("a") + "," + f.Entry("b", kSecret, R"("transport":"QRVN-V1",)") + "," + f.Entry("a") +
      "]}";
  auto r = sidecar::PrepareQrvn(doc);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Forwarders(), 3u);
  EXPECT_EQ(SessionsAfterSettling(f, 3), 3u);
  auto out = nlohmann::json::parse(r->Config());
  const int32_t a = out["outbounds"][0]["port"].get<int32_t>();
  const int32_t b = out["outbounds"][1]["port"].get<int32_t>();
  EXPECT_TRUE(Accepts(a) && Accepts(b));
  EXPECT_EQ(r->Config(), R"({"outbounds":[{"port":)" + std::to_string(a) + R"(},{"port":)" +
                             std::to_string(b) +
                             R"(},{"port":"__QRVN_PORT_none__"},{"path":"/x__QRVN_PORT_a__"}]})")
      << "placeholders without their own quotes stay";
  r->Stop();
  // The listener closes on its own loop, right after.
  EXPECT_TRUE(WaitUntil([&] { return !Accepts(a); }));
  r->Stop();
}

TEST_F(QrvnStarterTest, AFailingEntryStopsTheOnesBefore) {
  Fixture f;
  auto r = sidecar::PrepareQrvn(R"({"qrvn":[)" + f.Entry("a") + "," + f.Entry("b") + "," +
                                f.Entry("c", "wrong secret") + "]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), QrvnRuntime::kRejectedText);
  EXPECT_EQ(SessionsAfterSettling(f, 2), 2u);
}

TEST_F(QrvnStarterTest, StartsV2Runtimes) {
  Fixture f(qv::qrvnserver::Transport::kV2);
  const std::string v2 = R"("transport":"QRVN-V2",)";
  auto r = sidecar::PrepareQrvn(R"({"outbounds":[{"port":"__QRVN_PORT_a__"}],"qrvn":[)" +
                                f.Entry("a", kSecret, v2) + "]}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(SessionsAfterSettling(f, 1), 1u);
  const int32_t a = nlohmann::json::parse(r->Config())["outbounds"][0]["port"].get<int32_t>();
  EXPECT_TRUE(Accepts(a));
  r->Stop();
  auto bad = sidecar::PrepareQrvn(R"({"qrvn":[)" + f.Entry("b", "wrong secret", v2) + "]}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), QrvnRuntime::kRejectedText);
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

// A server that takes the connection and never answers: the start ends at its limit with the
// handshake's own error, not with the bare deadline of the wait around it.
TEST(QrvnRuntime, StalledHandshakeReportsItsOwnError) {
  Fixture f;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 64), 0);  // the kernel completes the connection; nobody reads it
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The two ends used to fall at the same instant and either could win: try several times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    QrvnRuntime rt;
    rt.SetServer("127.0.0.1", ntohs(addr.sin_port));
    ASSERT_TRUE(rt.SetServerKey(kit::text::base64::Std.Encode(std::as_bytes(std::span(f.pub)))));
    ASSERT_TRUE(rt.SetDevice(kit::text::hex::Encode(std::as_bytes(std::span(kID))),
                             kit::text::hex::Encode(std::string(kSecret))));
    auto st = rt.Start(150);
    ASSERT_FALSE(st);
    // Usually the read of the server's answer; on a loaded machine the limit may fall in an
    // earlier step (the dial, the request's write), whose own error is as good.
    const std::string& m = st.error().Message();
    constexpr std::string_view kOwn = ": i/o timeout";
    EXPECT_TRUE(m.starts_with("QRVN: ") && m.ends_with(kOwn)) << m;
    EXPECT_EQ(rt.Port(), 0);
  }
}

// A V2 runtime reaching the server through a path that loses, duplicates and reorders
// datagrams: a stream still carries every byte, in order, over the one session it started.
TEST(QrvnRuntime, V2CarriesAStreamOverALossyReorderingPath) {
  kit::async::Runtime loop(1);
  // The backend: echoes each connection until its end.
  auto echo = kit::net::ListenTcp(loop.ExecutorAt(0),
                                  kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  ASSERT_TRUE(echo);
  kit::async::Spawn(loop.ExecutorAt(0), [](kit::net::TcpListenerPtr ln) -> kit::async::Task<void> {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      kit::async::Spawn(co_await boost::asio::this_coro::executor,
                        [](kit::net::ConnPtr c) -> kit::async::Task<void> {
                          std::vector<std::byte> b(64 * 1024);
                          for (;;) {
                            auto n = co_await c->Read(b);
                            if (!n || !co_await c->Write(std::span(b).first(*n))) break;
                          }
                          c->Close();
                        }(*c));
    }
  }(*echo));
  std::array<uint8_t, 32> priv{}, pub{};
  std::tie(priv, pub) = qv::qrvnserver::NewServerKey();
  qv::qrvnserver::Options o;
  o.transport = qv::qrvnserver::Transport::kV2;
  o.devices.push_back({kID, kSecret});
  o.backend = (*echo)->Addr();
  auto server = qv::qrvnserver::Server::Start(std::move(o));
  ASSERT_TRUE(server) << server.error().Message();
  pub = (*server)->PublicKey();
  qv::qrvnserver::UdpShim::Options so;
  so.loss = 0.03;
  so.duplicate = 0.02;
  so.delay = std::chrono::milliseconds(1);
  so.jitter = std::chrono::milliseconds(3);
  auto shim = qv::qrvnserver::UdpShim::Start(loop.ExecutorAt(0), (*server)->Port(), so);
  ASSERT_TRUE(shim) << shim.error().Message();

  QrvnRuntime rt;
  rt.SetTransport("QRVN-V2");
  rt.SetServer("127.0.0.1", (*shim)->Port());
  ASSERT_TRUE(rt.SetServerKey(kit::text::base64::Std.Encode(std::as_bytes(std::span(pub)))));
  ASSERT_TRUE(rt.SetDevice(kit::text::hex::Encode(std::as_bytes(std::span(kID))),
                           kit::text::hex::Encode(std::string(kSecret))));
  auto st = rt.Start(15000);
  ASSERT_TRUE(st) << st.error().Message();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(rt.Port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string sent(3 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size();) {
      const ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fd);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the echo differs";
  EXPECT_EQ((*server)->GetStats().sessions.load(), 1u);
  rt.Stop();
  (*shim)->Close();
  (*server)->Stop();
  // The listener is closed on its loop before the loop goes.
  std::promise<void> closed;
  boost::asio::post(loop.ExecutorAt(0), [ln = *echo, &closed] {
    ln->Close();
    closed.set_value();
  });
  closed.get_future().wait();
}

// What a failed connect shows: a refused server identity keeps its reason (also when it
// carries the rejected authentication too), a refused device is the device text, anything
// else its own text after "QRVN: ".
TEST(QrvnConnectError, Table) {
  const kit::Error validity = kit::Error::WithPayload(
      qrvn::quic::kReasonValidity, qrvn::quic::ServerIdentityError{qrvn::quic::kReasonValidity});
  const kit::Error key = kit::Error::WithPayload(
      qrvn::quic::kReasonKey, qrvn::quic::ServerIdentityError{qrvn::quic::kReasonKey});
  struct Case {
    const char* name;
    kit::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"certificate out of its dates", validity,
       std::string("QRVN: ") + qrvn::quic::kReasonValidity},
      {"key other than the pin", key, std::string("QRVN: ") + qrvn::quic::kReasonKey},
      {"identity wrapping a rejection", kit::Error::Wrap(validity, "tls"),
       std::string("QRVN: tls: ") + qrvn::quic::kReasonValidity},
      {"V1 device refused", qrvn::ErrServerRejectedDevice, QrvnRuntime::kRejectedText},
      {"V2 device refused", kit::Error::Wrap(qrvn::v2::ErrAuthenticationRejected, "handshake"),
       QrvnRuntime::kRejectedText},
      {"a stalled step", kit::Error::Wrap(kit::ErrTimeout, "qrvn-v2: device proof"),
       "QRVN: qrvn-v2: device proof: i/o timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QrvnRuntime::ConnectError(c.err).Message(), c.want) << c.name;
  }
}

// A UDP socket on 127.0.0.1 that nobody answers from, its address in `addr`; reads on it give
// up after 10 s. -1 on failure.
int SilentServer(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const timeval tv{10, 0};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A runtime of `transport` for the server at `addr` (whose key it will never see).
void ConfigureForSilentServer(QrvnRuntime& rt, const char* transport, const sockaddr_in& addr) {
  std::array<uint8_t, 32> pub{};
  pub[0] = 1;
  rt.SetTransport(transport);
  rt.SetServer("127.0.0.1", ntohs(addr.sin_port));
  ASSERT_TRUE(rt.SetServerKey(kit::text::base64::Std.Encode(std::as_bytes(std::span(pub)))));
  ASSERT_TRUE(rt.SetDevice(kit::text::hex::Encode(std::as_bytes(std::span(kID))),
                           kit::text::hex::Encode(std::string(kSecret) + "-sixteen-bytes")));
}

// Starts `rt` on a thread of its own, waits until its connect is under way (its first datagram
// has reached `fd`, a server of its own), calls `end`, and returns what the start reported.
kit::Status EndAStartUnderWay(QrvnRuntime& rt, int fd, const std::function<void()>& end) {
  kit::Status st = kit::Ok();
  std::thread start([&] { st = rt.Start(600000); });
  char b[2048];
  const bool sent = ::recv(fd, b, sizeof b, 0) >= 0;
  end();
  start.join();
  if (!sent) return kit::Fail("the client sent nothing");
  return st;
}

// Stop during a start does not wait for the connect: it ends it, and the start reports the
// cancellation rather than the set-up's time-out much later.
TEST(QrvnRuntimeStop, EndsAStartInProgress) {
  for (const char* transport : {"QRVN-V2", "QRVN-V2-QUIC"}) {
    SCOPED_TRACE(transport);
    sockaddr_in addr{};
    const int fd = SilentServer(addr);
    ASSERT_GE(fd, 0);
    QrvnRuntime rt;
    ConfigureForSilentServer(rt, transport, addr);
    const kit::Status st = EndAStartUnderWay(rt, fd, [&] { rt.Stop(); });
    ::close(fd);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("context canceled"), std::string::npos)
        << st.error().Message();
    EXPECT_EQ(rt.Port(), 0);
  }
}

// A start made within a scope ends at once when the scope's context ends (a disconnect during a
// desktop start), while a start outside the scope, made afterwards, is untouched by it.
TEST(QrvnStartScope, EndsTheStartsOfItsContextOnly) {
  sockaddr_in addr{}, later_addr{};
  const int fd = SilentServer(addr);
  const int later_fd = SilentServer(later_addr);
  ASSERT_GE(fd, 0);
  ASSERT_GE(later_fd, 0);
  QrvnRuntime first, later;
  ConfigureForSilentServer(first, "QRVN-V2", addr);
  ConfigureForSilentServer(later, "QRVN-V2", later_addr);
  auto scope_ctx = kit::async::WithCancel(kit::async::Context::Background());
  kit::Status st = kit::Ok();
  std::thread start([&] { st = first.Start(600000, scope_ctx); });
  char b[2048];
  const bool sent = ::recv(fd, b, sizeof b, 0) >= 0;
  scope_ctx->Cancel();
  start.join();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("context canceled"), std::string::npos)
      << st.error().Message();
  // A later start (within its own short limit) dials its server: the ended context was that
  // start's alone.
  const kit::Status again = later.Start(300);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().find("context canceled"), std::string::npos)
      << again.error().Message();
  EXPECT_GE(::recv(later_fd, b, sizeof b, MSG_DONTWAIT), 0) << "the later start did not dial";
  ::close(fd);
  ::close(later_fd);
}

}  // namespace
}  // namespace libcore
