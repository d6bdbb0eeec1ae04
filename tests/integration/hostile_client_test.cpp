// The local proxy port of a whole platform instance, built from the configuration the app writes
// (default settings in "mixed" mode), probed as a hostile local client would: crafted SOCKS and
// HTTP requests, bad UDP datagrams and strangers on a UDP association, random payloads, and slow
// clients. nginx and a UDP echo server on loopback are the destinations; the profile's proxy
// points at a closed loopback port, so nothing can leave the machine.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "app/state/settings.h"
#include "app/state/state.h"
#include "app/synth/synth_platform.h"
#include "libcore/box.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/wire.h"

namespace {

using qv::testing::WireClient;
using namespace std::chrono_literals;

std::string Port16(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string Socks5Connect(const std::string& ip4, uint16_t port) {
  std::string out("\x05\x01\x00\x05\x01\x00\x01", 7);
  unsigned a, b, c, d;
  std::sscanf(ip4.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  for (unsigned v : {a, b, c, d}) out += static_cast<char>(v);
  return out + Port16(port);
}

std::string Socks5Name(const std::string& name, uint16_t port) {
  return std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) + name +
         Port16(port);
}

// One platform instance from the app's configuration for `settings`.
struct Instance {
  std::shared_ptr<libcore::BoxInstance> box;
  uint16_t port = 0;
};

class HostileClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fail = [](std::string why) { skip_ = new std::string(std::move(why)); };
    if (!qv::testing::HaveProgram("nginx")) return fail("needs nginx");
    qv::testing::NginxSite site;
    site.server =
        "    location = /echo { return 200 \"$request_method $request_uri\"; }\n"
        "    location = /post { proxy_pass http://127.0.0.1:{port}/echo; }\n";
    auto nginx = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
    if (!nginx) return fail(nginx.error().Message());
    nginx_ = nginx->release();
    dead_port_ = *qv::testing::FreeTcpPort();
    for (bool sniff : {true, false}) {
      auto made = Make(sniff);
      if (!made) return fail(made.error().Message());
      (sniff ? with_sniff_ : without_sniff_) = new Instance(std::move(*made));
    }
  }
  static void TearDownTestSuite() {
    for (Instance* i : {with_sniff_, without_sniff_}) {
      if (i) (void)i->box->Close();
      delete i;
    }
    delete nginx_;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }

  static kit::Result<Instance> Make(bool sniff) {
    app::Settings s = app::defaultSettings();
    s.mode = "mixed";
    s.sniff = sniff;
    KIT_ASSIGN_OR_RETURN(auto port, qv::testing::FreeTcpPort());
    s.mixedPort = port;
    // Name look-ups stay on loopback too (and fail at once).
    const std::string dns = fmt::format("127.0.0.1:{}", dead_port_);
    s.remoteDns = dns;
    s.directDns = dns;
    app::Profile p;
    p.type = "socks";
    p.server = "127.0.0.1";
    p.port = dead_port_;
    p.outbound = nlohmann::json{{"type", "socks"},       {"tag", "down"},
                                {"server", "127.0.0.1"}, {"server_port", dead_port_},
                                {"version", "5"}};
    KIT_ASSIGN_OR_RETURN(auto cfg, app::buildClientConfig(p, s, ""));
    KIT_ASSIGN_OR_RETURN(auto box, libcore::NewPelorixInstance(cfg.platform));
    KIT_TRY(box->Start());
    for (int i = 0; i < 100 && !qv::testing::TcpPortAccepts(port); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return Instance{box, port};
  }

  static uint16_t Nginx() { return nginx_->Port(); }

  static inline std::string* skip_ = nullptr;
  static inline qv::testing::Peer* nginx_ = nullptr;
  static inline uint16_t dead_port_ = 0;
  static inline Instance* with_sniff_ = nullptr;
  static inline Instance* without_sniff_ = nullptr;
};

// Each case runs against the default instance and the one with sniffing off, unless it names one.
enum class On { kBoth, kSniff, kNoSniff };

struct Case {
  std::string name;
  On on;
  std::string send;
  std::string want;  // the start of what comes back, before the server ends the connection
};

TEST_F(HostileClientTest, CraftedRequests) {
  // Plain requests go to this origin, which answers 200 to anything it gets.
  qv::testing::HeadRecorder origin("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(origin.Ok());
  const std::string echo = fmt::format("http://127.0.0.1:{}/echo", origin.Port());
  const std::string greet("\x05\x01\x00", 3);
  const std::string get_echo = "GET /echo HTTP/1.0\r\n\r\n";
  const std::vector<Case> cases = {
      // What must keep working.
      {"HTTP GET", On::kBoth, "GET " + echo + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
      {"HTTP CONNECT", On::kBoth,
       fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n{}", Nginx(), get_echo),
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK"},
      {"SOCKS5 CONNECT", On::kBoth, Socks5Connect("127.0.0.1", Nginx()) + get_echo,
       std::string("\x05\x00\x05\x00", 4)},
      {"SOCKS4 CONNECT", On::kBoth,
       std::string("\x04\x01", 2) + Port16(Nginx()) + std::string("\x7f\0\0\x01\0", 5) + get_echo,
       std::string("\x00\x5a", 2)},
      // SOCKS5 method negotiation.
      {"only user/password offered", On::kBoth, std::string("\x05\x01\x02", 3),
       std::string("\x05\xff", 2)},
      {"no method offered", On::kBoth, std::string("\x05\x00", 2), std::string("\x05\xff", 2)},
      // Names that would forge log lines.
      {"SOCKS5 CR LF in the name", On::kBoth, Socks5Name("a\r\nERROR forged", 80),
       std::string("\x05\x00\x05\x01", 4)},
      {"SOCKS5 NUL in the name", On::kBoth, Socks5Name(std::string("a\0b", 3), 80),
       std::string("\x05\x00\x05\x01", 4)},
      {"SOCKS4a LF in the name", On::kBoth,
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01\0", 9) + "a\nb" + '\0',
       std::string("\x00\x5b", 2)},
      {"CONNECT LF in the host", On::kBoth, "CONNECT a\nERROR.forged:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"GET CR in the host", On::kBoth, "GET http://a\rb/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      // Heads that cannot be served.
      {"oversized head", On::kBoth,
       "GET " + echo + " HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"HTTP/2.0", On::kBoth, "GET " + echo + " HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
      {"HTTP/3.7", On::kBoth, "GET " + echo + " HTTP/3.7\r\n\r\n", "HTTP/1.1 505 "},
      {"folded field", On::kBoth, "GET " + echo + " HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n",
       "HTTP/1.1 400 "},
      {"not HTTP at all", On::kBoth, std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9),
       "HTTP/1.1 400 "},
      // Smuggling.
      {"length and coding", On::kBoth,
       "POST " + echo +
           " HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding other than chunked", On::kBoth,
       "POST " + echo + " HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding in caps with spaces is still chunked", On::kBoth,
       "POST " + echo + " HTTP/1.1\r\nTransfer-Encoding:  CHUNKED \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
      // CONNECT answers after the dial.
      {"CONNECT port 0", On::kBoth, "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT closed port", On::kNoSniff,
       fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", dead_port_), "HTTP/1.1 502 "},
  };
  for (const auto& c : cases) {
    for (Instance* in : {with_sniff_, without_sniff_}) {
      if ((c.on == On::kSniff && in != with_sniff_) || (c.on == On::kNoSniff && in == with_sniff_)) {
        continue;
      }
      SCOPED_TRACE(c.name + (in == with_sniff_ ? " (default)" : " (sniff off)"));
      WireClient w(in->port, 3s);
      ASSERT_TRUE(w.Ok());
      ASSERT_TRUE(w.Send(c.send));
      auto rest = w.RecvAll();
      std::string head = rest.data.substr(0, c.want.size());
      EXPECT_EQ(head, c.want) << rest.data.substr(0, 120);
      EXPECT_FALSE(rest.timed_out) << rest.data.substr(0, 120);
    }
  }
  // Only the two plain requests meant to pass reached the origin, once per instance.
  auto heads = origin.WaitHeads(4);
  EXPECT_EQ(heads.size(), 4u);
  for (const auto& head : heads) {
    EXPECT_TRUE(head.rfind("GET /echo ", 0) == 0 || head.find("Transfer-Encoding: chunked") !=
                                                       std::string::npos)
        << head;
  }
}

// The proxy's credentials and hop-by-hop fields never reach the destination.
TEST_F(HostileClientTest, ForwardedHeadsCarryNoProxyFields) {
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "upgrade" : "plain");
    qv::testing::HeadRecorder origin(upgrade ? "HTTP/1.1 101 Switching Protocols\r\n"
                                               "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                                             : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    WireClient w(with_sniff_->port);
    w.Send(fmt::format(
        "GET {}://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dTpw\r\n"
        "Proxy-Connection: keep-alive\r\nProxy-Other: 1\r\nKeep-Alive: 300\r\n{}\r\n",
        upgrade ? "ws" : "http", origin.Port(),
        upgrade ? "Connection: Upgrade\r\nUpgrade: websocket\r\n" : "Connection: X-Hop\r\nX-Hop: 1\r\n"));
    EXPECT_EQ(w.RecvHead().substr(0, 13), upgrade ? "HTTP/1.1 101 " : "HTTP/1.1 200 ");
    auto heads = origin.WaitHeads(1);
    ASSERT_EQ(heads.size(), 1u);
    for (const char* gone : {"Proxy-", "Keep-Alive", "X-Hop"}) {
      EXPECT_EQ(heads[0].find(gone), std::string::npos) << gone << "\n" << heads[0];
    }
    if (upgrade) {
      EXPECT_NE(heads[0].find("Upgrade: websocket"), std::string::npos) << heads[0];
    }
  }
}

// Bad datagrams are dropped one by one; the association goes on, and serves only its client.
TEST_F(HostileClientTest, UDPAssociationSurvivesBadDatagramsAndStrangers) {
  qv::testing::UdpEcho echo;
  ASSERT_TRUE(echo.Ok());
  const std::string to_echo = std::string("\0\0\0\x01\x7f\0\0\x01", 8) + Port16(echo.Port());
  for (Instance* in : {with_sniff_, without_sniff_}) {
    SCOPED_TRACE(in == with_sniff_ ? "default" : "sniff off");
    qv::testing::UdpSocket client, stranger;
    WireClient control(in->port);
    control.Send(std::string("\x05\x01\x00\x05\x03\x00\x01\x7f\0\0\x01", 11) +
                 Port16(client.Port()));
    std::string reply = control.Recv(12);
    ASSERT_EQ(reply.size(), 12u);
    ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
    const uint16_t relay = static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                                 static_cast<uint8_t>(reply[11]));
    auto round_trip = [&](const std::string& payload) {
      client.SendTo(relay, to_echo + payload);
      auto back = client.Recv(5s);
      return back ? back->substr(std::min(back->size(), to_echo.size())) : std::string("(none)");
    };
    // A stranger on this machine is first; it is not served.
    stranger.SendTo(relay, to_echo + "stranger");
    EXPECT_FALSE(stranger.Recv(300ms));
    EXPECT_EQ(round_trip("first"), "first");
    const std::vector<std::string> bad = {
        std::string("\0\0\0\x03\x14no-such-name.invalid\0\x35", 27),  // does not resolve
        std::string("\0\0\0\x01\x7f\0\0\x01\0\0", 10) + "x",           // port 0: cannot be sent
        std::string("\0\0\0\x01\xff\xff\xff\xff\0\x09", 10) + "x",     // broadcast: not permitted
        std::string("\0\0\0\x04", 4) + std::string(16, '\0') + Port16(9) + "x",  // IPv6 ::
        std::string("\0\0\x01\x01\x7f\0\0\x01", 8) + Port16(echo.Port()),       // a fragment
        std::string("\0\0\0\x09garbage", 11),                                 // unknown type
        std::string("\0", 1),                                                 // too short
        std::string("\0\0\0\x03\x03" "a\nb\0\x35", 10),                       // LF in the name
    };
    for (const auto& b : bad) {
      client.SendTo(relay, b);
      stranger.SendTo(relay, to_echo + "stranger");
    }
    EXPECT_EQ(round_trip("still there"), "still there");
    EXPECT_FALSE(stranger.Recv(300ms));
  }
}

// Random bytes never hang or stop the port: each connection ends once the client has sent its
// bytes and closed its side, and the port goes on serving.
TEST_F(HostileClientTest, RandomPayloads) {
  std::mt19937 rng(20261215);
  const uint8_t firsts[] = {4, 5, 'G', 'C', 'P', 0, 0x16};
  int n = 0;
  for (Instance* in : {with_sniff_, without_sniff_}) {
    for (int i = 0; i < 150; ++i) {
      std::uniform_int_distribution<size_t> len(1, i % 10 == 0 ? 70000 : 600);
      std::string payload(len(rng), '\0');
      for (auto& ch : payload) ch = static_cast<char>(rng());
      if (i % 2 == 0) payload[0] = static_cast<char>(firsts[rng() % sizeof firsts]);
      // Never a well-formed SOCKS request: a random address could lie outside this machine.
      if (payload[0] == 5 && payload.size() > 1) {
        const size_t request = 2 + static_cast<uint8_t>(payload[1]);
        if (request < payload.size()) payload[request] = '\x09';
      }
      if (payload[0] == 4 && payload.size() > 1) payload[1] = '\x07';
      WireClient w(in->port, 5s);
      ASSERT_TRUE(w.Ok());
      w.Send(payload);
      w.ShutdownWrite();
      auto rest = w.RecvAll();
      EXPECT_FALSE(rest.timed_out) << "payload " << i << " of " << payload.size() << " bytes";
      ++n;
    }
    WireClient w(in->port);
    w.Send(fmt::format("GET http://127.0.0.1:{}/echo HTTP/1.0\r\n\r\n", Nginx()));
    EXPECT_EQ(w.RecvHead().substr(0, 13), "HTTP/1.0 200 ");
  }
  EXPECT_EQ(n, 300);
}

// Clients that dribble their requests are served; clients that hold half a request open do not
// keep others out.
TEST_F(HostileClientTest, SlowClients) {
  const std::string get =
      fmt::format("GET http://127.0.0.1:{}/echo HTTP/1.1\r\nHost: x\r\n\r\n", Nginx());
  for (Instance* in : {with_sniff_, without_sniff_}) {
    SCOPED_TRACE(in == with_sniff_ ? "default" : "sniff off");
    // A byte at a time.
    std::vector<std::string> requests = {get};
    if (in == without_sniff_) {
      requests.push_back(Socks5Connect("127.0.0.1", Nginx()) + "GET /echo HTTP/1.0\r\n\r\n");
    }
    for (const auto& request : requests) {
      WireClient w(in->port);
      for (char ch : request) {
        w.Send(std::string(1, ch));
        std::this_thread::sleep_for(3ms);
      }
      auto rest = w.Recv(request[0] == 5 ? 14 : 13);
      EXPECT_NE(rest.find(request[0] == 5 ? std::string("\x05\x00\x05\x00", 4) : "HTTP/1.1 200"),
                std::string::npos)
          << rest;
    }
    // Many half requests held open; a new client is still served at once.
    std::vector<std::unique_ptr<WireClient>> holders;
    for (int i = 0; i < 150; ++i) {
      auto h = std::make_unique<WireClient>(in->port);
      ASSERT_TRUE(h->Ok());
      h->Send(i % 3 == 0 ? std::string("\x05\x01", 2)
                         : i % 3 == 1 ? std::string("GET http://a/ HTTP/1.1\r\nX: ")
                                      : std::string("\x04\x01\x00\x50", 4));
      holders.push_back(std::move(h));
    }
    auto start = std::chrono::steady_clock::now();
    WireClient w(in->port);
    w.Send(get);
    EXPECT_EQ(w.RecvHead().substr(0, 13), "HTTP/1.1 200 ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

}  // namespace
