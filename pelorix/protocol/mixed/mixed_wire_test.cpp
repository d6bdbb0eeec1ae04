// The protocol edges a client of the local proxy inbounds sees on the wire: crafted SOCKS and
// HTTP requests, forwarded heads, UDP associations and escaped log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit/async/runtime.h"
#include "tests/support/proxy_inbounds.h"
#include "tests/support/runtime.h"

namespace pelorix::protocol::mixed {
namespace {

using testing::Make;
using testing::NginxFixture;
using testing::ProxyInboundTest;
using testing::Wire;

TEST_F(ProxyInboundTest, SocksWireEdges) {
  auto open = StartInbound("mixed");
  auto authed = StartInbound("mixed", {{"alice", "secret"}, {"open", ""}});
  ASSERT_TRUE(open && authed);
  router_.refused_port = 9;
  // No users: 05 00 at once; the CONNECT reply follows the outbound's answer.
  {
    Wire w(open->Addr().Port());
    w.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(w.Recv(2), std::string("\x05\x00", 2));
    w.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10));
    std::string reply = w.Recv(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], '\x05');  // connection refused
    EXPECT_TRUE(w.Closed());
  }
  // Users configured, only "no authentication" offered: 05 FF.
  {
    Wire w(authed->Addr().Port());
    w.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(w.Recv(2), std::string("\x05\xff", 2));
    EXPECT_TRUE(w.Closed());
  }
  // Wrong password: 01 01.
  {
    Wire w(authed->Addr().Port());
    w.Send(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(w.Recv(2), std::string("\x05\x02", 2));
    w.Send(
        std::string("\x01\x05"
                    "alice\x05"
                    "wrong",
                    13));
    EXPECT_EQ(w.Recv(2), std::string("\x01\x01", 2));
    EXPECT_TRUE(w.Closed());
  }
  // SOCKS4 user IDs: one configured with an empty password passes, any other gets 91.
  for (const auto& [user, code] :
       std::vector<std::pair<std::string, char>>{{"open", 90}, {"alice", 91}}) {
    Wire w(authed->Addr().Port());
    std::string req("\x04\x01", 2);
    req += static_cast<char>(NginxFixture::Port() >> 8);
    req += static_cast<char>(NginxFixture::Port() & 0xff);
    req += std::string("\x7f\x00\x00\x01", 4) + user + std::string("\0", 1);
    w.Send(req);
    std::string reply = w.Recv(8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], code) << user;
  }
  // Unsupported command: 07.
  {
    Wire w(open->Addr().Port());
    w.Send(std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13));
    std::string reply = w.Recv(12);
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply.substr(2, 2), std::string("\x05\x07", 2));
  }
  // Bytes sent right behind the CONNECT request reach the server.
  {
    Wire w(open->Addr().Port());
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req += static_cast<char>(NginxFixture::Port() >> 8);
    req += static_cast<char>(NginxFixture::Port() & 0xff);
    w.Send(req + "GET /echo HTTP/1.0\r\n\r\n");
    std::string reply = w.Recv(12);
    EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
    // The success reply names the local address of the outbound connection, not the inbound's.
    ASSERT_EQ(reply.size(), 12u);
    const auto* b = reinterpret_cast<const uint8_t*>(reply.data());
    EXPECT_EQ(b[5], 1);
    const std::string bound = std::to_string(b[6]) + "." + std::to_string(b[7]) + "." +
                              std::to_string(b[8]) + "." + std::to_string(b[9]) + ":" +
                              std::to_string(b[10] << 8 | b[11]);
    EXPECT_EQ(bound, router_.LastLocal().ToString());
    EXPECT_NE(bound, open->Addr().ToString());
    std::string head = w.RecvHead();
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  }
}

TEST_F(ProxyInboundTest, HttpWireEdges) {
  auto in = StartInbound("mixed");
  ASSERT_TRUE(in);
  const std::string host = fmt::format("127.0.0.1:{}", NginxFixture::Port());
  // A bare path gets 400 and the next request on the same connection is still served.
  {
    Wire w(in->Addr().Port());
    w.Send("GET /echo HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 400") << head;
    w.Send("GET http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nProxy-Connection: keep-alive\r\n\r\n");
    head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
    EXPECT_NE(head.find("Keep-Alive: timeout=4"), std::string::npos) << head;
    // No User-Agent is added, the method and path pass as they are.
    std::string body = w.Recv(std::string("GET /echo ua= host=" + host).size());
    EXPECT_EQ(body, "GET /echo ua= host=" + host);
  }
  // HTTP/1.0 is answered and closed, even when it asks for keep-alive.
  {
    Wire w(in->Addr().Port());
    w.Send("GET http://" + host + "/echo HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n");
    std::string head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.0 200") << head;
    std::string rest = w.Recv(1 << 20);
    EXPECT_TRUE(w.Closed());
  }
  // CONNECT answers once the outbound is open, and bytes behind the request are replayed.
  {
    Wire w(in->Addr().Port());
    w.Send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(w.RecvHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    std::string head = w.RecvHead();
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  }
  // A POST with a body is forwarded whole.
  {
    Wire w(in->Addr().Port());
    w.Send("POST http://" + host + "/post HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: 5\r\n\r\nhello");
    std::string head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  }
}

std::string Port16(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string Socks5Name(const std::string& name, uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name + Port16(port);
}

// Requests a hostile client crafts get the protocol's own refusal before the close.
TEST_F(ProxyInboundTest, CraftedRequestsAreAnswered) {
  auto open = StartInbound("mixed");
  auto authed = StartInbound("mixed", {{"alice", "secret"}});
  ASSERT_TRUE(open && authed);
  router_.refused_port = 9;
  // Whatever gets through reaches this origin, which answers 200 to anything.
  qv::testing::HeadRecorder origin("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(origin.Ok());
  const std::string echo = fmt::format("http://127.0.0.1:{}/echo", origin.Port());
  const std::string greet("\x05\x01\x00", 3);
  struct Case {
    std::string name;
    bool authed;
    std::string send;
    std::string want;  // what the answer starts with
  };
  const std::vector<Case> cases = {
      {"socks5 only user/password offered", false, std::string("\x05\x01\x02", 3),
       std::string("\x05\xff", 2)},
      {"socks5 only unknown methods offered", false, std::string("\x05\x02\x80\x03", 4),
       std::string("\x05\xff", 2)},
      {"socks5 no authentication offered to users", true, greet, std::string("\x05\xff", 2)},
      {"socks5 CR LF in the name", false, greet + Socks5Name("a\r\nERROR x.example", 80),
       std::string("\x05\x00\x05\x01", 4)},
      {"socks5 NUL in the name", false, greet + Socks5Name(std::string("a\0b.example", 11), 80),
       std::string("\x05\x00\x05\x01", 4)},
      {"socks4a LF in the name", false,
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01\0", 9) + "a\nb.example" + '\0',
       std::string("\x00\x5b", 2)},
      {"CONNECT LF in the host", false, "CONNECT a\nERROR.forged:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"GET CR in the host", false, "GET http://a\rb/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"oversized head", false,
       "GET " + echo + " HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"HTTP/2.0 request line", false, "GET " + echo + " HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
      {"folded field", false, "GET " + echo + " HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "HTTP/1.1 400 "},
      {"Content-Length and Transfer-Encoding", false,
       "POST " + echo +
           " HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
           "0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding list", false,
       "POST " + echo + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two coding fields", false,
       "POST " + echo +
           " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
           "0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding that only contains chunked", false,
       "POST " + echo + " HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"conflicting lengths", false,
       "POST " + echo + " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"CONNECT to port 0", false, "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT to a refused port", false, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::WireClient w((c.authed ? authed : open)->Addr().Port());
    ASSERT_TRUE(w.Ok());
    w.Send(c.send);
    auto rest = w.RecvAll();
    EXPECT_EQ(rest.data.substr(0, c.want.size()), c.want) << rest.data.substr(0, 80);
    EXPECT_FALSE(rest.timed_out) << "the connection stays open";
  }
  // None of them reached the router, except the refused CONNECT, nor the origin.
  for (const auto& m : router_.Seen())
    EXPECT_EQ(m.destination.Port(), 9) << m.destination.ToString();
  for (const auto& head : origin.Heads()) ADD_FAILURE() << "passed on: " << head.substr(0, 200);
}

// What goes to the destination carries none of the proxy's own fields (its credentials among
// them) nor the hop-by-hop ones, on the plain path and the upgrade path alike.
TEST_F(ProxyInboundTest, ForwardedRequestsLoseHopByHopAndProxyFields) {
  auto in = StartInbound("mixed", {{"alice", "secret"}});
  ASSERT_TRUE(in);
  const std::string auth = "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n";  // alice:secret
  struct Case {
    std::string name;
    std::string response;  // the origin's
    std::string fields;    // the request's, after the request line
    std::string scheme;
    std::string want_status;
    std::vector<std::string> kept, dropped;
  };
  const std::vector<Case> cases = {
      {"plain",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       auth + "Proxy-Connection: keep-alive\r\nProxy-Extra: 1\r\nConnection: X-Drop, close\r\n"
              "X-Drop: 1\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nX-Keep: 1\r\n",
       "http",
       "HTTP/1.1 200 ",
       {"X-Keep: 1"},
       {"Proxy-", "X-Drop", "Keep-Alive", "Te:", "Connection: X-Drop"}},
      {"upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       auth + "Proxy-Connection: keep-alive\r\nProxy-Extra: 1\r\nConnection: Upgrade\r\n"
              "Upgrade: websocket\r\nKeep-Alive: timeout=5\r\nX-Keep: 1\r\n",
       "ws",
       "HTTP/1.1 101 ",
       {"X-Keep: 1", "Upgrade: websocket", "Connection: Upgrade"},
       {"Proxy-", "Keep-Alive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::HeadRecorder origin(c.response);
    ASSERT_TRUE(origin.Ok());
    const std::string host = fmt::format("127.0.0.1:{}", origin.Port());
    qv::testing::WireClient w(in->Addr().Port());
    w.Send(fmt::format("GET {}://{}/x HTTP/1.1\r\nHost: {}\r\n{}\r\n", c.scheme, host, host,
                       c.fields));
    EXPECT_EQ(w.RecvHead().substr(0, c.want_status.size()), c.want_status);
    auto heads = origin.WaitHeads(1);
    ASSERT_EQ(heads.size(), 1u);
    for (const auto& k : c.kept) EXPECT_NE(heads[0].find(k), std::string::npos) << k << heads[0];
    for (const auto& d : c.dropped) EXPECT_EQ(heads[0].find(d), std::string::npos) << d << heads[0];
  }
  // An upgrade names a scheme this proxy speaks, else it goes nowhere.
  qv::testing::HeadRecorder origin("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  qv::testing::WireClient w(in->Addr().Port());
  w.Send(
      fmt::format("GET ftp://127.0.0.1:{}/ HTTP/1.1\r\n{}Connection: Upgrade\r\n"
                  "Upgrade: x\r\n\r\n",
                  origin.Port(), auth));
  EXPECT_EQ(w.RecvHead().substr(0, 13), "HTTP/1.1 502 ");
  EXPECT_TRUE(origin.WaitHeads(1, std::chrono::milliseconds(300)).empty());
}

// A UDP association serves only its own client: the port the client named, or else the port of
// the first datagram from the client's address. Another local program sending to the relay port
// first gets nothing.
TEST_F(ProxyInboundTest, UDPAssociationBelongsToItsClient) {
  auto in = StartInbound("mixed");
  ASSERT_TRUE(in);
  qv::testing::UdpEcho echo;
  ASSERT_TRUE(echo.Ok());
  const std::string header =
      std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + Port16(echo.Port());
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "port named" : "no port named");
    qv::testing::UdpSocket client, intruder;
    ASSERT_TRUE(client.Ok() && intruder.Ok());
    qv::testing::WireClient control(in->Addr().Port());
    control.Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(control.Recv(2), std::string("\x05\x00", 2));
    std::string request =
        named ? std::string("\x05\x03\x00\x01\x7f\x00\x00\x01", 8) + Port16(client.Port())
              : std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    control.Send(request);
    std::string reply = control.Recv(10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], '\x00');
    const uint16_t relay =
        static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 | static_cast<uint8_t>(reply[9]));
    if (named) {
      // The intruder is first, and is ignored.
      intruder.SendTo(relay, header + "intruder");
      EXPECT_FALSE(intruder.Recv(std::chrono::milliseconds(300)));
    }
    client.SendTo(relay, header + "client");
    auto back = client.Recv(std::chrono::seconds(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, header + "client");
    intruder.SendTo(relay, header + "intruder");
    EXPECT_FALSE(intruder.Recv(std::chrono::milliseconds(300)));
    client.SendTo(relay, header + "again");
    back = client.Recv(std::chrono::seconds(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, header + "again");
  }
}

// A UDP association waits for its first datagram for its own time-out ("udp_timeout"), not the
// handshake's: the handshake ends with the reply. A first datagram later than the handshake's
// time-out is carried; one later than the association's finds it gone, its control connection
// closed. Both time-outs are shortened here.
TEST_F(ProxyInboundTest, UDPAssociationWaitsForItsFirstDatagram) {
  common::proxyinbound::ProxyInboundOptions o;
  o.type = "mixed";
  o.tag = "mixed-in";
  o.service = common::proxyinbound::Service::kMixed;
  o.handshake_timeout = std::chrono::milliseconds(300);
  o.listen.udp_timeout.value = std::chrono::milliseconds(1500);
  auto in =
      std::make_shared<Inbound>(qv::testing::WithPartsRuntime(), &router_, nullptr, std::move(o));
  ASSERT_TRUE(in->Start(adapter::StartStage::kStart));
  inbounds_.push_back(in);
  qv::testing::UdpEcho echo;
  ASSERT_TRUE(echo.Ok());
  const std::string header =
      std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + Port16(echo.Port());
  struct Case {
    std::chrono::milliseconds delay;  // from the reply to the first datagram
    bool carried;
  };
  const Case cases[] = {{std::chrono::milliseconds(0), true},
                        {std::chrono::milliseconds(700), true},
                        {std::chrono::milliseconds(1100), true},
                        {std::chrono::milliseconds(2500), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay.count()) + " ms");
    qv::testing::UdpSocket client;
    ASSERT_TRUE(client.Ok());
    qv::testing::WireClient control(in->Addr().Port());
    control.Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(control.Recv(2), std::string("\x05\x00", 2));
    control.Send(std::string("\x05\x03\x00\x01\x7f\x00\x00\x01", 8) + Port16(client.Port()));
    std::string reply = control.Recv(10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], '\x00');
    const uint16_t relay =
        static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 | static_cast<uint8_t>(reply[9]));
    std::this_thread::sleep_for(c.delay);
    client.SendTo(relay, header + "late");
    auto back = client.Recv(c.carried ? std::chrono::seconds(5) : std::chrono::milliseconds(500));
    if (c.carried) {
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, header + "late");
    } else {
      EXPECT_FALSE(back);
      auto rest = control.RecvAll();
      EXPECT_TRUE(rest.eof || rest.reset) << "the control connection stays open";
    }
  }
}

// A loopback client that names no address shares 127.0.0.1 with every local user: the first
// datagram of another user's program does not take its association.
TEST_F(ProxyInboundTest, UDPAssociationOfALoopbackClientIgnoresOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto in = StartInbound("mixed");
  ASSERT_TRUE(in);
  qv::testing::UdpEcho echo;
  ASSERT_TRUE(echo.Ok());
  const std::string header =
      std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + Port16(echo.Port());
  qv::testing::UdpSocket client;
  ASSERT_TRUE(client.Ok());
  qv::testing::WireClient control(in->Addr().Port());
  control.Send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(control.Recv(2), std::string("\x05\x00", 2));
  control.Send(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  std::string reply = control.Recv(10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], '\x00');
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&relay.sin_port, reply.data() + 8, 2);
  const std::string intruding = header + "intruder";
  // The other user's program: only system calls after the fork.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::sendto(fd, intruding.data(), intruding.size(), 0, reinterpret_cast<sockaddr*>(&relay),
                 sizeof relay) < 0) {
      _exit(4);
    }
    char buf[256];
    _exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 5 : 0);  // 5: it was served
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "5: the other user's datagram was relayed";
  const uint16_t relay_port = ntohs(relay.sin_port);
  client.SendTo(relay_port, header + "client");
  auto back = client.Recv(std::chrono::seconds(5));
  ASSERT_TRUE(back) << "the client's association was taken";
  EXPECT_EQ(*back, header + "client");
}

// Keeps every message logged through it.
class CaptureLogger final : public log::ContextLogger {
 public:
  kit::Error Log(const log::Context&, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
    return {};
  }
  bool Enabled(const log::Context&, log::Level) const override { return true; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What a client names (user names here; hosts are refused) cannot forge log lines.
TEST_F(ProxyInboundTest, ClientTextIsEscapedInLogLines) {
  auto logger = std::make_shared<CaptureLogger>();
  option::HTTPMixedInboundOptions o;
  auto open =
      NewInboundWithRouter(qv::testing::WithPartsRuntime(), &router_, logger, "mixed-in", o);
  o.users = {{"alice", "secret"}};
  auto authed =
      NewInboundWithRouter(qv::testing::WithPartsRuntime(), &router_, logger, "mixed-in", o);
  ASSERT_TRUE(open && authed);
  ASSERT_TRUE((*open)->Start(adapter::StartStage::kStart));
  ASSERT_TRUE((*authed)->Start(adapter::StartStage::kStart));
  const std::string forged = "bob\r\nERROR forged";
  {
    qv::testing::WireClient w((*open)->Addr().Port());
    w.Send(std::string("\x04\x01", 2) + Port16(NginxFixture::Port()) +
           std::string("\x7f\x00\x00\x01", 4) + forged + '\0' + "GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(w.Recv(2), std::string("\x00\x5a", 2));
    w.RecvAll();
  }
  {
    qv::testing::WireClient w((*authed)->Addr().Port());
    w.Send(std::string("\x05\x01\x02\x01", 4) + static_cast<char>(forged.size()) + forged +
           "\x01x");
    EXPECT_EQ(w.Recv(4), std::string("\x05\x02\x01\x01", 4));
  }
  {
    qv::testing::WireClient w((*authed)->Addr().Port());
    w.Send(
        "GET http://a.example/ HTTP/1.1\r\nProxy-Authorization: Basic "
        "Ym9iDQpFUlJPUiBmb3JnZWQ6eA==\r\n\r\n");
    EXPECT_EQ(w.RecvHead().substr(0, 12), "HTTP/1.1 407");
  }
  auto escaped = [&] {
    int seen = 0;
    for (const auto& line : logger->Lines()) {
      if (line.find("bob\\r\\nERROR forged") != std::string::npos) ++seen;
    }
    return seen;
  };
  for (int i = 0; i < 200 && escaped() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(escaped(), 3);
  for (const auto& line : logger->Lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  (void)(*open)->Close();
  (void)(*authed)->Close();
}

// A reconnect closes the instance and binds the same port again at once: Close returns once the
// listening socket is closed, also while the loops it closes on are busy (as when a flow's
// admission holds one).
TEST(MixedInboundCloseTest, ThePortIsFreeOnceCloseReturns) {
  pelorix::testing::DirectRouter router;
  auto in = Make("mixed", &router, {});
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->Start(adapter::StartStage::kStart));
  const uint16_t port = in->Addr().Port();

  std::mutex mu;
  std::condition_variable cv;
  size_t busy = 0;
  bool released = false, closed = false, bound = false;
  auto& rt = kit::async::Runtime::Global();
  for (size_t i = 0; i < rt.Size(); ++i) {
    boost::asio::post(rt.ExecutorAt(i), [&] {
      std::unique_lock lock(mu);
      ++busy;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      --busy;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return busy == rt.Size(); });
  }
  std::thread closer([&] {
    EXPECT_TRUE(in->Close());
    // What the next instance's listener does.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    std::lock_guard lock(mu);
    bound = ok;
    closed = true;
    cv.notify_all();
  });
  {
    // Long enough for a Close that does not wait to have returned.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return closed; });
    released = true;
    cv.notify_all();
  }
  closer.join();
  EXPECT_TRUE(bound);
  // The loops' blocked handlers use this frame's locals until they have left.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return busy == 0; });
}

}  // namespace
}  // namespace pelorix::protocol::mixed
