// The local mixed port of a whole instance built from the configuration the app writes (mixed
// mode, sniffing on, a direct profile), driven by raw SOCKS clients against an echo server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/state/settings.h"
#include "app/state/state.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "libcore/box.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/option/protocol.h"
#include "tests/support/app_instance.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_instance.h"

namespace {

// A blocking loopback socket with a receive time limit, so that a broken case fails instead of
// hanging.
class Client {
 public:
  explicit Client(uint16_t port, int timeout_seconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `n` bytes arrived, the stream ended or the time limit passed.
  std::string Recv(size_t n) {
    std::string got;
    while (got.size() < n) {
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // True when the peer ended the stream (cleanly or by reset) within the time limit.
  bool Ended() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
};

// Echoes every connection on its own thread until the server is destroyed.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0 || ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
};

std::string Port16(uint16_t p) {
  return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)};
}

class MixedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's defaults; only the port and the direct DNS server are the user's.
    app::Profile p;
    p.id = "direct";
    p.type = "direct";
    p.outbound = nlohmann::json{{"type", "direct"}, {"tag", "direct-profile"}};
    auto app = qv::testing::AppInstance::Build(p, [](app::Settings& s) { EXPECT_TRUE(s.sniff); });
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    port_ = app_->MixedPort();
    auto st = app_->Start();
    ASSERT_TRUE(st) << st.error().Message();
  }

  uint16_t port_ = 0;
  std::unique_ptr<qv::testing::AppInstance> app_;
};

struct ConnectCase {
  std::string name;
  std::vector<std::string> greeting;  // sent in turn, each answered by the reply of that size
  std::vector<size_t> greeting_reply;
  std::string request;
  size_t reply_size;
  size_t success_at;  // the byte of the reply that holds the status
  char success;
  bool data_with_request;  // the client sends its first data without waiting for the reply
};

std::vector<ConnectCase> ConnectCases(uint16_t port) {
  const std::string p = Port16(port);
  const std::string ip("\x7f\x00\x00\x01", 4);
  const std::string s5_greet("\x05\x01\x00", 3);
  return {
      {"socks4", {}, {}, std::string("\x04\x01", 2) + p + ip + "user" + '\0', 8, 1, 0x5a, false},
      {"socks4a", {}, {}, std::string("\x04\x01", 2) + p + std::string("\0\0\0\x01", 4) + '\0' +
                              "localhost" + '\0',
       8, 1, 0x5a, false},
      {"socks5 ipv4", {s5_greet}, {2}, std::string("\x05\x01\x00\x01", 4) + ip + p, 10, 1, 0,
       false},
      {"socks5 domain", {s5_greet}, {2},
       std::string("\x05\x01\x00\x03\x09", 5) + "localhost" + p, 10, 1, 0, false},
      {"socks5 data at once", {s5_greet}, {2}, std::string("\x05\x01\x00\x01", 4) + ip + p, 10, 1,
       0, true},
  };
}

// Every SOCKS version connects through the port with sniffing on, and the data goes both ways.
TEST_F(MixedPortTest, SocksConnectWithSniffing) {
  EchoServer echo;
  for (const auto& c : ConnectCases(echo.Port())) {
    SCOPED_TRACE(c.name);
    Client cl(port_);
    ASSERT_TRUE(cl.Ok());
    for (size_t i = 0; i < c.greeting.size(); ++i) {
      cl.Send(c.greeting[i]);
      EXPECT_EQ(cl.Recv(c.greeting_reply[i]).size(), c.greeting_reply[i]);
    }
    const std::string hello = "hello through " + c.name;
    cl.Send(c.data_with_request ? c.request + hello : c.request);
    std::string reply = cl.Recv(c.reply_size);
    ASSERT_EQ(reply.size(), c.reply_size);
    EXPECT_EQ(reply[c.success_at], c.success);
    if (!c.data_with_request) cl.Send(hello);
    EXPECT_EQ(cl.Recv(hello.size()), hello);
    // A second exchange on the same connection, after the sniffer has given up.
    cl.Send("again");
    EXPECT_EQ(cl.Recv(5), "again");
  }
}

// A CONNECT to a port nobody listens on: whether or not a reply went out before the dial, the
// client never gets data and the connection ends.
TEST_F(MixedPortTest, FailedDialEndsTheConnection) {
  auto closed = qv::testing::FreeTcpPort();
  ASSERT_TRUE(closed);
  Client cl(port_);
  ASSERT_TRUE(cl.Ok());
  cl.Send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(cl.Recv(2), std::string("\x05\x00", 2));
  cl.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + Port16(*closed));
  std::string reply = cl.Recv(10);
  if (reply.size() == 10 && reply[1] != 0) {
    EXPECT_EQ(reply[1], 0x05);  // connection refused
  }
  EXPECT_TRUE(cl.Ended());
}

// Clients that stall in their request (silent, or half a greeting) are closed after the
// handshake limit, and the port serves others meanwhile.
TEST_F(MixedPortTest, StalledHandshakesAreClosed) {
  EchoServer echo;
  Client silent(port_, 60);
  Client half(port_, 60);
  ASSERT_TRUE(silent.Ok() && half.Ok());
  half.Send(std::string("\x05\x02\x00", 3));
  {
    Client cl(port_);
    cl.Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(cl.Recv(2), std::string("\x05\x00", 2));
    cl.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + Port16(echo.Port()));
    ASSERT_EQ(cl.Recv(10).size(), 10u);
    cl.Send("still served");
    EXPECT_EQ(cl.Recv(12), "still served");
  }
  EXPECT_TRUE(silent.Ended());
  EXPECT_TRUE(half.Ended());
}

// The outbounds are removed while connections run and the inbound closes during handshakes:
// running connections go on until the instance closes, stalled handshakes end, and nothing is
// used after it was freed.
TEST_F(MixedPortTest, RemovalsWhileConnectionsRun) {
  EchoServer echo;
  std::vector<std::unique_ptr<Client>> running, stalled;
  for (int i = 0; i < 4; ++i) {
    auto cl = std::make_unique<Client>(port_);
    cl->Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(cl->Recv(2), std::string("\x05\x00", 2));
    cl->Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + Port16(echo.Port()));
    ASSERT_EQ(cl->Recv(10).size(), 10u);
    cl->Send("first");
    ASSERT_EQ(cl->Recv(5), "first");
    running.push_back(std::move(cl));
    stalled.push_back(std::make_unique<Client>(port_));
    stalled.back()->Send(std::string("\x05\x02", 2));
  }
  const auto& box = app_->Instance()->Box();
  for (const char* tag : {"proxy", "direct"}) {
    EXPECT_TRUE(box->Outbound()->Remove(tag)) << tag;
  }
  for (auto& cl : running) {
    cl->Send("second");
    EXPECT_EQ(cl->Recv(6), "second");
  }
  EXPECT_TRUE(box->Inbound()->Remove("mixed-in"));
  for (auto& cl : stalled) EXPECT_TRUE(cl->Ended());
  app_->Close();
  for (auto& cl : running) EXPECT_TRUE(cl->Ended());
}

// Notes on which loops the routed connections of one instance ran.
class LoopRecorder final : public pelorix::adapter::ConnectionTracker {
 public:
  explicit LoopRecorder(const kit::async::Runtime* own) : own_(own) {}
  pelorix::adapter::ConnPtr RoutedConnection(const pelorix::adapter::ContextPtr&,
                                             pelorix::adapter::ConnPtr conn,
                                             const pelorix::adapter::InboundContext&,
                                             const pelorix::adapter::Rule*,
                                             const pelorix::adapter::Outbound&) override {
    Note();
    return conn;
  }
  pelorix::adapter::PacketConnPtr RoutedPacketConnection(
      const pelorix::adapter::ContextPtr&, pelorix::adapter::PacketConnPtr conn,
      const pelorix::adapter::InboundContext&, const pelorix::adapter::Rule*,
      const pelorix::adapter::Outbound&) override {
    Note();
    return conn;
  }
  int routed() const { return routed_.load(); }
  int elsewhere() const { return elsewhere_.load(); }

 private:
  void Note() {
    ++routed_;
    if (!own_->InLoopThread()) ++elsewhere_;
  }
  const kit::async::Runtime* own_;
  std::atomic<int> routed_{0};
  std::atomic<int> elsewhere_{0};
};

// Two instances in one process, each on a runtime of its own: each accepts, routes and dials its
// connections on its own loops, and tracks only the connections its own outbounds opened.
TEST(TwoInstancesTest, EachRunsOnItsOwnLoopsAndTracksItsOwnConnections) {
  auto runtime_a = std::make_shared<kit::async::Runtime>(1);
  auto runtime_b = std::make_shared<kit::async::Runtime>(2);
  EchoServer echo;
  {
    const std::string direct = R"({"type":"direct","tag":"proxy"})";
    auto a = qv::testing::ProxyInstance::Start(direct, qv::testing::BaseRegistries, true,
                                               runtime_a);
    auto b = qv::testing::ProxyInstance::Start(direct, qv::testing::BaseRegistries, true,
                                               runtime_b);
    ASSERT_TRUE(a && b);
    auto seen_a = std::make_shared<LoopRecorder>(runtime_a.get());
    auto seen_b = std::make_shared<LoopRecorder>(runtime_b.get());
    (*a)->Box().Router()->AppendTracker(seen_a);
    (*b)->Box().Router()->AppendTracker(seen_b);
    auto tracker = [](const qv::testing::ProxyInstance& in) {
      return pelorix::adapter::ServicesOf(in.Box().Ctx())->tracker.lock();
    };
    ASSERT_TRUE(tracker(**a) && tracker(**b));
    ASSERT_NE(tracker(**a), tracker(**b));

    // Three connections through the first instance and one through the second, all open at once.
    std::vector<std::unique_ptr<Client>> open;
    for (uint16_t port : {(*a)->Port(), (*a)->Port(), (*b)->Port(), (*a)->Port()}) {
      auto cl = std::make_unique<Client>(port);
      ASSERT_TRUE(cl->Ok());
      cl->Send(std::string("\x05\x01\x00", 3));
      ASSERT_EQ(cl->Recv(2), std::string("\x05\x00", 2));
      cl->Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + Port16(echo.Port()));
      ASSERT_EQ(cl->Recv(10).size(), 10u);
      cl->Send("echo");
      ASSERT_EQ(cl->Recv(4), "echo");
      open.push_back(std::move(cl));
    }
    EXPECT_EQ(seen_a->routed(), 3);
    EXPECT_EQ(seen_b->routed(), 1);
    EXPECT_EQ(seen_a->elsewhere(), 0);
    EXPECT_EQ(seen_b->elsewhere(), 0);
    EXPECT_EQ(tracker(**a)->Count(), 3u);
    EXPECT_EQ(tracker(**b)->Count(), 1u);

    // A network change in the first instance closes its connections, not the second's.
    tracker(**a)->CloseAll();
    for (size_t i : {0, 1, 3}) EXPECT_TRUE(open[i]->Ended()) << i;
    open[2]->Send("still");
    EXPECT_EQ(open[2]->Recv(5), "still");
  }
  // The instances are gone; their runtimes go after them, off their loops.
}

// An outbound that dials plain TCP and notes, per destination port, whether each dial ran on
// the loops of the instance's own runtime.
class DialRecorder {
 public:
  explicit DialRecorder(const kit::async::Runtime* own) : own_(own) {}
  void Note(uint16_t port) {
    std::lock_guard lock(mu_);
    ++dials_[port];
    if (!own_->InLoopThread()) ++elsewhere_;
    cv_.notify_all();
  }
  // Waits (at most 20 s, for a broken case) until `port` was dialled `n` times.
  int WaitDials(uint16_t port, int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return dials_[port] >= n; });
    return dials_[port];
  }
  int elsewhere() {
    std::lock_guard lock(mu_);
    return elsewhere_;
  }

 private:
  const kit::async::Runtime* own_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint16_t, int> dials_;
  int elsewhere_ = 0;
};

class RecordingOutbound final : public pelorix::adapter::outbound::Adapter {
 public:
  RecordingOutbound(std::string tag, DialRecorder* rec)
      : Adapter("recorder", std::move(tag), {"tcp"}, {}), rec_(rec) {}
  pelorix::adapter::Task<kit::Result<pelorix::adapter::ConnPtr>> DialContext(
      pelorix::adapter::ContextPtr ctx, std::string,
      pelorix::adapter::Socksaddr destination) override {
    rec_->Note(destination.Port());
    co_return co_await kit::net::DialTcp(std::move(ctx), destination);
  }
  pelorix::adapter::Task<kit::Result<pelorix::adapter::PacketConnPtr>> ListenPacket(
      pelorix::adapter::ContextPtr, pelorix::adapter::Socksaddr) override {
    co_return kit::Fail("no packets here");
  }

 private:
  DialRecorder* rec_;
};

// An instance whose own tasks reach out: a remote rule set downloaded through the recorder, a
// URL-test group over it, and a direct inbound whose connections it carries. Built with the
// facade's registries on `runtime`.
kit::Result<std::shared_ptr<pelorix::box::Box>> StartReachingInstance(
    DialRecorder* rec, std::shared_ptr<kit::async::Runtime> runtime, uint16_t web, uint16_t listen,
    uint16_t echo) {
  pelorix::box::Registries r;
  r.inbound = libcore::InboundRegistry();
  r.outbound = libcore::OutboundRegistry();
  r.endpoint = libcore::EndpointRegistry();
  r.dns_transport = libcore::DNSTransportRegistry();
  r.service = std::make_shared<pelorix::adapter::service::Registry>();
  pelorix::adapter::outbound::Register<pelorix::option::StubOptions>(
      *r.outbound, "recorder",
      [rec](pelorix::adapter::ContextPtr, pelorix::adapter::Router*, pelorix::log::ContextLoggerPtr,
            std::string tag,
            pelorix::option::StubOptions) -> kit::Result<std::shared_ptr<RecordingOutbound>> {
        return std::make_shared<RecordingOutbound>(std::move(tag), rec);
      });
  const std::string base = "http://127.0.0.1:" + std::to_string(web);
  const std::string config = R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "direct", "tag": "in", "listen": "127.0.0.1", "listen_port": )" +
                             std::to_string(listen) + R"(, "network": "tcp",
                  "override_address": "127.0.0.1", "override_port": )" +
                             std::to_string(echo) + R"(}],
    "outbounds": [{"type": "recorder", "tag": "rec"},
                  {"type": "urltest", "tag": "auto", "outbounds": ["rec"],
                   "url": ")" +
                             base + R"(/gen204"}],
    "route": {
      "rule_set": [{"type": "remote", "tag": "rules", "format": "source",
                    "url": ")" +
                             base + R"(/rules.json", "download_detour": "rec"}],
      "rules": [{"rule_set": ["rules"], "outbound": "auto"}],
      "final": "rec"
    }
  })";
  auto ctx = pelorix::box::Context(kit::async::Context::Background(), std::move(r));
  KIT_ASSIGN_OR_RETURN(auto options, pelorix::box::DecodeOptions(ctx, config));
  pelorix::box::BoxOptions o;
  o.options = std::move(options);
  o.context = ctx;
  o.runtime = std::move(runtime);
  KIT_ASSIGN_OR_RETURN(auto box, pelorix::box::Box::New(std::move(o)));
  KIT_TRY(box->Start());
  return box;
}

// Two instances side by side, each on a runtime of its own, whose rule-set download, URL test
// and direct-inbound connections all run on their own loops.
TEST(TwoInstancesTest, RuleSetsGroupsAndDirectInboundsStayOnTheirOwnLoops) {
  if (!qv::testing::HaveProgram("nginx")) GTEST_SKIP() << "needs nginx";
  qv::testing::NginxSite site;
  site.server = R"(
    location = /rules.json {
      default_type application/json;
      return 200 '{"version": 1, "rules": [{"domain_suffix": ["example"]}]}';
    }
    location = /gen204 { return 204; })";
  auto web = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(web) << web.error().Message();
  EchoServer echo;
  std::vector<std::shared_ptr<kit::async::Runtime>> runtimes{
      std::make_shared<kit::async::Runtime>(1), std::make_shared<kit::async::Runtime>(2)};
  {
    std::vector<std::unique_ptr<DialRecorder>> recs;
    std::vector<std::shared_ptr<pelorix::box::Box>> boxes;
    std::vector<uint16_t> ports;
    for (auto& rt : runtimes) {
      auto port = qv::testing::FreeTcpPort();
      ASSERT_TRUE(port);
      recs.push_back(std::make_unique<DialRecorder>(rt.get()));
      auto box = StartReachingInstance(recs.back().get(), rt, (*web)->Port(), *port, echo.Port());
      ASSERT_TRUE(box) << box.error().Message();
      boxes.push_back(*box);
      ports.push_back(*port);
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
      // The rule set's first download and the group's first test.
      EXPECT_GE(recs[i]->WaitDials((*web)->Port(), 2), 2) << i;
      Client cl(ports[i]);
      ASSERT_TRUE(cl.Ok());
      cl.Send("through the direct inbound");
      EXPECT_EQ(cl.Recv(26), "through the direct inbound");
      EXPECT_EQ(recs[i]->WaitDials(echo.Port(), 1), 1) << i;
      EXPECT_EQ(recs[i]->elsewhere(), 0) << i;
    }
    for (auto& box : boxes) EXPECT_TRUE(box->Close());
  }
  // The instances are gone; their runtimes go after them, off their loops.
}

}  // namespace
