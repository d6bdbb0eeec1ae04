#include "qrvn/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/tcp.h"
#include "kit/os/protect.h"
#include "kit/url/url.h"
#include "qrvn/handshake.h"
#include "qrvn/internal/reconnect/reconnect.h"

namespace qrvn {

namespace asio = boost::asio;
using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::ContextPtr;
using kit::async::Task;
using kit::net::ConnPtr;

namespace {

// A multiplexer session as a kept session.
class MuxKept final : public KeptSession {
 public:
  explicit MuxKept(mux::SessionPtr s) : s_(std::move(s)) {}
  bool IsClosed() const override { return s_->IsClosed(); }
  void Close() override { s_->Close(); }
  std::shared_ptr<kit::async::Event> ClosedSignal() const override { return s_->ClosedSignal(); }
  const mux::SessionPtr& Mux() const { return s_; }

 private:
  mux::SessionPtr s_;
};

}  // namespace

SessionClient::SessionClient(kit::async::Executor loop, std::function<bool(const Error&)> rejected)
    : loop_(std::move(loop)),
      rejected_(std::move(rejected)),
      life_(kit::async::WithCancel(kit::async::Context::Background())) {}

SessionClient::~SessionClient() { (void)SessionClient::Close(); }

Status SessionClient::Close() {
  KeptSessionPtr sess;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    life_->Cancel();
    sess = std::move(sess_);
  }
  if (sess) sess->Close();
  return Ok();
}

Error SessionClient::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

KeptSessionPtr SessionClient::CurrentSession() const {
  std::lock_guard lock(mu_);
  return sess_;
}

size_t SessionClient::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

Task<Status> SessionClient::Connect(ContextPtr ctx) {
  auto self = shared_from_this();
  co_return co_await kit::async::RunOn(loop_, DoConnect(std::move(ctx)));
}

Task<Status> SessionClient::DoConnect(ContextPtr ctx) {
  KIT_CO_TRY(co_await Session(std::move(ctx)));
  co_return Ok();
}

Task<Result<ConnPtr>> SessionClient::OpenStream(ContextPtr ctx) {
  auto self = shared_from_this();
  co_return co_await kit::async::RunOn(loop_, DoOpenStream(std::move(ctx)));
}

ContextPtr SessionClient::Joined(const ContextPtr& ctx, Link& link) const {
  auto child = kit::async::WithCancel(ctx);
  link.h = life_->AfterFunc([weak = std::weak_ptr<kit::async::Context>(child)] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

ContextPtr SessionClient::Setup(const ContextPtr& ctx, kit::async::Clock::Duration timeout,
                                Link& link) const {
  return Joined(kit::async::WithTimeout(ctx, timeout), link);
}

Error SessionClient::WaitError(const ContextPtr& ctx) const {
  if (life_->Done()) return kit::ErrClosed;
  if (ctx->Done()) return ctx->Err();
  return kit::ErrCanceled;
}

Task<Result<KeptSessionPtr>> SessionClient::Session(ContextPtr ctx) {
  Link link;
  auto joined = Joined(ctx, link);
  if (!gate_.TryAcquire()) {
    if (!co_await gate_.Acquire(joined)) co_return Fail(WaitError(ctx));
  }
  struct Release {
    kit::async::Semaphore& s;
    ~Release() { s.Release(); }
  } release{gate_};
  KeptSessionPtr dead;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(kit::ErrClosed);
    if (sess_ && !sess_->IsClosed()) co_return sess_;
    dead = std::move(sess_);
  }
  if (dead) dead->Close();
  // Every set-up keeps the reconnect schedule, whoever asks for it (the watcher, a stream open,
  // a connect): after a failed one the next waits for its pause. A caller whose own time ends
  // before then gets the failure that started the pause at once.
  const auto clock = life_->GetClock();
  if (auto due = backoff_->Due(); due && *due > clock->Now()) {
    if (auto deadline = ctx->Deadline(); deadline && *deadline <= *due) {
      std::lock_guard lock(mu_);
      co_return Fail(!last_error_.Empty() ? last_error_ : Error(kit::ErrDeadlineExceeded));
    }
    if (!co_await kit::async::SleepUntil(joined, *due)) co_return Fail(WaitError(ctx));
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(kit::ErrClosed);
    ++dials_;
  }
  auto built = co_await Build(ctx);
  if (!built) {
    if (!Ended()) {
      const bool rejected = rejected_ && rejected_(built.error());
      backoff_->Failed(clock->Now(), rejected
                                         ? kit::async::Clock::Duration(reconnect::kRejectedPause)
                                         : kit::async::Clock::Duration::zero());
    }
    std::lock_guard lock(mu_);
    last_error_ = built.error();
    co_return Fail(built.error());
  }
  auto sess = *built;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx->Done()) {
      sess->Close();
      co_return Fail(kit::ErrClosed);
    }
    sess_ = sess;
    last_error_ = Error();
  }
  std::weak_ptr<SessionClient> weak = shared_from_this();
  reconnect::Options opts;
  opts.rejected = rejected_;
  opts.backoff = backoff_;
  opts.established = life_->GetClock()->Now();
  asio::co_spawn(loop_,
                 reconnect::Watch(
                     life_, sess->ClosedSignal(),
                     [weak](ContextPtr c) -> Task<Status> {
                       auto self = weak.lock();
                       if (!self) co_return Fail(kit::ErrClosed);
                       co_return co_await self->Connect(std::move(c));
                     },
                     opts),
                 asio::detached);
  co_return sess;
}

Task<Result<KeptSessionPtr>> MuxSessionClient::Build(ContextPtr ctx) {
  KIT_CO_ASSIGN_OR_RETURN(auto sess, co_await BuildMux(std::move(ctx)));
  co_return KeptSessionPtr(std::make_shared<MuxKept>(std::move(sess)));
}

Task<Status> MuxSessionClient::AcquireOpen(ContextPtr ctx) {
  if (opens_.TryAcquire()) co_return Ok();
  Link link;
  auto joined = Joined(ctx, link);
  if (!co_await opens_.Acquire(joined)) co_return Fail(WaitError(ctx));
  co_return Ok();
}

Task<Result<ConnPtr>> MuxSessionClient::OpenHolding(ContextPtr ctx, KeptSessionPtr kept) {
  // Every session of this client comes from Build above.
  mux::SessionPtr sess = static_cast<const MuxKept&>(*kept).Mux();
  Link link;
  auto joined = Joined(ctx, link);
  struct Handover {
    kit::async::Event ready;
    Result<ConnPtr> result = Fail(kit::ErrClosed);
    bool abandoned = false;
  };
  auto h = std::make_shared<Handover>();
  auto weak = std::weak_ptr<MuxSessionClient>(
      std::static_pointer_cast<MuxSessionClient>(shared_from_this()));
  asio::co_spawn(
      loop_,
      [](std::shared_ptr<Handover> h, mux::SessionPtr sess,
         std::weak_ptr<MuxSessionClient> weak) -> Task<void> {
        auto r = co_await sess->Open();
        if (auto self = weak.lock()) self->opens_.Release();
        if (h->abandoned) {
          if (r) (*r)->Close();
          co_return;
        }
        h->result = std::move(r);
        h->ready.Set();
      }(h, std::move(sess), weak),
      asio::detached);
  if (!co_await h->ready.Wait(joined)) {
    h->abandoned = true;
    if (h->result) (*h->result)->Close();
    co_return Fail(WaitError(ctx));
  }
  co_return std::move(h->result);
}

// The QRVN-V1 client.

namespace {

constexpr auto kDefaultHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kDefaultIdleTimeout = std::chrono::seconds(45);

Task<Result<ConnPtr>> PlainDial(ContextPtr ctx, std::string network, std::string address) {
  if (network != "tcp") co_return Fail(kit::Errorf("dial {}: unknown network", network));
  KIT_CO_ASSIGN_OR_RETURN(auto dest, kit::net::Socksaddr::Parse(address));
  // The mark keeps the connection to the server outside this program's own tunnel.
  kit::net::SocketOptions o;
  o.control = [](int fd, bool) { return kit::os::Protect(fd); };
  KIT_CO_ASSIGN_OR_RETURN(auto conn,
                          co_await kit::net::DialTcp(std::move(ctx), dest, std::move(o)));
  // A loopback dial to a port nobody listens on can connect to itself (simultaneous open on
  // the same ephemeral port); that is no server.
  if (conn->LocalAddr() == conn->RemoteAddr()) {
    conn->Close();
    co_return Fail(kit::Errorf("dial tcp {}: connected to itself", address));
  }
  co_return conn;
}

}  // namespace

bool IsRejected(const Error& err) { return kit::Is(err, ErrServerRejectedDevice); }

Error StageError(std::string_view stage, const ContextPtr& setup, const Error& err) {
  // A step's own deadline is the set-up's (converted to its socket's clock, so a hair early at
  // times), and its timer may fire a moment before the context's: a set-up whose deadline has
  // come, or a step that timed out right at it, counts as run out even before it says so.
  constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);
  const auto deadline = setup->Deadline();
  const auto now = setup->GetClock()->Now();
  const bool expired =
      setup->Done() ? kit::Is(setup->Err(), kit::ErrDeadlineExceeded)
                    : deadline && (now >= *deadline ||
                                   (kit::IsTimeout(err) && now + kDeadlineSlack >= *deadline));
  if (expired) return Error::Wrap(kit::ErrTimeout, std::string(stage));
  return err;
}

Result<std::shared_ptr<Client>> Client::New(Config cfg, kit::async::Executor loop) {
  if (cfg.server_key.size() != 32) return Fail("qrvn: server key must be 32 bytes");
  if (cfg.device_secret.empty()) return Fail("qrvn: empty device secret");
  if (!loop) return Fail("qrvn: no loop to run on");
  if (auto hp = kit::url::SplitHostPort(cfg.server); !hp) {
    return Fail(Error::Wrap(hp.error(), "qrvn: server address"));
  }
  if (!cfg.dial) cfg.dial = PlainDial;
  if (cfg.handshake_timeout.count() == 0) cfg.handshake_timeout = kDefaultHandshakeTimeout;
  if (cfg.idle_timeout.count() == 0) cfg.idle_timeout = kDefaultIdleTimeout;
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(loop)));
}

Client::Client(Config cfg, kit::async::Executor loop)
    : MuxSessionClient(std::move(loop), IsRejected), cfg_(std::move(cfg)) {}

Task<Result<mux::SessionPtr>> Client::BuildMux(ContextPtr ctx) {
  // 1: the set-up context ends at the deadline, with the caller, or with the client.
  Link life_link;
  auto setup = Setup(ctx, cfg_.handshake_timeout, life_link);
  struct CancelSetup {
    ContextPtr c;
    ~CancelSetup() { c->Cancel(); }
  } cancel_setup{setup};
  // 2-3: dial (no-delay is the dialer's default).
  auto tcp = co_await cfg_.dial(setup, "tcp", cfg_.server);
  if (!tcp) co_return Fail(StageError("qrvn: dial tcp " + cfg_.server, setup, tcp.error()));
  ConnPtr conn = *tcp;
  // 4-5: a cancelled set-up closes the connection; its deadline bounds every step as the
  // connection's own deadline, so that a stalled server is reported as the step that timed out
  // rather than as a read on a connection closed under it.
  Link close_link;
  close_link.h = setup->AfterFunc([conn, weak = std::weak_ptr<kit::async::Context>(setup)] {
    auto s = weak.lock();
    if (!s || !kit::Is(s->Err(), kit::ErrDeadlineExceeded)) conn->Close();
  });
  if (auto d = setup->Deadline()) conn->SetDeadline(*d);
  // 6: the handshake.
  auto hs = co_await Handshake(loop_, conn, cfg_);
  close_link.h.Stop();
  if (!hs) {
    conn->Close();
    // A read that timed out names its step already ("qrvn: encryption request: ..."); the
    // later steps report a failed read as a refused device, which a stall is not.
    if (kit::IsTimeout(hs.error())) co_return Fail(hs.error());
    co_return Fail(StageError("qrvn: handshake", setup, hs.error()));
  }
  if (setup->Done()) {
    conn->Close();
    co_return Fail(StageError("qrvn: handshake", setup, setup->Err()));
  }
  // 7-9: deadlines off, cover traffic and the idle watch.
  conn->SetDeadline(kit::net::kNoDeadline);
  if (!cfg_.disable_cover) hs->conn->StartCover(Cover{});
  hs->conn->WatchIdle(cfg_.idle_timeout);
  // 10: the multiplexer.
  co_return mux::Session::Client(hs->conn, mux::V1Config(), loop_);
}

Task<Result<ConnPtr>> Client::DoOpenStream(ContextPtr ctx) {
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    KIT_CO_ASSIGN_OR_RETURN(auto sess, co_await Session(ctx));
    KIT_CO_TRY(co_await AcquireOpen(ctx));
    auto st = co_await OpenHolding(ctx, sess);
    if (st) co_return st;
    if (ctx->Done()) co_return Fail(ctx->Err());
    last = st.error();
    if (Ended()) co_return Fail(kit::ErrClosed);
    // The next try builds a new session.
    sess->Close();
  }
  co_return Fail(last);
}

}  // namespace qrvn
