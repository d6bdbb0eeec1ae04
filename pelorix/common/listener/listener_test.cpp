#include "pelorix/common/listener/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/net/socket_options.h"
#include "tests/support/netns.h"
#include "tests/support/runtime.h"
#include "tests/support/socket_mark.h"

namespace pelorix::common::listener {
namespace {

option::ListenOptions Listen(const std::string& ip) {
  option::ListenOptions o;
  o.listen = *kit::url::ParseAddr(ip);
  return o;
}

// Takes every accepted connection and closes it: a listener hands what it accepts on.
class Closing final : public adapter::ConnectionHandlerEx {
 public:
  adapter::Task<kit::Error> ServeConnection(ContextPtr, kit::net::ConnPtr conn,
                                            adapter::InboundContext) override {
    conn->Close();
    co_return kit::Error();
  }
};

// Connects a plain TCP socket to `ip`:`port` on the calling thread; true once connected.
bool Connects(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// The listen options' socket settings: `routing_mark` marks the listening socket, and
// `tcp_multi_path` asks for Multipath TCP (plain TCP where the kernel has none).
TEST(ListenerTest, MarkAndMultipathApplyToTheListeningSocket) {
  struct Case {
    const char* name;
    uint32_t mark;
    bool multipath;
  };
  const Case cases[] = {{"plain", 0, false}, {"marked", 0x51, false}, {"multipath", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mark != 0 && ::geteuid() != 0) continue;  // setting a mark needs root
    Options options;
    options.ctx = qv::testing::WithPartsRuntime();
    options.logger = log::NopFactory()->Logger();
    options.network = {"tcp"};
    Closing handler;
    options.connection_handler = &handler;
    options.listen_options = Listen("127.0.0.1");
    options.listen_options.routing_mark.value = c.mark;
    options.listen_options.tcp_multi_path = c.multipath;
    Listener l(options);
    ASSERT_TRUE(l.Start());
    const std::string local = l.TCPListener()->Addr().ToString();
    EXPECT_EQ(qv::testing::SocketMarkAt(local), std::optional<uint32_t>(c.mark));
    const int want =
        c.multipath && kit::net::MultipathTcpAvailable() ? 262 /* IPPROTO_MPTCP */ : IPPROTO_TCP;
    EXPECT_EQ(qv::testing::SocketOptionAt(local, SOL_SOCKET, SO_PROTOCOL), want);
    EXPECT_TRUE(Connects("127.0.0.1", l.TCPListener()->Addr().Port()));
    ASSERT_TRUE(l.Close());
  }
}

// `netns` opens the listener's sockets inside the named namespace, on an address that exists
// only there.
TEST(ListenerTest, ListensInsideANamedNamespace) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_TRUE((*ns)->Run({"ip", "addr", "add", "10.231.8.1/32", "dev", "lo"}));
  Options options;
  options.ctx = qv::testing::WithPartsRuntime();
  options.logger = log::NopFactory()->Logger();
  options.network = {"tcp", "udp"};
  Closing handler;
  options.connection_handler = &handler;
  options.listen_options = Listen("10.231.8.1");
  options.listen_options.netns = (*ns)->Name();
  Listener l(options);
  ASSERT_TRUE(l.Start());
  const uint16_t port = l.TCPListener()->Addr().Port();
  bool connected = false;
  ASSERT_TRUE((*ns)->RunInside([&] { connected = Connects("10.231.8.1", port); }));
  EXPECT_TRUE(connected);
  EXPECT_EQ(l.UDPConn()->LocalAddr().Addr().ToString(), "10.231.8.1");
  ASSERT_TRUE(l.Close());

  options.listen_options.netns = "qv-missing-" + std::to_string(::getpid());
  Listener missing(options);
  auto st = missing.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("open network namespace qv-missing-"), std::string::npos)
      << st.error().Message();
}

}  // namespace
}  // namespace pelorix::common::listener
