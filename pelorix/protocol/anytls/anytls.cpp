/*
 * Carries routed TCP and UDP traffic as streams of one shared Client, which is handed a function
 * that dials the server and runs the TLS handshake. NewOutbound checks the options, builds the TLS
 * config and the dialer, and captures both in that function. DialContext passes TCP straight to
 * the Client; UDP goes through uot_client_, whose own dial callback leads back to the same Client.
 * Both Close and the destructor close the Client.
 */
#include "pelorix/protocol/anytls/anytls.h"

#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/tls/client.h"

namespace pelorix::protocol::anytls {

namespace {

// Only the prefix is compared, so "tcp4" and "tcp6" both give "tcp". A name with none of the
// prefixes comes back whole and falls through to the error in DialContext.
std::string Family(std::string_view network) {
  for (std::string_view f : {"tcp", "udp", "ip"}) {
    if (network.substr(0, f.size()) == f) return std::string(f);
  }
  return std::string(network);
}

// A null ctx is replaced by the background context. The tag and destination are written into the
// metadata that came with the extended context, so the caller has to pass on the returned context,
// not its own.
ContextPtr WithMetadata(const ContextPtr& ctx, const std::string& tag,
                        const Socksaddr& destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = tag;
  metadata->destination = destination;
  return ectx;
}

// A fresh TLS connection to the server, for a new session; shares only read-only state.
Task<kit::Result<ConnPtr>> DialOut(ContextPtr ctx, adapter::DialerPtr dialer, Socksaddr server,
                                   common::tls::ConfigPtr config) {
  // A failed dial leaves the coroutine here with its error, so the handshake starts only on an
  // open connection.
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await dialer->DialContext(ctx, "tcp", server));
  // The handshake closes the connection when it fails.
  co_return co_await common::tls::ClientHandshake(ctx, std::move(conn), std::move(config));
}

}  // namespace

// `client` must not be null, as the destructor and the dial methods use it unchecked. The callback
// holds its own reference to the Client rather than to this object.
Outbound::Outbound(std::string tag, std::vector<std::string> deps, log::ContextLoggerPtr logger,
                   std::shared_ptr<Client> client)
    : Adapter("anytls", std::move(tag), {"tcp", "udp"}, std::move(deps)),
      logger_(std::move(logger)),
      client_(std::move(client)),
      // UDP over TCP rides AnyTLS streams; the stream dialer ignores the network name.
      uot_client_(
          [c = client_](ContextPtr ctx, Socksaddr destination) {
            return c->CreateProxy(std::move(ctx), std::move(destination));
          },
          common::uot::kVersion) {}

// Closed explicitly because the last reference may be held elsewhere. After an earlier Close this
// is a second call on the same Client.
Outbound::~Outbound() { client_->Close(); }

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  ContextPtr ectx = WithMetadata(ctx, Tag(), destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  const std::string family = Family(network);
  if (family == "tcp") {
    // Logged before the next line moves destination away.
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
    co_return co_await client_->CreateProxy(ectx, std::move(destination));
  }
  if (family == "udp") {
    logger_->InfoContext(log_ctx, "outbound UoT packet connection to ", destination.ToString());
    co_return co_await uot_client_.DialConn(ectx, std::move(destination));
  }
  // Reached for "ip" and for unknown names, before the Client is asked for a stream.
  co_return kit::Fail(adapter::ErrInvalidArgument);
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  ContextPtr ectx = WithMetadata(ctx, Tag(), destination);
  logger_->InfoContext(adapter::LogContextFrom(ectx), "outbound UoT packet connection to ",
                       destination.ToString());
  co_return co_await uot_client_.ListenPacket(ectx, std::move(destination));
}

kit::Status Outbound::Close() {
  client_->Close();
  return kit::Ok();
}

// The Client is made last, so a bad option or a failed TLS or dialer build returns with no session
// pool to shut down.
kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::AnyTLSOutboundOptions options) {
  const Socksaddr server = options.server.Build();
  // A missing TLS block and one that is present but disabled are refused alike.
  if (!options.tls.tls || !options.tls.tls->enabled) return kit::Fail("TLS required");
  if (options.dialer.tcp_fast_open) {
    return kit::Fail("tcp_fast_open is not supported with anytls outbound");
  }
  KIT_ASSIGN_OR_RETURN(common::tls::ConfigPtr tls_config,
                       common::tls::NewClient(ctx, options.server.server, *options.tls.tls));
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  // Must come before the options are filled in, since the Client and the Outbound both receive
  // this logger.
  if (!logger) logger = log::NopFactory()->Logger();

  ClientOptions o;
  o.password = options.password;
  o.idle_session_check_interval = options.idle_session_check_interval;
  o.idle_session_timeout = options.idle_session_timeout;
  o.min_idle_session = options.min_idle_session;
  o.logger = logger;
  o.loop = adapter::RuntimeOf(ctx).NextExecutor();
  // Captures copies, so the dialer and TLS config live as long as the function does. DialOut takes
  // its arguments by value as well, which keeps them in the coroutine frame after the lambda has
  // returned.
  o.dial_out = [dialer, server, tls_config](ContextPtr dctx) {
    return DialOut(std::move(dctx), dialer, server, tls_config);
  };
  // tag and logger are moved only here; o.logger took its own reference above.
  return std::make_shared<Outbound>(std::move(tag),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(logger), Client::New(std::move(o)));
}

}  // namespace pelorix::protocol::anytls
