#include "pelorix/dns/transport/tls.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>

#include "kit/async/runtime.h"

namespace pelorix::dns::transport {

namespace {

// One TLS connection between queries. It lives on the loop that dialed it; queries from other
// loops run their exchange there.
struct TLSConn {
  kit::net::ConnPtr conn;
  kit::async::Executor home;
  // The last message id used on this connection; the first query uses 1.
  uint16_t query_id = 0;
  // The idle timer while pooled.
  kit::async::Clock::TimerId timer = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

}  // namespace

struct TLSTransport::Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(kit::async::ClockPtr c) : clock(std::move(c)) {}

  // The connection idle longest, or null.
  TLSConnPtr Take() {
    TLSConnPtr taken;
    {
      std::lock_guard lock(mu);
      if (idle.empty()) return nullptr;
      taken = std::move(idle.front());
      idle.pop_front();
    }
    // A timer already firing finds the connection gone from the pool and leaves it alone.
    clock->Cancel(taken->timer);
    taken->timer = 0;
    return taken;
  }

  // Keeps a connection that finished its query; a full pool closes it instead.
  void Put(TLSConnPtr c) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleConnections) {
        std::weak_ptr<Pool> weak_pool = weak_from_this();
        std::weak_ptr<TLSConn> weak_conn = c;
        c->timer = clock->Schedule(clock->Now() + kIdleTimeout, [weak_pool, weak_conn] {
          auto pool = weak_pool.lock();
          auto conn = weak_conn.lock();
          if (pool && conn) pool->Expire(conn);
        });
        idle.push_back(std::move(c));
        return;
      }
    }
    c->conn->Close();
  }

  // Closes a connection whose idle time ran out, when it is still in the pool.
  void Expire(const TLSConnPtr& c) {
    {
      std::lock_guard lock(mu);
      auto it = std::find(idle.begin(), idle.end(), c);
      if (it == idle.end()) return;
      idle.erase(it);
    }
    c->conn->Close();
  }

  void CloseAll() {
    std::deque<TLSConnPtr> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (auto& c : all) {
      clock->Cancel(c->timer);
      c->conn->Close();
    }
  }

  size_t Size() const {
    std::lock_guard lock(mu);
    return idle.size();
  }

  const kit::async::ClockPtr clock;
  mutable std::mutex mu;
  std::deque<TLSConnPtr> idle;
};

namespace {

// One query on one connection, on the connection's loop. A connection that answered goes back
// to the pool; any failure closes it.
Task<kit::Result<DNSMsgPtr>> ConnExchange(ContextPtr ctx, std::shared_ptr<TLSTransport::Pool> pool,
                                          TLSConnPtr c, DNSMsgPtr message) {
  kit::net::ConnPtr conn = c->conn;
  auto stop = ctx->AfterFunc([conn] { conn->Close(); });
  ++c->query_id;
  kit::dns::Msg query = *message;
  auto written = co_await WriteMessage(conn.get(), c->query_id, std::move(query));
  if (!written) {
    stop.Stop();
    conn->Close();
    if (ctx->Done()) co_return kit::Fail(ctx->Err());
    co_return kit::Fail(kit::Wrapf(written.error(), "write request"));
  }
  auto reply = co_await ReadMessage(conn.get());
  const bool intact = stop.Stop();
  if (!reply) {
    conn->Close();
    if (ctx->Done()) co_return kit::Fail(ctx->Err());
    co_return kit::Fail(kit::Wrapf(reply.error(), "read response"));
  }
  // A context that ended just as the reply came in has closed the connection already.
  if (intact) {
    pool->Put(std::move(c));
  } else {
    conn->Close();
  }
  co_return std::make_shared<kit::dns::Msg>(std::move(*reply));
}

Task<kit::Result<DNSMsgPtr>> RunExchange(ContextPtr ctx, std::shared_ptr<TLSTransport::Pool> pool,
                                         TLSConnPtr c, DNSMsgPtr message) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (ex == c->home) co_return co_await ConnExchange(ctx, pool, c, message);
  auto home = c->home;
  auto task = ConnExchange(ctx, pool, c, message);
  co_return co_await kit::async::RunOn(home, std::move(task));
}

}  // namespace

TLSTransport::TLSTransport(AdapterFields fields, ContextLoggerPtr logger, DNSDialerPtr dialer,
                           kit::net::Socksaddr server, common::tls::ConfigPtr tls_config,
                           kit::async::ClockPtr clock)
    : TransportAdapter(std::move(fields.type), std::move(fields.tag),
                       std::move(fields.dependencies), fields.strategy,
                       std::move(fields.client_subnet)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      tls_config_(std::move(tls_config)),
      pool_(std::make_shared<Pool>(clock ? std::move(clock) : kit::async::SystemClock::Get())) {}

TLSTransport::~TLSTransport() { pool_->CloseAll(); }

kit::Status TLSTransport::Start(StartStage stage) {
  if (stage != StartStage::kStart) return kit::Ok();
  return dialer_->InitializeDetour();
}

kit::Status TLSTransport::Close() {
  pool_->CloseAll();
  return kit::Ok();
}

size_t TLSTransport::IdleConnections() const { return pool_->Size(); }

Task<kit::Result<DNSMsgPtr>> TLSTransport::Exchange(ContextPtr ctx, DNSMsgPtr message) {
  if (!ctx) ctx = kit::async::Context::Background();
  if (auto pooled = pool_->Take()) {
    auto reply = co_await RunExchange(ctx, pool_, pooled, message);
    if (reply) co_return reply;
    // The server may have closed an idle connection: one more try on a fresh one.
    if (ctx->Done()) co_return kit::Fail(ctx->Err());
  }
  std::string network = "tcp";
  auto dialed = co_await dialer_->DialContext(ctx, network, server_);
  if (!dialed) co_return kit::Fail(dialed.error());
  auto secure = co_await common::tls::ClientHandshake(ctx, *dialed, tls_config_);
  if (!secure) {
    (*dialed)->Close();
    co_return kit::Fail(secure.error());
  }
  auto fresh = std::make_shared<TLSConn>();
  fresh->conn = std::move(*secure);
  fresh->home = co_await boost::asio::this_coro::executor;
  co_return co_await ConnExchange(ctx, pool_, fresh, message);
}

std::shared_ptr<TLSTransport> NewTLSRaw(AdapterFields fields, ContextLoggerPtr logger,
                                        DNSDialerPtr dialer, kit::net::Socksaddr server,
                                        common::tls::ConfigPtr tls_config,
                                        kit::async::ClockPtr clock) {
  return std::make_shared<TLSTransport>(std::move(fields), std::move(logger), std::move(dialer),
                                        std::move(server), std::move(tls_config), std::move(clock));
}

kit::Result<std::shared_ptr<TLSTransport>> NewTLS(ContextPtr ctx, ContextLoggerPtr logger,
                                                  std::string tag,
                                                  option::RemoteTLSDNSServerOptions options) {
  KIT_ASSIGN_OR_RETURN(DNSDialerPtr dialer, NewRemoteDialer(ctx, options.remote));
  option::OutboundTLSOptions tls_options = options.tls.tls.value_or(option::OutboundTLSOptions{});
  tls_options.enabled = true;
  KIT_ASSIGN_OR_RETURN(common::tls::ConfigPtr config,
                       common::tls::NewClient(ctx, options.remote.address.server, tls_options));
  KIT_ASSIGN_OR_RETURN(kit::net::Socksaddr server, ServerAddress(options.remote, 853));
  kit::async::ClockPtr clock = ctx ? ctx->GetClock() : nullptr;
  return NewTLSRaw(NewTransportAdapterWithRemoteOptions("tls", std::move(tag), options.remote),
                   std::move(logger), std::move(dialer), std::move(server), std::move(config),
                   std::move(clock));
}

}  // namespace pelorix::dns::transport
