// The transport factory and the transports no Debian peer speaks (WebSocket early data, HTTP
// upgrade), against the small upgrade server of tests/support; gRPC-lite framing bytes.
#include "pelorix/transport/v2ray/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/net/wrapper.h"
#include "kit/text/base64.h"
#include "pelorix/transport/v2raygrpclite/grpclite.h"
#include "pelorix/transport/v2rayhttpupgrade/httpupgrade.h"
#include "pelorix/transport/v2raywebsocket/websocket.h"
#include "tests/support/h2_echo_server.h"
#include "tests/support/mem_conn.h"
#include "tests/support/upgrade_server.h"

namespace pelorix::transport::v2ray {
namespace {

// Returns the raw 32-byte digest, not hex. EchoCall compares two of these, which is enough for an
// equality check.
std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

using qv::testing::UpgradeServer;

// Ignores the network name and opens a plain TCP connection to the given address. The transports
// tested here carry streams only, so ListenPacket just fails.
class TcpDialer final : public adapter::Dialer {
 public:
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string, Socksaddr to) override {
    co_return co_await kit::net::DialTcp(ctx, to);
  }
  Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail("unused");
  }
};

option::V2RayTransportOptions Options(std::string type) {
  option::V2RayTransportOptions o;
  o.type = std::move(type);
  return o;
}

// Builds the transport without connecting, which is why the factory test can pass port 1. The
// loopback server is reached only when a test dials.
kit::Result<ClientTransportPtr> Make(const option::V2RayTransportOptions& o, uint16_t port,
                                     common::tls::ConfigPtr tls = nullptr) {
  return NewClientTransport(kit::async::Context::Background(), std::make_shared<TcpDialer>(),
                            Socksaddr(kit::net::IpAddr::Loopback4(), port), o, std::move(tls));
}

std::string Str(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Writes `data` and reads back `want` bytes.
kit::Result<std::string> Exchange(const ClientTransportPtr& t, std::string data, size_t want) {
  return kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> Task<kit::Result<std::string>> {
        KIT_CO_ASSIGN_OR_RETURN(ConnPtr c,
                                co_await t->DialContext(kit::async::Context::Background()));
        KIT_CO_TRY(co_await c->Write(std::as_bytes(std::span(data))));
        // ReadFull has to fill the buffer completely, so `want` is the exact number of bytes
        // expected back. It may differ from data.size(): the HTTP upgrade test sends 4 bytes and
        // wants 7, as the server's greeting comes first.
        std::string got(want, '\0');
        KIT_CO_TRY(co_await kit::net::ReadFull(*c, std::as_writable_bytes(std::span(got))));
        c->Close();
        co_return got;
      });
}

class TransportTest : public ::testing::Test {
 protected:
  // Each call replaces server_. The tests that loop over cases stop the old server before the next
  // Serve, and Requests().at(0) is then the first request of the current case.
  void Serve(UpgradeServer::Options o) {
    server_ = std::make_unique<UpgradeServer>(std::move(o));
    ASSERT_TRUE(server_->Start(kit::async::Runtime::Global().ExecutorAt(0)));
  }
  // The looping tests have already stopped their last server when this runs, so Stop must tolerate
  // a second call.
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::unique_ptr<UpgradeServer> server_;
};

// An empty type is a success that holds a null transport, so callers have to check both the result
// and the pointer. Names match by case: "WS" is unknown although "ws" exists.
TEST_F(TransportTest, FactoryChoosesByExactType) {
  auto none = Make(Options(""), 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(Make(Options("quic"), 1).error().Message(), "TLS required");
  EXPECT_EQ(Make(Options("WS"), 1).error().Message(), "unknown transport type: WS");
  auto bad = Options("ws");
  bad.websocket.path = "/a%zz";
  // rfind with position 0 can match only at the start, which makes this a prefix test. The text
  // after the prefix is left open.
  EXPECT_EQ(Make(bad, 1).error().Message().rfind("parse path: ", 0), 0u);
  EXPECT_TRUE(Make(Options("grpc"), 1));
}

// The configured path "ws" gains its leading slash. The lower-case "host" header replaces the
// address in the Host line rather than being added as a second one, and "x-custom" goes out as
// X-Custom.
TEST_F(TransportTest, WebSocketCarriesTheStream) {
  Serve({});
  auto o = Options("ws");
  o.websocket.path = "ws";
  o.websocket.headers = {{"host", {"front.example"}}, {"x-custom", {"1"}}};
  auto t = Make(o, server_->Port());
  ASSERT_TRUE(t);
  // 70000 is above 65535, the largest payload the 16-bit frame length can describe. The repeating
  // alphabet makes lost or reordered bytes show up in the comparison.
  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto got = Exchange(*t, big, big.size());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, big);
  const std::string head = server_->Requests().at(0);
  EXPECT_EQ(head.rfind("GET /ws HTTP/1.1\r\nHost: front.example\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Go-http-client/1.1\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nX-Custom: 1\r\n"), std::string::npos);
}

// Of the 3000 bytes the first 2048 travel inside the upgrade request and the other 952 have to
// follow on the connection. The server joins both parts, so the echo equals the whole input only
// if nothing is dropped or sent twice at the seam.
TEST_F(TransportTest, WebSocketEarlyDataInPathOrHeader) {
  struct Case {
    std::string header;
  };
  std::string data(3000, '\0');
  // Because 7 is odd, the values run through all 256 bytes before repeating, so the early part
  // also covers bytes that could not stand unencoded in a request line.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // Unpadded URL-safe base64 turns 2048 bytes into 2731 characters: 682 groups of three give 2728,
  // and the last two bytes give 3. Padding or the standard alphabet would break the comparisons
  // below.
  const std::string encoded =
      kit::text::base64::RawUrl.Encode(std::string_view(data).substr(0, 2048));
  // With no header name the early data is appended to the path; with a name it goes into that
  // header and the path stays as configured. Sec-WebSocket-Protocol is covered separately because
  // it is also a standard handshake header.
  for (const std::string header : {"", "X-Early", "Sec-WebSocket-Protocol"}) {
    SCOPED_TRACE(header);
    UpgradeServer::Options so;
    so.early_path_prefix = "/ed";
    so.early_header = header;
    Serve(so);
    auto o = Options("ws");
    o.websocket.path = "/ed";
    o.websocket.max_early_data = 2048;
    o.websocket.early_data_header_name = header;
    auto t = Make(o, server_->Port());
    ASSERT_TRUE(t);
    auto got = Exchange(*t, data, data.size());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, data);
    const std::string head = server_->Requests().at(0);
    if (header.empty()) {
      EXPECT_EQ(head.rfind("GET /ed" + encoded + " HTTP/1.1\r\n", 0), 0u);
    } else {
      EXPECT_EQ(head.rfind("GET /ed HTTP/1.1\r\n", 0), 0u);
      // Looks for the value alone, so the check holds for both header names however their case is
      // written on the wire.
      EXPECT_NE(head.find(": " + encoded + "\r\n"), std::string::npos);
    }
    server_->Stop();
  }
}

// The greeting follows the answer's blank line directly, so the client may pick it up while
// reading the response headers. Those bytes must be handed to the caller ahead of the echo: "hi!"
// and "ping" make the 7 bytes read. The odd case in "UPGRADE" and "WebSocket" shows that these
// values are matched without regard to case.
TEST_F(TransportTest, HTTPUpgradeKeepsBytesSentWithTheAnswer) {
  UpgradeServer::Options so;
  so.mode = UpgradeServer::Mode::kRawUpgrade;
  so.response =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: UPGRADE\r\nUpgrade: WebSocket\r\n\r\n";
  so.greeting = "hi!";
  Serve(so);
  auto o = Options("httpupgrade");
  o.httpupgrade.path = "up";
  // Unlike the WebSocket transport, this one leaves a Host entry in the headers unused and sends
  // the server's address, and it keeps other names exactly as written, here x-Exact.
  o.httpupgrade.headers = {{"Host", {"ignored.example"}}, {"x-Exact", {"v"}}};
  auto t = Make(o, server_->Port());
  ASSERT_TRUE(t);
  auto got = Exchange(*t, "ping", 7);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hi!ping");
  const std::string head = server_->Requests().at(0);
  EXPECT_EQ(
      head.rfind("GET /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) + "\r\n",
                 0),
      0u)
      << head;
  EXPECT_EQ(head.find("ignored.example"), std::string::npos);
  EXPECT_NE(head.find("\r\nx-Exact: v\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
}

// The first answer has the right status but lists two values in Connection, and only "Upgrade"
// alone is accepted. The error names the status line in both cases, so a refused 101 still reads
// "unexpected status: 101".
TEST_F(TransportTest, HTTPUpgradeRefusesOtherAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
       "websocket\r\n\r\n",
       "v2ray-http-upgrade: unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "v2ray-http-upgrade: unexpected status: 200 OK"},
  };
  for (const auto& [response, error] : cases) {
    UpgradeServer::Options so;
    so.mode = UpgradeServer::Mode::kRawUpgrade;
    so.response = response;
    Serve(so);
    auto t = Make(Options("httpupgrade"), server_->Port());
    ASSERT_TRUE(t);
    // Make has succeeded because it never talks to the server; the refusal surfaces here, once the
    // transport is dialled.
    auto got = Exchange(*t, "x", 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), error);
    server_->Stop();
  }
}

// A server that takes the connection but never answers the upgrade: the dial ends at the
// transport's own limit (shortened here), well before the caller's deadline.
TEST(HTTPUpgrade, SilentServerFailsTheDialAtTheUpgradeLimit) {
  // The kernel completes TCP handshakes for a listening socket even when nobody calls accept. The
  // connect therefore succeeds, and the dial is left waiting for the upgrade answer.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
  // for the client.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof(a);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  // Built directly instead of through Make, because the factory call has no parameter for the
  // upgrade limit, set to 200 ms here.
  auto t = v2rayhttpupgrade::NewClient(std::make_shared<TcpDialer>(),
                                       Socksaddr(kit::net::IpAddr::Loopback4(), ntohs(a.sin_port)),
                                       {}, nullptr, std::chrono::milliseconds(200));
  ASSERT_TRUE(t);
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(60));
  auto got = kit::async::RunSync(
      ctx, [&]() -> Task<kit::Result<ConnPtr>> { co_return co_await (*t)->DialContext(ctx); });
  ::close(silent);
  ASSERT_FALSE(got);
  // The transport's own limit must be told apart from the caller's: it is ErrTimeout and not
  // ErrDeadlineExceeded, and the 60-second context is still live afterwards.
  EXPECT_TRUE(kit::Is(got.error(), kit::ErrTimeout)) << got.error().Message();
  EXPECT_FALSE(kit::Is(got.error(), kit::ErrDeadlineExceeded)) << got.error().Message();
  EXPECT_FALSE(ctx->Done());
}

// The shortest length form has to be chosen on both sides of each limit. The first byte 82 marks a
// final binary frame; the second holds the mask bit 80 plus either the length, as in fd for 125,
// or the marker 126 or 127 (fe, ff) for a 2- or 8-byte length that follows. The last case is
// unmasked and so carries no key.
TEST(WebSocket, FrameHeaderLengthForms) {
  namespace ws = v2raywebsocket;
  using qv::testing::Unhex;
  EXPECT_EQ(ws::FrameHeader(125, true, 0x01020304), Unhex("82 fd 01020304"));
  EXPECT_EQ(ws::FrameHeader(126, true, 0x01020304), Unhex("82 fe 007e 01020304"));
  EXPECT_EQ(ws::FrameHeader(65535, true, 0x01020304), Unhex("82 fe ffff 01020304"));
  EXPECT_EQ(ws::FrameHeader(65536, true, 0x01020304), Unhex("82 ff 0000000000010000 01020304"));
  EXPECT_EQ(ws::FrameHeader(5, false, 0), Unhex("82 05"));
}

TEST(WebSocket, ControlFramesAndCloseStatus) {
  namespace ws = v2raywebsocket;
  using qv::testing::Unhex;
  // Each input is a run of server frames fed in one piece, followed by what the reader should make
  // of it.
  struct Case {
    std::string input;
    std::string read;   // what reads return, joined
    std::string error;  // the error that ends reading
  };
  // In the first case the text frame and the masked frame both spell "abc" (60^01 is 61, 60^02 is
  // 62, 60^03 is 63), so reading the text frame too would give "abcabc". The third has a 3-byte
  // frame written in the 16-bit length form, which is accepted. A close frame without a status
  // counts as a clean end, while 1001 is an error. The last ping announces 0x80, or 128 bytes,
  // over the 125 allowed for control frames.
  const Case cases[] = {
      // A ping is answered, a text frame skipped, a masked binary frame unmasked, status 1000
      // is the end of the stream.
      {Unhex("89 02 6869  81 03 616263  82 83 01020304 606060  88 02 03e8"), "abc", "EOF"},
      {Unhex("82 02 6869  88 02 03e9"), "hi", "websocket: close 1001 "},
      // Buffered frames taken in one read, a fragmented binary message and an empty frame.
      {Unhex("82 02 6869  02 01 61  80 02 6263  82 00  82 7e 0003 78797a  88 00"), "hiabcxyz",
       "EOF"},
      {Unhex("88 00"), "", "EOF"},
      {Unhex("89 7e 0080") + std::string(128, 'x'), "", "websocket: control frame too large"},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<qv::testing::MemConn>();
    mem->Feed(c.input);
    auto conn = ws::NewConn(mem);
    auto got = kit::async::RunSync(kit::async::Context::Background(),
                                   [&]() -> Task<kit::Result<std::string>> {
                                     std::string all;
                                     std::array<std::byte, 64> b;
                                     // Reads until an error and returns that error as text behind
                                     // the data. The coroutine itself thus succeeds, and one
                                     // comparison covers both the bytes and the way the stream
                                     // ended.
                                     for (;;) {
                                       auto n = co_await conn->Read(b);
                                       if (!n) co_return all + "|" + n.error().Message();
                                       all += Str(std::span(b).first(*n));
                                     }
                                   });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.read + "|" + c.error);
  }
  // The ping got its pong, masked, carrying the same payload.
  auto mem = std::make_shared<qv::testing::MemConn>();
  mem->Feed(Unhex("89 02 6869"));
  auto conn = ws::NewConn(mem);
  std::array<std::byte, 8> b;
  (void)kit::async::RunSync(kit::async::Context::Background(), [&]() { return conn->Read(b); });
  // Two header bytes, a four-byte key and the two-byte payload make 8. The header 8a 82 is a final
  // pong with the mask bit and length 2. The test does not know the key, so it undoes the mask
  // with the key bytes found in the frame itself.
  const std::string pong = mem->Writes().at(0);
  ASSERT_EQ(pong.size(), 8u);
  EXPECT_EQ(pong.substr(0, 2), Unhex("8a 82"));
  EXPECT_EQ(static_cast<char>(pong[6] ^ pong[2]), 'h');
  EXPECT_EQ(static_cast<char>(pong[7] ^ pong[3]), 'i');
}

// The slash inside the service name must be escaped, or the server would see an extra path
// segment. The payload of 100000 bytes is larger than HTTP/2's default flow-control window of
// 65535.
TEST(GrpcLite, CallEchoesThroughAnHTTP2Server) {
  qv::testing::H2EchoServer server({});
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto o = Options("grpc");
  o.grpc.service_name = "my/svc";
  auto t = Make(o, server.Port());
  ASSERT_TRUE(t);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  auto got = Exchange(*t, data, data.size());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.header[":method"], "POST");
  EXPECT_EQ(req.header[":path"], "/my%2Fsvc/Tun");
  EXPECT_EQ(req.header["content-type"], "application/grpc");
  EXPECT_EQ(req.header["te"], "trailers");
  EXPECT_EQ(req.header["user-agent"], "grpc-go/1.48.0");
  server.Stop();
}

// After idle_timeout without a frame the call's connection is PINGed: a server that answers
// keeps it; one that stays silent has it closed once ping_timeout has passed.
TEST(GrpcLite, IdleConnectionsArePingedAndSilentOnesClosed) {
  using namespace std::chrono_literals;
  // With 100 ms idle and 300 ms for the answer, each 700 ms pause below is long enough for a ping
  // to fall due and for an unanswered one to close the connection. The echo of "b" after the first
  // pause shows that the connection survived.
  auto o = Options("grpc");
  o.grpc.idle_timeout = 100ms;
  o.grpc.ping_timeout = 300ms;
  qv::testing::H2EchoServer server({});
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto t = Make(o, server.Port());
  ASSERT_TRUE(t);
  auto got = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> Task<kit::Result<std::string>> {
        KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn,
                                co_await (*t)->DialContext(kit::async::Context::Background()));
        std::string all;
        for (const std::string x : {"a", "b"}) {
          KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(x))));
          std::array<std::byte, 1> b;
          KIT_CO_TRY(co_await kit::net::ReadFull(*conn, b));
          all += Str(b);
          // Idle for several health-check periods.
          KIT_CO_TRY(co_await kit::async::Sleep(kit::async::Context::Background(), 700ms));
        }
        conn->Close();
        co_return all;
      });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ab");
  EXPECT_GE(server.Pings(), 2);
  server.Stop();

  // A listening socket that is never accepted: the connection opens and nothing answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto dead = Make(o, ntohs(a.sin_port));
  ASSERT_TRUE(dead);
  const auto start = std::chrono::steady_clock::now();
  auto read =
      kit::async::RunSync(kit::async::Context::Background(), [&]() -> Task<kit::Result<size_t>> {
        KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn,
                                co_await (*dead)->DialContext(kit::async::Context::Background()));
        // A backstop only. The health check should end the read after about 400 ms; if it did not,
        // the deadline would end it with another error and the message check below would fail.
        conn->SetReadDeadline(kit::net::Clock::now() + 10s);
        std::array<std::byte, 1> b;
        auto n = co_await conn->Read(b);
        conn->Close();
        co_return n;
      });
  ::close(silent);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "http2: health check failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(GrpcLite, ErrorStatusAndRefusedCallsFail) {
  struct Case {
    qv::testing::H2EchoServer::Options options;
    std::string error;
  };
  // The first case answers 200, echoes the data and then ends with an error status in the
  // trailers. The second is refused by its HTTP status, so no data may come out.
  const Case cases[] = {
      {{200, {{"grpc-status", "13"}, {"grpc-message", "boom"}}},
       "grpc: call ended with status 13: boom"},
      {{404, {}}, "v2ray-grpc: unexpected status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    qv::testing::H2EchoServer server(c.options);
    ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
    auto t = Make(Options("grpc"), server.Port());
    ASSERT_TRUE(t);
    auto got = kit::async::RunSync(
        kit::async::Context::Background(), [&]() -> Task<kit::Result<std::string>> {
          KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn,
                                  co_await (*t)->DialContext(kit::async::Context::Background()));
          const std::string x = "x";
          KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(x))));
          // Ends the sending side while leaving the reading side open, so the server can finish
          // the call. The loop below stops only at an error and relies on that end. Up to this
          // point both cases must succeed; even the 404 may show only in Read.
          KIT_CO_TRY(conn->CloseWrite());
          std::string all;
          std::array<std::byte, 16> b;
          for (;;) {
            auto n = co_await conn->Read(b);
            if (!n) {
              conn->Close();
              co_return all + "|" + n.error().Message();
            }
            all += Str(std::span(b).first(*n));
          }
        });
    ASSERT_TRUE(got);
    // In the 200 case the echoed "x" must arrive before the trailer error; an error that overtook
    // the data would lose it.
    EXPECT_EQ(*got, (c.options.status == 200 ? "x|" : "|") + c.error);
    server.Stop();
  }
}

// One call echoing `data`: written by a task of its own while the echo is read back.
Task<kit::Result<bool>> EchoCall(ClientTransportPtr t, std::string data) {
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr c, co_await t->DialContext(kit::async::Context::Background()));
  auto ex = co_await boost::asio::this_coro::executor;
  // The connection and data are passed as parameters, which the coroutine frame copies. Captures
  // would live in the temporary lambda object, which is gone before the task has finished. Writing
  // in a separate task keeps the echo draining, since a 2 MiB write ahead of any read could stall
  // once the flow-control windows are full.
  kit::async::Spawn(ex, [](ConnPtr c, std::string data) -> Task<void> {
    (void)co_await c->Write(std::as_bytes(std::span(data)));
  }(c, data));
  std::string got(data.size(), '\0');
  auto st = co_await kit::net::ReadFull(*c, std::as_writable_bytes(std::span(got)));
  // Closes before looking at the result, so a failed read does not leave the stream open either.
  c->Close();
  KIT_CO_TRY(st);
  co_return Sha256(got) == Sha256(data);
}

// 50 calls at once are streams of one connection and carry 100 MiB, every byte checked; a
// connection the server drops gives way to a new one, and closing the transport drops it.
TEST(GrpcLite, CallsShareOneConnection) {
  qv::testing::H2EchoServer server({});
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto t = Make(Options("grpc"), server.Port());
  ASSERT_TRUE(t);
  constexpr int kCalls = 50;
  // 104857600 / 50 gives exactly 2097152 bytes, 2 MiB per call.
  constexpr size_t kEach = (100u << 20) / kCalls;
  auto ok = kit::async::RunSync(kit::async::Context::Background(), [&]() -> Task<kit::Result<int>> {
    // There is room for each call's result, so TryPush succeeds even while nobody is popping. Each
    // task shares ownership of the channel.
    auto done = std::make_shared<kit::async::Channel<bool>>(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      std::string data(kEach, '\0');
      // The multiplier and offset depend on the call, so data delivered to the wrong stream fails
      // that call's comparison.
      for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(j * (i + 3) + i);
      kit::async::Spawn(kit::async::Runtime::Global().NextExecutor(),
                        [](ClientTransportPtr t, std::string data,
                           std::shared_ptr<kit::async::Channel<bool>> done) -> Task<void> {
                          auto r = co_await EchoCall(t, std::move(data));
                          // A failed call pushes false instead of nothing; the loop below expects
                          // exactly kCalls results and would otherwise wait forever.
                          done->TryPush(r && *r);
                        }(*t, std::move(data), done));
    }
    int good = 0;
    for (int i = 0; i < kCalls; ++i) {
      auto r = co_await done->Pop();
      if (r && *r) ++good;
    }
    co_return good;
  });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, kCalls);
  // Counts connections, not calls: calls that start while the first connection is still being set
  // up must wait for it rather than dial their own. It also stays open once they are done.
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(server.Open(), 1);

  // Polls for up to 10 seconds (200 times 50 ms), because the server notices closed connections
  // asynchronously.
  auto wait_open = [&](int want) {
    for (int i = 0; i < 200 && server.Open() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return server.Open() == want;
  };
  server.CutAll();
  ASSERT_TRUE(wait_open(0));
  auto again = Exchange(*t, "again", 5);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "again");
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_TRUE(wait_open(1));

  // No call is running any more, so closing the transport lets its connection go at once rather
  // than after the last call.
  EXPECT_TRUE((*t)->Close());
  EXPECT_TRUE(wait_open(0));
  // The closed transport still serves new calls, on a new connection.
  again = Exchange(*t, "third", 5);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(server.Accepted(), 3);
  server.Stop();
}

// A connection whose reads and writes the test can hold back: a held read takes what arrives
// (the server's end included) but hands it over only once released; a held write waits before
// the socket. Closing it lets both go.
class HeldConn final : public kit::net::WrapperConn {
 public:
  // A gate for one direction of the connection, with at most one waiter expected. `waiting` counts
  // the passes that found it shut and never goes down, so a test can see that an operation has
  // arrived.
  struct Valve {
    std::atomic<bool> held{false};
    std::atomic<int> waiting{0};
    kit::async::Channel<int> released{1};
    Task<bool> Pass() {
      if (held) ++waiting;
      bool open = true;
      // Checks `held` again after each token, since a token left over from an earlier Release must
      // not open a gate shut since. A closed channel yields no value and makes Pass return false.
      while (open && held) {
        auto got = co_await released.Pop();
        open = got.has_value();
      }
      co_return open;
    }
    void Hold() { held = true; }
    void Release() {
      // The flag is cleared before the token is pushed, so the woken waiter finds the gate open.
      // The token stays in the channel if Release comes between the waiter's check and its Pop, so
      // the wake-up is not lost.
      held = false;
      released.TryPush(1);
    }
  };
  explicit HeldConn(ConnPtr inner) : WrapperConn(std::move(inner)) {}
  Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await inner_->Read(b);
    const bool passed = co_await reads.Pass();
    // Whatever the inner read returned is dropped when the connection was closed during the hold.
    if (!passed) co_return kit::Fail(kit::ErrClosed);
    co_return n;
  }
  Task<kit::Status> Write(std::span<const std::byte> b) override {
    const bool passed = co_await writes.Pass();
    if (!passed) co_return kit::Fail(kit::ErrClosed);
    auto st = co_await inner_->Write(b);
    co_return st;
  }
  void Close() override {
    reads.released.Close();
    writes.released.Close();
    inner_->Close();
  }
  Valve reads, writes;
};

// Dials HeldConns and keeps them; the first one's writes are held from the start when asked.
class HoldingDialer final : public adapter::Dialer {
 public:
  explicit HoldingDialer(bool hold_first_writes) : hold_first_writes_(hold_first_writes) {}
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string, Socksaddr to) override {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr tcp, co_await kit::net::DialTcp(ctx, to));
    auto c = std::make_shared<HeldConn>(std::move(tcp));
    // Taken after the last co_await, so the mutex is not held across a suspension.
    std::lock_guard lock(mu_);
    // The gate is shut before the connection is handed out, so not a single byte of the first
    // connection can slip through. Later connections write freely.
    if (conns_.empty() && hold_first_writes_) c->writes.Hold();
    conns_.push_back(c);
    co_return ConnPtr(c);
  }
  Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail("unused");
  }
  std::shared_ptr<HeldConn> At(size_t i) {
    std::lock_guard lock(mu_);
    return conns_.at(i);
  }

 private:
  const bool hold_first_writes_;
  std::mutex mu_;
  std::vector<std::shared_ptr<HeldConn>> conns_;
};

// Blocks the test thread for up to 10 seconds while the runtime's executors go on working, then
// gives the condition one last check.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// Leaves the connection open for the test to use and close. The error of a failed dial is reduced
// to a null pointer.
ConnPtr Call(const ClientTransportPtr& t) {
  auto c = kit::async::RunSync(kit::async::Context::Background(),
                               [&]() { return t->DialContext(kit::async::Context::Background()); });
  return c ? *c : nullptr;
}

// Works like Exchange, but on a connection that is already open and stays open.
kit::Result<std::string> Echo(const ConnPtr& c, std::string data) {
  return kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> Task<kit::Result<std::string>> {
        KIT_CO_TRY(co_await c->Write(std::as_bytes(std::span(data))));
        std::string got(data.size(), '\0');
        KIT_CO_TRY(co_await kit::net::ReadFull(*c, std::as_writable_bytes(std::span(got))));
        co_return got;
      });
}

// The server has ended the connection, but the client's reader has not come to that end yet: the
// next call still goes out on a new connection.
TEST(GrpcLite, ACallNeverGoesOutOnAConnectionTheServerEnded) {
  qv::testing::H2EchoServer server({});
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto dialer = std::make_shared<HoldingDialer>(false);
  auto t = v2raygrpclite::NewClient(dialer, Socksaddr(kit::net::IpAddr::Loopback4(), server.Port()),
                                    {}, nullptr);
  ASSERT_TRUE(t);
  auto first = Call(*t);
  ASSERT_TRUE(first);
  ASSERT_EQ(Echo(first, "one").value_or(""), "one");
  first->Close();

  auto held = dialer->At(0);
  // The client's reader is already waiting inside the inner read. Holding now still catches it,
  // because HeldConn consults the gate only after that read returns. The hold has to come before
  // CutAll, or the end could slip past.
  held->reads.Hold();
  server.CutAll();
  // The end is in the client's hands, not yet handed on.
  ASSERT_TRUE(WaitFor([&] { return held->reads.waiting > 0; }));
  // Dialled while the client's HTTP/2 code has not yet been told of the end, so its own record of
  // the connection cannot be what steers this call to a new one.
  auto second = Call(*t);
  ASSERT_TRUE(second);
  held->reads.Release();
  auto got = Echo(second, "two");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "two");
  // Two accepted connections show that the second call did not go out on the first.
  EXPECT_EQ(server.Accepted(), 2);
  second->Close();
  server.Stop();
}

// A call the connection took, whose request had not yet left the client when the server ended
// the connection, goes out again on a new connection and carries on there. One whose request
// was already handed to the connection may have reached the server: it fails.
TEST(GrpcLite, ACallThatNeverLeftGoesOutAgainOnANewConnection) {
  qv::testing::H2EchoServer server({});
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto dialer = std::make_shared<HoldingDialer>(true);
  auto t = v2raygrpclite::NewClient(dialer, Socksaddr(kit::net::IpAddr::Loopback4(), server.Port()),
                                    {}, nullptr);
  ASSERT_TRUE(t);
  // The first call's request is handed to the connection and held before the socket ...
  auto sent = Call(*t);
  // The dial succeeds although its request is still stuck behind the gate: opening a call does not
  // wait for the server's answer.
  ASSERT_TRUE(sent);
  auto held = dialer->At(0);
  ASSERT_TRUE(WaitFor([&] { return held->writes.waiting > 0; }));
  // ... so the second one's waits behind it, and the server ends the connection.
  auto waiting = Call(*t);
  ASSERT_TRUE(waiting);
  // The client's connect can finish in the kernel before the server accepts. Cutting earlier could
  // miss the connection.
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() == 1; }));
  server.CutAll();
  // Both the resent request and this data go through the dialer's second connection, whose writes
  // are not held.
  auto got = Echo(waiting, std::string(100000, 'w'));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::string(100000, 'w'));
  EXPECT_EQ(server.Accepted(), 2);
  // This request was already handed to the connection, so resending it could run the call twice.
  EXPECT_FALSE(Echo(sent, "lost"));
  sent->Close();
  waiting->Close();
  server.Stop();
}

TEST(GrpcLite, MessageFramingAndPath) {
  namespace g = v2raygrpclite;
  // The 32-bit length covers the key byte, the varint and the payload: 1 + 1 + 100 is 102, or
  // 0x66. An empty payload still needs the key and a zero varint, hence 2.
  EXPECT_EQ(g::MessageHeader(100), qv::testing::Unhex("00 00000066 0a 64"));
  EXPECT_EQ(g::MessageHeader(300), qv::testing::Unhex("00 0000012f 0a ac02"));
  EXPECT_EQ(g::MessageHeader(0), qv::testing::Unhex("00 00000002 0a 00"));
  EXPECT_EQ(g::CallPath("a/b"), "/a%2Fb/Tun");
  // An empty service name keeps its place as an empty segment, which gives two slashes.
  EXPECT_EQ(g::CallPath(""), "//Tun");
  EXPECT_EQ(g::CallPath("x y$&+:=@~"), "/x%20y$&+:=@~/Tun");
}

// The 3-byte buffer splits "hello" into "hel" and "lo". The second read stops at the end of the
// message instead of filling up from the next, and the empty message between them yields no
// zero-length read. The bars mark where each read ended.
TEST(GrpcLite, ReadsMessagesInPiecesAndSkipsEmptyOnes) {
  auto mem = std::make_shared<qv::testing::MemConn>();
  mem->Feed(v2raygrpclite::MessageHeader(5) + "hello" + v2raygrpclite::MessageHeader(0) +
            v2raygrpclite::MessageHeader(2) + "ok");
  auto gun = v2raygrpclite::NewGunConn(mem);
  auto got = kit::async::RunSync(kit::async::Context::Background(),
                                 [&]() -> Task<kit::Result<std::string>> {
                                   std::string all;
                                   std::array<std::byte, 3> b;
                                   for (;;) {
                                     auto n = co_await gun->Read(b);
                                     if (!n) break;
                                     all += Str(std::span(b).first(*n)) + "|";
                                   }
                                   co_return all;
                                 });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hel|lo|ok|");
  const std::string payload = "abc";
  ASSERT_TRUE(kit::async::RunSync(kit::async::Context::Background(),
                                  [&]() { return gun->Write(std::as_bytes(std::span(payload))); }));
  // Comparing the first write with header and payload together shows that both leave in a single
  // write.
  EXPECT_EQ(mem->Writes().at(0), v2raygrpclite::MessageHeader(3) + "abc");
}

}  // namespace
}  // namespace pelorix::transport::v2ray
