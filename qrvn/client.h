// The client shape every QRVN version offers the core facade (connect once, open streams on
// demand, close), and the QRVN-V1 client that is its reference form.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/semaphore.h"
#include "kit/net/conn.h"
#include "qrvn/config.h"
#include "qrvn/internal/reconnect/reconnect.h"
#include "qrvn/mux/mux.h"

namespace qrvn {

// Opens streams; what the local forwarder needs.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(
      kit::async::ContextPtr ctx) = 0;
  // The loop the client's sessions and streams live on; the forwarder accepts onto it.
  virtual kit::async::Executor Loop() const = 0;
};

// Versions that take an accepted local connection over whole.
class ConnForwarder {
 public:
  virtual ~ConnForwarder() = default;
  virtual void ForwardConn(kit::net::ConnPtr conn) = 0;
};

class ProtocolClient : public StreamClient {
 public:
  virtual kit::Status Close() = 0;
  virtual kit::async::Task<kit::Status> Connect(kit::async::ContextPtr ctx) = 0;
  // Optional capabilities, asked at run time.
  virtual ConnForwarder* AsConnForwarder() { return nullptr; }
  virtual const std::string* TransportInfo() const { return nullptr; }
  // The error of the latest failed session set-up (empty once one succeeded).
  virtual kit::Error LastError() const = 0;
};
using ProtocolClientPtr = std::shared_ptr<ProtocolClient>;

// A session as SessionClient keeps it: one connection to the server, which ends once.
class KeptSession {
 public:
  virtual ~KeptSession() = default;
  virtual bool IsClosed() const = 0;
  // Ends the session; any thread, idempotent.
  virtual void Close() = 0;
  // Set once the session has ended, for whatever reason.
  virtual std::shared_ptr<kit::async::Event> ClosedSignal() const = 0;
};
using KeptSessionPtr = std::shared_ptr<KeptSession>;

// The session management of the clients that keep one session to the server: one session at a
// time, built under a gate (a caller that finds a set-up in progress waits for it and then uses
// its result) and reused while it lives; a dead one is closed and replaced on the next use, and
// the reconnect watcher started with each session builds a new one as soon as it ends. Every
// set-up, whoever asks for it, keeps the one reconnect schedule: after a failed one the next
// waits for its pause. Close is
// final, and so is the client's end. A version supplies how a session is built and how streams
// are opened on it.
class SessionClient : public ProtocolClient, public std::enable_shared_from_this<SessionClient> {
 public:
  // Closes, as Close does.
  ~SessionClient() override;

  kit::async::Task<kit::Status> Connect(kit::async::ContextPtr ctx) override;
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr ctx) override;
  // Sets closed, ends the client's life (which stops the watcher, releases every waiter and
  // aborts a set-up in progress) and closes the current session.
  kit::Status Close() override;
  kit::Error LastError() const override;
  kit::async::Executor Loop() const override { return loop_; }

  // The live session, if any (for tests and diagnostics).
  KeptSessionPtr CurrentSession() const;
  // Session set-ups attempted so far.
  size_t Dials() const;

 protected:
  // `rejected` tells the watcher which set-up errors mean the server refused this device (it
  // waits longer before the next try then).
  SessionClient(kit::async::Executor loop, std::function<bool(const kit::Error&)> rejected);

  // Builds a new session, on the loop; the context is the caller's (bound it with Setup).
  virtual kit::async::Task<kit::Result<KeptSessionPtr>> Build(kit::async::ContextPtr ctx) = 0;
  // OpenStream's body, on the loop.
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(
      kit::async::ContextPtr ctx) = 0;

  // The live session, or a new one built under the gate.
  kit::async::Task<kit::Result<KeptSessionPtr>> Session(kit::async::ContextPtr ctx);

  // Undoes a context's tie to the client's life when it goes.
  struct Link {
    kit::async::AfterFuncHandle h;
    ~Link() { h.Stop(); }
  };
  // A context that ends with `ctx` or with the client, whichever ends first.
  kit::async::ContextPtr Joined(const kit::async::ContextPtr& ctx, Link& link) const;
  // A set-up context: `ctx` limited by `timeout`, ended by Close too.
  kit::async::ContextPtr Setup(const kit::async::ContextPtr& ctx,
                               kit::async::Clock::Duration timeout, Link& link) const;
  // The error of a failed wait on Joined(ctx): closed when the client ended, else the caller's.
  kit::Error WaitError(const kit::async::ContextPtr& ctx) const;
  bool Ended() const { return life_->Done(); }

  const kit::async::Executor loop_;

 private:
  kit::async::Task<kit::Status> DoConnect(kit::async::ContextPtr ctx);

  const std::function<bool(const kit::Error&)> rejected_;
  mutable std::mutex mu_;
  KeptSessionPtr sess_;
  bool closed_ = false;
  kit::Error last_error_;
  size_t dials_ = 0;
  kit::async::Semaphore gate_{1};
  kit::async::ContextPtr life_;
  // The reconnect pauses, kept across sessions: one that dies right after its set-up does not
  // start them again.
  const std::shared_ptr<reconnect::Backoff> backoff_ = std::make_shared<reconnect::Backoff>();
};

// The clients whose streams run over one multiplexer session: at most 32 stream opens in
// flight. A version supplies how the multiplexer session is built and its stream-opening
// policy.
class MuxSessionClient : public SessionClient {
 public:
  static constexpr size_t kMaxOpens = 32;

 protected:
  using SessionClient::SessionClient;

  // Builds a new multiplexer session, on the loop; as Build.
  virtual kit::async::Task<kit::Result<mux::SessionPtr>> BuildMux(kit::async::ContextPtr ctx) = 0;

  // Takes a slot of the open cap, or fails with the closed-connection error when the client
  // ends first, or with the context's error.
  kit::async::Task<kit::Status> AcquireOpen(kit::async::ContextPtr ctx);
  void ReleaseOpen() { opens_.Release(); }
  // Opens a stream on `sess` (one of this client's sessions) in a task of its own, for a caller
  // holding a slot of the open cap (the task gives it back). When the caller stops waiting
  // first, the task closes the stream it gets.
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenHolding(kit::async::ContextPtr ctx,
                                                               KeptSessionPtr sess);

 private:
  kit::async::Task<kit::Result<KeptSessionPtr>> Build(kit::async::ContextPtr ctx) final;

  kit::async::Semaphore opens_{kMaxOpens};
};

// The QRVN-V1 client.
class Client final : public MuxSessionClient {
 public:
  // Validates and fills defaults; no network activity. The client lives on `loop`, one of its
  // owner's loops.
  static kit::Result<std::shared_ptr<Client>> New(Config cfg, kit::async::Executor loop);

 private:
  Client(Config cfg, kit::async::Executor loop);
  kit::async::Task<kit::Result<mux::SessionPtr>> BuildMux(kit::async::ContextPtr ctx) override;
  // At most two tries: a failed open closes its session, so the second builds a new one.
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(
      kit::async::ContextPtr ctx) override;

  Config cfg_;
};

// Whether `err` says the server refused this device (the facade shows its own text for it).
bool IsRejected(const kit::Error& err);

// The error of a set-up step named `stage` ("qrvn-v2: TLS handshake") that failed. When the
// set-up context `setup` ran out of time (or its deadline has come), the step was stalled:
// "<stage>: i/o timeout", whatever the waiting step saw first (its own deadline, its socket closed
// under it, the context's end), so the user can tell which step the server left unanswered.
// Otherwise `err` as it is.
kit::Error StageError(std::string_view stage, const kit::async::ContextPtr& setup,
                      const kit::Error& err);

}  // namespace qrvn
