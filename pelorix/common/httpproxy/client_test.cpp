/*
 * Checks the head that Client writes for a CONNECT tunnel, without a network. The dialer hands the
 * client an in-memory connection that already holds the proxy's answer, and once the dial has
 * finished the test reads back what was written to it.
 */
#include "pelorix/common/httpproxy/client.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "tests/support/mem_conn.h"

namespace pelorix::common::httpproxy {
namespace {

// The CONNECT request's agent: the HTTP library's default unless the configured headers name
// one (in any letter case), which then goes alone.
TEST(HttpProxyClient, RequestCarriesOneUserAgent) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
    std::string agent;
  };
  for (const Case& c :
       std::vector<Case>{{{}, "User-Agent: Go-http-client/1.1\r\n"},
                         {{{"X-Extra", {"1"}}}, "User-Agent: Go-http-client/1.1\r\n"},
                         {{{"user-agent", {"curl/8"}}}, "User-Agent: curl/8\r\n"}}) {
    auto wire = std::make_shared<qv::testing::MemConn>();
    // The answer is fed before the dial starts, because RunSync returns only when the dial is done
    // and nothing could feed it meanwhile.
    wire->Feed("HTTP/1.1 200 Connection established\r\n\r\n");
    ClientOptions o;
    o.server = Socksaddr::FromFqdn("proxy.example", 3128);
    o.headers = c.headers;
    o.dialer = [wire](ContextPtr, Socksaddr) -> adapter::Task<kit::Result<kit::net::ConnPtr>> {
      co_return kit::net::ConnPtr(wire);
    };
    Client client(o);
    auto conn = kit::async::RunSync(kit::async::Context::Background(), [&]() {
      return client.DialContext(nullptr, Socksaddr::FromFqdn("a.example", 443));
    });
    ASSERT_TRUE(conn) << conn.error().Message();
    const std::string req = wire->Written();
    EXPECT_TRUE(req.starts_with("CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n"))
        << req;
    // The needle leaves out the first letter, so either case of it matches; a second hit would
    // mean two agent lines.
    const size_t at = req.find("ser-Agent");
    ASSERT_NE(at, std::string::npos) << req;
    EXPECT_EQ(req.find("ser-Agent", at + 1), std::string::npos) << req;
    EXPECT_NE(req.find(c.agent), std::string::npos) << req;
  }
}

}  // namespace
}  // namespace pelorix::common::httpproxy
