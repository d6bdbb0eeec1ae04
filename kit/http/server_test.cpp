// The server side of HTTP/1.1 and its WebSocket upgrade, against blocking clients on loopback.
#include "kit/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/http/websocket.h"
#include "tests/support/ports.h"
#include "tests/support/ws_client.h"

namespace kit::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Listens on a free loopback port and runs `serve` on the first connection accepted, on one of
// the runtime's loops. The destructor waits for `serve` to end.
class OneConnServer {
 public:
  using Serve = std::function<Task<void>(std::shared_ptr<ServerConn>)>;

  explicit OneConnServer(Serve serve) {
    auto port = qv::testing::FreeTcpPort();
    if (!port) return;
    port_ = *port;
    std::promise<bool> listening;
    auto ready = listening.get_future();
    asio::co_spawn(async::Runtime::Global().NextExecutor(),
                   Run(port_, std::move(serve), std::move(listening)),
                   [done = done_](std::exception_ptr) { done->set_value(); });
    if (!ready.get()) port_ = 0;
  }
  ~OneConnServer() {
    // Bounded, so a broken server fails the test instead of hanging it.
    if (done_->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not finish";
    }
  }
  uint16_t Port() const { return port_; }

 private:
  static Task<void> Run(uint16_t port, Serve serve, std::promise<bool> listening) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    listening.set_value(!ec);
    if (ec) co_return;
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_await serve(std::make_shared<ServerConn>(std::move(socket)));
  }

  uint16_t port_ = 0;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
};

// Sends `bytes`, closes the sending side and returns everything the server answers.
std::string Exchange(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

struct ExchangeCase {
  const char* name;
  std::string request;
  ServerResponse response;
  // What the server read.
  unsigned version;
  std::string method, target, header_name, header_value, body;
  bool keep_alive;
  // What the client got: the start, pieces it contains and pieces it must not contain.
  std::string answer_start;
  std::vector<std::string> answer_has, answer_lacks;
};

TEST(ServerConn, ReadsRequestsAndWritesAnswers) {
  ServerResponse ok{200, {}, "hello", true};
  ok.header.Add("Content-Type", "text/plain");
  ServerResponse created{201, {}, "made", false};
  ServerResponse empty{204, {}, "dropped", true};
  const std::vector<ExchangeCase> cases = {
      {"HTTP/1.1 kept alive", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-Name: v1\r\n\r\n", ok, 11,
       "GET", "/a?b=1", "X-Name", "v1", "", true, "HTTP/1.1 200 OK\r\n",
       {"Content-Length: 5\r\n", "Content-Type: text/plain\r\n", "\r\n\r\nhello"},
       {"Connection: close"}},
      {"HTTP/1.0 with a body", "POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", created, 10,
       "POST", "/p", "Content-Length", "3", "abc", false, "HTTP/1.0 201 Created\r\n",
       {"Content-Length: 4\r\n", "\r\n\r\nmade"}, {}},
      {"204 sends no body", "DELETE /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", empty,
       11, "DELETE", "/x", "Connection", "close", "", false, "HTTP/1.1 204 No Content\r\n", {},
       {"dropped", "Content-Length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ServerRequest> seen;
    bool second_read_failed = false;
    std::string answer;
    {
      OneConnServer server([&](std::shared_ptr<ServerConn> conn) -> Task<void> {
        auto req = co_await conn->Read();
        if (!req) co_return;
        seen.push_back(*req);
        auto written = co_await conn->Write(c.response, req->version);
        if (!written) co_return;
        // The client sent one request and closed its side: the next read fails.
        auto next = co_await conn->Read();
        second_read_failed = !next;
        conn->Close();
      });
      ASSERT_NE(server.Port(), 0);
      answer = Exchange(server.Port(), c.request);
    }
    ASSERT_EQ(seen.size(), 1u);
    const ServerRequest& r = seen[0];
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header.Get(c.header_name), c.header_value);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.keep_alive, c.keep_alive);
    EXPECT_TRUE(second_read_failed);
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << answer;
    for (const auto& piece : c.answer_has) EXPECT_NE(answer.find(piece), std::string::npos) << piece;
    for (const auto& piece : c.answer_lacks) {
      EXPECT_EQ(answer.find(piece), std::string::npos) << piece << " in " << answer;
    }
  }
}

TEST(ServerConn, RefusesBadRequests) {
  const std::string big_header(2000, 'h');
  const struct {
    const char* name;
    std::string request;
    ServerLimits limits;
  } cases[] = {
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", {}},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       {.header_bytes = 1024, .body_bytes = 10}},
      {"header over the limit", "GET / HTTP/1.1\r\nX-Big: " + big_header + "\r\n\r\n",
       {.header_bytes = 1024, .body_bytes = 10}},
      {"closed before a whole request", "GET / HTTP/1.1\r\nHost:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Status> outcome;
    {
      OneConnServer server([&](std::shared_ptr<ServerConn> conn) -> Task<void> {
        auto req = co_await conn->Read(c.limits);
        outcome = req ? Ok() : Status(Fail(req.error()));
        conn->Close();
      });
      ASSERT_NE(server.Port(), 0);
      EXPECT_EQ(Exchange(server.Port(), c.request), "");
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
  }
}

TEST(ServerWebSocket, SendsOneFramePerMessageUntilTheConnectionCloses) {
  bool accepted = false, write_after_close_failed = false;
  {
    OneConnServer server([&](std::shared_ptr<ServerConn> conn) -> Task<void> {
      auto req = co_await conn->Read();
      if (!req) co_return;
      auto ws = co_await ServerWebSocket::Accept(conn, *req);
      if (!ws) co_return;
      accepted = true;
      for (const char* doc : {"first document", "second"}) {
        auto sent = co_await (*ws)->WriteText(doc);
        if (!sent) co_return;
      }
      const std::string large(70000, 'x');  // a 64-bit length
      auto sent = co_await (*ws)->WriteText(large);
      if (!sent) co_return;
      conn->Close();
      auto after = co_await (*ws)->WriteText("late");
      write_after_close_failed = !after;
    });
    ASSERT_NE(server.Port(), 0);
    qv::testing::WsClient client(server.Port(), "/stream");
    const std::string head = client.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_EQ(client.Frame(), "first document");
    EXPECT_EQ(client.Frame(), "second");
    EXPECT_EQ(client.Frame(), std::string(70000, 'x'));
    EXPECT_EQ(client.Frame(), "");  // closed
  }
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(write_after_close_failed);
}

TEST(ServerWebSocket, RefusesARequestWithoutUpgrade) {
  std::optional<bool> accepted;
  std::string answer;
  {
    OneConnServer server([&](std::shared_ptr<ServerConn> conn) -> Task<void> {
      auto req = co_await conn->Read();
      if (!req) co_return;
      auto ws = co_await ServerWebSocket::Accept(conn, *req);
      accepted = ws.has_value();
      conn->Close();
    });
    ASSERT_NE(server.Port(), 0);
    answer = Exchange(server.Port(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(*accepted);
  EXPECT_EQ(answer.find("101"), std::string::npos) << answer;
}

}  // namespace
}  // namespace kit::http
