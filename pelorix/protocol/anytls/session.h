// The AnyTLS client: sessions over TLS connections to the server, each authenticated by the
// password's SHA-256 and carrying streams in frames (frame.h), the first packets padded as the
// padding scheme says (padding.h); and the pool that keeps idle sessions for new streams.
//
// A session lives on the loop that opened it; its streams are used there (Close may come from
// any thread). The pool hands a stream only an idle session of the stream's own loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "pelorix/log/log.h"
#include "pelorix/protocol/anytls/padding.h"

namespace pelorix::protocol::anytls {

using kit::async::ContextPtr;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;

// The padding scheme shared by a client's sessions; the server may replace it.
class PaddingState {
 public:
  PaddingSchemePtr Get() const;
  void Set(PaddingSchemePtr scheme);

 private:
  mutable std::mutex mu_;
  PaddingSchemePtr scheme_ = PaddingScheme::Default();
};

class Session {
 public:
  virtual ~Session() = default;
  // Authenticates over `conn` (a TLS connection to the server; owned from now on) and starts
  // the session on the calling coroutine's loop. The settings go out with the first stream.
  static Task<kit::Result<std::shared_ptr<Session>>> Start(
      ConnPtr conn, const std::string& password, std::shared_ptr<PaddingState> padding,
      log::ContextLoggerPtr logger);

  // Opens a stream whose first bytes name `destination`. On the session's loop.
  virtual Task<kit::Result<ConnPtr>> OpenStream(Socksaddr destination) = 0;
  // Streams open now.
  virtual size_t Streams() const = 0;
  // The protocol version the server announced (0 until it has).
  virtual int PeerVersion() const = 0;
  virtual bool IsClosed() const = 0;
  // Ends the session and its streams. Any thread; idempotent.
  virtual void Close() = 0;
  // Called on the session's loop whenever its last open stream has closed.
  virtual void SetOnIdle(std::function<void()> fn) = 0;
};
using SessionPtr = std::shared_ptr<Session>;

struct ClientOptions {
  std::string password;
  // At most 5 s (or unset) means 30 s.
  std::chrono::nanoseconds idle_session_check_interval{0};
  std::chrono::nanoseconds idle_session_timeout{0};
  // Idle sessions kept open past the timeout.
  int min_idle_session = 0;
  // A new TLS connection to the server, for a new session.
  std::function<Task<kit::Result<ConnPtr>>(ContextPtr)> dial_out;
  log::ContextLoggerPtr logger;
  // The loop the idle-session cleanup runs on: one of the owning instance's loops (without
  // one, idle sessions are closed only by CleanupIdle).
  kit::async::Executor loop;
};

class Client {
 public:
  // Starts the task that closes sessions idle for too long.
  static std::shared_ptr<Client> New(ClientOptions options);
  virtual ~Client() = default;

  // A stream to `destination` on the newest idle session of the calling loop, or on a new
  // session. Fails "failed to create session: ..." or "failed to create stream: ...".
  virtual Task<kit::Result<ConnPtr>> CreateProxy(ContextPtr ctx, Socksaddr destination) = 0;
  // Walks the idle sessions, newest first, as the cleanup task does at `now`: those idle for
  // less than the timeout are kept, older ones too while fewer than the minimum are kept (they
  // count as idle from `now`), the rest are closed.
  virtual void CleanupIdle(std::chrono::steady_clock::time_point now) = 0;
  virtual size_t IdleSessions() const = 0;
  virtual std::chrono::nanoseconds CheckInterval() const = 0;
  virtual std::chrono::nanoseconds IdleTimeout() const = 0;
  // Closes every session and stops the cleanup task.
  virtual void Close() = 0;
};

}  // namespace pelorix::protocol::anytls
