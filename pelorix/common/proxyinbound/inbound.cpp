#include "pelorix/common/proxyinbound/inbound.h"

#include <atomic>
#include <optional>

#include "kit/net/layers.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/httpproxy/server.h"
#include "pelorix/common/process/process.h"
#include "pelorix/common/socks/server.h"

namespace pelorix::common::proxyinbound {

using common::proxyservice::BufferedConn;

namespace {
// Asks the platform's router whether a UDP association has a way out; without a router (an
// inbound serving another router) every association is accepted.
adapter::Task<kit::Status> AdmitAssociation(std::weak_ptr<adapter::Router> router,
                                            adapter::InboundContext metadata) {
  auto r = router.lock();
  if (!r) co_return kit::Ok();
  co_return co_await r->AdmitPacketAssociation(std::move(metadata));
}
}  // namespace

struct ProxyInbound::State {
  std::string tag;
  std::string type;
  Service service = Service::kMixed;
  std::unique_ptr<common::uot::Router> router;
  log::ContextLoggerPtr logger;
  AuthenticatorPtr authenticator;
  std::weak_ptr<listener::Listener> listener;
  common::tls::ServerConfigPtr tls;
  std::chrono::nanoseconds handshake_timeout{kHandshakeTimeout};
  // How long a UDP association waits for its first datagram.
  std::chrono::nanoseconds udp_timeout{kUDPTimeout};
  // The instance's live connections: each one this inbound accepts is entered there, with this
  // state as its owner until its handshake is over.
  adapter::ConnectionRegistryPtr registry;
  // Set by Close: nothing more reaches the router.
  std::atomic<bool> closed{false};

  // Ends the handshakes in progress; connections already routed go on.
  void Close() {
    closed.store(true);
    registry->EndHandshakes(this);
  }

  adapter::Task<kit::Error> ServeUser(ContextPtr ctx, kit::net::ConnPtr conn,
                                      adapter::InboundContext metadata) {
    metadata.inbound = tag;
    metadata.inbound_type = type;
    auto log_ctx = adapter::LogContextFrom(ctx);
    if (!metadata.user.empty()) {
      logger->InfoContext(log_ctx, "[", common::proxyservice::LogSafe(metadata.user),
                          "] inbound connection to ", metadata.destination.ToString());
    } else {
      logger->InfoContext(log_ctx, "inbound connection to ", metadata.destination.ToString());
    }
    return router->ServeConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }

  adapter::Task<kit::Error> ServeUserPacket(ContextPtr ctx, kit::net::PacketConnPtr conn,
                                            adapter::InboundContext metadata) {
    metadata.inbound = tag;
    metadata.inbound_type = type;
    auto log_ctx = adapter::LogContextFrom(ctx);
    std::string prefix =
        metadata.user.empty() ? "" : "[" + common::proxyservice::LogSafe(metadata.user) + "] ";
    if (metadata.destination.IsValid()) {
      logger->InfoContext(log_ctx, prefix, "inbound packet connection to ",
                          metadata.destination.ToString());
    } else {
      logger->InfoContext(log_ctx, prefix, "inbound packet connection");
    }
    return router->ServePacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }

  // Past the handshake: the client's time limit ends and the inbound closing no longer ends
  // the connection. False once the inbound is closed: nothing more reaches the router.
  bool PassOn(const std::weak_ptr<BufferedConn>& client,
              adapter::ConnectionRegistry::Entry* entry) {
    if (auto b = client.lock()) b->SetDeadline(kit::net::kNoDeadline);
    entry->Routed();
    return !closed.load();
  }

  // The handshake's outcome: the task the connection was handed to, else how it failed.
  struct Handshaken {
    kit::Error err;
    std::optional<adapter::Task<kit::Error>> handed_on;
  };

  // One accepted connection from its handshake to its end. Its frame stays while the
  // connection is relayed, so it holds little: the handshake runs in a frame of its own that is
  // gone by then. `self` holds the state from the moment the task is made.
  static adapter::Task<kit::Error> Serve(std::shared_ptr<State> self, ContextPtr ctx,
                                         kit::net::ConnPtr conn,
                                         std::unique_ptr<adapter::InboundContext> metadata) {
    // Entered before `closed` is read: a Close after the read finds the entry.
    auto entry = self->registry->Enter(conn, self.get());
    if (!entry || self->closed.load()) {
      conn->Close();
      co_return kit::Error::Wrap(kit::ErrClosed, "inbound");
    }
    Handshaken h = co_await self->Handshake(self, std::move(ctx), std::move(conn),
                                            std::move(metadata), entry.get());
    if (!h.handed_on) co_return h.err;
    co_return co_await std::move(*h.handed_on);
  }

  // The TLS handshake when configured, then the proxy protocol's, up to the hand-off.
  adapter::Task<Handshaken> Handshake(std::shared_ptr<State> self, ContextPtr ctx,
                                      kit::net::ConnPtr conn,
                                      std::unique_ptr<adapter::InboundContext> metadata,
                                      adapter::ConnectionRegistry::Entry* entry) {
    if (tls) {
      auto wrapped = co_await common::tls::ServerHandshake(ctx, conn, tls);
      if (!wrapped) {
        conn->Close();
        logger->ErrorContext(adapter::LogContextFrom(ctx), "process connection from ",
                             metadata->source.ToString(),
                             ": TLS handshake: ", wrapped.error().Message());
        co_return Handshaken{wrapped.error(), std::nullopt};
      }
      conn = std::move(*wrapped);
    }
    auto buffered = BufferedConn::Wrap(conn);
    common::proxyservice::ServiceParams params;
    params.ctx = ctx;
    params.conn = buffered;
    params.authenticator = authenticator;
    // The entry lives in the connection's frame, which outlives every call of the handlers.
    std::weak_ptr<BufferedConn> client = buffered;
    params.handler.connection = [self, client, entry](ContextPtr c, kit::net::ConnPtr k,
                                                      adapter::InboundContext m) {
      if (!self->PassOn(client, entry)) {
        return adapter::RefuseConnection(std::move(k), kit::Error::Wrap(kit::ErrClosed, "inbound"));
      }
      return self->ServeUser(std::move(c), std::move(k), std::move(m));
    };
    params.handler.packet = [self, client, entry](ContextPtr c, kit::net::PacketConnPtr k,
                                                  adapter::InboundContext m) {
      if (!self->PassOn(client, entry)) {
        return adapter::RefuseConnection(std::move(k), kit::Error::Wrap(kit::ErrClosed, "inbound"));
      }
      return self->ServeUserPacket(std::move(c), std::move(k), std::move(m));
    };
    params.listen_packet = [w = listener](
                               kit::async::Executor loop,
                               kit::net::Socksaddr addr) -> kit::Result<kit::net::PacketConnPtr> {
      auto l = w.lock();
      if (!l) return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "listener"));
      return l->ListenPacket(std::move(loop), std::move(addr));
    };
    params.admit_association = [w = adapter::ServicesOf(ctx)->router](adapter::InboundContext m) {
      return AdmitAssociation(w, std::move(m));
    };
    params.socket_user = [](const std::string& network, const kit::net::Socksaddr& local,
                            const kit::net::Socksaddr& peer) -> kit::Result<uint32_t> {
      KIT_ASSIGN_OR_RETURN(auto owner, common::process::FindSocket(network, local, peer));
      return owner.uid;
    };
    params.metadata = std::move(*metadata);
    params.logger = logger;
    params.udp_timeout = udp_timeout;

    buffered->SetDeadline(kit::net::Clock::now() +
                          std::chrono::duration_cast<kit::net::Clock::duration>(handshake_timeout));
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
          st = kit::Fail(kit::Error::Wrap(peek.error(), "peek first byte"));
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
    if (st) co_return Handshaken{kit::Error(), std::move(params.handed_on)};
    kit::net::ConnPtr failed = buffered;
    kit::Error cause = st.error();
    kit::Error err = co_await kit::net::FailHandshake(failed, cause);
    auto log_ctx = adapter::LogContextFrom(ctx);
    if (kit::IsOrdinaryEnding(st.error()) && service != Service::kHTTP) {
      logger->DebugContext(log_ctx, "connection closed: ", st.error().Message());
    } else {
      logger->ErrorContext(log_ctx, "process connection from ", params.metadata.source.ToString(),
                           ": ", st.error().Message());
    }
    co_return Handshaken{err, std::nullopt};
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
  state_->authenticator = common::proxyservice::Authenticator::New(options.users);
  state_->tls = options.tls;
  state_->handshake_timeout = options.handshake_timeout;
  if (options.listen.udp_timeout.value.count() > 0) {
    state_->udp_timeout = options.listen.udp_timeout.value;
  }
  listener::Options lo;
  lo.ctx = ctx ? ctx : kit::async::Context::Background();
  state_->registry = adapter::RegistryOf(lo.ctx);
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

adapter::Task<kit::Error> ProxyInbound::ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                                        adapter::InboundContext metadata) {
  return State::Serve(state_, std::move(ctx), std::move(conn),
                      std::make_unique<adapter::InboundContext>(std::move(metadata)));
}

kit::net::Socksaddr ProxyInbound::Addr() const {
  auto tcp = listener_->TCPListener();
  return tcp ? tcp->Addr() : kit::net::Socksaddr();
}

}  // namespace pelorix::common::proxyinbound
