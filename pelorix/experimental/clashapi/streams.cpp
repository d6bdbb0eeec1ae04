/*
 * Serves the routes whose answer goes on over time, after Session has checked the request and
 * handed over the connection. RunStream validates the query first, then Open picks a Sink, and a
 * loop sends one JSON document after another until Send fails or the wait is cancelled. The order
 * matters: once Open has succeeded the status line is gone, so an error reply through Answer is
 * possible only before it.
 */
#include "pelorix/experimental/clashapi/streams.h"

#include "kit/async/timer.h"
#include "kit/http/websocket.h"
#include "pelorix/log/level.h"

namespace pelorix::experimental::clashapi {

namespace asio = boost::asio;
using kit::http::ServerConn;

bool IsStream(Route route) {
  return route == Route::kLogs || route == Route::kTraffic || route == Route::kMemory ||
         route == Route::kGetConnections;
}

namespace {

// Where the documents go: WebSocket text frames, or chunks of one HTTP body.
class Sink {
 public:
  virtual ~Sink() = default;
  // False means the document could not be written, and the loops in RunStream take that as the end
  // of the stream.
  virtual asio::awaitable<bool> Send(std::string doc) = 0;
  virtual void Close() = 0;
};

class WebSocketSink final : public Sink {
 public:
  explicit WebSocketSink(std::unique_ptr<kit::http::ServerWebSocket> ws) : ws_(std::move(ws)) {}
  asio::awaitable<bool> Send(std::string doc) override {
    auto sent = co_await ws_->WriteText(std::move(doc));
    co_return sent.has_value();
  }
  void Close() override { ws_->Close(); }

 private:
  std::unique_ptr<kit::http::ServerWebSocket> ws_;
};

class ChunkedSink final : public Sink {
 public:
  explicit ChunkedSink(std::shared_ptr<ServerConn> conn) : conn_(std::move(conn)) {}
  asio::awaitable<bool> Start(const std::vector<std::pair<std::string, std::string>>& cors) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [k, v] : cors) head += k + ": " + v + "\r\n";
    head += "\r\n";
    auto sent = co_await conn_->WriteRaw(std::move(head));
    co_return sent.has_value();
  }
  asio::awaitable<bool> Send(std::string doc) override {
    // The size is in hex, so a document of 26 bytes is preceded by 1a. An empty document would
    // read as the chunk that ends the body; Doc avoids this because its text has at least the
    // newline.
    std::string chunk = fmt::format("{:x}\r\n", doc.size()) + doc + "\r\n";
    auto sent = co_await conn_->WriteRaw(std::move(chunk));
    co_return sent.has_value();
  }
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<ServerConn> conn_;
};

// Replies once and closes, since Session reads no more requests after a stream route. The write's
// result can be ignored because the close follows either way. cors is a reference, so the caller
// has to await this at once.
asio::awaitable<void> Answer(std::shared_ptr<ServerConn> conn, unsigned version, Response r,
                             const std::vector<std::pair<std::string, std::string>>& cors) {
  kit::http::ServerResponse res;
  res.status = r.status;
  if (!r.content_type.empty()) res.header.Set("Content-Type", r.content_type);
  for (const auto& [k, v] : cors) res.header.Set(k, v);
  res.body = std::move(r.body);
  res.keep_alive = false;
  (void)co_await conn->Write(res, version);
  conn->Close();
}

// Upgrades or starts the chunked body; null when the client is gone.
asio::awaitable<std::unique_ptr<Sink>> Open(std::shared_ptr<ServerConn> conn,
                                            const kit::http::ServerRequest& hreq,
                                            const Request& req,
                                            const std::vector<std::pair<std::string, std::string>>& cors) {
  // The cors headers go only into the chunked reply; the WebSocket handshake is left to Accept.
  if (req.IsWebSocket()) {
    auto ws = co_await kit::http::ServerWebSocket::Accept(conn, hreq);
    if (!ws) co_return nullptr;
    co_return std::make_unique<WebSocketSink>(std::move(*ws));
  }
  auto chunked = std::make_unique<ChunkedSink>(conn);
  if (!co_await chunked->Start(cors)) co_return nullptr;
  co_return std::unique_ptr<Sink>(std::move(chunked));
}

std::string Doc(const kit::json::OrderedJson& j) { return trafficontrol::WriteJSON(j) + "\n"; }

}  // namespace

asio::awaitable<void> RunStream(std::shared_ptr<Server> server, std::shared_ptr<ServerConn> conn,
                                kit::http::ServerRequest hreq, Request req, Matched m,
                                std::vector<std::pair<std::string, std::string>> cors) {
  auto ctx = kit::async::WithCancel(kit::async::Context::Background());
  // Cancels ctx on every way out, including when the coroutine is destroyed while suspended.
  struct CancelOnExit {
    kit::async::ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } cancel{ctx};
  const auto& traffic = server->TrafficManager();

  if (m.route == Route::kGetConnections) {
    if (!req.IsWebSocket()) {
      // Named first: g++ 12 mishandles temporaries inside a co_await's arguments.
      Response snapshot{200, "application/json", Doc(traffic->TakeSnapshot().ToJSON()), {}};
      co_await Answer(conn, hreq.version, std::move(snapshot), cors);
      co_return;
    }
    // Milliseconds between snapshots, from 1 to 86400000 (one day). interval=250 waits a quarter
    // of a second after each send, while interval=0 or text that is not a number gets 400.
    int64_t interval = 1000;
    if (m.query.Has("interval")) {
      auto v = ParseInteger(m.query.Get("interval"), INT64_MIN, INT64_MAX);
      // Zero, negative or absurd periods would spin or never fire.
      if (!v || *v <= 0 || *v > 86400000) {
        Response invalid = JSONError(400, "Body invalid");
        co_await Answer(conn, hreq.version, std::move(invalid), cors);
        co_return;
      }
      interval = *v;
    }
    auto sink = co_await Open(conn, hreq, req, cors);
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
    auto sink = co_await Open(conn, hreq, req, cors);
    if (!sink) co_return;
    // Starting point for the differences, kept per client. If the upload total goes from 1000 to
    // 1500 during the first second, the client gets up 500, and 1500 becomes the next starting
    // point.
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
        // The first document reports 0 without measuring; later ones take a whole snapshot just
        // for its memory figure.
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
    co_await Answer(conn, hreq.version, std::move(invalid), cors);
    co_return;
  }
  // Subscribes before Open so that a missing log source can still be answered with 204.
  auto sub = server->Logs() ? server->Logs()->Subscribe()
                            : kit::Result<log::SubscriptionPtr>(kit::Fail("no log factory"));
  if (!sub) {
    Response none{204, "", "", {}};
    co_await Answer(conn, hreq.version, std::move(none), cors);
    co_return;
  }
  auto sink = co_await Open(conn, hreq, req, cors);
  if (sink) {
    for (;;) {
      // Closed is looked at only when nothing is queued, so entries left in a closed subscription
      // are still sent.
      auto entry = (*sub)->TryPop();
      if (!entry) {
        if ((*sub)->Closed()) break;
        // The subscription offers no awaitable wait: look again shortly.
        if (!co_await kit::async::Sleep(ctx, std::chrono::milliseconds(50))) break;
        continue;
      }
      // Levels compare by value: an entry equal to the requested level passes, a greater one is
      // skipped.
      if (entry->level > *level) continue;
      kit::json::OrderedJson j = kit::json::OrderedJson::object();
      j["type"] = std::string(log::FormatLevel(entry->level));
      j["payload"] = entry->message;
      std::string doc = Doc(j);
      if (!co_await sink->Send(std::move(doc))) break;
    }
    sink->Close();
  }
  // Also reached when Open failed, so the subscription does not outlive the client. Logs() is not
  // null here, since sub came from it.
  server->Logs()->UnSubscribe(*sub);
}

}  // namespace pelorix::experimental::clashapi
