#include "pelorix/experimental/clashapi/streams.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kit/async/timer.h"
#include "pelorix/log/level.h"

namespace pelorix::experimental::clashapi {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

bool IsStream(Route route) {
  return route == Route::kLogs || route == Route::kTraffic || route == Route::kMemory ||
         route == Route::kGetConnections;
}

namespace {

// Where the documents go: WebSocket text frames, or chunks of one HTTP body.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual asio::awaitable<bool> Send(std::string doc) = 0;
  virtual void Close() = 0;
};

class WebSocketSink final : public Sink {
 public:
  explicit WebSocketSink(std::shared_ptr<tcp::socket> sock) : ws_(std::move(*sock)) {}
  asio::awaitable<bool> Accept(const http::request<http::string_body>& req) {
    boost::system::error_code ec;
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    ws_.text(true);
    ws_.auto_fragment(false);  // one document, one frame
    co_return !ec;
  }
  asio::awaitable<bool> Send(std::string doc) override {
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(doc), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void Close() override {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

class ChunkedSink final : public Sink {
 public:
  explicit ChunkedSink(std::shared_ptr<tcp::socket> sock) : sock_(std::move(sock)) {}
  asio::awaitable<bool> Start(const std::vector<std::pair<std::string, std::string>>& cors) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [k, v] : cors) head += k + ": " + v + "\r\n";
    head += "\r\n";
    co_return co_await Write(std::move(head));
  }
  asio::awaitable<bool> Send(std::string doc) override {
    std::string chunk = fmt::format("{:x}\r\n", doc.size()) + doc + "\r\n";
    co_return co_await Write(std::move(chunk));
  }
  void Close() override {
    boost::system::error_code ec;
    sock_->shutdown(tcp::socket::shutdown_both, ec);
    sock_->close(ec);
  }

 private:
  asio::awaitable<bool> Write(std::string bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(*sock_, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  std::shared_ptr<tcp::socket> sock_;
};

asio::awaitable<void> Answer(std::shared_ptr<tcp::socket> sock, unsigned version, Response r,
                             const std::vector<std::pair<std::string, std::string>>& cors) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : cors) res.set(k, v);
  if (r.status != 204) res.body() = r.body;
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(*sock, res, asio::redirect_error(asio::use_awaitable, ec));
  sock->close(ec);
}

// Upgrades or starts the chunked body; null when the client is gone.
asio::awaitable<std::unique_ptr<Sink>> Open(std::shared_ptr<tcp::socket> sock,
                                            const http::request<http::string_body>& breq,
                                            const Request& req,
                                            const std::vector<std::pair<std::string, std::string>>& cors) {
  if (req.IsWebSocket()) {
    auto ws = std::make_unique<WebSocketSink>(sock);
    if (!co_await ws->Accept(breq)) co_return nullptr;
    co_return std::unique_ptr<Sink>(std::move(ws));
  }
  auto chunked = std::make_unique<ChunkedSink>(sock);
  if (!co_await chunked->Start(cors)) co_return nullptr;
  co_return std::unique_ptr<Sink>(std::move(chunked));
}

std::string Doc(const kit::json::OrderedJson& j) { return trafficontrol::WriteJSON(j) + "\n"; }

}  // namespace

asio::awaitable<void> RunStream(std::shared_ptr<Server> server, std::shared_ptr<tcp::socket> sock,
                                http::request<http::string_body> breq, Request req, Matched m,
                                std::vector<std::pair<std::string, std::string>> cors) {
  auto ctx = kit::async::WithCancel(kit::async::Context::Background());
  struct CancelOnExit {
    kit::async::ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } cancel{ctx};
  const auto& traffic = server->TrafficManager();

  if (m.route == Route::kGetConnections) {
    if (!req.IsWebSocket()) {
      // Named first: g++ 12 mishandles temporaries inside a co_await's arguments.
      Response snapshot{200, "application/json", Doc(traffic->TakeSnapshot().ToJSON()), {}};
      co_await Answer(sock, breq.version(), std::move(snapshot), cors);
      co_return;
    }
    int64_t interval = 1000;
    if (m.query.Has("interval")) {
      auto v = ParseInteger(m.query.Get("interval"), INT64_MIN, INT64_MAX);
      // Zero, negative or absurd periods would spin or never fire.
      if (!v || *v <= 0 || *v > 86400000) {
        Response invalid = JSONError(400, "Body invalid");
        co_await Answer(sock, breq.version(), std::move(invalid), cors);
        co_return;
      }
      interval = *v;
    }
    auto sink = co_await Open(sock, breq, req, cors);
    if (!sink) co_return;
    for (;;) {
      std::string doc = Doc(traffic->TakeSnapshot().ToJSON());
      if (!co_await sink->Send(std::move(doc))) break;
      if (!co_await kit::async::Sleep(ctx, std::chrono::milliseconds(interval))) break;
    }
    sink->Close();
    co_return;
  }

  if (m.route == Route::kTraffic || m.route == Route::kMemory) {
    auto sink = co_await Open(sock, breq, req, cors);
    if (!sink) co_return;
    auto [up, down] = traffic->Total();
    bool first = true;
    for (;;) {
      if (!co_await kit::async::Sleep(ctx, std::chrono::seconds(1))) break;
      kit::json::OrderedJson j = kit::json::OrderedJson::object();
      if (m.route == Route::kTraffic) {
        auto [nu, nd] = traffic->Total();
        j["up"] = nu - up;
        j["down"] = nd - down;
        std::string doc = Doc(j);
        if (!co_await sink->Send(std::move(doc))) break;
        up = nu;
        down = nd;
      } else {
        uint64_t inuse = 0;
        if (!first) inuse = traffic->TakeSnapshot().memory;
        first = false;
        j["inuse"] = inuse;
        j["oslimit"] = 0;
        std::string doc = Doc(j);
        if (!co_await sink->Send(std::move(doc))) break;
      }
    }
    sink->Close();
    co_return;
  }

  // Logs.
  std::string level_text = m.query.Get("level");
  if (level_text.empty()) level_text = "info";
  auto level = log::ParseLevel(level_text);
  if (!level) {
    Response invalid = JSONError(400, "Body invalid");
    co_await Answer(sock, breq.version(), std::move(invalid), cors);
    co_return;
  }
  auto sub = server->Logs() ? server->Logs()->Subscribe()
                            : kit::Result<log::SubscriptionPtr>(kit::Fail("no log factory"));
  if (!sub) {
    Response none{204, "", "", {}};
    co_await Answer(sock, breq.version(), std::move(none), cors);
    co_return;
  }
  auto sink = co_await Open(sock, breq, req, cors);
  if (sink) {
    for (;;) {
      auto entry = (*sub)->TryPop();
      if (!entry) {
        if ((*sub)->Closed()) break;
        // The subscription offers no awaitable wait: look again shortly.
        if (!co_await kit::async::Sleep(ctx, std::chrono::milliseconds(50))) break;
        continue;
      }
      if (entry->level > *level) continue;
      kit::json::OrderedJson j = kit::json::OrderedJson::object();
      j["type"] = std::string(log::FormatLevel(entry->level));
      j["payload"] = entry->message;
      std::string doc = Doc(j);
      if (!co_await sink->Send(std::move(doc))) break;
    }
    sink->Close();
  }
  server->Logs()->UnSubscribe(*sub);
}

}  // namespace pelorix::experimental::clashapi
