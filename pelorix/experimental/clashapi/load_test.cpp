// 1,000 tracked connections while a client streams /connections: every document lists them all,
// closing them empties the list, the closed list stays capped and memory stays bounded.

#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/services.h"
#include "pelorix/experimental/clashapi/server.h"
#include "tests/support/mem_conn.h"
#include "tests/support/ports.h"
#include "tests/support/runtime.h"
#include "tests/support/ws_client.h"

namespace pelorix::experimental::clashapi {
namespace {

// An outbound to name in RoutedConnection. The connections under test are in-memory ones handed in
// ready made, so its dial methods only need to fail.
class Stub final : public adapter::outbound::Adapter {
 public:
  Stub() : Adapter("direct", "direct", {"tcp"}, {}) {}
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr, std::string,
                                                           adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                  adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
};

// SIZE_MAX stands for a document that can't be read or has no "connections" key, so it is never
// mistaken for an empty list, which gives 0.
size_t Listed(const std::string& doc) {
  auto j = kit::json::Read(doc);
  return j && j->contains("connections") ? (*j)["connections"].size() : SIZE_MAX;
}

TEST(ControlAPILoad, ThousandConnectionsWhileStreaming) {
  auto port = qv::testing::FreeTcpPort();
  ASSERT_TRUE(port);
  option::ClashAPIOptions o;
  o.external_controller = "127.0.0.1:" + std::to_string(*port);
  auto server = Server::New(qv::testing::WithPartsRuntime(), nullptr, o);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->Start(adapter::StartStage::kFinishStart));

  Stub direct;
  std::vector<adapter::ConnPtr> conns;
  // Taken before the connections are made, so the limit at the end applies to growth and not to
  // what the process already used.
  const uint64_t before = trafficontrol::MemoryInUse();
  for (int i = 0; i < 1000; ++i) {
    adapter::InboundContext md;
    md.network = "tcp";
    md.destination = kit::net::Socksaddr::FromHost("x" + std::to_string(i) + ".example", 443);
    conns.push_back((*server)->RoutedConnection(nullptr, std::make_shared<qv::testing::MemConn>(),
                                                md, nullptr, direct));
  }

  qv::testing::WsClient ws(*port, "/connections?interval=100");
  const std::string head = ws.Head();
  // rfind with position 0 is a prefix test. Without the upgrade there would be no frames to read,
  // so the test stops here.
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  for (int i = 0; i < 5; ++i) {
    auto doc = ws.Frame();
    EXPECT_EQ(Listed(doc), 1000u) << doc.size() << ": " << doc.substr(0, 200);
  }

  for (auto& c : conns) c->Close();
  // Drops the test's own references, so that the memory check measures what the server still
  // holds.
  conns.clear();
  // A document or two may still be on its way.
  size_t listed = SIZE_MAX;
  // Reads at most ten frames and stops at the first empty list. Starting from SIZE_MAX makes sure
  // at least one frame is read.
  for (int i = 0; i < 10 && listed != 0; ++i) listed = Listed(ws.Frame());
  EXPECT_EQ(listed, 0u);
  EXPECT_EQ((*server)->TrafficManager()->ClosedConnections().size(), 1000u);
  // Held for the closed list and the documents: a few megabytes, not hundreds.
  EXPECT_LT(trafficontrol::MemoryInUse(), before + (64u << 20));
  ASSERT_TRUE((*server)->Close());
}

}  // namespace
}  // namespace pelorix::experimental::clashapi
