// The XHTTP client against the XHTTP test server (written apart from it) in clear text over
// HTTP/1.1: each mode echoes its bytes, packet uploads are cut to the configured sizes and
// carry the configured host, headers and padding, and refusals come back as clear errors.
#include "pelorix/transport/xhttp/xhttp.h"

#include <gtest/gtest.h>

#include <random>

#include "kit/async/runtime.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "tests/support/xhttp_server.h"

namespace pelorix::transport::xhttp {
namespace {

using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;

// Connects straight to the given address and ignores the string argument. Packet connections fail,
// as these tests run over TCP alone.
class TcpDialer final : public adapter::Dialer {
 public:
  Task<kit::Result<ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string,
                                         Socksaddr to) override {
    co_return co_await kit::net::DialTcp(ctx, to);
  }
  Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(adapter::ContextPtr, Socksaddr) override {
    co_return kit::Fail("unused");
  }
};

// Sends every byte of the upload back down, then ends the download.
Task<void> Echo(ConnPtr tunnel, std::string) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await tunnel->Read(buf);
    // The end of the upload arrives as an error as well, so this is also the normal way out of the
    // loop.
    if (!n) break;
    if (!co_await tunnel->Write(std::span(buf).first(*n))) break;
  }
  (void)tunnel->CloseWrite();
}

// The limits match those in Options: padding of 100 to 200 and packets of at most 3000 bytes. A
// test provokes a refusal by changing one side alone.
std::unique_ptr<qv::testing::XhttpServer> StartServer(const std::string& mode) {
  qv::testing::XhttpServerOptions o;
  o.path = "/x/";
  o.host = "cdn.test";
  o.mode = mode;
  o.padding_min = 100;
  o.padding_max = 200;
  o.max_each_post_bytes = 3000;
  o.handler = Echo;
  auto s = std::make_unique<qv::testing::XhttpServer>(o);
  auto st = s->Start(kit::async::Runtime::Global().NextExecutor());
  EXPECT_TRUE(st) << st.error().Message();
  return s;
}

// The path lacks the final slash that the server is set up with, so each exchange also relies on
// NewClient adding it. An interval of "0" keeps the many small packets from being slowed by
// pauses.
option::V2RayXHTTPOptions Options(const std::string& mode) {
  option::V2RayXHTTPOptions o;
  o.mode = mode;
  o.host = "cdn.test";
  o.path = "/x";
  o.headers.push_back({"X-Test", {"v"}});
  o.x_padding_bytes = "100-200";
  o.sc_max_each_post_bytes = "1000-3000";
  o.sc_min_posts_interval_ms = "0";
  return o;
}

// Writes `data` and reads as many bytes back.
kit::Result<std::string> Exchange(const adapter::V2RayClientTransportPtr& t,
                                  const std::string& data) {
  return kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> Task<kit::Result<std::string>> {
        KIT_CO_ASSIGN_OR_RETURN(ConnPtr c,
                                co_await t->DialContext(kit::async::Context::Background()));
        // In "packet-up" this succeeds once the bytes are gathered, so a refused packet may show
        // up only in the read below.
        auto st = co_await c->Write(std::as_bytes(std::span(data)));
        std::string got(data.size(), '\0');
        if (st) st = co_await kit::net::ReadFull(*c, std::as_writable_bytes(std::span(got)));
        // Closes before the status is looked at, so that the connection is released on failure
        // too.
        c->Close();
        if (!st) co_return kit::Fail(st.error());
        co_return got;
      });
}

TEST(XHTTPClient, EachModeEchoes) {
  std::string data(256 * 1024, '\0');
  // A fixed seed gives the same bytes on each run, and varied bytes make lost or reordered packets
  // visible in the comparison.
  std::mt19937 rng(5);
  for (char& c : data) c = static_cast<char>(rng());
  for (const std::string mode : {"packet-up", "stream-up", "stream-one", "auto"}) {
    SCOPED_TRACE(mode);
    // The server stays on "auto" while the client's mode changes, so one setup serves all four
    // rounds.
    auto server = StartServer("auto");
    auto t =
        NewClient(std::make_shared<TcpDialer>(),
                  Socksaddr(kit::net::IpAddr::Loopback4(), server->Port()), Options(mode), nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    auto got = Exchange(*t, data);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == data);
    size_t packets = 0;
    for (auto r : server->Requests()) {
      EXPECT_EQ(r.version, "HTTP/1.1");
      EXPECT_EQ(r.status, 200) << r.method << " " << r.path;
      EXPECT_EQ(r.host, "cdn.test");
      EXPECT_EQ(r.headers["x-test"], "v");
      // Looks for 100 "X", the lower end of the configured range; longer padding contains them
      // too.
      EXPECT_NE(r.headers["referer"].find("?x_padding=" + std::string(100, 'X')),
                std::string::npos);
      packets += r.kind == "packet";
    }
    // Packets of at most 3000 bytes.
    if (mode == "packet-up" || mode == "auto") {
      // 262144 bytes in packets of at most 3000 need at least 88 requests; the integer division
      // gives 87, a bound just below that.
      EXPECT_GE(packets, data.size() / 3000);
    }
    (*t)->Close();
    server->Stop();
  }
}

TEST(XHTTPClient, RefusalsAreClearErrors) {
  // A server that serves "stream-one" alone refuses the download of another mode.
  auto server = StartServer("stream-one");
  auto t = NewClient(std::make_shared<TcpDialer>(),
                     Socksaddr(kit::net::IpAddr::Loopback4(), server->Port()), Options("packet-up"),
                     nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  auto got = Exchange(*t, "hello");
  ASSERT_FALSE(got);
  // Searched for within the message, because the layers above may put their own prefix before the
  // status.
  EXPECT_NE(got.error().Message().find("unexpected status: 400"), std::string::npos)
      << got.error().Message();
  server->Stop();

  // A packet longer than the server takes ends the session with the upload's error.
  server = StartServer("auto");
  auto o = Options("packet-up");
  // A single number fixes every draw at 5000. The 20000 bytes are gathered by one write, so the
  // first packet is a full 5000 and exceeds the server's 3000.
  o.sc_max_each_post_bytes = "5000";
  t = NewClient(std::make_shared<TcpDialer>(),
                Socksaddr(kit::net::IpAddr::Loopback4(), server->Port()), o, nullptr);
  ASSERT_TRUE(t) << t.error().Message();
  got = Exchange(*t, std::string(20000, 'x'));
  ASSERT_FALSE(got);
  // The prefix is added by the upload task, which shows that the reader got the upload's error and
  // not that of the closed download.
  EXPECT_NE(got.error().Message().find("xhttp: upload"), std::string::npos)
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("413"), std::string::npos) << got.error().Message();
  server->Stop();

  // One option to spoil, its bad value, and a piece of text that the error must contain.
  struct Bad {
    std::string field, value, want;
  };
  // In order: an unknown mode, a range with its ends reversed, a size below the minimum of 1, text
  // that is not a number, and a line break in the host.
  for (const auto& b : std::vector<Bad>{{"mode", "packet-down", "unknown mode"},
                                        {"x_padding_bytes", "5-1", "x_padding_bytes"},
                                        {"sc_max_each_post_bytes", "0", "sc_max_each_post_bytes"},
                                        {"sc_min_posts_interval_ms", "soon", "sc_min_posts"},
                                        {"host", "a\r\nb", "xhttp"}}) {
    SCOPED_TRACE(b.field);
    auto o = Options("packet-up");
    if (b.field == "mode") o.mode = b.value;
    if (b.field == "x_padding_bytes") o.x_padding_bytes = b.value;
    if (b.field == "sc_max_each_post_bytes") o.sc_max_each_post_bytes = b.value;
    if (b.field == "sc_min_posts_interval_ms") o.sc_min_posts_interval_ms = b.value;
    if (b.field == "host") o.host = b.value;
    // NewClient fails while checking the options and dials nothing, so no server is needed and the
    // port does not matter.
    auto bad = NewClient(std::make_shared<TcpDialer>(), Socksaddr(kit::net::IpAddr::Loopback4(), 1),
                         o, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find(b.want), std::string::npos) << bad.error().Message();
  }
}

}  // namespace
}  // namespace pelorix::transport::xhttp
