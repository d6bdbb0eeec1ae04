#include "pelorix/protocol/ssh/ssh.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "kit/async/runtime.h"
#include "kit/text/text.h"
#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/dialer/dialer.h"

namespace pelorix::protocol::ssh {

Outbound::Outbound(ContextPtr ctx, std::string tag, std::vector<std::string> deps,
                   log::ContextLoggerPtr logger, adapter::DialerPtr dialer, Socksaddr server,
                   SessionConfig config)
    : Adapter("ssh", std::move(tag), {"tcp"}, std::move(deps)),
      ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      config_(std::move(config)) {}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  if (adapter::NetworkFamily(network) != "tcp") co_return kit::Fail(adapter::ErrInvalidArgument);
  KIT_CO_ASSIGN_OR_RETURN(SessionPtr client, co_await Connect(std::move(ctx)));
  const std::string host =
      destination.IsFqdn() ? destination.Fqdn() : destination.Addr().ToString();
  co_return co_await client->OpenChannel(host, destination.Port());
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr, Socksaddr) {
  co_return kit::Fail(adapter::ErrInvalidArgument);
}

adapter::Task<kit::Result<SessionPtr>> Outbound::Connect(ContextPtr ctx) {
  std::shared_ptr<Attempt> attempt;
  bool lead = false;
  {
    std::lock_guard lock(mu_);
    if (client_ && client_->Alive()) co_return client_;
    if (!attempt_) {
      attempt_ = std::make_shared<Attempt>();
      lead = true;
    }
    attempt = attempt_;
  }
  if (!lead) {
    // Another dial is connecting: take what it gets.
    KIT_CO_TRY(co_await attempt->done.Wait(ctx));
    co_return attempt->result;
  }
  // The connection is made with the outbound's own context on a loop of the instance, so that it
  // outlives the dial that happened to start it: the loop of the connection that asked, when the
  // dial comes from one, so that its channel's data need not cross to another thread.
  auto self = shared_from_this();
  const auto* asking = ctx ? ctx->Value<adapter::ConnectionLoop>() : nullptr;
  const kit::async::Executor loop =
      asking ? asking->executor : adapter::RuntimeOf(ctx_).NextExecutor();
  auto result = co_await kit::async::RunOn(loop, Open());
  {
    std::lock_guard lock(mu_);
    if (result) client_ = *result;
    attempt_.reset();
  }
  attempt->result = result;
  attempt->done.Set();
  co_return result;
}

adapter::Task<kit::Result<SessionPtr>> Outbound::Open() {
  const auto deadline = kit::net::Clock::now() + kHandshakeTimeout;
  auto dctx = kit::async::WithDeadline(ctx_, deadline);
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr conn,
                          co_await dialer_->DialContext(dctx, "tcp", server_));
  auto session = co_await Handshake(std::move(conn), config_, deadline);
  if (!session) {
    logger_->Error("connect to ssh server ", server_.ToString(), ": ", session.error().Message());
    co_return kit::Fail(kit::Error::Wrap(session.error(), "connect to ssh server"));
  }
  co_return session;
}

void Outbound::InterfaceUpdated() { (void)Close(); }

kit::Status Outbound::Close() {
  SessionPtr client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  if (client) client->Close();
  return kit::Ok();
}

namespace {

kit::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Fail(kit::Error("open " + path + ": " + std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return kit::Fail(kit::Error("read " + path));
  return out.str();
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::SSHOutboundOptions options) {
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  if (!logger) logger = log::NopFactory()->Logger();

  option::ServerOptions server = options.server;
  if (server.server_port == 0) server.server_port = 22;

  SessionConfig config;
  config.user = options.user.empty() ? "root" : options.user;
  config.host_key_algorithms = Join(options.host_key_algorithms, ",");
  config.client_version = options.client_version;
  if (config.client_version.empty()) {
    std::mt19937_64 random(std::random_device{}());
    config.client_version = RandomClientVersion(random);
  }
  config.password = options.password;
  std::string key;
  if (!options.private_key.empty()) {
    key = Join(options.private_key, "\n");
  } else if (!options.private_key_path.empty()) {
    auto text = ReadFile(kit::text::ExpandEnv(options.private_key_path));
    if (!text) return kit::Fail(kit::Error::Wrap(text.error(), "read private key"));
    key = std::move(*text);
  }
  if (!key.empty()) {
    if (auto st = CheckPrivateKey(key, options.private_key_passphrase); !st) {
      return kit::Fail(kit::Error::Wrap(st.error(), "parse private key"));
    }
    config.private_key = std::move(key);
    config.passphrase = options.private_key_passphrase;
  }
  for (const auto& line : options.host_key) {
    auto k = ParseAuthorizedKey(line);
    if (!k) return kit::Fail(kit::Error("parse host key " + k.error().Message()));
    config.host_keys.push_back(std::move(*k));
  }
  config.accept_any_host_key = options.accept_any_host_key;
  if (config.host_key_algorithms.empty() && !config.host_keys.empty()) {
    // Ask for the kinds of key the profile names, as a client with known hosts does; otherwise
    // a server with several host keys may present one the profile does not hold.
    std::vector<std::string> types;
    for (const auto& k : config.host_keys) {
      if (std::find(types.begin(), types.end(), k.type) == types.end()) types.push_back(k.type);
    }
    config.host_key_algorithms = Join(types, ",");
  }
  return std::make_shared<Outbound>(
      ctx, std::move(tag), adapter::outbound::DependenciesOf(options.dialer), std::move(logger),
      std::move(dialer), server.Build(), std::move(config));
}

}  // namespace pelorix::protocol::ssh
