// The client shape every QRVN version offers the core facade (connect once, open streams on
// demand, close), and the QRVN-V1 client that is its reference form.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/async/context.h"
#include "kit/async/semaphore.h"
#include "kit/net/conn.h"
#include "qrvn/config.h"
#include "qrvn/mux/mux.h"

namespace qrvn {

// Opens streams; what the local forwarder needs.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr ctx) = 0;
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

// The session management of the clients whose streams run over one multiplexer session: one
// session at a time, built under a gate and reused while it lives, rebuilt by the reconnect
// watcher after it ends; at most 32 stream opens in flight; Close is final. A version supplies
// how a session is built and its stream-opening policy.
class SessionClient : public ProtocolClient, public std::enable_shared_from_this<SessionClient> {
 public:
  static constexpr size_t kMaxOpens = 32;

  ~SessionClient() override;

  kit::async::Task<kit::Status> Connect(kit::async::ContextPtr ctx) override;
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr ctx) override;
  // Sets closed, ends the client's life (which stops the watcher, releases every waiter and
  // aborts a set-up in progress) and closes the current session.
  kit::Status Close() override;
  kit::Error LastError() const override;
  kit::async::Executor Loop() const override { return loop_; }

  // The live session, if any (for tests and diagnostics).
  mux::SessionPtr CurrentSession() const;
  // Session set-ups attempted so far.
  size_t Dials() const;

 protected:
  // `rejected` tells the watcher which set-up errors mean the server refused this device (it
  // stops retrying then).
  SessionClient(kit::async::Executor loop, std::function<bool(const kit::Error&)> rejected);

  // Builds a new session, on the loop; the context is the caller's (bound it with Setup).
  virtual kit::async::Task<kit::Result<mux::SessionPtr>> Build(kit::async::ContextPtr ctx) = 0;
  // OpenStream's body, on the loop.
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(
      kit::async::ContextPtr ctx) = 0;

  // The live session, or a new one built under the gate.
  kit::async::Task<kit::Result<mux::SessionPtr>> Session(kit::async::ContextPtr ctx);
  // Takes a slot of the open cap, or fails with the closed-connection error when the client
  // ends first, or with the context's error.
  kit::async::Task<kit::Status> AcquireOpen(kit::async::ContextPtr ctx);
  void ReleaseOpen() { opens_.Release(); }
  // Opens a stream on `sess` in a task of its own, for a caller holding a slot of the open cap
  // (the task gives it back). When the caller stops waiting first, the task closes the stream
  // it gets.
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenHolding(kit::async::ContextPtr ctx,
                                                               mux::SessionPtr sess);
  // A set-up context: `ctx` limited by `timeout`, ended by Close too; the tie to Close is undone
  // when `link` goes.
  struct Link {
    kit::async::AfterFuncHandle h;
    ~Link() { h.Stop(); }
  };
  kit::async::ContextPtr Setup(const kit::async::ContextPtr& ctx,
                               kit::async::Clock::Duration timeout, Link& link) const;
  bool Ended() const { return life_->Done(); }

  const kit::async::Executor loop_;

 private:
  kit::async::Task<kit::Status> DoConnect(kit::async::ContextPtr ctx);

  const std::function<bool(const kit::Error&)> rejected_;
  mutable std::mutex mu_;
  mux::SessionPtr sess_;
  bool closed_ = false;
  kit::Error last_error_;
  size_t dials_ = 0;
  kit::async::Semaphore gate_{1};
  kit::async::ContextPtr life_;
  kit::async::Semaphore opens_{kMaxOpens};
};

// The QRVN-V1 client.
class Client final : public SessionClient {
 public:
  // Validates and fills defaults; no network activity. The client lives on `loop`, one of its
  // owner's loops.
  static kit::Result<std::shared_ptr<Client>> New(Config cfg, kit::async::Executor loop);

 private:
  Client(Config cfg, kit::async::Executor loop);
  kit::async::Task<kit::Result<mux::SessionPtr>> Build(kit::async::ContextPtr ctx) override;
  // At most two tries: a failed open closes its session, so the second builds a new one.
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(
      kit::async::ContextPtr ctx) override;

  Config cfg_;
};

// Whether `err` says the server refused this device (the facade shows its own text for it).
bool IsRejected(const kit::Error& err);

}  // namespace qrvn
