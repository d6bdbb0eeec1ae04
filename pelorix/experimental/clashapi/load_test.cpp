// 1,000 tracked connections while a client streams /connections: every document lists them all,
// closing them empties the list, the closed list stays capped and memory stays bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/services.h"
#include "pelorix/experimental/clashapi/server.h"
#include "tests/support/mem_conn.h"
#include "tests/support/ports.h"

namespace pelorix::experimental::clashapi {
namespace {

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

std::string ReadN(int fd, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string Frame(int fd) {
  auto hdr = ReadN(fd, 2);
  if (hdr.size() < 2) return "";
  uint64_t len = static_cast<uint8_t>(hdr[1]) & 0x7f;
  if (len == 126) {
    auto e = ReadN(fd, 2);
    len = (static_cast<uint8_t>(e[0]) << 8) | static_cast<uint8_t>(e[1]);
  } else if (len == 127) {
    auto e = ReadN(fd, 8);
    len = 0;
    for (char c : e) len = (len << 8) | static_cast<uint8_t>(c);
  }
  return ReadN(fd, len);
}

size_t Listed(const std::string& doc) {
  auto j = kit::json::Read(doc);
  return j && j->contains("connections") ? (*j)["connections"].size() : SIZE_MAX;
}

TEST(ControlAPILoad, ThousandConnectionsWhileStreaming) {
  auto port = qv::testing::FreeTcpPort();
  ASSERT_TRUE(port);
  option::ClashAPIOptions o;
  o.external_controller = "127.0.0.1:" + std::to_string(*port);
  auto server = Server::New(kit::async::Context::Background(), nullptr, o);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->Start(adapter::StartStage::kFinishStart));

  Stub direct;
  std::vector<adapter::ConnPtr> conns;
  const uint64_t before = trafficontrol::MemoryInUse();
  for (int i = 0; i < 1000; ++i) {
    adapter::InboundContext md;
    md.network = "tcp";
    md.destination = kit::net::Socksaddr::FromHost("x" + std::to_string(i) + ".example", 443);
    conns.push_back((*server)->RoutedConnection(nullptr, std::make_shared<qv::testing::MemConn>(),
                                                md, nullptr, direct));
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string req =
      "GET /connections?interval=100 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto c = ReadN(fd, 1);
    if (c.empty()) break;
    head += c;
  }
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  for (int i = 0; i < 5; ++i) {
    auto doc = Frame(fd);
    EXPECT_EQ(Listed(doc), 1000u) << doc.size() << ": " << doc.substr(0, 200);
  }

  for (auto& c : conns) c->Close();
  conns.clear();
  // A document or two may still be on its way.
  size_t listed = SIZE_MAX;
  for (int i = 0; i < 10 && listed != 0; ++i) listed = Listed(Frame(fd));
  EXPECT_EQ(listed, 0u);
  EXPECT_EQ((*server)->TrafficManager()->ClosedConnections().size(), 1000u);
  ::close(fd);
  // Held for the closed list and the documents: a few megabytes, not hundreds.
  EXPECT_LT(trafficontrol::MemoryInUse(), before + (64u << 20));
  ASSERT_TRUE((*server)->Close());
}

}  // namespace
}  // namespace pelorix::experimental::clashapi
