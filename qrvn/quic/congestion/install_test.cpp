// The controller chosen for each negotiated application protocol, installed on a connection.
#include "qrvn/quic/congestion/install.h"

#include <gtest/gtest.h>

#include "qrvn/quic/congestion/bottleneck_sim.h"

namespace qrvn::quic {
namespace {

// What a connection offers the installer.
struct FakeConnection {
  std::string alpn;
  // Declared before cc, so it is destroyed after the controller, which holds a raw pointer to it.
  sim::SimRtt rtt;
  std::unique_ptr<kit::quic::CongestionController> cc;
  std::string NegotiatedALPN() const { return alpn; }
  void SetCongestionController(std::unique_ptr<kit::quic::CongestionController> c) {
    cc = std::move(c);
    cc->SetRTTStatsProvider(&rtt);
  }
};

TEST(InstallCongestion, ByNegotiatedProtocol) {
  struct Case {
    std::string alpn;
    bool ramp;
  };
  // A name that neither constant matches takes the same branch as the datagram protocol.
  const std::vector<Case> cases = {
      {"qrvn-v2-quic/1", true},
      {"qrvn-v2-quic/2", false},
      {"custom-alpn", false},
      {"", false},
  };
  for (const auto& c : cases) {
    FakeConnection conn{c.alpn};
    InstallCongestion(conn, sim::NewClock());
    ASSERT_TRUE(conn.cc) << c.alpn;
    if (c.ramp) {
      auto* ramp = dynamic_cast<RateRamp*>(conn.cc.get());
      // Stops the test on a wrong controller type, before the null pointer is used below.
      ASSERT_NE(ramp, nullptr) << c.alpn;
      EXPECT_EQ(ramp->Current(), 1'250'000u);
      EXPECT_EQ(ramp->Brutal().MaxDatagramSize(), 1200);
      // Brutal's fixed window without an RTT; with a sample it would follow the ramp's rate
      // instead.
      EXPECT_EQ(conn.cc->GetCongestionWindow(), 10240);  // no RTT sample yet
    } else {
      auto* bbr = dynamic_cast<BbrSender*>(conn.cc.get());
      ASSERT_NE(bbr, nullptr) << c.alpn;
      EXPECT_EQ(bbr->MaxDatagramSize(), 1200);
      // The initial window is counted in session packets: 38,400 bytes.
      EXPECT_EQ(conn.cc->GetCongestionWindow(), 32 * 1200);
      EXPECT_TRUE(conn.cc->InSlowStart());
    }
  }
}

}  // namespace
}  // namespace qrvn::quic
