// smux version 1, the client side: streams over one reliable connection in frames of an 8-byte
// header (version 1, command, length little-endian in 2 bytes, stream id little-endian in 4
// bytes) and up to 65535 bytes of payload. Commands: 0 SYN opens a stream, 1 FIN ends a
// direction, 2 PSH carries data, 3 NOP keeps the connection alive. Version 1 has no flow control
// of its own: a stream's reader that falls behind by more than `stream_buffer` bytes holds the
// whole session back (the peer's TCP window then slows it), so a session's memory stays bounded.
//
// A session and its streams live on one loop (the executor given at creation): every method is
// called there, except the streams' Close, CloseWrite and deadlines and the session's Close,
// which may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"

namespace kit::mux::smux {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
enum Command : uint8_t { kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3 };

struct Config {
  // A NOP goes out after each such interval; zero sends none.
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(10);
  // Payload bytes per frame.
  size_t max_frame = 32768;
  // Unread bytes one stream may hold before the session stops reading for it.
  size_t stream_buffer = 1 << 20;
};

struct Header {
  uint8_t version = kVersion;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t stream_id = 0;
  friend bool operator==(const Header&, const Header&) = default;
};
void EncodeHeader(const Header& h, uint8_t* out);
Header DecodeHeader(const uint8_t* in);

class Session {
 public:
  // Starts a client session over `conn` (which it owns from now on) on `loop`.
  static std::shared_ptr<Session> Client(net::ConnPtr conn, Config cfg, async::Executor loop);
  virtual ~Session() = default;

  // Opens a stream (its SYN goes out before the stream's first data).
  virtual async::Task<Result<net::ConnPtr>> Open() = 0;
  // Ends the session and every stream; closes the connection. Any thread; idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual size_t NumStreams() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace kit::mux::smux
