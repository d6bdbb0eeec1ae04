// DNS answered locally by a whole instance: queries sent with dig and mdig to a test inbound
// are routed by "hijack-dns" (or to the "dns" outbound) and answered by the DNS router, which
// asks unbound on loopback.
#include "pelorix/protocol/dns/dns.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/direct/direct.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/unbound.h"

namespace pelorix::protocol::dns {
namespace {

using kit::async::Executor;
using kit::net::Socksaddr;
using qv::testing::RunCommand;

// One client's datagrams on the shared socket of the test inbound, as a packet flow whose
// packets seem sent to the inbound's fixed destination.
class ClientFlow final : public kit::net::PacketConn {
 public:
  // `home` has to be the executor the socket was opened on, since writes are sent there. `on_gone`
  // may be empty, and otherwise runs on each Close().
  ClientFlow(kit::net::PacketConnPtr socket, Executor home, Socksaddr client, Socksaddr dest,
             std::function<void()> on_gone)
      : socket_(std::move(socket)),
        home_(std::move(home)),
        client_(std::move(client)),
        dest_(std::move(dest)),
        on_gone_(std::move(on_gone)) {}

  // The read loop must not wait for a slow flow, so the result is dropped: a datagram the queue
  // does not take is lost, as UDP permits.
  void Push(std::vector<std::byte> packet) { (void)queue_.TryPush(std::move(packet)); }

  // Waits for a queued datagram, and fails once the queue reports an error. A datagram longer than
  // `buf` is cut to fit and its tail is lost. The address returned is the fixed destination, not
  // the client's.
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    auto item = co_await queue_.Pop();
    if (!item) co_return kit::Fail(item.error());
    size_t n = std::min(buf.size(), item->size());
    std::memcpy(buf.data(), item->data(), n);
    co_return kit::net::Packet{n, dest_};
  }
  // The address passed in is ignored: replies go to the one client this flow stands for.
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> buf, const Socksaddr&) override {
    // The socket lives on the inbound's loop.
    auto op = socket_->WriteTo(buf, client_);
    // The caller stays suspended until the write ends, which keeps the memory behind `buf` valid
    // while the other loop uses it.
    co_return co_await kit::async::RunOn(home_, std::move(op));
  }
  void Close() override {
    // Closing the queue ends a waiting ReadFrom(). The callback then locks the inbound's flow map,
    // so Close() must not be called with that mutex held.
    queue_.Close();
    if (on_gone_) on_gone_();
  }
  Socksaddr LocalAddr() const override { return socket_->LocalAddr(); }
  // Deadlines have no effect here: a read ends with a datagram or with Close().
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  kit::net::PacketConnPtr socket_;
  Executor home_;
  Socksaddr client_, dest_;
  std::function<void()> on_gone_;
  // Up to 64 datagrams wait here between the inbound's read loop and whoever serves the flow.
  kit::async::Channel<std::vector<std::byte>> queue_{64};
};

// The ports of the test inbounds, by tag.
struct Ports {
  std::mutex mu;
  // The first port of each pair is TCP, the second UDP. They differ in general, as each is picked
  // separately.
  std::map<std::string, std::pair<uint16_t, uint16_t>> tcp_udp;
};

// Listens on loopback (TCP and UDP, free ports) and routes everything as sent to the port its
// tag names ("in53" to port 53, "in5353" to port 5353).
class TestInbound final : public adapter::inbound::Adapter {
 public:
  TestInbound(adapter::ContextPtr ctx, adapter::Router* router, std::string tag, Ports* ports)
      : Adapter("dnstest", tag), ctx_(std::move(ctx)), router_(router), ports_(ports) {
    // The digits after the two-letter prefix become the port: "in5353" gives "5353", then 5353. A
    // tag without digits there makes std::stoi throw.
    dest_ = Socksaddr(kit::net::IpAddr::Loopback4(), uint16_t(std::stoi(tag.substr(2))));
    // Shared with both loops and, weakly, with the flows' callbacks, because these can still run
    // after the inbound object is gone.
    state_ = std::make_shared<State>();
  }

  kit::Status Start(adapter::StartStage stage) override {
    // The instance starts its parts in stages; sockets are opened in this one alone, so they are
    // opened once.
    if (stage != adapter::StartStage::kStart) return kit::Ok();
    home_ = kit::async::Runtime::Global().NextExecutor();
    // Port 0 lets the system choose a free port, so parallel test runs do not collide.
    Socksaddr any(kit::net::IpAddr::Loopback4(), 0);
    auto tcp = kit::net::ListenTcp(home_, any);
    if (!tcp) return kit::Fail(tcp.error());
    auto udp = kit::net::ListenUdp(home_, any);
    if (!udp) return kit::Fail(udp.error());
    tcp_ = *tcp;
    udp_ = *udp;
    {
      // Start() and the test body may run on different threads. The ports are published before the
      // loops begin, and PortsOf() reads them under the same mutex.
      std::lock_guard lock(ports_->mu);
      ports_->tcp_udp[Tag()] = {tcp_->Addr().Port(), udp_->LocalAddr().Port()};
    }
    // The loops are static and get copies of what they need rather than `this`. The router alone
    // is a bare pointer, which is why they check `closed` before using it.
    kit::async::Spawn(home_, AcceptLoop(ctx_, router_, tcp_, state_, Tag(), dest_));
    kit::async::Spawn(home_, ReadLoop(ctx_, router_, udp_, home_, state_, Tag(), dest_));
    return kit::Ok();
  }
  // The order matters. Taking `serve_mu` waits out a handover in progress and bars later ones,
  // closing the sockets then ends the loops' pending calls, and the flows are closed last.
  kit::Status Close() override {
    {
      // The router goes with the instance: once closed, the loops no longer hand it anything.
      std::lock_guard lock(state_->serve_mu);
      state_->closed = true;
    }
    if (tcp_) tcp_->Close();
    if (udp_) udp_->Close();
    // The flows end with the inbound.
    std::map<std::string, std::shared_ptr<ClientFlow>> flows;
    {
      std::lock_guard lock(state_->mu);
      // The flows are moved out first because closing one runs a callback that locks `mu` again;
      // doing that under this lock would deadlock. The callbacks then erase from an empty map,
      // which does nothing.
      flows.swap(state_->flows);
    }
    for (auto& [key, flow] : flows) flow->Close();
    return kit::Ok();
  }

 private:
  struct State {
    // Guards `flows`, which is keyed by the client's address as text.
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ClientFlow>> flows;
    // Held while a loop hands the router a connection; `closed` is set by Close().
    std::mutex serve_mu;
    // Read and written under `serve_mu`, not `mu`.
    bool closed = false;
  };

  // The source is the real client, while the destination is the pretended one, whose port the
  // route rules match.
  static adapter::InboundContext Metadata(const std::string& tag, std::string network,
                                          Socksaddr source, Socksaddr dest) {
    adapter::InboundContext md;
    md.inbound = tag;
    md.inbound_type = "dnstest";
    md.network = std::move(network);
    md.source = std::move(source);
    md.destination = std::move(dest);
    return md;
  }

  static kit::async::Task<void> AcceptLoop(adapter::ContextPtr ctx, adapter::Router* router,
                                           kit::net::TcpListenerPtr listener,
                                           std::shared_ptr<State> state, std::string tag,
                                           Socksaddr dest) {
    for (;;) {
      auto conn = co_await listener->Accept();
      // A failed accept, as after Close(), ends the loop.
      if (!conn) co_return;
      // Held to the end of this iteration, over the check and the handover together. There is no
      // co_await in between, so the lock is released on the thread that took it.
      std::lock_guard serve(state->serve_mu);
      if (state->closed) {
        (*conn)->Close();
        co_return;
      }
      auto md = Metadata(tag, "tcp", (*conn)->RemoteAddr(), dest);
      auto routed = router->ServeConnection(ctx, *conn, std::move(md));
      adapter::SpawnConnection(
          adapter::LoopOf(ctx, conn->get()),
          adapter::ServeEntered(adapter::RegistryOf(ctx), std::move(*conn), std::move(routed)));
    }
  }

  static kit::async::Task<void> ReadLoop(adapter::ContextPtr ctx, adapter::Router* router,
                                         kit::net::PacketConnPtr socket, Executor home,
                                         std::shared_ptr<State> state, std::string tag,
                                         Socksaddr dest) {
    // Larger than the largest UDP payload, so no datagram is cut. The buffer is reused for each
    // read, hence the copy made for Push().
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto packet = co_await socket->ReadFrom(buf);
      if (!packet) co_return;
      const std::string key = packet->from.ToString();
      std::shared_ptr<ClientFlow> flow;
      bool fresh = false;
      {
        std::lock_guard lock(state->mu);
        // An unknown client gets an empty slot here, which is filled before the lock is released,
        // so no null flow stays in the map.
        auto& slot = state->flows[key];
        if (!slot) {
          // The state owns the flows and each flow owns its callback; a strong pointer here would
          // make a cycle that keeps them all alive.
          std::weak_ptr<State> weak = state;
          slot = std::make_shared<ClientFlow>(socket, home, packet->from, dest, [weak, key] {
            if (auto s = weak.lock()) {
              std::lock_guard lock(s->mu);
              s->flows.erase(key);
            }
          });
          fresh = true;
        }
        // A reference of its own keeps the flow alive after the lock is released, even if its
        // callback erases the map entry.
        flow = slot;
      }
      // Queued before the router sees a new flow, so its first read finds the datagram that
      // created it.
      flow->Push(std::vector<std::byte>(buf.begin(), buf.begin() + long(packet->size)));
      // The router is given a flow once. Later datagrams from the same address and port only join
      // its queue, until the flow closes and the next one starts a new flow.
      if (fresh) {
        std::lock_guard serve(state->serve_mu);
        if (state->closed) {
          // Close() may have emptied the map before this flow was added, so it has to be closed
          // here.
          flow->Close();
          co_return;
        }
        auto md = Metadata(tag, "udp", packet->from, dest);
        auto routed = router->ServePacketConnection(ctx, flow, std::move(md));
        adapter::SpawnConnection(
            adapter::LoopOf(ctx),
            adapter::ServeEntered(adapter::RegistryOf(ctx), flow, std::move(routed)));
      }
    }
  }

  adapter::ContextPtr ctx_;
  adapter::Router* router_;
  Ports* ports_;
  Socksaddr dest_;
  Executor home_;
  kit::net::TcpListenerPtr tcp_;
  kit::net::PacketConnPtr udp_;
  std::shared_ptr<State> state_;
};

// Five strings of 201 characters, each within the 255 a TXT string may hold. With a length byte
// each they make 5 * 202 = 1010 bytes of data: too much for a 512-byte reply, but well within
// 4096.
std::string BigTXT() {
  std::string out;
  for (int i = 0; i < 5; ++i) out += " \"" + std::string(200, 'x') + std::to_string(i) + "\"";
  return out;
}

// One unbound serves the whole suite, while each test gets a new instance with new ports.
class DNSHijackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::testing::UnboundSetup u;
    // A static zone answers NXDOMAIN for names it does not list, which is what the query for
    // nx.test relies on.
    u.server_lines = {
        R"(local-zone: "test." static)",
        R"(local-data: "a.test. 300 IN A 192.0.2.1")",
        R"(local-data: "b.test. 300 IN AAAA 2001:db8::2")",
        "local-data: 'big.test. 300 IN TXT" + BigTXT() + "'",
    };
    auto o = qv::testing::UnboundOptions(u);
    auto peer = qv::testing::Peer::Start(o);
    ASSERT_TRUE(peer) << peer.error().Message();
    unbound_ = std::move(*peer);
  }
  static void TearDownTestSuite() { unbound_.reset(); }

  // A skip or a failed assertion returns early and leaves `box_` null, which TearDown() allows
  // for.
  void SetUp() override {
    if (!qv::testing::HaveProgram("dig") || !qv::testing::HaveProgram("mdig")) {
      GTEST_SKIP() << "dig and mdig (bind9-dnsutils) are needed";
    }
    auto r = box::NewRegistries();
    Ports* ports = &ports_;
    // The test's inbound type has to be registered before the registries are moved into the
    // context, as the configuration below names it. The factory passes on a pointer to the
    // fixture's `ports_`.
    adapter::inbound::Register<option::StubOptions>(
        *r.inbound, "dnstest",
        [ports](adapter::ContextPtr ctx, adapter::Router* router, log::ContextLoggerPtr,
                std::string tag, option::StubOptions) -> kit::Result<std::shared_ptr<TestInbound>> {
          return std::make_shared<TestInbound>(ctx, router, tag, ports);
        });
    protocol::direct::RegisterOutbound(*r.outbound);
    RegisterOutbound(*r.outbound);
    auto ctx = box::Context(kit::async::Context::Background(), std::move(r));
    // Names without a DNS rule go to unbound. Port 53 takes the "hijack-dns" action and port 5353
    // the "dns" outbound, so running a query against both inbounds covers both ways in.
    std::string config = R"({
      "log": {"level": "error"},
      "dns": {
        "servers": [{"type": "udp", "tag": "up", "server": "127.0.0.1", "server_port": )" +
                         std::to_string(unbound_->Port()) + R"(}],
        "rules": [
          {"domain": ["drop.test"], "action": "reject", "method": "drop"},
          {"domain": ["refused.test"], "action": "reject"},
          {"domain": ["pre.test"], "action": "predefined", "answer": ["pre.test. 60 IN A 10.0.0.7"]}
        ]
      },
      "inbounds": [{"type": "dnstest", "tag": "in53"}, {"type": "dnstest", "tag": "in5353"}],
      "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "dns", "tag": "dns-out"}],
      "route": {"rules": [{"port": 53, "action": "hijack-dns"}, {"port": 5353, "outbound": "dns-out"}]}
    })";
    auto decoded = box::DecodeOptions(ctx, config);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    box::BoxOptions o;
    o.runtime = pelorix::box::ProcessRuntime();  // the process's loops, as the program's instances
    o.options = std::move(*decoded);
    o.context = ctx;
    auto made = box::Box::New(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    box_ = *made;
    auto st = box_->Start();
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    if (box_) (void)box_->Close();
  }

  // Throws if the inbound never reached its start stage, as no ports were stored for the tag.
  std::pair<uint16_t, uint16_t> PortsOf(const std::string& tag) {
    std::lock_guard lock(ports_.mu);
    return ports_.tcp_udp.at(tag);
  }

  // dig against the inbound `tag`, over UDP or TCP; its whole output.
  std::string Dig(const std::string& tag, bool tcp, std::vector<std::string> args) {
    // One try with a two-second limit keeps a dropped query short and stops dig from repeating it.
    auto [tcp_port, udp_port] = PortsOf(tag);
    std::vector<std::string> argv = {"dig",      "@127.0.0.1",
                                     "-p",       std::to_string(tcp ? tcp_port : udp_port),
                                     "+tries=1", "+timeout=2"};
    if (tcp) argv.push_back("+tcp");
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunCommand(argv);
    // If dig cannot be run, the error text stands in for its output, so that it shows in the
    // failed expectation.
    return r ? r->output : r.error().Message();
  }

  static inline std::unique_ptr<qv::testing::Peer> unbound_;
  // Declared before `box_` so that it is destroyed after it: the inbounds hold a pointer to it.
  Ports ports_;
  std::shared_ptr<box::Box> box_;
};

// Two inbounds, two transports and five queries make 20 runs. They cover answers from unbound, a
// predefined answer, a refusal and a missing name.
TEST_F(DNSHijackTest, DigOverUDPAndTCPGetsTheRoutersAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // in the output
  };
  const Case cases[] = {
      {{"+short", "a.test", "A"}, "192.0.2.1"},  {{"+short", "b.test", "AAAA"}, "2001:db8::2"},
      {{"+short", "pre.test", "A"}, "10.0.0.7"}, {{"refused.test", "A"}, "status: REFUSED"},
      {{"nx.test", "A"}, "status: NXDOMAIN"},
  };
  for (const std::string tag : {"in53", "in5353"}) {
    for (bool tcp : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(tag + (tcp ? " tcp " : " udp ") + c.args[1]);
        std::string out = Dig(tag, tcp, c.args);
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
      }
    }
  }
}

TEST_F(DNSHijackTest, TwoPipelinedQueriesOnOneStreamAreBothAnswered) {
  for (const std::string tag : {"in53", "in5353"}) {
    SCOPED_TRACE(tag);
    auto [tcp_port, udp_port] = PortsOf(tag);
    (void)udp_port;
    // "+vc" makes mdig use TCP. With "+noall +answer" only answer records are printed, so finding
    // both addresses means both queries were answered.
    auto r = RunCommand({"mdig", "@127.0.0.1", "-p", std::to_string(tcp_port), "+vc", "+noall",
                         "+answer", "-t", "A", "a.test", "-t", "AAAA", "b.test"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0) << r->output;
    EXPECT_NE(r->output.find("192.0.2.1"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("2001:db8::2"), std::string::npos) << r->output;
  }
}

// A drop must stay silent and must not end service for the client, so each round sends a dropped
// query and then a good one.
TEST_F(DNSHijackTest, DroppedQueryGetsNoAnswer) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    // Over UDP both queries leave from one source port: they belong to one flow.
    std::vector<std::string> from;
    if (!tcp) {
      auto port = qv::testing::FreeUdpPort();
      ASSERT_TRUE(port);
      // dig's "-b address#port" fixes the source port. The flow map is keyed by address and port,
      // so without it each run of dig would open a flow of its own.
      from = {"-b", "127.0.0.1#" + std::to_string(*port)};
    }
    auto args = from;
    args.insert(args.end(), {"drop.test", "A"});
    std::string out = Dig("in53", tcp, args);
    EXPECT_EQ(out.find("ANSWER SECTION"), std::string::npos) << out;
    // dig prints a status for error replies too, so its absence rules out a refusal as well as an
    // answer.
    EXPECT_EQ(out.find("status:"), std::string::npos) << out;
    // The flow (or the next stream) goes on answering.
    args = from;
    args.insert(args.end(), {"+short", "a.test", "A"});
    out = Dig("in53", tcp, args);
    EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
  }
}

TEST_F(DNSHijackTest, SmallUDPSizeTruncatesALargeAnswer) {
  for (const std::string tag : {"in53", "in5353"}) {
    SCOPED_TRACE(tag);
    // "+ignore" stops dig from retrying over TCP when a reply is truncated, so the "tc" flag of
    // the UDP reply stays visible.
    std::string small = Dig(tag, false, {"+bufsize=512", "+ignore", "big.test", "TXT"});
    EXPECT_NE(small.find(" tc"), std::string::npos) << small;
    std::string large = Dig(tag, false, {"+bufsize=4096", "+ignore", "big.test", "TXT"});
    EXPECT_EQ(large.find(" tc"), std::string::npos) << large;
    // The five strings belong to one TXT record, so the count is 1.
    EXPECT_NE(large.find("ANSWER: 1"), std::string::npos) << large;
  }
}

// DNS over TCP puts a two-byte length before each message, so two zero bytes announce an empty
// one. The server is expected to close the stream rather than wait for more.
TEST_F(DNSHijackTest, ZeroLengthFrameEndsTheStream) {
  auto [tcp_port, udp_port] = PortsOf("in5353");
  (void)udp_port;
  auto got = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<size_t>> {
        auto ctx =
            kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(5));
        auto conn =
            co_await kit::net::DialTcp(ctx, Socksaddr(kit::net::IpAddr::Loopback4(), tcp_port));
        if (!conn) co_return kit::Fail(conn.error());
        std::array<std::byte, 2> zero{};
        KIT_CO_TRY(co_await (*conn)->Write(zero));
        std::array<std::byte, 16> buf{};
        co_return co_await (*conn)->Read(buf);
      });
  ASSERT_FALSE(got);
  // A failed dial or write would also leave `got` without a value; the EOF shows that the peer
  // ended the stream.
  EXPECT_TRUE(kit::Is(got.error(), kit::ErrEOF)) << got.error().Message();
}

// This outbound takes connections routed to it but cannot open any, so both ways of dialing fail.
// Router and logger can be null here, since neither call gets as far as needing them.
TEST(DNSOutboundTest, DialingFails) {
  auto out = NewOutbound(kit::async::Context::Background(), nullptr, nullptr, "dns-out", {});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Type(), "dns");
  EXPECT_EQ((*out)->Network(), (std::vector<std::string>{"tcp", "udp"}));
  auto ctx = kit::async::Context::Background();
  auto dialed = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<adapter::ConnPtr>> {
    co_return co_await (*out)->DialContext(ctx, "tcp", Socksaddr());
  });
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "invalid argument");
  auto listened =
      kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<adapter::PacketConnPtr>> {
        co_return co_await (*out)->ListenPacket(ctx, Socksaddr());
      });
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().Message(), "invalid argument");
}

}  // namespace
}  // namespace pelorix::protocol::dns
