// yamux, a stream multiplexer over one reliable connection: 12-byte frame headers (version,
// type, flags, stream identifier, length, big-endian), per-stream flow control with window
// updates, SYN/ACK/RST stream set-up, FIN half-close, keep-alive pings and go-away. Client and
// server sides.
//
// A session and its streams live on one loop (the executor given at creation): every method of
// a Session or a stream is called there, except the session's Close, IsClosed, ClosedSignal,
// CloseReason and NumStreams, which may be called from any thread. A session closed from
// elsewhere has ended when Close returns, even while its loop is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"

namespace kit::mux {

using Duration = std::chrono::steady_clock::duration;

struct Config {
  // Streams the peer may open before they are accepted (and, for our own opens, streams that
  // may wait for the peer's acknowledgement).
  size_t accept_backlog = 256;
  bool enable_keepalive = true;
  Duration keepalive_interval = std::chrono::seconds(30);
  // A frame write (and a ping's answer) taking longer than this ends the session.
  Duration connection_write_timeout = std::chrono::seconds(10);
  uint32_t max_stream_window = 256 * 1024;
  // A stream the peer has not acknowledged within this time ends the session (zero: no limit,
  // for peers that never acknowledge).
  Duration stream_open_timeout = std::chrono::seconds(75);
  // After Close, the peer has this long to end its side before the stream is reset.
  Duration stream_close_timeout = std::chrono::minutes(5);
};

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum FrameType : uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum Flag : uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };
enum GoAwayReason : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternal = 2 };

struct Header {
  uint8_t version = kVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};
void EncodeHeader(const Header& h, uint8_t* out);
Header DecodeHeader(const uint8_t* in);

extern const kit::Error& ErrSessionShutdown;   // "mux: session shutdown"
extern const kit::Error& ErrStreamReset;       // "mux: stream reset"
extern const kit::Error& ErrRemoteGoAway;      // "mux: remote end is not accepting connections"
extern const kit::Error& ErrKeepAlive;         // "mux: keepalive failed"
extern const kit::Error& ErrProtocol;          // "mux: protocol error"
extern const kit::Error& ErrStreamsExhausted;  // "mux: streams exhausted"

class Session {
 public:
  // Starts a session over `conn` (which it owns from now on) on `loop`.
  static std::shared_ptr<Session> Client(kit::net::ConnPtr conn, Config cfg,
                                         kit::async::Executor loop);
  static std::shared_ptr<Session> Server(kit::net::ConnPtr conn, Config cfg,
                                         kit::async::Executor loop);
  virtual ~Session() = default;

  // Opens a stream: it is announced at once and may carry data before the peer acknowledges it.
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> Open() = 0;
  // The next stream the peer opened; acknowledges it.
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> Accept(
      kit::async::ContextPtr ctx = nullptr) = 0;
  // Tells the peer no more streams will be accepted.
  virtual kit::async::Task<kit::Status> GoAway() = 0;
  // Round trip of one ping.
  virtual kit::async::Task<kit::Result<Duration>> Ping() = 0;
  // Ends the session and every stream; closes the connection. Any thread; idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Set when the session has ended, for whatever reason.
  virtual std::shared_ptr<kit::async::Event> ClosedSignal() const = 0;
  // Why it ended (empty while it runs).
  virtual kit::Error CloseReason() const = 0;
  virtual size_t NumStreams() const = 0;
  virtual kit::async::Executor Loop() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace kit::mux
