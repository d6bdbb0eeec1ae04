/*
 * Checks the message layer against a peer played by hand, and the RakNet dialer beneath it. Pair
 * dials a loopback server, wraps the client's end in a MessageConn and keeps the server's end raw,
 * so Send and Next work on whole wire messages while Read goes through the layer. Its connections
 * share one loop, which the test thread enters through SyncOn. The layer takes in messages in the
 * background, so tests poll with a time limit for the state they expect. The dialer tests use
 * refused ports, server options and a log callback to reach its error paths.
 */
#include "qrvn/v2/message_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qrvn/internal/raknet/dialer.h"
#include "qrvn/test_env.h"
#include "tests/qrvn-server/raknet_server.h"

namespace qrvn::v2 {
namespace {

using namespace std::chrono_literals;
using kit::async::Task;
using qrvn::testing::SyncOn;
using qrvn::testing::Timeout;
using qv::qrvnserver::RaknetServer;

// A RakNet connection pair on loopback: the client's behind a message layer, the server's raw,
// so a test speaks the message layer's wire by hand.
struct Pair {
  kit::async::Executor loop = kit::async::Runtime::Global().NextExecutor();
  std::shared_ptr<RaknetServer> server;
  raknet::ConnPtr raw;
  std::shared_ptr<MessageConn> mc;

  explicit Pair(RaknetServer::Options o = {},
                std::function<void(const std::string&)> log = nullptr) {
    // The promise is local to the constructor, so the callback may touch it once at most:
    // call_once keeps a later connection away from it, and the flag is shared because the callback
    // outlives this frame.
    std::promise<raknet::ConnPtr> got;
    auto fut = got.get_future();
    auto once = std::make_shared<std::once_flag>();
    server = *RaknetServer::Listen(loop, 0, o, [&got, once](raknet::ConnPtr c) {
      std::call_once(*once, [&] { got.set_value(c); });
    });
    raknet::Dialer d;
    d.error_log = std::move(log);
    auto rc = SyncOn(loop, d.DialContext(Timeout(), "127.0.0.1:" + std::to_string(server->Port())));
    if (!rc) throw std::runtime_error(rc.error().Message());
    // Adapt runs on the loop, where the layer lives. The connection is passed as a parameter, not
    // captured, since a coroutine keeps its parameters in its frame but not the lambda's captures.
    mc = SyncOn(loop, [](raknet::ConnPtr rc) -> Task<std::shared_ptr<MessageConn>> {
      co_return MessageConn::Adapt(rc);
    }(*rc));
    // Waits until the server's callback has run, which the finished dial alone does not prove.
    raw = fut.get();
  }
  ~Pair() {
    mc->Close();
    server->Close();
  }
  void Send(raknet::Bytes m) {
    SyncOn(loop, [](raknet::ConnPtr c, raknet::Bytes m) -> Task<kit::Status> {
      co_return c->Write(m);
    }(raw, std::move(m)));
  }
  raknet::Bytes Next() {
    auto r = SyncOn(loop, [](raknet::ConnPtr c) -> Task<kit::Result<raknet::Bytes>> {
      co_return co_await c->ReadPacket();
    }(raw));
    return r ? *r : raknet::Bytes{};
  }
  // Waits up to 500 times 10 ms, 5 s, and returns an empty string if the layer is still open then.
  std::string WaitFailure() {
    for (int i = 0; i < 500 && mc->Failure().Empty(); ++i) std::this_thread::sleep_for(10ms);
    return mc->Failure().Message();
  }
  kit::Result<size_t> Read(size_t n) {
    return SyncOn(loop, [](std::shared_ptr<MessageConn> mc, size_t n) -> Task<kit::Result<size_t>> {
      std::vector<std::byte> b(n);
      co_return co_await mc->Read(b);
    }(mc, n));
  }
};

TEST(V2MessageConn, WritesSplitIntoMessagesThatTakeCredits) {
  Pair p;
  std::string data(40000, 'w');
  auto st = SyncOn(p.loop, [](std::shared_ptr<MessageConn> mc, std::string d) -> Task<kit::Status> {
    co_return co_await mc->Write(std::as_bytes(std::span(d)));
  }(p.mc, data));
  ASSERT_TRUE(st);
  // 40000 bytes split into 16384, 16384 and 7232, and each message on the wire is one byte longer
  // for its kind.
  for (size_t want : {16384u, 16384u, 7232u}) {
    auto m = p.Next();
    ASSERT_EQ(m.size(), want + 1);
    EXPECT_EQ(m[0], kKindData);
  }
  EXPECT_EQ(p.mc->Credits(), 5u);
}

TEST(V2MessageConn, ACreditFollowsAWholeMessage) {
  Pair p;
  // Ten payload bytes: reads of 4, 4 and 2 use them up, and the credit leaves with the third.
  p.Send({kKindData, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(*p.Read(4), 4u);
  EXPECT_EQ(*p.Read(4), 4u);
  // No credit yet: the next thing the server sees is this data message.
  ASSERT_TRUE(SyncOn(p.loop, [](std::shared_ptr<MessageConn> mc) -> Task<kit::Status> {
    const std::byte x{42};
    co_return co_await mc->Write(std::span(&x, 1));
  }(p.mc)));
  EXPECT_EQ(p.Next(), (raknet::Bytes{kKindData, 42}));
  EXPECT_EQ(*p.Read(4), 2u);
  EXPECT_EQ(p.Next(), raknet::Bytes{kKindCredit});
}

// What the peer sent before it closed the connection is read before the end; after our own
// Close nothing more is read.
TEST(V2MessageConn, WhatThePeerSentBeforeItsCloseIsRead) {
  Pair p;
  p.Send({kKindData, 1, 2, 3});
  p.Send({kKindData, 4, 5});
  SyncOn(p.loop, [](raknet::ConnPtr c) -> Task<void> {
    c->Close();
    co_return;
  }(p.raw));
  EXPECT_FALSE(p.WaitFailure().empty());
  // 2 of the first message's 3 bytes, then its last one, then the 2 of the second: a read stops at
  // a message's end although its buffer has room.
  EXPECT_EQ(*p.Read(2), 2u);
  EXPECT_EQ(*p.Read(10), 1u);
  EXPECT_EQ(*p.Read(10), 2u);
  auto end = p.Read(10);
  ASSERT_FALSE(end);
  EXPECT_TRUE(kit::Is(end.error(), kit::ErrClosed)) << end.error().Message();

  Pair q;
  q.Send({kKindData, 1, 2, 3});
  std::this_thread::sleep_for(100ms);  // the message above has most likely arrived
  q.mc->Close();
  // Fails whether or not the message had arrived, because our own Close marks the layer as closed
  // here.
  EXPECT_FALSE(q.Read(10));
}

TEST(V2MessageConn, PeerViolationsFailTheLayer) {
  // Where the numbers decide: a credit and then a grant ask for 8 + 1 + 56 = 65, one too many, and
  // a grant and then a credit exceed the 64 just reached. A second grant is refused for being a
  // second one, before its credits are counted.
  struct Case {
    const char* name;
    bool upgrade;
    std::vector<raknet::Bytes> sent;
    std::string error;
  } cases[] = {
      {"grant not negotiated", false, {{kKindGrant}}, "qrvn-v2: unnegotiated window grant"},
      {"second grant", true, {{kKindGrant}, {kKindGrant}}, "qrvn-v2: unnegotiated window grant"},
      {"grant beyond 64", true, {{kKindCredit}, {kKindGrant}}, "qrvn-v2: excess window grant"},
      {"credit beyond 64", true, {{kKindGrant}, {kKindCredit}}, "qrvn-v2: excess credit"},
      {"unknown kind", false, {{0x42}}, "qrvn-v2: invalid message"},
      {"empty data", false, {{kKindData}}, "qrvn-v2: invalid message"},
      {"long credit", false, {{kKindCredit, 0}}, "qrvn-v2: invalid message"},
      {"data over 16384",
       false,
       {[] {
         // The kind byte and 16385 bytes of data, one more than the limit before a grant.
         raknet::Bytes b(16386, 1);
         b[0] = kKindData;
         return b;
       }()},
       "qrvn-v2: invalid message"},
      {"65 unread messages", false, std::vector<raknet::Bytes>(65, {kKindData, 1}),
       "qrvn-v2: receive window exceeded"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.mc->SetUpgradeAllowed(c.upgrade);
    for (const auto& m : c.sent) p.Send(m);
    EXPECT_EQ(p.WaitFailure(), c.error) << c.name;
    // Afterwards reads and writes return the recorded error.
    auto r = p.Read(4);
    // With 65 messages the first 64 are still queued, so this read returns data; in the other
    // cases nothing is queued and the error comes at once.
    if (c.sent.size() < 65) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(V2MessageConn, GrantRaisesSizesAndCredits) {
  Pair p;
  p.mc->SetUpgradeAllowed(true);
  ASSERT_TRUE(SyncOn(p.loop, [](std::shared_ptr<MessageConn> mc) -> Task<kit::Status> {
    co_return mc->GrantLargeWindow();
  }(p.mc)));
  EXPECT_EQ(p.Next(), raknet::Bytes{kKindGrant});
  EXPECT_EQ(p.mc->ReceiveSize(), kLargeMessage);
  p.Send({kKindGrant});
  for (int i = 0; i < 500 && p.mc->WriteSize() != kLargeMessage; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.mc->WriteSize(), kLargeMessage);
  EXPECT_EQ(p.mc->Credits(), 64u);
}

TEST(V2MessageConn, DeadlineFailsTheLayer) {
  Pair p;
  // No read is pending: the timer alone ends the layer.
  p.mc->SetReadDeadline(kit::net::Clock::now() + 50ms);
  EXPECT_EQ(p.WaitFailure(), "i/o timeout");
}

// Control messages the client does not expect reach the log only; the connection goes on.
TEST(RaknetDialer, UnexpectedControlMessagesAreLogged) {
  // The reader outlives the test's frame: the log keeps its own state.
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Log>();
  Pair p({}, [log](const std::string& l) {
    std::lock_guard lock(log->mu);
    log->lines.push_back(l);
  });
  p.Send(raknet::ConnectionRequestAccepted{}.Marshal());
  p.Send(raknet::ConnectionRequest{}.Marshal());
  p.Send({kKindData, 7});
  // Once this read returns, both control messages sent before it have been handled, so their log
  // lines can be checked without waiting.
  EXPECT_EQ(*p.Read(4), 1u);  // still connected, in order
  std::lock_guard lock(log->mu);
  const auto& lines = log->lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "handle packet: handle datagram: receive packet: handle packet: unexpected additional "
            "CONNECTION_REQUEST_ACCEPTED packet");
  EXPECT_EQ(lines[1],
            "handle packet: handle datagram: receive packet: handle packet: unexpected "
            "CONNECTION_REQUEST packet");
}

// A port nobody listens on answers every request with "connection refused": the limit on
// such errors ends the dial, no limit leaves it to the deadline.
TEST(RaknetDialer, TransientErrorLimit) {
  auto loop = kit::async::Runtime::Global().NextExecutor();
  // A port that was just free: bound, noted, released.
  uint16_t port = 0;
  {
    auto s = *RaknetServer::Listen(loop, 0, {}, [](raknet::ConnPtr) {});
    port = s->Port();
    s->Close();
  }
  struct Case {
    int limit;
    bool refused;
  } cases[] = {{2, true}, {-1, false}};
  for (const auto& c : cases) {
    raknet::Dialer d;
    d.max_transient_errors = c.limit;
    auto rc = SyncOn(loop, d.DialContext(Timeout(2s), "127.0.0.1:" + std::to_string(port)));
    ASSERT_FALSE(rc);
    const std::string& m = rc.error().Message();
    EXPECT_NE(m.find("discover mtu"), std::string::npos) << m;
    EXPECT_EQ(kit::IsCode(rc.error(), std::errc::connection_refused), c.refused) << m;
  }
}

TEST(RaknetDialer, DiscoveryOutcomes) {
  {
    RaknetServer::Options o;
    // The server claims protocol 10 while the client speaks 11, so the dial ends during MTU
    // discovery with both numbers in the error.
    o.incompatible = 10;
    auto loop = kit::async::Runtime::Global().NextExecutor();
    auto s = *RaknetServer::Listen(loop, 0, o, [](raknet::ConnPtr) {});
    const std::string addr = "127.0.0.1:" + std::to_string(s->Port());
    auto rc = SyncOn(loop, raknet::Dialer{}.DialContext(Timeout(), addr));
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().Message(), "dial raknet " + addr +
                                        ": discover mtu: mismatched protocol: client protocol = "
                                        "11, server protocol = 10");
    s->Close();
  }
  {
    // A server that answers only the 576-byte requests.
    RaknetServer::Options o;
    o.answer_max_mtu = 576;
    Pair p(o);
    EXPECT_EQ(p.raw->GetEngine().Mtu(), 576);
  }
  // A limit of 1200 drops the 1492 step; 0 sets no limit and keeps all three.
  EXPECT_EQ(raknet::MtuSizesFor(1200), (std::vector<uint16_t>{1200, 576}));
  EXPECT_EQ(raknet::MtuSizesFor(0), (std::vector<uint16_t>{1492, 1200, 576}));
}

}  // namespace
}  // namespace qrvn::v2
