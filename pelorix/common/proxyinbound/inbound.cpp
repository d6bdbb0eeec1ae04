#include "pelorix/common/proxyinbound/inbound.h"

#include <map>
#include <mutex>

#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/httpproxy/server.h"
#include "pelorix/common/process/process.h"

namespace pelorix::common::proxyinbound {

using common::socks::BufferedConn;

namespace {
// A client has this long to finish its request (the platform's limit for a TLS handshake), so
// slow or silent clients cannot hold descriptors; once the connection is handed on the limit is
// lifted.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
}  // namespace

struct ProxyInbound::State : std::enable_shared_from_this<ProxyInbound::State> {
  std::string tag;
  std::string type;
  Service service = Service::kMixed;
  std::unique_ptr<common::uot::Router> router;
  log::ContextLoggerPtr logger;
  AuthenticatorPtr authenticator;
  std::weak_ptr<listener::Listener> listener;

  // Handshakes in progress, closed when the inbound closes; after that nothing more reaches
  // the router.
  std::mutex mu;
  bool closed = false;
  uint64_t next_handshake = 0;
  std::map<uint64_t, std::weak_ptr<kit::net::Conn>> handshakes;

  uint64_t AddHandshake(const kit::net::ConnPtr& conn) {
    std::lock_guard lock(mu);
    if (closed) return 0;
    handshakes.emplace(++next_handshake, conn);
    return next_handshake;
  }
  void RemoveHandshake(uint64_t id) {
    std::lock_guard lock(mu);
    handshakes.erase(id);
  }
  void Close() {
    std::map<uint64_t, std::weak_ptr<kit::net::Conn>> open;
    {
      std::lock_guard lock(mu);
      closed = true;
      open.swap(handshakes);
    }
    for (auto& [id, w] : open) {
      if (auto c = w.lock()) c->Close();
    }
  }
  // Runs `hand_on` while the inbound is open (so the router is still there); else refuses.
  template <class Connection, class Fn>
  void HandOn(const std::shared_ptr<Connection>& conn, const adapter::CloseHandler& on_close,
              Fn&& hand_on) {
    {
      std::lock_guard lock(mu);
      if (!closed) {
        hand_on();
        return;
      }
    }
    conn->Close();
    if (on_close) on_close(kit::Error::Wrap("inbound", kit::ErrClosed));
  }
  common::tls::ServerConfigPtr tls;

  void NewUserConnection(ContextPtr ctx, kit::net::ConnPtr conn, adapter::InboundContext metadata,
                         adapter::CloseHandler on_close) {
    metadata.inbound = tag;
    metadata.inbound_type = type;
    auto log_ctx = adapter::LogContextFrom(ctx);
    if (!metadata.user.empty()) {
      logger->InfoContext(log_ctx, "[", common::socks::LogSafe(metadata.user),
                          "] inbound connection to ", metadata.destination.ToString());
    } else {
      logger->InfoContext(log_ctx, "inbound connection to ", metadata.destination.ToString());
    }
    HandOn(conn, on_close,
           [&] { router->RouteConnectionEx(std::move(ctx), conn, std::move(metadata), on_close); });
  }

  void StreamUserPacketConnection(ContextPtr ctx, kit::net::PacketConnPtr conn,
                                  adapter::InboundContext metadata,
                                  adapter::CloseHandler on_close) {
    metadata.inbound = tag;
    metadata.inbound_type = type;
    auto log_ctx = adapter::LogContextFrom(ctx);
    std::string prefix =
        metadata.user.empty() ? "" : "[" + common::socks::LogSafe(metadata.user) + "] ";
    if (metadata.destination.IsValid()) {
      logger->InfoContext(log_ctx, prefix, "inbound packet connection to ",
                          metadata.destination.ToString());
    } else {
      logger->InfoContext(log_ctx, prefix, "inbound packet connection");
    }
    HandOn(conn, on_close, [&] {
      router->RoutePacketConnectionEx(std::move(ctx), conn, std::move(metadata), on_close);
    });
  }

  adapter::Task<void> Serve(ContextPtr ctx, kit::net::ConnPtr conn,
                            adapter::InboundContext metadata, adapter::CloseHandler on_close) {
    auto self = shared_from_this();
    const uint64_t handshake = AddHandshake(conn);
    if (handshake == 0) {
      conn->Close();
      if (on_close) on_close(kit::Error::Wrap("inbound", kit::ErrClosed));
      co_return;
    }
    struct Done {
      State& s;
      uint64_t id;
      ~Done() { s.RemoveHandshake(id); }
    } done{*this, handshake};
    if (tls) {
      auto wrapped = co_await common::tls::ServerHandshake(ctx, conn, tls);
      if (!wrapped) {
        conn->Close();
        if (on_close) on_close(wrapped.error());
        logger->ErrorContext(adapter::LogContextFrom(ctx), "process connection from ",
                             metadata.source.ToString(),
                             ": TLS handshake: ", wrapped.error().Message());
        co_return;
      }
      conn = std::move(*wrapped);
    }
    auto buffered = BufferedConn::Wrap(conn);
    common::socks::ServiceParams params;
    params.ctx = ctx;
    params.conn = buffered;
    params.authenticator = authenticator;
    // Whatever the service hands on is past the handshake: the client's time limit ends.
    std::weak_ptr<BufferedConn> client = buffered;
    params.handler.connection = [self, client](ContextPtr c, kit::net::ConnPtr k,
                                               adapter::InboundContext m, adapter::CloseHandler h) {
      if (auto b = client.lock()) b->SetDeadline(kit::net::kNoDeadline);
      self->NewUserConnection(std::move(c), std::move(k), std::move(m), std::move(h));
    };
    params.handler.packet = [self, client](ContextPtr c, kit::net::PacketConnPtr k,
                                           adapter::InboundContext m, adapter::CloseHandler h) {
      if (auto b = client.lock()) b->SetDeadline(kit::net::kNoDeadline);
      self->StreamUserPacketConnection(std::move(c), std::move(k), std::move(m), std::move(h));
    };
    params.listen_packet = [w = listener](
                               kit::async::Executor loop,
                               kit::net::Socksaddr addr) -> kit::Result<kit::net::PacketConnPtr> {
      auto l = w.lock();
      if (!l) return kit::Fail(kit::Error::Wrap("listener", kit::ErrClosed));
      return l->ListenPacket(std::move(loop), std::move(addr));
    };
    params.socket_user = [](const std::string& network, const kit::net::Socksaddr& local,
                            const kit::net::Socksaddr& peer) -> kit::Result<uint32_t> {
      KIT_ASSIGN_OR_RETURN(auto owner, common::process::FindSocket(network, local, peer));
      return owner.uid;
    };
    params.metadata = metadata;
    params.on_close = on_close;
    params.logger = logger;

    buffered->SetDeadline(kit::net::Clock::now() + kHandshakeTimeout);
    kit::Status st;
    switch (service) {
      case Service::kSocks:
        st = co_await common::socks::ServeSocks(params);
        break;
      case Service::kHTTP:
        st = co_await common::httpproxy::ServeHTTP(params);
        break;
      case Service::kMixed: {
        // Peek the first byte: the chosen service reads the request from the same buffer.
        kit::Status peek;
        if (buffered->Buffered().empty()) {
          peek = co_await buffered->Fill(BufferedConn::kDefaultSize);
        }
        if (!peek) {
          st = kit::Fail(kit::Error::Wrap("peek first byte", peek.error()));
          break;
        }
        uint8_t first = static_cast<uint8_t>(buffered->Buffered()[0]);
        if (first == 4 || first == 5) {
          st = co_await common::socks::ServeSocks(params);
        } else {
          st = co_await common::httpproxy::ServeHTTP(params);
        }
        break;
      }
    }
    if (st) co_return;
    kit::net::ConnPtr failed = buffered;
    kit::Error cause = st.error();
    kit::Error err = co_await kit::net::FailHandshake(failed, cause);
    if (on_close) on_close(err);
    auto log_ctx = adapter::LogContextFrom(ctx);
    if (kit::IsOrdinaryEnding(st.error()) && service != Service::kHTTP) {
      logger->DebugContext(log_ctx, "connection closed: ", st.error().Message());
    } else {
      logger->ErrorContext(log_ctx, "process connection from ", metadata.source.ToString(), ": ",
                           st.error().Message());
    }
  }
};

ProxyInbound::ProxyInbound(ContextPtr ctx, adapter::ConnectionRouterEx* router,
                           log::ContextLoggerPtr logger, ProxyInboundOptions options)
    : Adapter(options.type, options.tag), state_(std::make_shared<State>()) {
  if (!logger) logger = log::NopFactory()->Logger();
  state_->tag = options.tag;
  state_->type = options.type;
  state_->service = options.service;
  state_->router = common::uot::NewRouter(router, logger);
  state_->logger = logger;
  state_->authenticator = common::socks::Authenticator::New(options.users);
  state_->tls = options.tls;
  listener::Options lo;
  lo.ctx = ctx ? ctx : kit::async::Context::Background();
  lo.logger = logger;
  lo.network = {"tcp"};
  lo.listen_options = options.listen;
  lo.connection_handler = this;
  lo.set_system_proxy = options.set_system_proxy;
  lo.system_proxy_socks = options.system_proxy_socks;
  listener_ = std::make_shared<listener::Listener>(std::move(lo));
  state_->listener = listener_;
}

ProxyInbound::~ProxyInbound() { (void)Close(); }

kit::Status ProxyInbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return kit::Ok();
  if (state_->tls) {
    if (auto st = state_->tls->Start(); !st) {
      return kit::Fail(kit::Wrapf(st.error(), "create TLS config"));
    }
  }
  return listener_->Start();
}

kit::Status ProxyInbound::Close() {
  auto st = listener_->Close();
  state_->Close();
  if (state_->tls) (void)state_->tls->Close();
  return st;
}

void ProxyInbound::NewConnectionEx(ContextPtr ctx, kit::net::ConnPtr conn,
                                   adapter::InboundContext metadata,
                                   adapter::CloseHandler on_close) {
  kit::async::Executor loop = adapter::LoopOf(ctx, conn.get());
  kit::async::Spawn(loop, state_->Serve(std::move(ctx), std::move(conn), std::move(metadata),
                                        std::move(on_close)));
}

kit::net::Socksaddr ProxyInbound::Addr() const {
  auto tcp = listener_->TCPListener();
  return tcp ? tcp->Addr() : kit::net::Socksaddr();
}

}  // namespace pelorix::common::proxyinbound
