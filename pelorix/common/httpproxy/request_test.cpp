// HTTP/1.x heads and request targets as the proxy reads them from clients and servers.
#include "pelorix/common/httpproxy/request.h"

#include <gtest/gtest.h>

namespace pelorix::common::httpproxy {
namespace {

// The span borrows the string's bytes. A temporary passed to B lives until the end of the full
// expression, which is long enough for a parse call that copies what it keeps.
std::span<const std::byte> B(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(HttpHead, Requests) {
  const std::string head =
      "GET http://a.example/x?y HTTP/1.1\r\nhost: a.example\r\nX-Two:  v \r\nx-two: w\r\n\r\n";
  RequestHead r;
  // Cuts the head at each length from 0 to one byte short of complete: a partial head must ask for
  // more bytes, never fail.
  for (size_t cut = 0; cut < head.size(); ++cut) {
    EXPECT_EQ(*ParseRequestHead(B(head.substr(0, cut)), r), 0u);
  }
  // Bytes behind the empty line belong to the body, so the returned length must stop before
  // "body".
  auto n = ParseRequestHead(B(head + "body"), r);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, head.size());
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "http://a.example/x?y");
  EXPECT_EQ(r.minor, 1);
  EXPECT_EQ(r.header.Get("Host"), "a.example");
  EXPECT_EQ(r.header.Values("X-Two"), (std::vector<std::string>{"v", "w"}));
  // Writing the parsed head back shows what parsing changed: names are canonical, the spaces
  // around "v" are gone, and the repeated field keeps both its lines in order.
  EXPECT_EQ(WriteRequestHead(r),
            "GET http://a.example/x?y HTTP/1.1\r\nHost: a.example\r\nX-Two: v\r\nX-Two: w\r\n\r\n");

  // One defect each: version 2.0, no version, "@" in the method, a folded line, a line without a
  // colon, a space in a name, and an empty target between two spaces.
  for (const char* bad : {"GET / HTTP/2.0\r\n\r\n", "GET /\r\n\r\n", "G@T / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\n folded\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "GET  HTTP/1.1\r\n\r\n"}) {
    EXPECT_FALSE(ParseRequestHead(B(bad), r)) << bad;
  }
  EXPECT_FALSE(ParseRequestHead(B("GET / HTTP/1.1\r\n" + std::string(kMaxHeadBytes, 'a')), r));
}

// What a malformed head fails with decides the status the client gets: the two sentinels below
// (431, 505), anything else 400.
TEST(HttpHead, MalformedRequestsAndTheirErrors) {
  struct Case {
    std::string head;
    const kit::Error* sentinel;  // null: any other error
  };
  // The size limit is tested on both paths of HeadLength: a complete head that is too long, and
  // one whose empty line never comes. The text with a NUL inside needs its length of 28 given,
  // since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"GET / HTTP/2.0\r\n\r\n", &ErrUnsupportedVersion},
      {"GET / HTTP/0.9\r\n\r\n", &ErrUnsupportedVersion},
      {"GET / HTTP/1.1\r\nA: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", &ErrHeadTooLarge},
      {"GET / HTTP/1.1\r\n" + std::string(kMaxHeadBytes + 1, 'a'), &ErrHeadTooLarge},
      {"GET / HTTP/1.1\r\nX: a\r\n\tfolded\r\n\r\n", nullptr},
      {"GET / HTTP/1.10\r\n\r\n", nullptr},
      // Control characters in the target (a host among them) or in a value.
      {"CONNECT a\nINFO forged:443 HTTP/1.1\r\n\r\n", nullptr},
      {"CONNECT a\rb:443 HTTP/1.1\r\n\r\n", nullptr},
      {std::string("GET http://a\0b/ HTTP/1.1\r\n\r\n", 28), nullptr},
      {"GET http://a\x1b[2J/ HTTP/1.1\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: a\x01b\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: a\nb\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    RequestHead r;
    auto n = ParseRequestHead(B(c.head), r);
    ASSERT_FALSE(n) << c.head.substr(0, 40);
    const bool too_large = kit::Is(n.error(), ErrHeadTooLarge);
    const bool version = kit::Is(n.error(), ErrUnsupportedVersion);
    // Both sentinels are compared in each case, so an error that should be neither also fails the
    // test when it matches one.
    EXPECT_EQ(too_large, c.sentinel == &ErrHeadTooLarge) << c.head.substr(0, 40);
    EXPECT_EQ(version, c.sentinel == &ErrUnsupportedVersion) << c.head.substr(0, 40);
  }
  // A tab inside a value is allowed.
  RequestHead r;
  ASSERT_TRUE(ParseRequestHead(B("GET / HTTP/1.1\r\nX: a\tb\r\n\r\n"), r));
  EXPECT_EQ(r.header.Get("X"), "a\tb");
}

TEST(HttpHead, Responses) {
  ResponseHead r;
  const std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(*ParseResponseHead(B(head), r), head.size());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.reason, "Forbidden");
  // Twelve characters of status line and two CRLFs make 16. The same object held "Forbidden"
  // before, so the empty reason shows that a successful parse replaces the old head.
  EXPECT_EQ(*ParseResponseHead(B("HTTP/1.0 200\r\n\r\n"), r), 16u);
  EXPECT_EQ(r.reason, "");
  // The code has two digits, the code is letters, the protocol name is wrong, and no space
  // separates the code from the reason.
  for (const char* bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "HTP/1.1 200\r\n\r\n",
                          "HTTP/1.1 200OK\r\n\r\n"}) {
    EXPECT_FALSE(ParseResponseHead(B(bad), r)) << bad;
  }
}

TEST(HttpHead, Targets) {
  // For a target that must fail, the fields after `ok` are placeholders and are not compared. An
  // absent port is expected as 0.
  struct Case {
    std::string text;
    bool authority;
    bool ok;
    std::string scheme, host;
    uint16_t port;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"http://a.example/p?q#f", false, true, "http", "a.example", 0, "/p?q"},
      {"HTTP://a.example:8080", false, true, "http", "a.example", 8080, "/"},
      {"http://[::1]:80/x", false, true, "http", "::1", 80, "/x"},
      {"http://user:pw@a.example/", false, true, "http", "a.example", 0, "/"},
      {"/just/a/path", false, true, "", "", 0, "/just/a/path"},
      {"a.example", false, false, "", "", 0, ""},
      {"http://a.example:99999/", false, false, "", "", 0, ""},
      {"a.example:443", true, true, "", "a.example", 443, ""},
      {"[2001:db8::1]:8443", true, true, "", "2001:db8::1", 8443, ""},
      {"a.example", true, true, "", "a.example", 0, ""},
      {"https://a.example", true, true, "https", "a.example", 0, ""},
      {":443", true, false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.text, c.authority);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // A failed result holds no Target, so it must not be dereferenced below.
    if (!c.ok) continue;
    EXPECT_EQ(t->scheme, c.scheme) << c.text;
    EXPECT_EQ(t->host, c.host) << c.text;
    EXPECT_EQ(t->port, c.port) << c.text;
    EXPECT_EQ(t->request_uri, c.uri) << c.text;
  }
}

TEST(HttpHead, ChunkSizes) {
  uint64_t size = 0;
  // Hex 1a is 1 * 16 + 10 = 26, and the length of 4 includes the CRLF.
  EXPECT_EQ(*ParseChunkSize(B("1a\r\n"), size), 4u);
  EXPECT_EQ(size, 26u);
  // The extension is skipped for the value but counted in the length: seven characters and the
  // CRLF make 9.
  EXPECT_EQ(*ParseChunkSize(B("0;ext=1\r\n"), size), 9u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(*ParseChunkSize(B("ff"), size), 0u);
  EXPECT_FALSE(ParseChunkSize(B("zz\r\n"), size));
  // Seventeen digits, one more than a 64-bit size can need.
  EXPECT_FALSE(ParseChunkSize(B("11111111111111111\r\n"), size));
}

}  // namespace
}  // namespace pelorix::common::httpproxy
