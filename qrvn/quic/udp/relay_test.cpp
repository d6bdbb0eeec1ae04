// One UDP flow end to end between a sidecar-side connection and a scripted server: the control
// stream is a loopback TCP pair standing in for a QUIC stream, datagrams go through a memory
// connection and come back through the router, and time-outs run on a manual clock.
#include "qrvn/quic/udp/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "kit/net/test_util.h"

namespace qrvn::quic {
namespace {

using namespace std::chrono_literals;
using kit::async::Task;
using kit::net::ConnPtr;

class TestStream final : public QuicStream {
 public:
  TestStream(ConnPtr c, uint64_t id) : c_(std::move(c)), id_(id) {}
  Task<kit::Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<kit::Status> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  kit::Status CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  kit::net::Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { c_->SetWriteDeadline(t); }
  uint64_t StreamID() const override { return id_; }
  void CancelRead(uint64_t code) override {
    read_cancelled = code;
    c_->SetReadDeadline(kit::net::Clock::now());
  }
  std::optional<uint64_t> read_cancelled;

 private:
  ConnPtr c_;
  uint64_t id_;
};

class Datagrams final : public DatagramConn {
 public:
  kit::async::Channel<Bytes> sent{64};
  Task<kit::Status> SendDatagram(std::span<const uint8_t> d) override {
    sent.TryPush(Bytes(d.begin(), d.end()));
    co_return kit::Ok();
  }
  Task<kit::Result<Bytes>> ReceiveDatagram() override { co_return kit::Fail(kit::ErrClosed); }
};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::span<const std::byte> B(const Bytes& b) { return std::as_bytes(std::span(b)); }

const Bytes kHeader = Join({{0}, Bytes(16, 0xAB), {0, 2, 0, 53, 1, 10, 0, 0, 53}});
const Bytes kFirst = {0, 3, 'o', 'n', 'e'};
const Bytes kSecond = {0, 3, 't', 'w', 'o'};
// Server answers (brace-initialised vectors stay outside coroutines: g++ 12 miscompiles them).
const Bytes kRefused = {0};
const Bytes kResponse = {0, 2, 'o', 'k'};
const Bytes kAcceptedWithResponse = {1, 0, 2, 'o', 'k'};
const Bytes kEmptyRecord = {0, 0};  // a UDP record of length 0: never relayed

struct Pair {
  ConnPtr client, server;
};
// A connected loopback TCP pair on the calling loop.
Task<kit::Result<Pair>> TcpPair() {
  auto ex = co_await boost::asio::this_coro::executor;
  KIT_CO_ASSIGN_OR_RETURN(
      auto ln, kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
  auto accepted = boost::asio::co_spawn(ex, ln->Accept(), boost::asio::use_awaitable);
  KIT_CO_ASSIGN_OR_RETURN(
      ConnPtr client, co_await kit::net::DialTcp(kit::async::Context::Background(), ln->Addr()));
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr server, co_await std::move(accepted));
  ln->Close();
  co_return Pair{client, server};
}

// Lets the loop run what became ready (timers fired by the manual clock post their waiters).
Task<void> Yield() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

Task<Bytes> ReadN(kit::net::Conn& c, size_t n) {
  Bytes b(n);
  auto st = co_await kit::net::ReadFull(c, std::as_writable_bytes(std::span(b)));
  if (!st) co_return Bytes{};
  co_return b;
}

Task<bool> Ended(kit::net::Conn& c) {
  std::array<std::byte, 16> b;
  auto r = co_await c.Read(b);
  co_return !r;
}

// 01, the command, the lengths, the header, the first record.
Bytes ExpectedOpening() {
  return Join({{1, 2, 0, static_cast<uint8_t>(kHeader.size()), 0, 5}, kHeader, kFirst});
}

// Owns all it touches: a check that ends the test early leaves it running harmlessly.
Task<void> RunRelay(UdpRelay relay, kit::async::ContextPtr setup, ConnPtr local,
                    std::shared_ptr<kit::net::BufferedReader> reader, VlessRequest req,
                    std::shared_ptr<kit::async::Event> done) {
  co_await relay.Run(setup, local, reader, req, kFirst);
  done->Set();
}

enum class Script { kAcceptAndClose, kRefuse, kIdle, kCapacity };

struct Harness {
  std::shared_ptr<kit::async::ManualClock> clock = std::make_shared<kit::async::ManualClock>();
  std::shared_ptr<Datagrams> dg = std::make_shared<Datagrams>();
  std::shared_ptr<PacketRouter> router = std::make_shared<PacketRouter>(dg, clock);
  kit::async::ContextPtr root = kit::async::Context::Background(clock);
  std::shared_ptr<TestStream> stream;
};

Task<void> Flow(Script script) {
  auto ex = co_await boost::asio::this_coro::executor;
  Harness h;
  auto local_pair = co_await TcpPair();
  auto stream_pair = co_await TcpPair();
  CO_ASSERT(local_pair && stream_pair);
  ConnPtr sidecar = local_pair->client, local = local_pair->server;
  ConnPtr server = stream_pair->server;
  h.stream = std::make_shared<TestStream>(stream_pair->client, 4);
  if (script == Script::kCapacity) {
    for (uint64_t id = 100; id < 164; ++id) CO_ASSERT(h.router->Register(id));
  }
  UdpRelay relay{h.router,
                 [s = h.stream](kit::async::ContextPtr) -> Task<kit::Result<QuicStreamPtr>> {
                   co_return QuicStreamPtr(s);
                 },
                 kit::async::WithCancel(h.root)};
  auto reader = std::make_shared<kit::net::BufferedReader>(*local, 4096);
  VlessRequest req{kHeader, 2, false, 53};
  auto setup = kit::async::WithTimeout(h.root, 20s);
  auto relay_done = std::make_shared<kit::async::Event>();
  kit::async::Spawn(ex, RunRelay(relay, setup, local, reader, req, relay_done));

  if (script == Script::kCapacity) {
    EXPECT_TRUE(co_await Ended(*sidecar));
    (void)co_await relay_done->Wait();
    EXPECT_EQ(h.stream->read_cancelled, 0u);
    co_return;
  }
  // The opening, in one piece: 01, the command, the lengths, the header, the first record.
  const Bytes opening = co_await ReadN(*server, 6 + kHeader.size() + kFirst.size());
  EXPECT_EQ(opening, ExpectedOpening());
  if (script == Script::kRefuse) {
    (void)co_await server->Write(B(kRefused));
    EXPECT_TRUE(co_await Ended(*sidecar));
    (void)co_await relay_done->Wait();
    EXPECT_EQ(h.router->Flows(), 0u);
    EXPECT_FALSE(h.dg->sent.TryPop());
    co_return;
  }
  (void)co_await server->Write(B(kAcceptedWithResponse));
  EXPECT_EQ(co_await ReadN(*sidecar, 4), kResponse);
  EXPECT_TRUE(setup->Done());  // the set-up context is released once accepted

  // Sidecar to server: a later record leaves as a datagram of flow 4, packet 1.
  (void)co_await sidecar->Write(B(kSecond));
  auto d = co_await h.dg->sent.Pop();
  CO_ASSERT(d);
  auto frag = ParseFragment(*d);
  CO_ASSERT(frag);
  EXPECT_EQ(frag->flow, 4u);
  EXPECT_EQ(frag->packet, 1u);
  EXPECT_EQ(Bytes(frag->payload.begin(), frag->payload.end()), kSecond);

  // Server to sidecar: a record through the router; an invalid one (length 0) is dropped.
  h.router->Accept((*EncodeFragments(4, 1, kEmptyRecord))[0], h.clock->Now());
  h.router->Accept((*EncodeFragments(4, 2, kFirst))[0], h.clock->Now());
  EXPECT_EQ(co_await ReadN(*sidecar, kFirst.size()), kFirst);

  if (script == Script::kIdle) {
    // No records after t = 0: the checks every 10 s keep the flow up to 120 s of silence and
    // end it at the first check after (130 s).
    for (int i = 0; i < 12; ++i) {
      h.clock->Advance(10s);
      co_await Yield();
    }
    EXPECT_EQ(h.router->Flows(), 1u);
    h.clock->Advance(5s);
    co_await Yield();
    EXPECT_EQ(h.router->Flows(), 1u);
    h.clock->Advance(5s);
    EXPECT_TRUE(co_await Ended(*sidecar));
  } else {
    // The server closes the control stream: the flow ends.
    (void)server->CloseWrite();
    EXPECT_TRUE(co_await Ended(*sidecar));
  }
  (void)co_await relay_done->Wait();
  EXPECT_EQ(h.router->Flows(), 0u);
  EXPECT_EQ(h.stream->read_cancelled, 0u);
  // The relay closed its sending side of the control stream.
  EXPECT_TRUE(co_await Ended(*server));
}

TEST(UdpRelay, CarriesAFlowUntilTheServerClosesIt) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, Flow(Script::kAcceptAndClose));
}

TEST(UdpRelay, ServerRefusal) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, Flow(Script::kRefuse));
}

TEST(UdpRelay, IdleFlowEnds) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, Flow(Script::kIdle));
}

TEST(UdpRelay, SixtyFifthFlowIsRefused) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, Flow(Script::kCapacity));
}

}  // namespace
}  // namespace qrvn::quic
