/*
 * Builds the control server from its options, answers its HTTP clients and wraps routed
 * connections in traffic trackers. New checks the options and collects weak handles to the
 * instance's parts; Start restores the stored mode at kStart and opens the listener at
 * kFinishStart. Accept then spawns a Session per socket, and Session puts each request through
 * origin, preflight and authorization checks before RunStream or Handle sees it. Close and the
 * sessions meet in Listener, under its mutex. Both coroutines hold the server by shared pointer,
 * so once listening it lives until Close has ended them.
 */
#include "pelorix/experimental/clashapi/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>

#include "kit/async/runtime.h"
#include "kit/http/server.h"
#include "kit/net/addr.h"
#include "kit/text/text.h"
#include "kit/url/url.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/urltest/urltest.h"
#include "pelorix/experimental/clashapi/streams.h"

namespace pelorix::experimental::clashapi {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {


// Host names are not resolved: apart from the literal localhost, text that does not parse as an IP
// address counts as not loopback.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = kit::net::IpAddr::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace

struct Server::Listener {
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::string address;
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> closers;  // of the open sessions
  bool closed = false;

  explicit Listener(asio::any_io_executor e) : ex(e), acceptor(e) {}
  // Returns the id to pass to Untrack, starting at 1. A session that registers after Close is
  // closed on the spot and gets 0, which no entry uses, so its later Untrack erases nothing. The
  // closer may run with mu held and so must not call back into Track or Untrack.
  uint64_t Track(std::function<void()> closer) {
    std::lock_guard lock(mu);
    if (closed) {
      closer();
      return 0;
    }
    closers[next] = std::move(closer);
    return next++;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lock(mu);
    closers.erase(id);
  }
};

kit::Result<std::shared_ptr<Server>> Server::New(adapter::ContextPtr ctx, log::Factory* logs,
                                                 option::ClashAPIOptions options) {
  std::shared_ptr<Server> s(new Server());
  // Set before the first failing return, because dropping the half-built server runs the
  // destructor, and Close uses ctx_ without a null check.
  s->ctx_ = kit::async::WithCancel(ctx);
  s->traffic_ = trafficontrol::Manager::New(adapter::RegistryOf(ctx));
  const adapter::ServicesPtr instance = adapter::ServicesOf(ctx);
  s->services_ = Services{instance->outbounds.lock(), instance->endpoints.lock(),
                          instance->router.lock(), instance->dns_router.lock(),
                          instance->cache_file.lock()};
  s->logs_ = logs;
  s->logger_ = logs ? logs->NewLogger("clash-api") : log::NopFactory()->Logger();
  if (auto h = instance->url_test_history.lock()) {
    s->history_ = std::move(h);
  } else {
    s->history_ = std::make_shared<common::urltest::HistoryStorage>();
  }
  const std::string default_mode = options.default_mode.empty() ? "Rule" : options.default_mode;
  s->mode_list_ = options.mode_list;
  // Keeps the default mode a member of mode_list_. With no default and a list of Global and
  // Direct, the list becomes Rule, Global, Direct. The search is case-sensitive, so a default of
  // rule beside a listed Rule becomes a second entry.
  if (std::find(s->mode_list_.begin(), s->mode_list_.end(), default_mode) ==
      s->mode_list_.end()) {
    s->mode_list_.insert(s->mode_list_.begin(), default_mode);
  }
  s->mode_ = default_mode;
  if (options.store_mode || options.store_selected || options.store_fakeip ||
      !options.cache_file.empty() || !options.cache_id.empty()) {
    return kit::Fail(
        "cache_file and related fields in Clash API is deprecated in Pelorix 1.8.0, use "
        "experimental.cache_file instead.");
  }
  if (!options.external_controller.empty()) {
    auto hp = kit::url::SplitHostPort(options.external_controller);
    if (!hp) return kit::Fail(kit::Wrapf(hp.error(), "external_controller"));
    // Anyone who reaches the API steers the instance: beyond loopback it needs a secret.
    if (!IsLoopbackHost(hp->host) && options.secret.empty()) {
      return kit::Fail("external_controller " + options.external_controller +
                       " is not a loopback address: a secret is required");
    }
  }
  s->policy_.secret = options.secret;
  s->policy_.allowed_origins.assign(options.access_control_allow_origin.begin(),
                                    options.access_control_allow_origin.end());
  s->policy_.allow_private_network = options.access_control_allow_private_network;
  if (!options.external_ui.empty()) s->external_ui_ = kit::text::ExpandEnv(options.external_ui);
  s->options_ = std::move(options);
  return s;
}

Server::~Server() { (void)Close(); }

std::string Server::Mode() const {
  std::lock_guard lock(mode_mu_);
  return mode_;
}

// An exact match wins; otherwise the first entry equal without regard to case is taken, in the
// list's spelling. With rule and Rule both listed, Rule selects the second and RULE the first. An
// unknown name changes nothing. mode_list_ needs no lock here because only New writes it.
void Server::SetMode(const std::string& requested) {
  std::string mode;
  for (const auto& m : mode_list_) {
    if (m == requested) mode = m;
  }
  if (mode.empty()) {
    for (const auto& m : mode_list_) {
      if (mode.empty() && m.size() == requested.size() &&
          std::equal(m.begin(), m.end(), requested.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        mode = m;
      }
    }
  }
  if (mode.empty()) return;
  {
    // The lock covers just the compare and the write, so the cache calls below do not hold up
    // Mode(). Asking for the current mode returns here and leaves the DNS cache and the stored
    // mode alone.
    std::lock_guard lock(mode_mu_);
    if (mode == mode_) return;
    mode_ = mode;
  }
  if (auto dns = services_.dns.lock()) dns->ClearCache();
  if (auto cache = services_.cache.lock()) {
    if (auto st = cache->StoreMode(mode); !st) logger_->Error("save mode: ", st.error().Message());
  }
  logger_->Info("updated mode: ", mode);
}

// Takes over conn and returns the tracker to be used in its place. The outbound manager is pinned
// only for this call, and its pointer is null once the manager is gone.
adapter::ConnPtr Server::RoutedConnection(const adapter::ContextPtr&, adapter::ConnPtr conn,
                                          const adapter::InboundContext& metadata,
                                          const adapter::Rule* rule,
                                          const adapter::Outbound& outbound) {
  return trafficontrol::NewTCPTracker(std::move(conn), traffic_, metadata,
                                      services_.outbounds.lock().get(), rule, &outbound);
}

adapter::PacketConnPtr Server::RoutedPacketConnection(const adapter::ContextPtr&,
                                                      adapter::PacketConnPtr conn,
                                                      const adapter::InboundContext& metadata,
                                                      const adapter::Rule* rule,
                                                      const adapter::Outbound& outbound) {
  return trafficontrol::NewUDPTracker(std::move(conn), traffic_, metadata,
                                      services_.outbounds.lock().get(), rule, &outbound);
}

std::string Server::Address() const { return listener_ ? listener_->address : ""; }

namespace {

kit::http::ServerResponse ToHTTP(const Response& r, bool keep_alive) {
  kit::http::ServerResponse res;
  res.status = r.status;
  if (!r.content_type.empty()) res.header.Set("Content-Type", r.content_type);
  for (const auto& [k, v] : r.header) res.header.Set(k, v);
  res.body = r.body;
  res.keep_alive = keep_alive;
  return res;
}

Response Plain(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

}  // namespace

Response JSONError(int status, const std::string& message) {
  kit::json::OrderedJson j = kit::json::OrderedJson::object();
  j["message"] = message;
  return Response{status, "application/json", trafficontrol::WriteJSON(j) + "\n", {}};
}

// Reads requests on one connection and answers them; a stream takes the connection over.
static asio::awaitable<void> Session(std::shared_ptr<Server> server, AccessPolicy policy,
                                     std::shared_ptr<Server::Listener> listener,
                                     tcp::socket socket) {
  auto conn = std::make_shared<kit::http::ServerConn>(std::move(socket));
  auto ex = conn->Socket().get_executor();
  // post never runs its task inline, so the connection is closed on its own executor whichever
  // thread calls Server::Close. The closer holds a reference to conn, which is why the session
  // must Untrack itself at the end.
  const uint64_t id = listener->Track([conn, ex] { asio::post(ex, [conn] { conn->Close(); }); });
  for (;;) {
    auto hreq = co_await conn->Read({.header_bytes = 64 * 1024, .body_bytes = 1 << 20});
    if (!hreq) break;
    Request req;
    req.method = hreq->method;
    req.target = hreq->target;
    for (const auto& [field, value] : hreq->header.Fields()) {
      std::string name = field;
      // Names are lowered because the checks below look them up in lower case. When a field
      // repeats, the last value replaces the earlier ones.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      req.header[name] = value;
    }
    req.body = hreq->body;
    const bool keep = hreq->keep_alive;
    Matched m = MatchRoute(req.method, req.target, !server->ExternalUI().empty());

    // Cross-origin layer, in front of everything.
    std::vector<std::pair<std::string, std::string>> cors;
    // A refused origin gets 403 even with the right secret. An allowed one is echoed back, with
    // Vary so that caches keep answers for different origins apart. Any other outcome adds no
    // headers and the request goes on.
    const OriginCheck origin = CheckOrigin(req, policy);
    Response res;
    bool answered = false;
    if (origin == OriginCheck::kRefused) {
      res = JSONError(403, "Forbidden origin");
      answered = true;
    } else if (origin == OriginCheck::kAllowed) {
      cors.emplace_back("Access-Control-Allow-Origin", req.Header("origin"));
      cors.emplace_back("Vary", "Origin");
    }
    // Browsers send a preflight without credentials, so it has to be answered before the secret is
    // checked. Without an allowed origin it still gets 200 but no Access-Control headers, which a
    // browser takes as a no.
    if (!answered && req.method == "OPTIONS" &&
        !req.Header("access-control-request-method").empty()) {
      res = Response{200, "", "", {}};
      if (origin == OriginCheck::kAllowed) {
        res.header = cors;
        res.header.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
        res.header.emplace_back("Access-Control-Allow-Headers",
                                "Content-Type, Authorization, Origin");
        res.header.emplace_back("Access-Control-Max-Age", "300");
        if (policy.allow_private_network &&
            req.Header("access-control-request-private-network") == "true") {
          res.header.emplace_back("Access-Control-Allow-Private-Network", "true");
        }
      }
      answered = true;
    }
    // Runs before the route is looked at, so without credentials an unknown path also answers 401
    // unless its match is marked open.
    if (!answered && !m.open && !Authorized(req, m.query, policy.secret)) {
      res = JSONError(401, "Unauthorized");
      answered = true;
    }
    if (!answered && IsStream(m.route)) {
      // The stream owns the connection from here on.
      co_await RunStream(server, conn, *hreq, req, m, cors);
      break;
    }
    if (!answered) {
      if (m.route == Route::kNotFound) {
        res = Plain(404, "404 page not found\n");
      } else if (m.route == Route::kMethodNotAllowed) {
        res = Plain(405, "405 method not allowed\n");
      } else {
        auto rctx = kit::async::WithCancel(kit::async::Context::Background());
        res = co_await server->Handle(rctx, req, m);
        rctx->Cancel();
      }
    }
    // Error replies carry these headers too; without them a page from an allowed origin could not
    // read a 401 or 404.
    for (const auto& h : cors) res.header.push_back(h);
    const kit::http::ServerResponse out = ToHTTP(res, keep);
    auto written = co_await conn->Write(out, hreq->version);
    if (!written || !keep) break;
  }
  conn->Close();
  listener->Untrack(id);
}

static asio::awaitable<void> Accept(std::shared_ptr<Server> server, AccessPolicy policy,
                                    std::shared_ptr<Server::Listener> listener,
                                    log::ContextLoggerPtr logger) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await listener->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Close shuts the acceptor from a posted task. A waiting accept then ends with
    // operation_aborted, while one that had already completed finds the acceptor closed; both end
    // the loop without logging.
    if (!listener->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      logger->Error("external controller serve error: ", ec.message());
      co_return;
    }
    asio::co_spawn(listener->ex, Session(server, policy, listener, std::move(socket)),
                   asio::detached);
  }
}

// Stages other than the two handled here do nothing. Without external_controller there is no
// listener, but the server still keeps the mode and tracks connections. The object must be owned
// by a shared_ptr, as New makes it, because shared_from_this is used.
kit::Status Server::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStage::kStart) {
    if (auto cache = services_.cache.lock()) {
      // An empty stored mode, or one no longer in the list, is ignored and the default chosen in
      // New stands.
      const std::string stored = cache->LoadMode();
      for (const auto& m : mode_list_) {
        if (!stored.empty() && m.size() == stored.size() &&
            std::equal(m.begin(), m.end(), stored.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) ==
                     std::tolower(static_cast<unsigned char>(b));
            })) {
          std::lock_guard lock(mode_mu_);
          mode_ = stored;
          break;
        }
      }
    }
    return kit::Ok();
  }
  if (stage != adapter::StartStage::kFinishStart || options_.external_controller.empty()) {
    return kit::Ok();
  }
  CheckAndDownloadExternalUI();
  auto hp = kit::url::SplitHostPort(options_.external_controller);
  if (!hp) return kit::Fail(kit::Wrapf(hp.error(), "external controller listen error"));
  auto listener = std::make_shared<Listener>(adapter::RuntimeOf(ctx_).NextExecutor());
  boost::system::error_code ec;
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  if (host == "localhost") host = "127.0.0.1";
  auto address = asio::ip::make_address(host, ec);
  int port = 0;
  // Cannot overflow: a non-digit, or a further digit once the value has reached 65536, sets 1 <<
  // 20, and that value then sticks. So 9090 passes, 65536 and 80a1 fail the check below, and an
  // empty port gives 0.
  for (char c : hp->port) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + (c - '0') : 1 << 20;
  if (ec || port > 65535) {
    return kit::Fail(kit::Errorf("external controller listen error: invalid address {}",
                                 options_.external_controller));
  }
  tcp::endpoint ep(address, static_cast<uint16_t>(port));
  // Each step runs only if those before it succeeded, so ec keeps the first error. On failure
  // listener_ is not set, and Close has no acceptor to shut.
  listener->acceptor.open(ep.protocol(), ec);
  if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(ep, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return kit::Fail(kit::Errorf("external controller listen error: listen tcp {}: {}",
                                 options_.external_controller, ec.message()));
  }
  // Read back from the socket, so that port 0 shows the port the system picked.
  auto local = listener->acceptor.local_endpoint(ec);
  listener->address = kit::url::JoinHostPort(local.address().to_string(),
                                             std::to_string(local.port()));
  logger_->Info("restful api listening at ", listener->address);
  listener_ = listener;
  asio::co_spawn(listener->ex, Accept(shared_from_this(), policy_, listener, logger_),
                 asio::detached);
  return kit::Ok();
}

kit::Status Server::Close() {
  ctx_->Cancel();
  if (auto l = listener_) {
    std::map<uint64_t, std::function<void()>> closers;
    {
      // Setting closed and taking the closers under one lock leaves no gap: a session is either in
      // the swapped map or finds closed set when it calls Track.
      std::lock_guard lock(l->mu);
      l->closed = true;
      closers.swap(l->closers);
    }
    // An acceptor must not be used from two threads at once, so it is closed on its own executor;
    // the captured pointer keeps the listener alive until then.
    asio::post(l->ex, [l] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    });
    for (auto& [id, close] : closers) close();
  }
  if (history_) (void)history_->Close();
  return kit::Ok();
}

ServerConstructor DefaultConstructor() {
  return [](adapter::ContextPtr ctx, log::Factory* logs, option::ClashAPIOptions options)
             -> kit::Result<std::shared_ptr<adapter::ClashServer>> {
    auto s = Server::New(std::move(ctx), logs, std::move(options));
    if (!s) return kit::Fail(s.error());
    return std::shared_ptr<adapter::ClashServer>(*s);
  };
}

}  // namespace pelorix::experimental::clashapi
