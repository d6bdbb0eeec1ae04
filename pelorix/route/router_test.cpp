/*
 * Runs a real Router, built from JSON route options, against test doubles for the outbounds,
 * inbounds, connection manager, log and process searcher. The fixture puts the doubles in the
 * services record and the context; RouteOnTask then spawns a routing that is entered in the
 * registry, and the recording manager keeps what the router hands on until it is closed. The test
 * thread waits on condition variables and reads the records under their locks. Connections belong
 * to runtime loops, so the read and write helpers run on the connection's loop through RunSync and
 * block the test thread meanwhile.
 */
#include "pelorix/route/router.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/mux/multiplex.h"
#include "pelorix/option/codec.h"
#include "pelorix/route/rule/action.h"
#include "tests/support/runtime.h"
#include "tests/support/services.h"

namespace pelorix::route {
namespace {

using namespace std::chrono_literals;
using kit::net::Socksaddr;

// Log lines with their levels.
class CaptureLogger : public log::ContextLogger {
 public:
  kit::Error Log(const log::Context&, log::Level level, std::string message) override {
    // Routings log from loop threads while the test thread searches, so lines_ is read and written
    // under this lock.
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::move(message));
    return {};
  }
  // Matches the level exactly and the text anywhere in the message. Lines are not dropped during a
  // test, so a line from an earlier case also satisfies a later search; a check that a line is
  // absent has to run before a case that logs it.
  bool Has(log::Level level, const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& [l, m] : lines_) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count(log::Level level) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [l, m] : lines_) n += l == level;
    return n;
  }

 protected:
  // Keeps the debug lines from being filtered out here; several tests prove a routing step by its
  // debug line, such as "match[4] port=25 => reject".
  bool Enabled(const log::Context&, log::Level) const override { return true; }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Hands out one shared logger whatever name is asked for, so a test has a single list to search
// and need not know which component logged a line.
class CaptureFactory : public log::Factory {
 public:
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  kit::Status Close() override { return kit::Ok(); }
  log::Level GetLevel() const override { return log::kLevelTrace; }
  log::ContextLoggerPtr Logger() override { return logger; }
  log::ContextLoggerPtr NewLogger(std::string) override { return logger; }
  void SetLevel(log::Level) override {}
  kit::Status Start() override { return kit::Ok(); }
  kit::Result<log::SubscriptionPtr> Subscribe() override { return kit::Fail("no"); }
  void UnSubscribe(const log::SubscriptionPtr&) override {}
};

// Gives the router what it needs to choose an outbound: a tag and a list of networks. It does not
// take connections itself, so the router goes through the connection manager, which is where the
// tests observe the choice. Both dial calls fail, since the recording manager does not dial.
class TestOutbound : public adapter::Outbound {
 public:
  TestOutbound(std::string tag, std::vector<std::string> networks)
      : tag_(std::move(tag)), networks_(std::move(networks)) {}
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    co_return kit::Fail("not dialled in these tests");
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail("not dialled in these tests");
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return networks_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "test"; }

 private:
  std::string tag_;
  std::vector<std::string> networks_;
};

class TestOutbounds : public adapter::OutboundManager {
 public:
  std::map<std::string, adapter::OutboundPtr> all;
  std::string final_tag = "default";
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(ContextPtr, adapter::Router*, log::ContextLoggerPtr, std::string, std::string,
                     const adapter::OptionsValue&) override {
    return kit::Ok();
  }
  // at() throws when the tag is absent, so final_tag must name an entry of `all` before something
  // is routed to the default. A test that wants another default sets final_tag before it routes.
  adapter::OutboundPtr Default() const override { return all.at(final_tag); }
  // An unknown tag gives a null pointer and false. The rule that points at "missing" in kTable
  // relies on this to reach the "outbound not found" error.
  std::pair<adapter::OutboundPtr, bool> Outbound(const std::string& tag) const override {
    auto it = all.find(tag);
    if (it == all.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::OutboundPtr> Outbounds() const override { return {}; }
  kit::Status Remove(const std::string&) override { return kit::Ok(); }
};

// An inbound that takes only packet flows, and one that takes streams.
class PacketOnlyInbound : public adapter::UDPInjectableInbound {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  std::string Tag() const override { return "packets"; }
  std::string Type() const override { return "test"; }
  // Returns at once without holding the flow. The tests name this inbound just as the detour of a
  // stream, which the router refuses before handing anything over.
  Task<kit::Error> ServePacketConnection(ContextPtr, PacketConnPtr, InboundContext) override {
    co_return kit::Error();
  }
};

// Looked up by the router when the metadata carries an inbound detour. The fixture enters
// "packets" alone, so "nowhere" comes back as not found.
class TestInbounds : public adapter::InboundManager {
 public:
  std::map<std::string, adapter::InboundPtr> all;
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(ContextPtr, adapter::Router*, log::ContextLoggerPtr, std::string, std::string,
                     const adapter::OptionsValue&) override {
    return kit::Ok();
  }
  std::pair<adapter::InboundPtr, bool> Get(const std::string& tag) const override {
    auto it = all.find(tag);
    if (it == all.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::InboundPtr> Inbounds() const override { return {}; }
  kit::Status Remove(const std::string&) override { return kit::Ok(); }
};

// Records what it is handed and serves it until Close, which closes every held connection and
// ends its serve.
class RecordingConnections : public adapter::ConnectionManager {
 public:
  // One of conn and packet_conn is set and the other is null, depending on which serve call made
  // the entry. `closed` is what the serve task waits for; it is shared because the task still
  // needs it after Close has taken the entry out of `held`.
  struct Entry {
    std::string outbound;
    InboundContext metadata;
    ConnPtr conn;
    PacketConnPtr packet_conn;
    std::shared_ptr<kit::async::Event> closed;
  };
  // What a test left open ends with it.
  ~RecordingConnections() override { (void)Close(); }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override {
    std::vector<Entry> entries;
    {
      // Setting the flag and taking the entries in one locked step leaves no gap for Add: a
      // connection is either in `held` before the swap and closed below, or it finds the flag set
      // and is refused. The closing itself runs without the lock. A second call, such as the
      // destructor's, finds `held` empty and does nothing more.
      std::lock_guard lock(mu);
      closed = true;
      entries.swap(held);
    }
    for (auto& e : entries) {
      if (e.conn) e.conn->Close();
      if (e.packet_conn) e.packet_conn->Close();
      // Set after the connection is closed, so a serve task that wakes up finds its connection
      // already closed.
      e.closed->Set();
    }
    return kit::Ok();
  }
  Task<kit::Error> ServeConnection(ContextPtr, adapter::DialerPtr dialer, ConnPtr conn,
                                   InboundContext md) override {
    // The router passes the chosen outbound as the dialer, and the cast gets back to its tag; a
    // dialer that is not an Outbound would give a null pointer here. This is a plain function, not
    // a coroutine, so the entry is recorded when the router makes the task, before anyone awaits
    // it.
    return Add({dynamic_cast<adapter::Outbound*>(dialer.get())->Tag(), std::move(md),
                std::move(conn), nullptr, std::make_shared<kit::async::Event>()});
  }
  Task<kit::Error> ServePacketConnection(ContextPtr, adapter::DialerPtr dialer, PacketConnPtr conn,
                                         InboundContext md) override {
    return Add({dynamic_cast<adapter::Outbound*>(dialer.get())->Tag(), std::move(md), nullptr,
                std::move(conn), std::make_shared<kit::async::Event>()});
  }
  // Waits until `n` connections were handed over.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // Counts handovers since the manager was made, not the entries still held, so a loop over
    // cases waits for i + 1 in case i. The ten seconds turn a routing that does not arrive into a
    // failed test instead of a hang.
    return cv.wait_for(lock, 10s, [&] { return handed >= n; });
  }

  // Guards held, closed and handed. It is public because the tests lock it themselves to look at
  // `held`, which a loop thread may be extending.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> held;

 private:
  // After Close, like the platform's manager, it refuses: closes and ends at once.
  Task<kit::Error> Add(Entry e) {
    // Copied first because e is moved into `held` below, while the returned task still needs the
    // event.
    std::shared_ptr<kit::async::Event> done = e.closed;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        held.push_back(std::move(e));
        ++handed;
        cv.notify_all();
        return Closed(std::move(done));
      }
    }
    if (e.conn) e.conn->Close();
    if (e.packet_conn) e.packet_conn->Close();
    // With the event already set, the returned task ends on its first wait, so a connection
    // refused here does not linger in the registry.
    done->Set();
    return Closed(std::move(done));
  }
  // Static, with the event held by value in the coroutine's frame, so a waiting task refers
  // neither to the manager nor to the entry. It reports ErrClosed both for a connection ended by
  // Close and for a refused one.
  static Task<kit::Error> Closed(std::shared_ptr<kit::async::Event> done) {
    (void)co_await done->Wait();
    co_return kit::ErrClosed;
  }
  bool closed = false;
  size_t handed = 0;
};

// A tracker that wraps with a marker layer, recording the order it saw connections.
class MarkConn : public kit::net::Conn {
 public:
  // Passes calls straight to the inner connection, so wrapping changes nothing but the object's
  // identity. inner and mark are public so that TrackersWrapInOrder can peel the layers one by
  // one.
  MarkConn(ConnPtr inner, int mark) : inner(std::move(inner)), mark(mark) {}
  Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    co_return co_await inner->Read(b);
  }
  Task<kit::Status> Write(std::span<const std::byte> b) override {
    co_return co_await inner->Write(b);
  }
  void Close() override { inner->Close(); }
  Socksaddr LocalAddr() const override { return inner->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner->SetWriteDeadline(t); }
  ConnPtr inner;
  int mark;
};

class MarkTracker : public adapter::ConnectionTracker {
 public:
  explicit MarkTracker(int mark) : mark_(mark) {}
  ConnPtr RoutedConnection(const ContextPtr&, ConnPtr conn, const InboundContext&,
                           const adapter::Rule*, const adapter::Outbound&) override {
    return std::make_shared<MarkConn>(std::move(conn), mark_);
  }
  PacketConnPtr RoutedPacketConnection(const ContextPtr&, PacketConnPtr conn, const InboundContext&,
                                       const adapter::Rule*, const adapter::Outbound&) override {
    // Packet flows come back unwrapped; the order of trackers is checked on streams.
    return conn;
  }

 private:
  int mark_;
};

// A UDP socket as a packet flow (the loopback peer is the client).
struct Flow {
  PacketConnPtr conn;
};

// One callback result, waited for.
class Callback {
 public:
  std::function<void(const kit::Error&)> Handler() {
    // The lambda keeps a bare pointer to this object, so a Callback has to outlive the routing
    // that reports to it. Tests that keep several hold them through unique_ptr, which leaves the
    // address unchanged when the vector grows.
    return [this](const kit::Error& err) {
      std::lock_guard lock(mu_);
      // Counted rather than flagged, so that a test can tell one report from two. err_ holds the
      // error of the latest call.
      ++calls_;
      err_ = err;
      cv_.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ > 0; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  kit::Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  kit::Error err_;
};

// Routes on a task of its own, entered in the instance's registry, as an inbound does;
// `report` (if set) hears how it ended.
Task<kit::Error> Reported(Task<kit::Error> serve, std::function<void(const kit::Error&)> report) {
  // Reports after the serve task is over, which includes leaving the registry, so a test that has
  // heard the callback can expect the entry gone. Both parameters are taken by value and live in
  // this coroutine's frame, since RouteOnTask returns long before the connection ends.
  kit::Error err = co_await std::move(serve);
  if (report) report(err);
  co_return err;
}
void RouteOnTask(adapter::ConnectionRouterEx& router, const ContextPtr& ctx, ConnPtr conn,
                 InboundContext md, std::function<void(const kit::Error&)> report) {
  // Asked while conn is still set, because the call below moves it away. The task runs on the
  // connection's own loop.
  const kit::async::Executor loop = adapter::LoopOf(ctx, conn.get());
  // The router gets a copy of the pointer and ServeEntered takes conn itself. Making the task in
  // its own statement fixes the order; inside the call below, conn could be moved from before it
  // was copied.
  auto routed = router.ServeConnection(ctx, conn, std::move(md));
  adapter::SpawnConnection(loop, Reported(adapter::ServeEntered(adapter::RegistryOf(ctx),
                                                                std::move(conn), std::move(routed)),
                                          std::move(report)));
}
void RouteOnTask(adapter::ConnectionRouterEx& router, const ContextPtr& ctx, PacketConnPtr conn,
                 InboundContext md, std::function<void(const kit::Error&)> report) {
  // Same split as for streams: a copy for the router, then conn itself for the registry entry.
  auto routed = router.ServePacketConnection(ctx, conn, std::move(md));
  adapter::SpawnConnection(
      adapter::LoopOf(ctx),
      Reported(adapter::ServeEntered(adapter::RegistryOf(ctx), std::move(conn), std::move(routed)),
               std::move(report)));
}

struct Pair {
  ConnPtr client, server;
};

// Both ends live on `loop` when given, else on a loop of the global runtime.
Pair MakePair(std::optional<kit::async::Executor> loop = std::nullopt) {
  auto ctx = kit::async::Context::Background();
  auto r = kit::async::RunSync(
      ctx,
      [&]() -> Task<kit::Result<Pair>> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Port 0 lets the kernel pick a free port, so the address to dial is read back from the
        // listener.
        auto l = kit::net::ListenTcp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0));
        if (!l) co_return kit::Fail(l.error());
        auto dest = (*l)->Addr();
        auto dial_ctx = kit::async::Context::Background();
        // Dialling before accepting does not deadlock on one loop: the kernel completes the
        // handshake for a listening socket and queues the connection until Accept takes it.
        auto c = co_await kit::net::DialTcp(dial_ctx, dest);
        if (!c) co_return kit::Fail(c.error());
        auto s = co_await (*l)->Accept();
        if (!s) co_return kit::Fail(s.error());
        (*l)->Close();
        co_return Pair{*c, *s};
      },
      loop);
  EXPECT_TRUE(r);
  // After a failure the pair holds two null pointers; the expectation above has already marked the
  // test as failed.
  return r ? *r : Pair{};
}

std::string ReadAll(const ConnPtr& conn, size_t n) {
  auto ctx = kit::async::Context::Background();
  auto r = kit::async::RunSync(
      ctx,
      [&]() -> Task<kit::Result<std::string>> {
        std::string out;
        std::array<std::byte, 4096> buf;
        // One deadline covers the whole loop, so the helper gives up five seconds after it starts,
        // however many reads it needs.
        conn->SetReadDeadline(kit::net::Clock::now() + 5s);
        // Stops at the first read that reaches n bytes, so the result can be longer than n if that
        // read brought more. A caller that compares for equality thereby also notices surplus
        // bytes that arrived with it.
        while (out.size() < n) {
          auto k = co_await conn->Read(buf);
          if (!k) co_return kit::Fail(k.error());
          out.append(reinterpret_cast<const char*>(buf.data()), *k);
        }
        co_return out;
      },
      kit::net::LoopOf(conn.get()));
  // An error comes back as text in angle brackets, so a failed comparison prints the reason. Bytes
  // read before the error are not part of it.
  return r ? *r : "<" + r.error().Message() + ">";
}

void WriteAll(const ConnPtr& conn, std::string_view text) {
  auto ctx = kit::async::Context::Background();
  auto st = kit::async::RunSync(
      ctx,
      [&]() -> Task<kit::Status> {
        // The view is used without a copy; that holds because RunSync blocks until the write is
        // done and the caller's text outlives the call.
        co_return co_await conn->Write(std::as_bytes(std::span(text.data(), text.size())));
      },
      kit::net::LoopOf(conn.get()));
  EXPECT_TRUE(st);
}

// The peer's view of the end: EOF or reset once the router closed its side. The helpers run on
// the connection's own loop, as every user of a connection must.
bool PeerSeesEnd(const ConnPtr& conn) {
  auto ctx = kit::async::Context::Background();
  auto r = kit::async::RunSync(
      ctx,
      [&]() -> Task<kit::Status> {
        std::array<std::byte, 64> buf;
        conn->SetReadDeadline(kit::net::Clock::now() + 5s);
        for (;;) {
          // Data still in flight is read and dropped. The loop has no other way out than an error,
          // and the end of the stream arrives as one.
          auto k = co_await conn->Read(buf);
          if (!k) co_return kit::Fail(k.error());
        }
      },
      kit::net::LoopOf(conn.get()));
  // Since the loop always ends in an error, the kind decides: a timeout means the stream was still
  // open after five seconds and gives false, while EOF or a reset gives true.
  return !r && !kit::IsTimeout(r.error());
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The doubles are plain members of the fixture, so the record refers to objects that the
    // fixture owns.
    services->outbounds = qv::testing::Borrowed(outbounds);
    services->inbounds = qv::testing::Borrowed(inbounds);
    services->connection_manager = qv::testing::Borrowed(connections);
    // The same registry that RouteOnTask later finds through the context, which is why a test can
    // count live connections in it and why the router's Close reaches them.
    services->connections = registry;
    ctx = adapter::WithServices(qv::testing::WithPartsRuntime(), services);
    // "udp-only" is there for the errors about a network the outbound does not support. No
    // outbound is called "missing", which a rule in kTable names on purpose.
    for (auto [tag, nets] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"default", {"tcp", "udp"}},
                                                                       {"A", {"tcp", "udp"}},
                                                                       {"B", {"tcp", "udp"}},
                                                                       {"C", {"tcp", "udp"}},
                                                                       {"D", {"tcp", "udp"}},
                                                                       {"udp-only", {"udp"}},
                                                                       {"tcp-only", {"tcp"}}}) {
      outbounds.all[tag] = std::make_shared<TestOutbound>(tag, nets);
    }
    inbounds.all["packets"] = std::make_shared<PacketOnlyInbound>();
  }

  void Build(std::string_view route_json, ProcessSearcherPtr searcher = nullptr) {
    option::RouteOptions options;
    auto st = option::DecodeText(route_json, options);
    ASSERT_TRUE(st) << st.error().Message();
    // The order matters: the searcher is a hook that must be in place before the router starts,
    // Initialize builds the rules from the parsed options, and the stages then run in the
    // platform's order so that the rules are started before the first connection.
    router = NewRouter(ctx, services, factory, options, option::DNSOptions{});
    router->SetProcessSearcher(std::move(searcher));
    ASSERT_TRUE(router->Initialize(options.rules, options.rule_set));
    for (auto stage : adapter::kAllStages) ASSERT_TRUE(router->Start(stage));
  }

  InboundContext Metadata(Socksaddr dest) {
    InboundContext md;
    md.inbound = "in";
    md.source = Socksaddr(kit::net::IpAddr::V4(127, 0, 0, 1), 40000);
    md.destination = std::move(dest);
    return md;
  }

  std::shared_ptr<adapter::Services> services = std::make_shared<adapter::Services>();
  ContextPtr ctx;
  CaptureFactory factory;
  TestOutbounds outbounds;
  TestInbounds inbounds;
  RecordingConnections connections;
  adapter::ConnectionRegistryPtr registry = adapter::ConnectionRegistry::New();
  // Declared last, so it is destroyed first, while the doubles and the log it may still reach are
  // alive.
  std::shared_ptr<Router> router;
};

// The rules are tried from the top and the position counts: the reject for port 25 is at index 4,
// which a test looks for in the log as "match[4]". Inserting a rule above it changes that expected
// line.
constexpr std::string_view kTable = R"({
  "rules": [
    {"domain": ["a.example"], "outbound": "A"},
    {"port": [8443], "outbound": "B"},
    {"network": ["udp"], "port": [53], "outbound": "C"},
    {"ip_cidr": ["10.1.0.0/16"], "outbound": "D"},
    {"port": [25], "action": "reject"},
    {"domain": ["missing.example"], "outbound": "missing"},
    {"domain": ["udp.example"], "outbound": "udp-only"}
  ]
})";

TEST_F(RouterTest, StreamsGoToTheMatchedOrTheDefaultOutbound) {
  Build(kTable);
  struct Case {
    Socksaddr dest;
    std::string outbound;
  };
  const std::vector<Case> cases = {
      {Socksaddr::FromFqdn("a.example", 80), "A"},
      {Socksaddr(kit::net::IpAddr::V4(1, 2, 3, 4), 8443), "B"},
      {Socksaddr(kit::net::IpAddr::V4(10, 1, 2, 3), 80), "D"},
      {Socksaddr(kit::net::IpAddr::V4(9, 9, 9, 9), 53), "default"},  // the port-53 rule is UDP
      {Socksaddr::FromFqdn("b.example", 443), "default"},
  };
  // Keeps the client ends open until the test is over, so that no peer hangs up while its case is
  // checked.
  std::vector<Pair> pairs;
  for (size_t i = 0; i < cases.size(); ++i) {
    pairs.push_back(MakePair());
    RouteOnTask(*router, ctx, pairs.back().server, Metadata(cases[i].dest), nullptr);
    // Cases run one after another, so once i + 1 handovers are counted, the last entry held is
    // this case's.
    ASSERT_TRUE(connections.WaitFor(i + 1));
    std::lock_guard lock(connections.mu);
    const auto& e = connections.held.back();
    EXPECT_EQ(e.outbound, cases[i].outbound) << cases[i].dest.ToString();
    EXPECT_EQ(e.metadata.outbound, cases[i].outbound);
    EXPECT_EQ(e.metadata.network, "tcp");
    // Without trackers or sniffing the outbound gets the connection as it came.
    EXPECT_EQ(e.conn, pairs.back().server);
  }
  (void)connections.Close();
}

TEST_F(RouterTest, PacketFlowsMatchTheirNetwork) {
  Build(kTable);
  auto pair = MakePair();
  (void)pair;
  // A packet flow is any PacketConn; a UDP socket on loopback serves.
  auto flow = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> Task<kit::Result<PacketConnPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        co_return kit::net::ListenUdp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0));
      });
  ASSERT_TRUE(flow) << flow.error().Message();
  // The same address and port go to the default outbound as a stream in the test above; as a
  // packet flow they match the rule for UDP port 53 and go to C.
  RouteOnTask(*router, ctx, *flow, Metadata(Socksaddr(kit::net::IpAddr::V4(9, 9, 9, 9), 53)),
              nullptr);
  ASSERT_TRUE(connections.WaitFor(1));
  {
    std::lock_guard lock(connections.mu);
    EXPECT_EQ(connections.held.back().outbound, "C");
    EXPECT_EQ(connections.held.back().metadata.network, "udp");
  }
  (void)connections.Close();
}

std::vector<std::byte> Fixture(const std::string& path) {
  std::ifstream f(std::string(QV_FIXTURES) + "/" + path, std::ios::binary);
  std::vector<char> c{std::istreambuf_iterator<char>(f), {}};
  // Opening a missing file does not throw here, it yields no bytes; this check names the path
  // instead of letting a test run on an empty packet.
  EXPECT_FALSE(c.empty()) << path;
  auto p = reinterpret_cast<const std::byte*>(c.data());
  return {p, p + c.size()};
}

// Flows of QUIC Initial packets whose ClientHello never completes (the first half of a hello,
// sent again and again), of several sizes and rates: the sniff holds at most its bound of
// datagrams and bytes, then routes the flow unsniffed with every datagram, held or not, passed
// on in order. A hello that completes within the bound is still sniffed.
TEST_F(RouterTest, QuicSniffIsBounded) {
  // The sniff rule does not end the matching: the rule below it sees the domain the sniff found.
  // The two-second timeout is far longer than the pacing of the datagrams (19 gaps of 5 ms make 95
  // ms), so the expected stops come from the bound and not from the clock.
  Build(R"({"rules": [{"action": "sniff", "timeout": "2s"},
                      {"domain": ["server.test"], "outbound": "A"}]})");
  const auto first = Fixture("quic/v1-split-1.bin");
  const auto second = Fixture("quic/v1-split-2.bin");
  auto padded = [](std::vector<std::byte> p, size_t size) {
    p.resize(size);  // what follows the Initial is a coalesced packet the sniff does not read
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> datagrams;
    std::chrono::milliseconds gap;  // between datagrams
    std::string outbound;
    std::string stopped;  // the sniff's log line at its bound, or empty
  };
  auto repeat = [](const std::vector<std::byte>& p, size_t n) {
    return std::vector<std::vector<std::byte>>(n, p);
  };
  // In the first case the second half of the hello is the fourth datagram, within the eight, and
  // the fifth must still be passed on. Large datagrams stop the sniff sooner, by their bytes: two
  // of 9000 make 18000, and a single one of 60000 is enough.
  std::vector<Case> cases = {
      // First, while the log holds no line of a stopped sniff.
      {"the hello completes within the bound", {first, first, first, second, first}, 2ms, "A", ""},
      {"half a hello, back to back", repeat(first, 40), 0ms, "default",
       "packet sniff stopped after 8 datagrams (" + std::to_string(8 * first.size())},
      {"half a hello, paced", repeat(first, 20), 5ms, "default",
       "packet sniff stopped after 8 datagrams ("},
      // Few enough to fit the socket's receive buffer while nobody reads them.
      {"half a hello in 9000-byte datagrams", repeat(padded(first, 9000), 6), 0ms, "default",
       "packet sniff stopped after 2 datagrams (18000 bytes)"},
      {"half a hello in 60000-byte datagrams", repeat(padded(first, 60000), 2), 1ms, "default",
       "packet sniff stopped after 1 datagrams (60000 bytes)"},
  };
  {
    // Eight first halves use up the bound, so the ninth datagram, which would complete the hello,
    // comes too late: the flow goes to the default outbound with no domain.
    auto late = repeat(first, 8);
    late.push_back(second);
    cases.push_back({"the hello completes past the bound", late, 2ms, "default",
                     "packet sniff stopped after 8 datagrams ("});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const kit::async::Executor loop = kit::async::Runtime::Global().NextExecutor();
    auto flow = kit::async::RunSync(
        kit::async::Context::Background(),
        [&]() -> Task<kit::Result<PacketConnPtr>> {
          co_return kit::net::ListenUdp(loop, Socksaddr(kit::net::IpAddr::Loopback4(), 0));
        },
        loop);
    ASSERT_TRUE(flow) << flow.error().Message();
    // A plain blocking socket, so the test thread can send without a loop of its own.
    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Asks for 4 MiB (4 << 20 = 4194304 bytes), room for the large datagrams sent back to back;
    // the kernel may grant less.
    const int size = 4 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((*flow)->LocalAddr().Port());
    auto send = [&](const std::vector<std::byte>& d) {
      return ::sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof(to)) == static_cast<ssize_t>(d.size());
    };
    // The first datagram is in the socket before the flow is routed, as an inbound's is.
    ASSERT_TRUE(send(c.datagrams[0]));
    RouteOnTask(*router, ctx, *flow, Metadata(Socksaddr(kit::net::IpAddr::V4(9, 9, 9, 9), 443)),
                nullptr);
    for (size_t k = 1; k < c.datagrams.size(); ++k) {
      if (c.gap > 0ms) std::this_thread::sleep_for(c.gap);
      ASSERT_TRUE(send(c.datagrams[k]));
    }
    // The manager is not closed between the cases, so its count keeps rising by one per case.
    ASSERT_TRUE(connections.WaitFor(i + 1));
    PacketConnPtr handed;
    {
      std::lock_guard lock(connections.mu);
      const auto& e = connections.held.back();
      EXPECT_EQ(e.outbound, c.outbound);
      // An empty domain shows that the flow was routed unsniffed and did not reach the default
      // outbound for some other reason.
      EXPECT_EQ(e.metadata.domain, c.outbound == "A" ? "server.test" : "");
      handed = e.packet_conn;
    }
    if (c.stopped.empty()) {
      EXPECT_FALSE(factory.logger->Has(log::kLevelDebug, "packet sniff stopped"));
    } else {
      EXPECT_TRUE(factory.logger->Has(log::kLevelDebug, c.stopped)) << c.stopped;
    }
    // Every datagram reaches the outbound, the held ones first, in the order they were sent.
    auto got = kit::async::RunSync(
        kit::async::Context::Background(),
        [&]() -> Task<kit::Result<std::vector<size_t>>> {
          std::vector<size_t> sizes;
          // Larger than the biggest UDP payload, so no datagram is cut short on reading.
          std::vector<std::byte> buf(65535);
          while (sizes.size() < c.datagrams.size()) {
            // Renewed before each read, so the five seconds apply to a single datagram; one that
            // was lost ends the loop with a timeout.
            handed->SetReadDeadline(kit::net::Clock::now() + 5s);
            auto r = co_await handed->ReadFrom(buf);
            if (!r) co_return kit::Fail(r.error());
            sizes.push_back(r->size);
            // sizes already counts the datagram just read, hence the index size() - 1. This form
            // of std::equal also compares the lengths, so a datagram that was cut, merged or out
            // of order is reported as different.
            if (!std::equal(buf.begin(), buf.begin() + r->size,
                            c.datagrams[sizes.size() - 1].begin(),
                            c.datagrams[sizes.size() - 1].end())) {
              co_return kit::Fail(kit::Errorf("datagram {} differs", sizes.size() - 1));
            }
          }
          co_return sizes;
        },
        loop);
    EXPECT_TRUE(got) << got.error().Message();
    ::close(client);
  }
  (void)connections.Close();
}

TEST_F(RouterTest, FailuresCloseCallBackAndLog) {
  Build(kTable);
  struct Case {
    InboundContext md;
    std::string error;
    log::Level level;
  };
  auto md = [&](Socksaddr d) { return Metadata(std::move(d)); };
  std::vector<Case> cases;
  cases.push_back(
      {md(Socksaddr(kit::net::IpAddr::V4(9, 9, 9, 9), 25)), "rejected", log::kLevelDebug});
  cases.push_back({md(Socksaddr::FromFqdn("missing.example", 80)), "outbound not found: missing",
                   log::kLevelError});
  cases.push_back({md(Socksaddr::FromFqdn("udp.example", 80)),
                   "TCP is not supported by outbound: udp-only", log::kLevelError});
  {
    // The detour names the inbound the connection last came through. "packets" could not take a
    // stream anyway, so getting the loop error shows that the loop is checked before the kind of
    // inbound.
    auto loop = md(Socksaddr::FromFqdn("x.example", 80));
    loop.inbound_detour = "packets";
    loop.last_inbound = "packets";
    cases.push_back({loop, "routing loop on detour: packets", log::kLevelError});
    auto missing = md(Socksaddr::FromFqdn("x.example", 80));
    missing.inbound_detour = "nowhere";
    cases.push_back({missing, "inbound detour not found: nowhere", log::kLevelError});
    // The same detour without a previous inbound passes the loop check and fails on the kind:
    // PacketOnlyInbound implements just the packet interface.
    auto udp = md(Socksaddr::FromFqdn("x.example", 80));
    udp.inbound_detour = "packets";
    cases.push_back({udp, "inbound detour is not TCP injectable: packets", log::kLevelError});
  }
  for (const auto& c : cases) {
    auto pair = MakePair();
    Callback cb;
    RouteOnTask(*router, ctx, pair.server, c.md, cb.Handler());
    ASSERT_TRUE(cb.Wait()) << c.error;
    // Compares the beginning of the message, so an error may carry more detail after the expected
    // text.
    EXPECT_EQ(cb.Err().Message().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(PeerSeesEnd(pair.client)) << c.error;
    EXPECT_EQ(cb.Calls(), 1);
    // A reject is an intended outcome and is logged at debug level with a "connection closed: "
    // prefix; the other cases are routing failures and must appear as errors.
    if (c.level == log::kLevelDebug) {
      EXPECT_TRUE(factory.logger->Has(log::kLevelDebug, "connection closed: " + c.error));
    } else {
      EXPECT_TRUE(factory.logger->Has(log::kLevelError, c.error));
    }
  }
  // The reject is never logged as a failure.
  EXPECT_FALSE(factory.logger->Has(log::kLevelError, "rejected"));
  EXPECT_TRUE(factory.logger->Has(log::kLevelDebug, "match[4] port=25 => reject"));
}

TEST_F(RouterTest, ReservedNamesFailStreamsOnly) {
  // Without rules, an ordinary name would go to the default outbound, so a failure here comes from
  // the reserved name itself.
  Build(R"({})");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"sp.mux.pelorix.arpa",
       "global multiplex is deprecated since Pelorix v1.7.0, enable multiplex in Inbound fields "
       "instead."},
      {"v1.mux.cool", "global multiplex (v2ray legacy) not supported since Pelorix v1.7.0."},
      {"sp.udp-over-tcp.arpa", "global UoT (legacy) not supported since Pelorix v1.7.0."},
      {"sp.v2.udp-over-tcp.arpa", "global UoT not supported since Pelorix v1.7.0."},
  };
  for (const auto& [name, message] : names) {
    auto pair = MakePair();
    auto md = Metadata(Socksaddr::FromFqdn(name, 443));
    auto st = kit::async::RunSync(kit::async::Context::Background(), [&]() -> Task<kit::Status> {
      // Calls the routing directly, without a registry entry or callback, and gets the failure as
      // the return value.
      co_return co_await router->RouteConnection(ctx, pair.server, md);
    });
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), message);
  }
  // The blocking form leaves the connection to the caller: it still works.
  EXPECT_EQ(connections.held.size(), 0u);
  auto flow = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> Task<kit::Result<PacketConnPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        co_return kit::net::ListenUdp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0));
      });
  ASSERT_TRUE(flow);
  // A name refused for a stream just above is accepted for a packet flow, which the handover to
  // the manager proves.
  RouteOnTask(*router, ctx, *flow, Metadata(Socksaddr::FromFqdn("v1.mux.cool", 443)), nullptr);
  ASSERT_TRUE(connections.WaitFor(1));
  (void)connections.Close();
}

// The name the multiplex client dials for its sessions is the one the router refuses when a
// client asks for it directly.
TEST_F(RouterTest, RefusesTheMultiplexClientsSessionDestination) {
  Build(R"({})");
  // Notes the destination the multiplex client dials and then fails, so no session is set up and
  // the client's own dial is expected to fail as well.
  struct Recorder final : adapter::Dialer {
    Socksaddr dialed;
    Task<kit::Result<ConnPtr>> DialContext(ContextPtr, std::string, Socksaddr d) override {
      dialed = std::move(d);
      co_return kit::Fail("recorded");
    }
    Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
      co_return kit::Fail("recorded");
    }
  };
  auto recorder = std::make_shared<Recorder>();
  option::OutboundMultiplexOptions options;
  options.enabled = true;
  auto client = common::mux::NewMultiplexClientWithOptions(recorder, nullptr, options);
  ASSERT_TRUE(client) << client.error().Message();
  auto dialed = kit::async::RunSync(kit::async::Context::Background(), [&]() -> Task<kit::Status> {
    KIT_CO_TRY(co_await (*client)->DialContext(ctx, Socksaddr::FromFqdn("a.example", 80)));
    co_return kit::Ok();
  });
  ASSERT_FALSE(dialed);
  ASSERT_TRUE(recorder->dialed.IsFqdn());
  auto pair = MakePair();
  auto st = kit::async::RunSync(kit::async::Context::Background(), [&]() -> Task<kit::Status> {
    // Feeding the recorded name back to the router ties the two sides together: if the client's
    // session name changed without the router's list, the connection would be routed and this test
    // would fail.
    co_return co_await router->RouteConnection(ctx, pair.server, Metadata(recorder->dialed));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "global multiplex is deprecated since Pelorix v1.7.0, enable multiplex in Inbound "
            "fields instead.");
}

TEST_F(RouterTest, RouteOptionsThenRoute) {
  Build(R"({"rules": [
    {"port": [80], "action": "route-options", "override_port": 8080, "udp_timeout": "5s"},
    {"port": [8080], "outbound": "B", "override_address": "192.0.2.7"}
  ]})");
  auto pair = MakePair();
  RouteOnTask(*router, ctx, pair.server, Metadata(Socksaddr::FromFqdn("a.example", 80)), nullptr);
  ASSERT_TRUE(connections.WaitFor(1));
  std::lock_guard lock(connections.mu);
  const auto& e = connections.held.back();
  EXPECT_EQ(e.outbound, "B");
  EXPECT_EQ(e.metadata.destination.ToString(), "192.0.2.7:8080");
  EXPECT_EQ(e.metadata.route_original_destination.ToString(), "a.example:80");
  EXPECT_EQ(e.metadata.udp_timeout, 5s);
}

TEST_F(RouterTest, TrackersWrapInOrder) {
  Build(R"({})");
  // The first tracker wraps the raw connection and the second wraps that result, so the tracker
  // added last is the outermost layer, with the original connection at the core.
  router->AppendTracker(std::make_shared<MarkTracker>(1));
  router->AppendTracker(std::make_shared<MarkTracker>(2));
  auto pair = MakePair();
  RouteOnTask(*router, ctx, pair.server, Metadata(Socksaddr::FromFqdn("a.example", 80)), nullptr);
  ASSERT_TRUE(connections.WaitFor(1));
  std::lock_guard lock(connections.mu);
  auto* outer = dynamic_cast<MarkConn*>(connections.held.back().conn.get());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->mark, 2);
  auto* inner = dynamic_cast<MarkConn*>(outer->inner.get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->mark, 1);
  EXPECT_EQ(inner->inner, pair.server);
}

TEST_F(RouterTest, DefaultOutboundWithoutTheNetwork) {
  // With no rule to match, the router falls back to this outbound, which lacks TCP. The message
  // then says "default outbound", unlike the one for an outbound chosen by a rule.
  outbounds.final_tag = "udp-only";
  Build(R"({})");
  auto pair = MakePair();
  Callback cb;
  RouteOnTask(*router, ctx, pair.server, Metadata(Socksaddr::FromFqdn("a.example", 80)),
              cb.Handler());
  ASSERT_TRUE(cb.Wait());
  EXPECT_EQ(cb.Err().Message(), "TCP is not supported by default outbound: udp-only");
}

// A sniffer that reads "HOST <name>\n" lines.
kit::Status SniffHostLine(const ContextPtr&, InboundContext& md, std::span<const std::byte> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // A start other than "HOST " is final: the data is not this protocol, and no more is asked for.
  // That includes input shorter than the five characters.
  if (!text.starts_with("HOST ")) return kit::Fail("not a host line");
  auto end = text.find('\n');
  // Wrapping ErrNeedMoreData tells the sniff to read on and call again with more data, instead of
  // giving up as it does for the failure above.
  if (end == std::string_view::npos) return kit::Fail(kit::Wrapf(ErrNeedMoreData, "host line"));
  md.protocol = "hostline";
  // For "HOST sniffed.example\n" the newline is at index 20, so substr(5, 15) yields the name
  // without the prefix and the newline.
  md.domain = std::string(text.substr(5, end - 5));
  return kit::Ok();
}

TEST_F(RouterTest, SniffedBytesReachTheOutboundFirst) {
  // The "http" entry in the rules below selects the sniffer registered under this kind, so they
  // run SniffHostLine.
  RegisterStreamSniffer(rule::Sniffer::kHTTPHost, SniffHostLine);
  // The second sniff rule has nothing left to do and must be skipped with a log line; the domain
  // rule then matches the name found by the first.
  Build(R"({"rules": [
    {"action": "sniff", "sniffer": ["http"]},
    {"action": "sniff", "sniffer": ["http"]},
    {"domain": ["sniffed.example"], "outbound": "A"}
  ]})");
  auto pair = MakePair();
  // The line comes in two writes: the sniffer asks for more after the first.
  WriteAll(pair.client, "HOST sniffed.");
  RouteOnTask(*router, ctx, pair.server, Metadata(Socksaddr(kit::net::IpAddr::V4(1, 1, 1, 1), 80)),
              nullptr);
  // Gives the sniffer time to read the half line and ask for more before the rest is written.
  std::this_thread::sleep_for(50ms);
  WriteAll(pair.client, "example\nrest");
  ASSERT_TRUE(connections.WaitFor(1));
  ConnPtr handed;
  {
    std::lock_guard lock(connections.mu);
    EXPECT_EQ(connections.held.back().outbound, "A");
    EXPECT_EQ(connections.held.back().metadata.protocol, "hostline");
    handed = connections.held.back().conn;
  }
  // The line takes 21 bytes with its newline and "rest" four more, 25 in total. What the sniffer
  // consumed has to be given back ahead of the unread bytes.
  EXPECT_EQ(ReadAll(handed, 25), "HOST sniffed.example\nrest");
  EXPECT_TRUE(
      factory.logger->Has(log::kLevelDebug, "sniffed protocol: hostline, domain: sniffed.example"));
  EXPECT_TRUE(factory.logger->Has(log::kLevelDebug, "duplicate sniff skipped"));
  (void)connections.Close();
}

TEST_F(RouterTest, ServerFirstPortsAreNotSniffed) {
  Build(R"({"rules": [{"action": "sniff"}]})");
  auto pair = MakePair();
  // The client sends nothing, as on a port where the server speaks first; the handover must come
  // from skipping the sniff and not from received data.
  RouteOnTask(*router, ctx, pair.server, Metadata(Socksaddr(kit::net::IpAddr::V4(1, 1, 1, 1), 993)),
              nullptr);
  ASSERT_TRUE(connections.WaitFor(1));
  EXPECT_TRUE(factory.logger->Has(log::kLevelDebug,
                                  "sniff skipped due to port considered as server-first"));
  (void)connections.Close();
}

TEST_F(RouterTest, AdmitAnswersWithTheRejectOfTheFirstMatchingRule) {
  // For port 80 the first rule does not match and the second, which has no condition, rejects;
  // that is the index 1 in "pre-match[1]". For port 443 the sniff rule comes first, and there is
  // no connection to read from.
  Build(R"({"rules": [
    {"port": [443], "action": "sniff"},
    {"action": "reject"}
  ]})");
  auto admit = [&](uint16_t port) {
    return kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
      co_return co_await router->Admit(Metadata(Socksaddr(kit::net::IpAddr::V4(1, 1, 1, 1), port)));
    });
  };
  auto rejected = admit(80);
  ASSERT_FALSE(rejected);
  // Tells a reject by a rule from an admission that failed for another reason, for which this
  // would be null.
  EXPECT_NE(rule::AsRejected(rejected.error()), nullptr);
  EXPECT_TRUE(factory.logger->Has(log::kLevelDebug, "pre-match[1] => reject"));
  // A sniff rule matched first ends the matching without a verdict.
  EXPECT_TRUE(admit(443));
}

// A process lookup, like a walk of /proc: it says what it was asked, and while held it waits
// until the test lets it go.
class HeldSearcher : public ProcessSearcher {
 public:
  explicit HeldSearcher(bool held) : held_(held) {}
  kit::Result<adapter::ProcessInfo> FindProcessInfo(const ContextPtr&, const std::string& network,
                                                    const Socksaddr& source,
                                                    const Socksaddr& destination) override {
    // The wait below releases this mutex, so Release and Asked can get in while the lookup is
    // parked. The flags mark its progress: entered_ once the question is recorded, left_ once it
    // has been let go.
    std::unique_lock lock(mu_);
    asked_ = network + " " + source.ToString() + " " + destination.ToString();
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    left_ = true;
    cv_.notify_all();
    adapter::ProcessInfo info;
    info.process_path = "/usr/bin/held";
    return info;
  }
  // Waits without a time limit, so it returns only if the router does start a lookup.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void WaitLeft() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_; });
  }
  std::string Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_, entered_ = false, left_ = false;
  std::string asked_;
};

// The condition matches the last part of the path the searcher returns, /usr/bin/held. A process
// condition is also what makes the router use the searcher at all.
constexpr std::string_view kProcessRule = R"({"rules": [
  {"process_name": ["held"], "action": "reject"}
]})";

// Admission gets no connection, so the network is given in the metadata; it is the "tcp" the
// searcher is asked with.
InboundContext TunMetadata(InboundContext md) {
  md.network = "tcp";
  md.inbound_type = "tun";
  return md;
}

TEST_F(RouterTest, ProcessRulesSeeTheLookedUpProcess) {
  auto searcher = std::make_shared<HeldSearcher>(false);
  Build(kProcessRule, searcher);
  auto st = kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
    co_return co_await router->Admit(
        TunMetadata(Metadata(Socksaddr(kit::net::IpAddr::V4(198, 51, 100, 10), 80))));
  });
  ASSERT_FALSE(st);
  EXPECT_NE(rule::AsRejected(st.error()), nullptr) << st.error().Message();
  // Network, source and destination reach the lookup as the metadata has them.
  EXPECT_EQ(searcher->Asked(), "tcp 127.0.0.1:40000 198.51.100.10:80");
  EXPECT_TRUE(factory.logger->Has(log::kLevelInfo, "found process path: /usr/bin/held"));
}

// A reconnect closes and drops the router while the TUN stack's admission waits for a process
// lookup on the blocking pool (which cannot be interrupted): the admission ends refused at the
// close, and the lookup, let go only after the router is gone, ends without touching it or the
// admission's frame.
TEST_F(RouterTest, ClosesWhileAnAdmissionWaitsForItsProcessLookup) {
  auto searcher = std::make_shared<HeldSearcher>(true);
  Build(kProcessRule, searcher);
  std::optional<kit::Status> verdict;
  // RunSync blocks until the admission has its answer, so it needs a thread of its own while the
  // test thread closes the router.
  std::thread admission([&] {
    verdict = kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
      co_return co_await router->Admit(
          TunMetadata(Metadata(Socksaddr(kit::net::IpAddr::V4(198, 51, 100, 10), 80))));
    });
  });
  // From here on the admission is inside the router and its lookup is running, so closing and
  // resetting the router cannot come before the call through the pointer.
  searcher->WaitEntered();
  EXPECT_TRUE(router->Close());
  router.reset();
  searcher->Release();
  // The join also makes verdict, written by the other thread, readable here.
  admission.join();
  // Keeps the test going until the lookup has woken up, so that its last steps happen under the
  // test's eye and not after it.
  searcher->WaitLeft();
  ASSERT_TRUE(verdict);
  ASSERT_FALSE(*verdict);
  // The released lookup would have matched the reject rule, so a closed error instead of a
  // rejected one shows that the admission stopped waiting at the close.
  EXPECT_TRUE(kit::Is(verdict->error(), kit::ErrClosed)) << verdict->error().Message();
}

TEST_F(RouterTest, EveryCallbackRunsOnceWhenEverythingCloses) {
  Build(
      R"({"rules": [{"port": [25], "action": "reject"}, {"port": [7000], "action": "sniff", "timeout": "30s"}]})");
  RegisterStreamSniffer(rule::Sniffer::kTLSClientHello, SniffHostLine);
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<Callback>> cbs;
  std::vector<Pair> pairs;
  for (int i = 0; i < kEach * 3; ++i) {
    // Three fates in turn, eight connections each: i % 3 of 0 goes to port 25 and is rejected, 1
    // goes to port 80 and is relayed, 2 goes to port 7000 and waits in the sniff.
    uint16_t port = i % 3 == 0 ? 25 : i % 3 == 1 ? 80 : 7000;
    pairs.push_back(MakePair());
    cbs.push_back(std::make_unique<Callback>());
    RouteOnTask(*router, ctx, pairs.back().server,
                Metadata(Socksaddr(kit::net::IpAddr::V4(1, 1, 1, 1), port)), cbs.back()->Handler());
  }
  // Only the eight relayed connections reach the manager; the others are rejected or still being
  // sniffed.
  ASSERT_TRUE(connections.WaitFor(kEach));
  // The instance closes: the connection manager closes what it relays, the inbounds drop the
  // clients of connections still being sniffed.
  ASSERT_TRUE(router->Close());
  ASSERT_TRUE(connections.Close());
  // Starts at 2 and steps by 3, which picks exactly the connections sent to port 7000.
  for (int i = 2; i < kEach * 3; i += 3) pairs[i].client->Close();
  for (auto& cb : cbs) ASSERT_TRUE(cb->Wait());
  // Leaves time for a wrong second callback to arrive before the calls are counted.
  std::this_thread::sleep_for(100ms);
  for (auto& cb : cbs) EXPECT_EQ(cb->Calls(), 1);
}

// Close waits for no connection and frees nothing a connection uses. Run on the loop of the
// connections still being sniffed (they cannot move while it runs), it returns with all of them
// still entered, and the router is dropped at once; they then end refused, holding the router
// until they do (no use after free under ASan). The connection already relaying is ended by the
// close like every live one and leaves through the connection manager, the router gone.
TEST_F(RouterTest, CloseWaitsForNoConnectionAndConnectionsHoldWhatTheyUse) {
  RegisterStreamSniffer(rule::Sniffer::kTLSClientHello, SniffHostLine);
  Build(R"({"rules": [{"port": [7000], "action": "sniff", "timeout": "30s"}]})");
  const kit::async::Executor loop = kit::async::Runtime::Global().ExecutorAt(0);
  constexpr size_t kSniffing = 4;
  std::vector<Pair> pairs;
  std::vector<std::unique_ptr<Callback>> cbs;
  // Runs to kSniffing inclusive, so there are five connections: index 0 is relayed and 1 to 4 are
  // sniffed.
  for (size_t i = 0; i <= kSniffing; ++i) {
    pairs.push_back(MakePair(loop));
    cbs.push_back(std::make_unique<Callback>());
    const uint16_t port = i == 0 ? 80 : 7000;  // the first is relayed, the others sniffed
    RouteOnTask(*router, ctx, pairs.back().server,
                Metadata(Socksaddr(kit::net::IpAddr::V4(1, 1, 1, 1), port)), cbs.back()->Handler());
  }
  ASSERT_TRUE(connections.WaitFor(1));
  while (registry->Count() < kSniffing + 1) std::this_thread::yield();

  size_t entered_at_return = 0;
  auto closed = kit::async::RunSync(
      ctx,
      [&]() -> Task<kit::Status> {
        kit::Status st = router->Close();
        // Read right after Close returns and before this coroutine gives up the loop, so the
        // connections on it have had no chance to leave: the count must still be five.
        entered_at_return = registry->Count();
        router.reset();  // as the instance drops its router after closing it
        co_return st;
      },
      loop);
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(entered_at_return, kSniffing + 1);

  for (size_t i = 1; i <= kSniffing; ++i) {
    ASSERT_TRUE(cbs[i]->Wait());
    EXPECT_TRUE(PeerSeesEnd(pairs[i].client)) << i;
  }
  // Checked before the manager is closed, so it is the router's Close that ended the relayed
  // connection's stream.
  EXPECT_TRUE(PeerSeesEnd(pairs[0].client));
  // The recording manager's serve waits for its own event, which this sets; the callback of the
  // relayed connection cannot come earlier.
  ASSERT_TRUE(connections.Close());
  ASSERT_TRUE(cbs[0]->Wait());
  for (auto& cb : cbs) EXPECT_EQ(cb->Calls(), 1);
  // Leaving the registry comes before the callback in the task's order, so after the waits above
  // the count is settled at zero.
  EXPECT_EQ(registry->Count(), 0u);
  EXPECT_FALSE(factory.logger->Has(log::kLevelError, "close rules"));
}

TEST(RouterScanTest, ProcessAndWIFIConditions) {
  struct Case {
    std::string rules;
    bool process;
    bool wifi;
  };
  // The third case puts the process condition, a user id, inside a logical rule, which shows that
  // the scan looks into nested rules. The scans work on parsed options, so no router is needed.
  const std::vector<Case> cases = {
      {R"([{"domain": ["a"], "outbound": "x"}])", false, false},
      {R"([{"process_name": ["curl"], "outbound": "x"}])", true, false},
      {R"([{"type": "logical", "mode": "and", "rules": [{"domain": ["a"]}, {"user_id": [0]}],
           "outbound": "x"}])",
       true, false},
      {R"([{"wifi_ssid": ["home"], "outbound": "x"}])", false, true},
  };
  for (const auto& c : cases) {
    option::RouteOptions o;
    ASSERT_TRUE(option::DecodeText(R"({"rules": )" + c.rules + "}", o)) << c.rules;
    EXPECT_EQ(HasProcessRule(o.rules), c.process) << c.rules;
    EXPECT_EQ(HasWIFIRule(o.rules), c.wifi) << c.rules;
  }
}

TEST_F(RouterTest, DuplicateRuleSetTag) {
  option::RouteOptions o;
  ASSERT_TRUE(option::DecodeText(R"({"rule_set": [
    {"tag": "s", "type": "inline", "rules": []}, {"tag": "s", "type": "inline", "rules": []}]})",
                                 o));
  router = NewRouter(ctx, services, factory, o, option::DNSOptions{});
  // Set before Initialize, which calls the factory for the sets. A null set with no error is
  // enough here, because the test is about the tags and does not start the router.
  router->SetRuleSetFactory([](const ContextPtr&, const log::ContextLoggerPtr&,
                               const option::RuleSet&) -> kit::Result<adapter::RuleSetPtr> {
    return adapter::RuleSetPtr();
  });
  auto st = router->Initialize(o.rules, o.rule_set);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "duplicate rule-set tag: s");
  // The first set stays registered under its tag although Initialize failed. The flag reports that
  // the tag was found, even though the set stored under it is null.
  EXPECT_TRUE(router->RuleSetByTag("s").second);
  EXPECT_FALSE(router->RuleSetByTag("other").second);
}

}  // namespace
}  // namespace pelorix::route
