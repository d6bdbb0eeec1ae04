#include "kit/net/layers.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/net/test_util.h"
#include "kit/net/wrapper.h"

namespace kit::net {
namespace {

using testing::Loops;

// A packet flow whose protocol answers its client on a failed handshake; the report fails when
// told to (a reply already went out).
class ReportingPacketConn final : public PacketConn, public HandshakeFailureReporter {
 public:
  explicit ReportingPacketConn(bool report_fails) : report_fails_(report_fails) {}
  Task<Result<Packet>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrClosed); }
  Task<Status> WriteTo(std::span<const std::byte>, const Socksaddr&) override { co_return Ok(); }
  void Close() override { closed = true; }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  Task<Status> HandshakeFailure(Error err) override {
    reported = err.Message();
    if (report_fails_) co_return Fail(Error("reply already sent"));
    co_return Ok();
  }

  std::string reported;
  bool closed = false;

 private:
  bool report_fails_;
};

// A wrapper that passes everything on, as counting and caching layers do: the packet wrapper
// base names its inner flow as the upstream and forwards Close to it.
class PassingPacketConn final : public PacketWrapperConn {
 public:
  explicit PassingPacketConn(PacketConnPtr inner) : PacketWrapperConn(std::move(inner)) {}
  Task<Result<Packet>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<Status> WriteTo(std::span<const std::byte> b, const Socksaddr& to) override {
    return inner_->WriteTo(b, to);
  }
};

// The failure reaches the protocol through every wrapper; a report that cannot be delivered is
// joined to the error; the flow is closed either way.
TEST(FailHandshakeTest, PacketFlowReportThroughWrappers) {
  struct Case {
    bool report_fails;
    std::string want;
  };
  const Case cases[] = {
      {false, "no route"},
      {true, "(no route | write handshake failure: reply already sent)"},
  };
  Loops loops(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto inner = std::make_shared<ReportingPacketConn>(c.report_fails);
    PacketConnPtr wrapped =
        std::make_shared<PassingPacketConn>(std::make_shared<PassingPacketConn>(inner));
    Error err = loops.Run(0, FailHandshake(wrapped, Error("no route")));
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(inner->reported, "no route");
    EXPECT_TRUE(inner->closed);
  }
}

// A stream without a failure report is reset, so that its client does not take the close for a
// clean end.
TEST(FailHandshakeTest, StreamWithoutReportIsReset) {
  Loops loops(1);
  auto pair = loops.Run(0, testing::TcpPair(loops.At(0)));
  ASSERT_TRUE(pair);
  Error err = loops.Run(0, FailHandshake(pair->server, Error("no route")));
  EXPECT_EQ(err.Message(), "no route");
  auto read = loops.Run(0, [&]() -> Task<Result<size_t>> {
    std::byte b[1];
    co_return co_await pair->client->Read(b);
  }());
  ASSERT_FALSE(read);
  EXPECT_FALSE(Is(read.error(), ErrEOF)) << read.error().Message();
  pair->client->Close();
}

}  // namespace
}  // namespace kit::net
