/*
 * Runs a tor process for an outbound and carries traffic on both sides of it. NewOutbound settles
 * folders, the torrc file and the dialer; Outbound::Start then drives StartSteps, which launches
 * tor, connects to its control port, points it at ProxyListener, enables its network and waits for
 * the bootstrap. Only then is the SOCKS client stored that DialContext needs. Application
 * connections enter tor through that client, while tor's own connections arrive at ProxyListener
 * and go to the connection manager with the configured dialer. Each class guards with its mutex
 * the members that Close takes away.
 */
#include "pelorix/protocol/tor/tor.h"

#include <openssl/rand.h>

#include <filesystem>
#include <fstream>

#include "kit/async/blocking_pool.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/io.h"
#include "kit/text/hex.h"
#include "kit/text/text.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/proxyservice/conn.h"
#include "pelorix/common/socks/server.h"

namespace pelorix::protocol::tor {

namespace fs = std::filesystem;
using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;

namespace {

// The keys of tor's upstream proxy, which belong to the outbound alone.
bool ReservedKey(const std::string& key) {
  return key == "Socks5Proxy" || key == "Socks5ProxyUsername" || key == "Socks5ProxyPassword";
}

// 64 random bytes as 128 lower-case hexadecimal characters.
std::string RandomHex() {
  unsigned char b[64];
  RAND_bytes(b, sizeof b);
  return kit::text::hex::Encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// How often the start looks at tor's bootstrap progress.
constexpr auto kBootstrapPoll = std::chrono::milliseconds(200);

std::mutex observer_mu;
BootstrapObserver& Observer() {
  // Allocated once and not deleted, so it stays valid for threads still running while static
  // objects are destroyed.
  static auto* observer = new BootstrapObserver();
  return *observer;
}

void NotifyBootstrap(int progress, const std::string& summary) {
  BootstrapObserver fn;
  {
    std::lock_guard lock(observer_mu);
    // Copied under the lock and called outside it: an observer may call SetBootstrapObserver
    // itself without a deadlock.
    fn = Observer();
  }
  if (fn) fn(progress, summary);
}

}  // namespace

// A notification that has already copied the previous observer may still call it after this
// returns.
void SetBootstrapObserver(BootstrapObserver fn) {
  std::lock_guard lock(observer_mu);
  Observer() = std::move(fn);
}

// ---- the upstream proxy ----

ProxyListener::ProxyListener(ContextPtr ctx, log::ContextLoggerPtr logger,
                             adapter::DialerPtr dialer)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      username_(RandomHex()),
      password_(RandomHex()),
      authenticator_(
          common::proxyservice::Authenticator::New({option::User{username_, password_}})) {}

Status ProxyListener::Start(kit::async::Executor loop) {
  KIT_ASSIGN_OR_RETURN(
      auto listener,
      kit::net::ListenTcp(loop, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
  {
    std::lock_guard lock(mu_);
    listener_ = listener;
  }
  // The loop gets its own references to the listener and to this object, so it needs no lock, and
  // Close emptying listener_ does not pull the listener from under it.
  kit::async::Spawn(loop, AcceptLoop(shared_from_this(), listener));
  return kit::Ok();
}

// Gives 0 before Start and after Close, so the port has to be read while the listener is held.
uint16_t ProxyListener::Port() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->Addr().Port() : 0;
}

void ProxyListener::Close() {
  kit::net::TcpListenerPtr l;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out under the lock makes a second Close find nothing to do.
    l = std::move(listener_);
  }
  if (l) l->Close();
}

Task<void> ProxyListener::AcceptLoop(std::shared_ptr<ProxyListener> self,
                                     kit::net::TcpListenerPtr listener) {
  for (;;) {
    auto conn = co_await listener->Accept();
    // The first failed Accept ends the loop, which also drops its hold on `self`.
    if (!conn) co_return;
    // Not awaited, so a slow handshake on one connection does not hold up accepting the next.
    adapter::SpawnConnection(co_await boost::asio::this_coro::executor,
                             self->Serve(std::move(*conn)));
  }
}

Task<kit::Error> ProxyListener::Serve(kit::net::ConnPtr conn) {
  auto self = shared_from_this();
  // Entered in the instance's registry from the handshake to the end of the relay.
  auto entry = adapter::RegistryOf(ctx_)->Enter(conn);
  // No entry means the registry did not take the connection, so it is closed before any handshake.
  if (!entry) {
    conn->Close();
    co_return kit::Error::Wrap(kit::ErrClosed, "tor proxy");
  }
  ContextPtr ctx = adapter::WithLogContext(ctx_, log::ContextWithNewID({}));
  auto buffered = common::proxyservice::BufferedConn::Wrap(conn, 4096);
  common::proxyservice::ServiceParams params;
  params.ctx = ctx;
  params.conn = buffered;
  params.authenticator = authenticator_;
  // Handed to the connection manager, which serves them as connections of the instance.
  params.handler.connection = [self](ContextPtr c, kit::net::ConnPtr k, adapter::InboundContext m) {
    return self->ServeConnection(std::move(c), std::move(k), std::move(m));
  };
  params.handler.packet = [self](ContextPtr c, kit::net::PacketConnPtr k,
                                 adapter::InboundContext m) {
    return self->ServePacketConnection(std::move(c), std::move(k), std::move(m));
  };
  params.metadata.source = conn->RemoteAddr();
  params.logger = logger_;
  auto st = co_await common::socks::ServeSocks(params);
  if (st) {
    // Success has two forms. When a handler's task was handed on, it is awaited here, which keeps
    // `entry` alive until the relay ends; otherwise nothing is left to do and an empty error is
    // returned.
    if (params.handed_on) co_return co_await std::move(*params.handed_on);
    co_return kit::Error();
  }
  conn->Close();
  const auto log_ctx = adapter::LogContextFrom(ctx);
  if (kit::IsOrdinaryEnding(st.error())) {
    logger_->DebugContext(log_ctx, "proxy connection closed: ", st.error().Message());
  } else {
    logger_->ErrorContext(log_ctx, "proxy: ", st.error().Message());
  }
  co_return st.error();
}

// What tor opened through the upstream proxy goes to the connection manager, which dials it
// with the outbound's dialer. Looked up per connection: the manager belongs to the instance.
Task<kit::Error> ProxyListener::ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                                adapter::InboundContext metadata) {
  metadata.network = "tcp";
  logger_->InfoContext(adapter::LogContextFrom(ctx), "proxy connection to ",
                       metadata.destination.ToString());
  auto manager = adapter::ServicesOf(ctx_)->connection_manager.lock();
  if (!manager) {
    return adapter::RefuseConnection(std::move(conn), kit::Error("tor: no connection manager"));
  }
  // The manager receives dialer_ explicitly, so tor's traffic leaves through this outbound's
  // dialer.
  return manager->ServeConnection(std::move(ctx), dialer_, std::move(conn), std::move(metadata));
}

Task<kit::Error> ProxyListener::ServePacketConnection(ContextPtr ctx, kit::net::PacketConnPtr conn,
                                                      adapter::InboundContext metadata) {
  metadata.network = "udp";
  logger_->InfoContext(adapter::LogContextFrom(ctx), "proxy packet connection to ",
                       metadata.destination.ToString());
  auto manager = adapter::ServicesOf(ctx_)->connection_manager.lock();
  if (!manager) {
    return adapter::RefuseConnection(std::move(conn), kit::Error("tor: no connection manager"));
  }
  return manager->ServePacketConnection(std::move(ctx), dialer_, std::move(conn),
                                        std::move(metadata));
}

// ---- the outbound ----

Outbound::Outbound(ContextPtr ctx, std::string tag, std::vector<std::string> deps,
                   log::ContextLoggerPtr logger, adapter::DialerPtr dialer, StartConfig start,
                   std::map<std::string, std::string> torrc)
    : Adapter("tor", std::move(tag), {"tcp"}, std::move(deps)),
      ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      proxy_(std::make_shared<ProxyListener>(ctx_, logger_, std::move(dialer))),
      start_(std::move(start)),
      torrc_(std::move(torrc)) {}

// Covers an outbound dropped without Close; after an earlier Close it finds the members already
// empty.
Outbound::~Outbound() { (void)Close(); }

// Runs StartSteps to its end and returns its status. A step may fail with tor already running and
// the listener open, so every failure goes through Close, which copes with any subset of them
// being present.
Status Outbound::Start() {
  auto st = kit::async::RunSync(
      ctx_, [this] { return StartSteps(); }, adapter::RuntimeOf(ctx_).NextExecutor());
  if (!st) {
    (void)Close();
    return st;
  }
  return kit::Ok();
}

Task<Status> Outbound::StartSteps() {
  const StartConfig start = start_;
  // The job and its task are named: g++ 12 moves a non-trivial temporary among a co_await's
  // arguments bitwise, and the copies of `start`'s strings would then be freed through their old
  // places.
  auto job = [start, ctx = ctx_] { return Process::Start(start, ctx); };
  // Process::Start blocks until the control port opens, so it runs on the blocking pool and leaves
  // the event loop free.
  auto starting = kit::async::RunBlocking(std::move(job));
  KIT_CO_ASSIGN_OR_RETURN(std::unique_ptr<Process> process, co_await std::move(starting));
  // Address and cookie are copied before the process moves into instance_: from then on Close may
  // take it and destroy it.
  const kit::net::Socksaddr control_addr = process->ControlAddr();
  const std::string cookie = process->Cookie();
  {
    std::lock_guard lock(mu_);
    // Stored before the next step that can fail, so that Close can stop tor.
    instance_ = std::move(process);
  }
  KIT_CO_ASSIGN_OR_RETURN(ControllerPtr control, co_await Connect(ctx_, control_addr, cookie));
  {
    std::lock_guard lock(mu_);
    control_ = control;
  }
  // A shared pointer in the handler could form a cycle, as the outbound holds the controller that
  // holds the handler, and the destructor would not run.
  std::weak_ptr<Outbound> weak = weak_from_this();
  control->OnEvent([weak](const std::string& severity, const std::string& message) {
    if (auto self = weak.lock()) self->LogEvent(severity, message);
  });
  // Sent after the handler is set, so that no event arrives without a receiver. The names are log
  // severities, which LogEvent sorts.
  KIT_CO_TRY(co_await control->Command("SETEVENTS DEBUG ERR INFO NOTICE WARN"));

  KIT_CO_TRY(proxy_->Start(co_await boost::asio::this_coro::executor));
  const std::string upstream = "127.0.0.1:" + std::to_string(proxy_->Port());
  logger_->Trace("created upstream proxy at ", upstream);
  logger_->Trace("upstream proxy username ", proxy_->Username());
  // One command sets all three options, so tor does not hold the address without the credentials
  // the listener demands.
  KIT_CO_TRY(co_await control->Command("RESETCONF Socks5Proxy=" + QuoteValue(upstream) +
                                       " Socks5ProxyUsername=" + QuoteValue(proxy_->Username()) +
                                       " Socks5ProxyPassword=" + QuoteValue(proxy_->Password())));
  for (const auto& [key, value] : torrc_) {
    if (ReservedKey(key)) continue;
    // One command per option, in the map's key order, so that a refusal can be reported with the
    // key and value that caused it.
    if (auto r = co_await control->Command("SETCONF " + key + "=" + QuoteValue(value)); !r) {
      co_return Fail(kit::Error::Wrap(r.error(), "set " + key + "=" + value));
    }
  }

  // Has to come after the upstream proxy is set: with its network enabled earlier, tor would make
  // its first connections directly, past the outbound's dialer.
  KIT_CO_TRY(co_await control->Command("SETCONF DisableNetwork=0"));
  const auto deadline = kit::net::Clock::now() + bootstrap_timeout_;
  // Starts below any real percentage, so that a first reading of 0 is reported too.
  int shown = -1;
  std::string last_warning;
  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(Reply r, co_await control->Command("GETINFO status/bootstrap-phase"));
    std::optional<Bootstrap> b;
    for (const auto& [key, value] : InfoValues(r)) {
      if (key == "status/bootstrap-phase") b = ParseBootstrap(value);
    }
    // A reply without a usable phase leaves `b` empty; polling then goes on until the deadline.
    if (b) {
      // Severity WARN ends the start at once, whereas a warning text under another severity is
      // only logged and remembered below.
      if (b->severity == "WARN") {
        co_return Fail(kit::Error("Failing bootstrapping, Tor warning: " + b->warning));
      }
      // Reports changes only: readings of 10, 10 and 14 give two log lines and two observer calls.
      if (b->progress != shown) {
        shown = b->progress;
        logger_->Info("tor bootstrapped ", b->progress, "%: ", b->summary);
        NotifyBootstrap(b->progress, b->summary);
      }
      // The same complaint repeats in successive polls; it is logged again only when its text
      // differs from the last one.
      if (!b->warning.empty() && b->warning != last_warning) {
        last_warning = b->warning;
        logger_->Error("tor bootstrap problem at ", b->progress, "%: ", b->warning);
      }
      // Checked before the deadline, so a bootstrap found complete on a late poll still counts as
      // success.
      if (b->progress >= 100) break;
    }
    if (kit::net::Clock::now() >= deadline) {
      // tor keeps retrying when it cannot reach the network (through the upstream proxy it
      // does not even count that as a bootstrap problem): the limit ends the wait with the last
      // complaint it made.
      std::string why = last_warning;
      if (why.empty()) {
        std::lock_guard lock(mu_);
        why = last_warn_event_;
      }
      // Reached when neither the bootstrap phase nor a WARN event gave a reason. If no phase was
      // ever read, `shown` is still -1 and the text says "no progress past 0%".
      if (why.empty()) why = "no progress past " + std::to_string(std::max(shown, 0)) + "%";
      co_return Fail(kit::Error("Failing bootstrapping, Tor warning: " + why));
    }
    KIT_CO_TRY(co_await kit::async::Sleep(ctx_, kBootstrapPoll));
  }

  KIT_CO_ASSIGN_OR_RETURN(Reply info, co_await control->Command("GETINFO net/listeners/socks"));
  const auto values = InfoValues(info);
  if (values.size() != 1 || values[0].first != "net/listeners/socks") {
    co_return Fail("get socks proxy address");
  }
  logger_->Trace("obtained tor socks5 address ", values[0].second);
  // "127.0.0.1:9050", possibly several quoted addresses: the first.
  std::string first = values[0].second.substr(0, values[0].second.find(' '));
  if (!first.empty() && first.front() == '"') first = first.substr(1, first.find('"', 1) - 1);
  auto server = kit::net::Socksaddr::Parse(first);
  if (!server) co_return Fail("get socks proxy address");
  common::socks::ClientDialer dialer;
  // Plain TCP, not the outbound's dialer: tor's SOCKS port is reached directly, and the configured
  // dialer is for what tor sends out.
  dialer.tcp = [](ContextPtr c, Socksaddr s) { return kit::net::DialTcp(std::move(c), s); };
  auto client = std::make_shared<common::socks::Client>(std::move(dialer), *server,
                                                        common::socks::Version::kSocks5, "", "");
  std::lock_guard lock(mu_);
  // Stored last, since its presence is what lets DialContext through.
  socks_client_ = std::move(client);
  co_return kit::Ok();
}

void Outbound::LogEvent(const std::string& severity, const std::string& message) {
  const std::string text = kit::text::ToLowerAscii(message);
  if (severity == "DEBUG" || severity == "INFO") {
    logger_->Trace(text);
  } else if (severity == "NOTICE") {
    // These notices accompany the outbound's own start steps, so they go to trace. The search
    // words are lower case because `text` was lowered above.
    if (text.find("disablenetwork") != std::string::npos ||
        text.find("socks listener") != std::string::npos) {
      logger_->Trace(text);
    } else {
      logger_->Info(text);
    }
  } else if (severity == "WARN") {
    logger_->Warn(text);
    std::lock_guard lock(mu_);
    // Kept as a fallback reason for StartSteps when the bootstrap times out without a warning of
    // its own.
    last_warn_event_ = text;
  } else if (severity == "ERR") {
    logger_->Error(text);
  }
}

// Safe to repeat and to call after a partial start, since each member is moved out and tested for
// null. Closing and stopping happen outside the lock, because LogEvent takes the same mutex and
// could otherwise deadlock with a controller that is shutting down.
Status Outbound::Close() {
  proxy_->Close();
  std::unique_ptr<Process> process;
  ControllerPtr control;
  {
    std::lock_guard lock(mu_);
    process = std::move(instance_);
    control = std::move(control_);
    socks_client_.reset();
  }
  if (control) control->Close();
  if (process) process->Stop();
  return kit::Ok();
}

std::vector<std::string> Outbound::RunningArgs() const {
  std::lock_guard lock(mu_);
  return instance_ ? instance_->Args() : std::vector<std::string>{};
}

adapter::Task<Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx, std::string network,
                                                              Socksaddr destination) {
  std::shared_ptr<common::socks::Client> client;
  {
    std::lock_guard lock(mu_);
    // A copy, so the lock is not held across the co_await and a concurrent Close cannot destroy
    // the client during the dial.
    client = socks_client_;
  }
  if (!client) co_return Fail(kit::Error("tor: not started"));
  logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound connection to ",
                       destination.ToString());
  co_return co_await client->DialContext(std::move(ctx), std::move(network),
                                         std::move(destination));
}

// Refuses every call, in keeping with the constructor, which declares "tcp" as the only network.
adapter::Task<Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr, Socksaddr) {
  co_return Fail(adapter::ErrInvalidArgument);
}

// Prepares everything that needs no running tor; the process itself is launched by Start.
Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                              log::ContextLoggerPtr logger, std::string tag,
                                              option::TorOutboundOptions options) {
  StartConfig start;
  start.data_directory = kit::text::ExpandEnv(options.data_directory);
  std::vector<std::string> bases;
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    // Unset and empty variables are left out. With TMPDIR unset and XDG_RUNTIME_DIR at
    // /run/user/1000, that folder is the only candidate.
    if (const char* v = std::getenv(name); v && *v) bases.emplace_back(v);
  }
  start.temp_base = PrivateTempBase(bases);
  // Uses the data directory after environment expansion, so it must follow that assignment.
  start.extra_args = WithGeoIPFiles(options.extra_args, start.data_directory);
  if (!options.executable_path.empty()) start.executable = options.executable_path;
  // Without a configured directory torrc_file stays empty, and Process supplies a temporary
  // directory and file.
  if (!start.data_directory.empty()) {
    const fs::path torrc = fs::path(start.data_directory) / "torrc";
    std::error_code ec;
    fs::create_directories(torrc.parent_path(), ec);
    if (ec) return Fail(kit::Error("mkdir " + torrc.parent_path().string() + ": " + ec.message()));
    // An existing torrc is kept as it is; only a missing one is created, empty.
    if (!fs::is_regular_file(torrc, ec)) {
      std::ofstream out(torrc);
      if (!out) return Fail(kit::Error("open " + torrc.string() + ": " + std::strerror(errno)));
      out.close();
      fs::permissions(torrc, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    start.torrc_file = torrc.string();
  }
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  // The classes above call the logger without a null check, so a missing one is replaced by one
  // that discards.
  if (!logger) logger = log::NopFactory()->Logger();
  std::map<std::string, std::string> torrc(options.torrc.begin(), options.torrc.end());
  // Must be owned by a shared_ptr, because StartSteps relies on weak_from_this to deliver tor's
  // events.
  return std::make_shared<Outbound>(
      ctx, std::move(tag), adapter::outbound::DependenciesOf(options.dialer), std::move(logger),
      std::move(dialer), std::move(start), std::move(torrc));
}

}  // namespace pelorix::protocol::tor
