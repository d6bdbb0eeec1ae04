/*
 * Carries many streams over few connections to one server. MuxClient keeps sessions per event
 * loop, picks the least loaded one or dials a new one, writes the preface and, if asked, lays
 * PaddingConn over the connection. Session speaks smux and yamux itself, with one read loop that
 * sorts frames into per-stream buffers and a token that admits one writer at a time; H2MuxSession
 * leaves this to the HTTP/2 library. On all three, the destination travels with the stream's first
 * write and the server's status is taken off before the first read returns. Session and stream
 * state has no lock and relies on staying on its loop; the client's mutex covers just the session
 * table.
 */
#include "pelorix/common/uot/multiplex.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/http/h2_session.h"
#include "kit/net/addr_wire.h"
#include "kit/net/datagram.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"

namespace pelorix::common::uot {

using adapter::ContextPtr;
using adapter::Socksaddr;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;

namespace {

// smux version 1.
constexpr uint8_t kSmuxVersion = 1;
// SYN opens a stream, FIN ends its sending side, PSH carries data and NOP is the keep-alive. On
// smux the values are sent as they are; AppendYamux turns the same commands into yamux types and
// flags.
constexpr uint8_t kCmdSYN = 0, kCmdFIN = 1, kCmdPSH = 2, kCmdNOP = 3;
// Not frames of the wire: Send writes a window update (yamux) or a ping's answer.
constexpr uint8_t kCmdUpdate = 0xfe, kCmdPong = 0xfd;

// yamux: frame types, flags, and the window each stream starts with.
constexpr uint8_t kYamuxData = 0, kYamuxWindow = 1, kYamuxPing = 2, kYamuxGoAway = 3;
// Single bits, so one frame can carry several, and the read loop tests them with masks.
constexpr uint16_t kYamuxSYN = 1, kYamuxACK = 2, kYamuxFIN = 4, kYamuxRST = 8;
// 262144 bytes, used for both directions: the credit a stream starts with and the largest data
// frame accepted.
constexpr uint32_t kYamuxWindowSize = 256 * 1024;
// Sent as the second byte of the preface, so the numbers are part of the wire format.
constexpr uint8_t kProtocolSmux = 0, kProtocolYamux = 1, kProtocolH2Mux = 2;
// Padded sessions: this many writes each way are framed with padding of 256 to 767 bytes.
constexpr int kPaddedFrames = 16;
// Largest smux payload written at once; it fits the header's 16-bit length.
constexpr size_t kMaxFrame = 32768;
constexpr auto kKeepAlive = std::chrono::seconds(10);
// Covers the dial and the write of the preface together.
constexpr auto kDialTimeout = std::chrono::seconds(5);
// Bytes a stream holds for its reader before the session stops reading.
constexpr size_t kStreamBuffer = 1 << 20;

// Bits of the stream request: a datagram stream with one fixed peer sends 1, one whose packets
// carry their own address sends 3, a plain TCP stream 0.
constexpr uint16_t kFlagUDP = 1, kFlagAddr = 2;
constexpr uint8_t kStatusError = 1;

// Random lengths and filler for padding (no secret rides on them).
uint32_t RandomBelow(uint32_t n) {
  // One generator per thread, so loops on different threads share no state and need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  // The distribution includes its upper end, hence n - 1: RandomBelow(512) gives 0 to 511. n must
  // not be zero.
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}
void AppendFiller(std::string& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(RandomBelow(256)));
}

// The session preface: version (1 when padded), the multiplexer; version 1 adds the padding
// flag and, when it is set, a 2-byte length and that many bytes of filler.
std::string Preface(uint8_t protocol, bool padding) {
  // An unpadded yamux preface is the two bytes 0 and 1. A padded one with 300 bytes of filler
  // starts 1 1 1 1 44, as 300 is 1 * 256 + 44, and is 305 bytes long in all.
  std::string out;
  out.push_back(padding ? '\1' : '\0');
  out.push_back(static_cast<char>(protocol));
  if (padding) {
    out.push_back('\1');
    const uint32_t n = 256 + RandomBelow(512);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    AppendFiller(out, n);
  }
  return out;
}

// The padding layer of a padded session: its first writes (up to 65535 bytes each) and its
// first reads go as frames of the data length (2 bytes), the padding length (2 bytes), the data
// and the padding; after kPaddedFrames frames each way the bytes go as they are.
class PaddingConn final : public kit::net::WrapperConn {
 public:
  explicit PaddingConn(ConnPtr inner) : kit::net::WrapperConn(std::move(inner)) {}

  // Works through what is left of the current frame in order: data, then padding, then the next
  // header. For a frame with 100 data and 300 padding bytes, reads return the 100 first; the next
  // call skips the 300 and goes on to the following header.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (data_left_ > 0) {
        // Never asks for more than the frame's remaining data, or padding would end up in the
        // caller's buffer.
        auto n = co_await inner_->Read(buf.first(std::min(buf.size(), data_left_)));
        if (n) data_left_ -= *n;
        co_return n;
      }
      if (pad_left_ > 0) {
        // Padding is dropped at the start of a later read, so data already here is handed out
        // without waiting for the filler behind it.
        std::array<std::byte, 1024> skip;
        KIT_CO_ASSIGN_OR_RETURN(
            const size_t n,
            co_await inner_->Read(std::span(skip).first(std::min(skip.size(), pad_left_))));
        pad_left_ -= n;
        continue;
      }
      // Stands behind the two checks above so that the last padded frame is used up, filler
      // included, before the bytes are taken as they come.
      if (frames_read_ >= kPaddedFrames) co_return co_await inner_->Read(buf);
      std::array<std::byte, 4> h;
      KIT_CO_TRY(co_await kit::net::ReadFull(*inner_, h));
      data_left_ = kit::GetU16BE(h.data());
      pad_left_ = kit::GetU16BE(h.data() + 2);
      ++frames_read_;
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (frames_written_ >= kPaddedFrames) co_return co_await inner_->Write(buf);
    std::string out;
    // Cuts the buffer into frames until it is empty or the count is reached. A first write of
    // 70000 bytes becomes frames of 65535 and 4465 bytes, since the length field has 16 bits.
    while (!buf.empty() && frames_written_ < kPaddedFrames) {
      const size_t n = std::min<size_t>(buf.size(), 65535);
      const uint32_t pad = 256 + RandomBelow(512);
      std::array<uint8_t, 4> h;
      kit::PutU16BE(h.data(), static_cast<uint16_t>(n));
      kit::PutU16BE(h.data() + 2, static_cast<uint16_t>(pad));
      out.append(reinterpret_cast<const char*>(h.data()), h.size());
      out.append(reinterpret_cast<const char*>(buf.data()), n);
      AppendFiller(out, pad);
      ++frames_written_;
      buf = buf.subspan(n);
    }
    // What is left once the last padded frame is full follows bare in the same write. With 15
    // frames sent before, 70000 bytes go as one frame of 65535 and 4465 plain bytes.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }

 private:
  size_t data_left_ = 0, pad_left_ = 0;
  int frames_read_ = 0, frames_written_ = 0;
};

// A stream's request: flags, then the destination in the SOCKS form.
Status AppendStreamRequest(std::string& out, uint16_t flags, const Socksaddr& destination) {
  // The flags go high byte first. If the address cannot be encoded, `out` keeps a partial request,
  // and both callers give up without sending it.
  out.push_back(static_cast<char>(flags >> 8));
  out.push_back(static_cast<char>(flags & 0xff));
  return kit::net::AppendAddress(out, destination, kit::net::kSocksAddress);
}

// The server's answer to a stream's request: status 0, or 1 with a message behind its varint
// length. `read_full` reads exactly the bytes asked for.
Task<Status> ReadStreamStatus(const std::function<Task<Status>(std::span<std::byte>)>& read_full) {
  std::array<std::byte, 1> status;
  KIT_CO_TRY(co_await read_full(status));
  // Any value but 1 counts as success, and nothing further is read for it.
  if (static_cast<uint8_t>(status[0]) != kStatusError) co_return kit::Ok();
  size_t n = 0;
  // Seven bits per byte, the lowest first, with the top bit announcing another byte; at most three
  // bytes are read. The bytes 0xAC 0x02 give 44 + 2 * 128 = 300.
  for (int shift = 0; shift < 21; shift += 7) {
    std::array<std::byte, 1> b;
    KIT_CO_TRY(co_await read_full(b));
    n |= size_t{static_cast<uint8_t>(b[0]) & 0x7fu} << shift;
    if (!(static_cast<uint8_t>(b[0]) & 0x80)) break;
  }
  // The length comes from the server, so the buffer is held to 4096 bytes.
  std::string message(std::min<size_t>(n, 4096), '\0');
  KIT_CO_TRY(co_await read_full(std::as_writable_bytes(std::span(message))));
  co_return kit::Fail(kit::Error("remote error: " + message));
}

// What the client asks of a session, whichever the multiplexer.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual bool Dead() const = 0;
  virtual size_t Streams() const = 0;
  virtual void Close() = 0;
  // A stream to `destination` (flags as in the stream request), used on `ex`.
  virtual Result<ConnPtr> OpenStream(Socksaddr destination, uint16_t flags,
                                     const boost::asio::any_io_executor& ex) = 0;
  // The loop the session lives on. Work that touches the session from elsewhere has to be spawned
  // here, as the client's CloseOn does.
  const boost::asio::any_io_executor& Executor() const { return ex_; }

 protected:
  boost::asio::any_io_executor ex_;
};

// One stream's receiving side; touched only on its session's loop.
struct StreamState {
  uint32_t id = 0;
  // Received bytes; those before `pos` have been handed out already. The read loop empties the
  // string once the two meet, so reading need not shift the rest.
  std::string in;
  size_t pos = 0;
  bool fin = false;
  // A channel of one slot used as a wake-up flag: signals sent while one is pending fold into it.
  // A wake-up may therefore be stale, and waiters check the state again in a loop.
  kit::async::Channel<int> readable{1};
  // Signals the opposite way: the reader took some bytes, so a smux read loop held back by a full
  // buffer may look again.
  kit::async::Channel<int> drained{1};
  // yamux: what the peer lets us send, and what we have read since our last window update.
  uint32_t send_window = kYamuxWindowSize;
  uint32_t consumed = 0;
  kit::async::Channel<int> window{1};
  size_t Buffered() const { return in.size() - pos; }
};

// One smux or yamux session over one protocol stream. Lives on the loop that opened it.
class Session final : public MuxSession, public std::enable_shared_from_this<Session> {
 public:
  // The one token in the channel works as a lock that may be held across a suspension; pushing it
  // here makes the first writer welcome.
  Session(ConnPtr conn, uint8_t protocol) : conn_(std::move(conn)), protocol_(protocol) {
    write_token_.TryPush(1);
  }
  bool Yamux() const { return protocol_ == kProtocolYamux; }

  // Separate from the constructor because shared_from_this needs an owning pointer. Both tasks
  // hold the session, so it stays alive until they have ended.
  void Start(const boost::asio::any_io_executor& ex) {
    ex_ = ex;
    timer_ = std::make_unique<boost::asio::steady_timer>(ex);
    kit::async::Spawn(ex, ReadLoop(shared_from_this()));
    kit::async::Spawn(ex, KeepAlive(shared_from_this()));
  }
  bool Dead() const override { return dead_; }
  size_t Streams() const override { return streams_.size(); }
  Result<ConnPtr> OpenStream(Socksaddr destination, uint16_t flags,
                             const boost::asio::any_io_executor& ex) override;
  void Close() override {
    if (dead_) return;
    // Fail comes before the connection's close, so that streams report the session as closed and
    // not the read error that the closing causes.
    Fail(kit::ErrClosed);
    conn_->Close();
  }

  std::shared_ptr<StreamState> Open() {
    // Raised before use, so the first stream is 3, the next 5. Nothing is sent here: the peer
    // learns of the stream from its first write.
    next_id_ += 2;
    auto st = std::make_shared<StreamState>();
    st->id = next_id_;
    streams_[st->id] = st;
    return st;
  }
  // From here on the read loops drop frames for this id, after taking their payload off the
  // connection.
  void Forget(uint32_t id) { streams_.erase(id); }

  // Frames `data` for stream `id` (opening it first for kCmdSYN), one whole write at a time.
  // `value`: the delta of kCmdUpdate, the opaque value of kCmdPong.
  Task<Status> Send(uint32_t id, uint8_t cmd, std::span<const std::byte> data, uint32_t value = 0) {
    if (Yamux() && (cmd == kCmdSYN || cmd == kCmdPSH) && !data.empty()) {
      // The peer's window bounds each write; the rest waits for its updates.
      auto it = streams_.find(id);
      if (it == streams_.end()) co_return kit::Fail(kit::ErrClosed);
      // Holds the stream state across the waits below, during which the stream may be closed and
      // its entry erased.
      auto st = it->second;
      bool open = cmd == kCmdSYN;
      while (!data.empty()) {
        if (dead_) co_return kit::Fail(err_);
        // An empty window waits for a signal, which comes from an update as well as from Fail; the
        // loop goes round to tell the two apart.
        if (st->send_window == 0) {
          if (!co_await st->window.Pop()) co_return kit::Fail(kit::ErrClosed);
          continue;
        }
        // With 262144 bytes of window, a first write of 300000 goes out as an opening frame of
        // 262144, and the other 37856 follow as plain data once the peer has given more.
        const size_t n = std::min<size_t>(st->send_window, data.size());
        // Taken off before the write suspends, so another sender on this stream does not spend the
        // same credit.
        st->send_window -= static_cast<uint32_t>(n);
        KIT_CO_TRY(co_await Write(id, open ? kCmdSYN : kCmdPSH, data.first(n), 0));
        open = false;
        data = data.subspan(n);
      }
      co_return kit::Ok();
    }
    co_return co_await Write(id, cmd, data, value);
  }

  const kit::Error& Err() const { return err_; }

 private:
  Task<Status> Write(uint32_t id, uint8_t cmd, std::span<const std::byte> data, uint32_t value) {
    if (dead_) co_return kit::Fail(err_);
    std::string out;
    if (Yamux()) {
      AppendYamux(out, cmd, id, data, value);
    } else {
      AppendSmux(out, cmd, id, data);
    }
    // A command with no form in the session's protocol leaves the buffer empty, for example a
    // window update on smux.
    if (out.empty()) co_return kit::Ok();
    // The protocol stream beneath takes one writer at a time: its first write carries its own
    // request header.
    auto token = co_await write_token_.Pop();
    // Fail closes the channel, which turns away writers still waiting for their turn.
    if (!token) co_return kit::Fail(kit::ErrClosed);
    auto st = co_await conn_->Write(std::as_bytes(std::span(out)));
    write_token_.TryPush(1);
    if (!st) {
      // A failed write may have left half a frame on the connection. The peer could no longer find
      // the next header, so the whole session ends.
      Fail(st.error());
      conn_->Close();
    }
    co_return st;
  }

  static void AppendSmux(std::string& out, uint8_t cmd, uint32_t id,
                         std::span<const std::byte> data) {
    if (cmd == kCmdSYN) {
      // On smux an opening frame carries no data: the request follows at once as PSH frames in the
      // same buffer.
      AppendHeader(out, kCmdSYN, id, 0);
      cmd = kCmdPSH;
    }
    if (cmd == kCmdPSH) {
      // Cuts the data at 32768 bytes, so 70000 bytes go as 32768, 32768 and 4464. The test stands
      // at the end, so empty data still makes one frame of length zero.
      do {
        const size_t n = std::min(kMaxFrame, data.size());
        AppendHeader(out, kCmdPSH, id, n);
        out.append(reinterpret_cast<const char*>(data.data()), n);
        data = data.subspan(n);
      } while (!data.empty());
    } else if (cmd == kCmdNOP || cmd == kCmdFIN) {
      AppendHeader(out, cmd, id, 0);
    }
  }

  static void AppendYamuxHeader(std::string& out, uint8_t type, uint16_t flags, uint32_t id,
                                uint32_t length) {
    // Twelve bytes, big-endian, with the version left at zero. What the last field means depends
    // on the type: data length, window delta or ping value.
    std::array<uint8_t, 12> h{};
    h[1] = type;
    kit::PutU16BE(h.data() + 2, flags);
    kit::PutU32BE(h.data() + 4, id);
    kit::PutU32BE(h.data() + 8, length);
    out.append(reinterpret_cast<const char*>(h.data()), h.size());
  }

  static void AppendYamux(std::string& out, uint8_t cmd, uint32_t id,
                          std::span<const std::byte> data, uint32_t value) {
    switch (cmd) {
      case kCmdSYN:
        // The opening flag rides on the first data frame, so yamux needs no separate frame for it.
        AppendYamuxHeader(out, kYamuxData, kYamuxSYN, id, static_cast<uint32_t>(data.size()));
        break;
      case kCmdPSH:
        AppendYamuxHeader(out, kYamuxData, 0, id, static_cast<uint32_t>(data.size()));
        break;
      case kCmdFIN:
        // Closing is a window update of zero with the FIN flag. The commands from here on have no
        // payload and return before the append at the end.
        AppendYamuxHeader(out, kYamuxWindow, kYamuxFIN, id, 0);
        return;
      case kCmdNOP:
        // Pings concern the session and not a stream, so their stream id is 0.
        AppendYamuxHeader(out, kYamuxPing, kYamuxSYN, 0, 0);
        return;
      case kCmdUpdate:
        AppendYamuxHeader(out, kYamuxWindow, 0, id, value);
        return;
      case kCmdPong:
        AppendYamuxHeader(out, kYamuxPing, kYamuxACK, 0, value);
        return;
      default:
        return;
    }
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
  }

  // Eight bytes, little-endian, unlike yamux. PSH on stream 3 with 300 bytes gives 1 2 44 1 3 0 0
  // 0.
  static void AppendHeader(std::string& out, uint8_t cmd, uint32_t id, size_t length) {
    out.push_back(static_cast<char>(kSmuxVersion));
    out.push_back(static_cast<char>(cmd));
    out.push_back(static_cast<char>(length & 0xff));
    out.push_back(static_cast<char>(length >> 8));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  }

  void Fail(kit::Error e) {
    // The first error stays: closing the connection makes further reads and writes fail, and those
    // must not replace the cause.
    if (dead_) return;
    dead_ = true;
    err_ = std::move(e);
    // The timer exists from Start on. Cancelling ends the keep-alive's wait at once, so its hold
    // on the session goes too.
    if (timer_) timer_->cancel();
    for (auto& [id, st] : streams_) {
      // Wakes readers and writers alike. They find the session dead on their next check, though a
      // reader first gets what is still buffered.
      st->readable.TryPush(1);
      st->window.TryPush(1);
    }
    write_token_.Close();
  }

  static Task<void> ReadLoop(std::shared_ptr<Session> self) {
    if (self->Yamux()) co_return co_await ReadYamux(std::move(self));
    // Keeps a reference to the connection, which `self` keeps alive for the whole loop.
    kit::net::BufferedReader r(*self->conn_, 64 * 1024);
    std::string payload;
    for (;;) {
      std::array<std::byte, 8> h;
      auto st = co_await r.ReadFull(h);
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      // After a failed header read the length is zero, and the failure is handled once below
      // together with version and payload errors.
      const size_t length = st ? size_t{p[2]} | size_t{p[3]} << 8 : 0;
      const uint32_t id = p[4] | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
      if (st && p[0] != kSmuxVersion) st = kit::Fail(kit::Errorf("smux: bad version {}", p[0]));
      payload.resize(length);
      // The payload is read before the stream is looked up, so frames for a closed stream are
      // skipped in full and the loop stays in step with the frame borders.
      if (st) st = co_await r.ReadFull(std::as_writable_bytes(std::span(payload)));
      if (!st) {
        self->Fail(st.error());
        self->conn_->Close();
        co_return;
      }
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) continue;
      auto stream = it->second;
      if (p[1] == kCmdPSH) {
        if (stream->pos == stream->in.size()) {
          stream->in.clear();
          stream->pos = 0;
        }
        stream->in += payload;
        stream->readable.TryPush(1);
        // A slow reader holds the session back rather than letting its bytes pile up.
        while (stream->Buffered() > kStreamBuffer && !self->dead_ &&
               self->streams_.count(id) != 0) {
          // While this waits, no stream of the session gets data, since the loop serves them all.
          // The reader signals after taking bytes, and MuxConn::Close signals after erasing the
          // stream, which the condition above notices.
          if (!co_await stream->drained.Pop()) break;
        }
      } else if (p[1] == kCmdFIN) {
        // Bytes that came before the FIN stay readable; ReadRaw reports the end when the buffer is
        // empty.
        stream->fin = true;
        stream->readable.TryPush(1);
      }
    }
  }

  static Task<void> ReadYamux(std::shared_ptr<Session> self) {
    kit::net::BufferedReader r(*self->conn_, 64 * 1024);
    std::string payload;
    for (;;) {
      std::array<std::byte, 12> h;
      auto st = co_await r.ReadFull(h);
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      const uint8_t type = p[1];
      const uint16_t flags = kit::GetU16BE(p + 2);
      const uint32_t id = kit::GetU32BE(p + 4);
      const uint32_t length = kit::GetU32BE(p + 8);
      if (st && p[0] != 0) st = kit::Fail(kit::Errorf("yamux: bad version {}", p[0]));
      // A peer keeps within the window we gave it.
      if (st && type == kYamuxData && length > kYamuxWindowSize) {
        st = kit::Fail("yamux: frame beyond the window");
      }
      // The peer's notice that it is leaving ends the session as an end of input, and the streams
      // on it fail with that error.
      if (st && type == kYamuxGoAway) st = kit::Fail(kit::ErrEOF);
      payload.clear();
      if (st && type == kYamuxData) {
        // For data frames alone the last header field counts bytes to follow; for updates and
        // pings it is a value, and reading that many bytes would lose the frame borders.
        payload.resize(length);
        st = co_await r.ReadFull(std::as_writable_bytes(std::span(payload)));
      }
      if (!st) {
        self->Fail(st.error());
        self->conn_->Close();
        co_return;
      }
      if (type == kYamuxPing) {
        // Answers with the value received. Awaiting the send here is possible because a pong is
        // not bound to a stream's window, whose updates this very loop would have to read.
        if (flags & kYamuxSYN) (void)co_await self->Send(0, kCmdPong, {}, length);
        continue;
      }
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) continue;
      auto stream = it->second;
      if (type == kYamuxWindow && length > 0) {
        // Adds to the credit and wakes a sender that waits in Send for an empty window to open.
        stream->send_window += length;
        stream->window.TryPush(1);
      }
      if (!payload.empty()) {
        if (stream->pos == stream->in.size()) {
          stream->in.clear();
          stream->pos = 0;
        }
        stream->in += payload;
      }
      // A reset is treated like an orderly end: the reader gets what is buffered and then the end
      // of input.
      if (flags & (kYamuxFIN | kYamuxRST)) stream->fin = true;
      // Sent for frames without data as well, which costs the reader no more than another look.
      stream->readable.TryPush(1);
    }
  }

  static Task<void> KeepAlive(std::shared_ptr<Session> self) {
    // The loop condition catches a session that died during the send, when no wait was pending for
    // Fail to cancel.
    while (!self->dead_) {
      self->timer_->expires_after(kKeepAlive);
      auto [ec] = co_await self->timer_->async_wait(
          boost::asio::as_tuple(boost::asio::use_awaitable_t<boost::asio::any_io_executor>()));
      if (ec || self->dead_) co_return;
      (void)co_await self->Send(0, kCmdNOP, {});
    }
  }

  ConnPtr conn_;
  uint8_t protocol_;
  // Holds a stream from Open until Forget, so its size is the load the client compares when
  // choosing a session.
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  // Client streams take odd ids.
  uint32_t next_id_ = 1;
  bool dead_ = false;
  kit::Error err_;
  kit::async::Channel<int> write_token_{1};
  // The keep-alive's wait, on the session's loop; cancelled when the session dies.
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

// A stream inside a session: the request leaves with the first write, the status is read before
// the first bytes are handed out.
class MuxConn final : public kit::net::Conn {
 public:
  MuxConn(std::shared_ptr<Session> session, Socksaddr destination, uint16_t flags)
      : session_(std::move(session)),
        st_(session_->Open()),
        destination_(std::move(destination)),
        flags_(flags) {
    // Nothing reaches the server before the first write, so waiting for it to speak first would
    // never end. The flag announces this and is cleared by that write.
    caps_.needs_client_first_write = true;
  }
  ~MuxConn() override { Close(); }

  Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (!status_read_) {
      // Set before the wait, so the status is read at most once, also when reading it fails.
      status_read_ = true;
      KIT_CO_TRY(co_await ReadStreamStatus([this](std::span<std::byte> b) -> Task<Status> {
        KIT_CO_TRY(co_await ReadRaw(b, true));
        co_return kit::Ok();
      }));
    }
    co_return co_await ReadRaw(buf, false);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (closed_ || fin_sent_) co_return kit::Fail(kit::ErrClosed);
    if (request_sent_) co_return co_await session_->Send(st_->id, kCmdPSH, buf);
    std::string out;
    KIT_CO_TRY(AppendStreamRequest(out, flags_, destination_));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    // Set before the send suspends: a second write meanwhile goes out as plain data and does not
    // open the stream again.
    request_sent_ = true;
    caps_.needs_client_first_write = false;
    co_return co_await session_->Send(st_->id, kCmdSYN, std::as_bytes(std::span(out)));
  }

  Status CloseWrite() override {
    if (closed_ || fin_sent_) return kit::Ok();
    fin_sent_ = true;
    // A stream whose request never left is unknown to the peer, so there is nothing to end.
    if (!request_sent_) return kit::Ok();
    // CloseWrite is no coroutine and cannot await the send, so the FIN goes out in a task of its
    // own.
    kit::async::Spawn(executor_, SendFin(session_, st_->id));
    return kit::Ok();
  }

  void Close() override {
    if (closed_) return;
    (void)CloseWrite();
    // Set after CloseWrite, which returns early on a closed stream and would then send no FIN.
    closed_ = true;
    session_->Forget(st_->id);
    st_->readable.Close();
    // Comes after Forget, so that a read loop waiting on this stream's full buffer finds the
    // stream gone and moves on.
    st_->drained.TryPush(1);
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return destination_; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
  const kit::net::Capabilities& Caps() const override { return caps_; }

  void SetExecutor(boost::asio::any_io_executor ex) { executor_ = std::move(ex); }

 private:
  // Takes the session and the id instead of the stream object, since the destructor also leads
  // here and the object is then about to vanish.
  static Task<void> SendFin(std::shared_ptr<Session> s, uint32_t id) {
    (void)co_await s->Send(id, kCmdFIN, {});
  }

  // yamux: once half the window has been read, the peer may send that much more.
  void GiveWindow(size_t n) {
    if (!session_->Yamux()) return;
    st_->consumed += static_cast<uint32_t>(n);
    // Holding back until 131072 bytes have been read saves an update per read. Two reads of 65536
    // reach the mark and send one update of 131072.
    if (st_->consumed < kYamuxWindowSize / 2) return;
    const uint32_t delta = st_->consumed;
    st_->consumed = 0;
    // Session, id and delta are passed as parameters because the lambda object itself is gone
    // before the coroutine has finished.
    kit::async::Spawn(executor_,
                      [](std::shared_ptr<Session> s, uint32_t id, uint32_t delta) -> Task<void> {
                        (void)co_await s->Send(id, kCmdUpdate, {}, delta);
                      }(session_, st_->id, delta));
  }

  // Exactly `buf.size()` bytes when `full`, else at least one.
  Task<kit::Result<size_t>> ReadRaw(std::span<std::byte> buf, bool full) {
    size_t done = 0;
    while (done < buf.size()) {
      // Buffered bytes come before the checks below, so data that arrived ahead of a FIN or a
      // session failure is still delivered.
      if (st_->Buffered() > 0) {
        const size_t n = std::min(buf.size() - done, st_->Buffered());
        std::memcpy(buf.data() + done, st_->in.data() + st_->pos, n);
        st_->pos += n;
        done += n;
        st_->drained.TryPush(1);
        GiveWindow(n);
        // A normal read returns with what is there; the status needs its exact length and goes on
        // collecting.
        if (!full) break;
        continue;
      }
      if (closed_) co_return kit::Fail(kit::ErrClosed);
      if (st_->fin) co_return kit::Fail(kit::ErrEOF);
      if (session_->Dead()) co_return kit::Fail(session_->Err());
      if (!co_await st_->readable.Pop()) co_return kit::Fail(kit::ErrClosed);
    }
    co_return done;
  }

  // Declared ahead of st_, whose initializer already opens a stream on this session.
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
  Socksaddr destination_;
  uint16_t flags_;
  boost::asio::any_io_executor executor_;
  bool request_sent_ = false;
  bool status_read_ = false;
  bool fin_sent_ = false;
  bool closed_ = false;
  kit::net::Capabilities caps_;
};

Result<ConnPtr> Session::OpenStream(Socksaddr destination, uint16_t flags,
                                    const boost::asio::any_io_executor& ex) {
  // Only registers the stream; no frame leaves until the caller writes.
  auto conn = std::make_shared<MuxConn>(shared_from_this(), std::move(destination), flags);
  conn->SetExecutor(ex);
  return ConnPtr(std::move(conn));
}

// A stream of an h2mux session: the request leaves with the first write, the status is read
// before the first bytes are handed out, as on smux and yamux streams.
class RequestConn final : public kit::net::WrapperConn {
 public:
  RequestConn(ConnPtr stream, Socksaddr destination, uint16_t flags)
      : kit::net::WrapperConn(std::move(stream)),
        destination_(std::move(destination)),
        flags_(flags) {
    // As on MuxConn: the server does not know the destination until the first write, so the client
    // has to speak first.
    caps_.needs_client_first_write = true;
  }
  // Closes the HTTP/2 stream also when the owner just drops the connection without calling Close.
  ~RequestConn() override { inner_->Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (!status_read_) {
      status_read_ = true;
      KIT_CO_TRY(co_await ReadStreamStatus(
          [this](std::span<std::byte> b) { return kit::net::ReadFull(*inner_, b); }));
    }
    co_return co_await inner_->Read(buf);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (request_sent_) co_return co_await inner_->Write(buf);
    std::string out;
    KIT_CO_TRY(AppendStreamRequest(out, flags_, destination_));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    // Set before the suspension, so the request header goes out once even if another write starts
    // meanwhile.
    request_sent_ = true;
    caps_.needs_client_first_write = false;
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return destination_; }

 private:
  Socksaddr destination_;
  uint16_t flags_;
  bool request_sent_ = false;
  bool status_read_ = false;
};

// An h2mux session: HTTP/2 over the protocol stream, each multiplexed stream one CONNECT
// request to "localhost" answered 200, its bodies carrying the stream's bytes.
class H2MuxSession final : public MuxSession {
 public:
  H2MuxSession(kit::http::H2SessionPtr h2, boost::asio::any_io_executor ex) : h2_(std::move(h2)) {
    ex_ = std::move(ex);
  }
  bool Dead() const override { return h2_->Dead(); }
  size_t Streams() const override { return h2_->Streams(); }
  void Close() override { h2_->Close(); }
  // The caller's executor is not needed here, because this stream spawns no tasks of its own.
  Result<ConnPtr> OpenStream(Socksaddr destination, uint16_t flags,
                             const boost::asio::any_io_executor&) override {
    kit::http::H2StreamRequest req;
    req.method = "CONNECT";
    req.authority = "localhost";
    KIT_ASSIGN_OR_RETURN(auto stream, h2_->Open(std::move(req)));
    return ConnPtr(std::make_shared<RequestConn>(std::move(stream), std::move(destination), flags));
  }

 private:
  kit::http::H2SessionPtr h2_;
};

// Datagrams over a UDP stream: a 2-byte length and the payload, behind the address when every
// packet names its own.
class MuxPacketConn final : public kit::net::PacketConn {
 public:
  MuxPacketConn(ConnPtr stream, Socksaddr destination, bool addressed)
      : stream_(std::move(stream)),
        reader_(*stream_),
        destination_(std::move(destination)),
        addressed_(addressed) {}

  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    // Used as it is when packets carry no address: the stream then has a single peer, the one
    // named in its request.
    Socksaddr from = destination_;
    if (addressed_) {
      KIT_CO_ASSIGN_OR_RETURN(from,
                              co_await kit::net::ReadAddress(reader_, kit::net::kSocksAddress));
    }
    std::array<std::byte, 2> len;
    KIT_CO_TRY(co_await reader_.ReadFull(len));
    const size_t n = kit::GetU16BE(len.data());
    KIT_CO_ASSIGN_OR_RETURN(const size_t keep, co_await kit::net::ReadDatagram(reader_, n, buf));
    co_return kit::net::Packet{keep, std::move(from)};
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    // The length field has two bytes, so 65535 is the largest payload; anything longer is refused
    // before a byte is sent.
    if (buf.size() > 0xffff) co_return kit::Fail("datagram too long");
    std::string out;
    if (addressed_) KIT_CO_TRY(kit::net::AppendAddress(out, to, kit::net::kSocksAddress));
    out.push_back(static_cast<char>(buf.size() >> 8));
    out.push_back(static_cast<char>(buf.size() & 0xff));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    // Header and payload go as one buffer, so the first datagram leaves together with the stream's
    // request.
    co_return co_await stream_->Write(std::as_bytes(std::span(out)));
  }

  void Close() override { stream_->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { stream_->SetWriteDeadline(t); }

 private:
  ConnPtr stream_;
  // Reads through a reference to the stream, so stream_ has to be declared first: members are
  // built in that order and destroyed in reverse.
  kit::net::BufferedReader reader_;
  Socksaddr destination_;
  bool addressed_;
};

// The dialer the sessions go through: each dial gets a copy of the routing metadata, so that
// what the dialers below change in it stays within that dial and never reaches the stream that
// caused it.
class ClientDialer final : public adapter::Dialer {
 public:
  explicit ClientDialer(adapter::DialerPtr inner) : inner_(std::move(inner)) {}
  Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                    Socksaddr destination) override {
    return inner_->DialContext(adapter::OverrideContext(ctx), std::move(network),
                               std::move(destination));
  }
  Task<Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                     Socksaddr destination) override {
    return inner_->ListenPacket(adapter::OverrideContext(ctx), std::move(destination));
  }

 private:
  adapter::DialerPtr inner_;
};

class MuxClient final : public MultiplexClient {
 public:
  // Any name but smux and yamux ends as h2mux, which covers the empty name that the factory below
  // lets through.
  MuxClient(adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
            const option::OutboundMultiplexOptions& o)
      : dialer_(std::make_shared<ClientDialer>(std::move(dialer))),
        logger_(std::move(logger)),
        options_(o),
        protocol_(o.protocol == "smux"    ? kProtocolSmux
                  : o.protocol == "yamux" ? kProtocolYamux
                                          : kProtocolH2Mux) {
    // With neither limit given, a session takes eight streams before another is dialed; without
    // this the limit in SessionFor could be zero.
    if (options_.max_connections == 0 && options_.max_streams == 0) options_.min_streams = 8;
  }

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, Socksaddr destination) override {
    co_return co_await OpenStream(ctx, destination, 0);
  }

  Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination,
                                                          bool addressed) override {
    // Addressed streams send 1 | 2 = 3, and the packet connection is told the same choice, since
    // both ends must agree on whether packets carry an address.
    const uint16_t flags = addressed ? kFlagUDP | kFlagAddr : kFlagUDP;
    KIT_CO_ASSIGN_OR_RETURN(auto stream, co_await OpenStream(ctx, destination, flags));
    co_return std::make_shared<MuxPacketConn>(std::move(stream), std::move(destination), addressed);
  }

  void Reset() override {
    std::map<void*, std::vector<std::shared_ptr<MuxSession>>> old;
    {
      std::lock_guard lock(mu_);
      // The table is emptied under the lock and the sessions are closed after it. A stream opened
      // later finds no session and dials a new one.
      old.swap(sessions_);
    }
    for (auto& [loop, list] : old) {
      for (auto& s : list) CloseOn(s);
    }
  }
  Status Close() override {
    Reset();
    return kit::Ok();
  }

 private:
  // A session is closed on its own loop.
  static void CloseOn(const std::shared_ptr<MuxSession>& s) {
    // The session is handed over as a parameter, which the coroutine keeps, because the lambda
    // object does not outlive this statement.
    kit::async::Spawn(s->Executor(), [](std::shared_ptr<MuxSession> s) -> Task<void> {
      s->Close();
      co_return;
    }(s));
  }

  Task<kit::Result<ConnPtr>> OpenStream(ContextPtr ctx, Socksaddr destination, uint16_t flags) {
    // The caller's own loop: the session is looked up by it, so stream and session stay on one
    // loop without locks.
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto session, co_await SessionFor(ctx, ex));
    co_return session->OpenStream(std::move(destination), flags, ex);
  }

  // A session of this loop with room for one more stream, or a new one.
  Task<kit::Result<std::shared_ptr<MuxSession>>> SessionFor(ContextPtr ctx,
                                                            boost::asio::any_io_executor ex) {
    // The address of the execution context serves as the key, so executors of the same loop find
    // the same sessions.
    void* loop = &boost::asio::query(ex, boost::asio::execution::context);
    {
      std::lock_guard lock(mu_);
      auto& list = sessions_[loop];
      // Dead sessions go first, so they neither count towards the connection limit nor get chosen.
      std::erase_if(list, [](const auto& s) { return s->Dead(); });
      std::shared_ptr<MuxSession> best;
      for (const auto& s : list) {
        if (!best || s->Streams() < best->Streams()) best = s;
      }
      const size_t limit =
          options_.max_streams > 0 ? size_t(options_.max_streams) : size_t(options_.min_streams);
      const bool full =
          options_.max_connections > 0 && list.size() >= size_t(options_.max_connections);
      // With min_streams 8, max_connections 4 and no max_streams, a ninth stream opens a second
      // connection. Once four exist, the least loaded takes further streams even beyond eight.
      // When max_streams is set it decides alone, and a full session leads to a new dial.
      if (best && (best->Streams() < limit || (options_.max_streams == 0 && full))) {
        co_return best;
      }
    }
    // The lock has been released by now; it must not be held over the waits of a dial, which would
    // block the threads of other loops.
    auto dial_ctx =
        kit::async::WithTimeout(ctx ? ctx : kit::async::Context::Background(), kDialTimeout);
    auto conn = co_await dialer_->DialContext(
        dial_ctx, "tcp", Socksaddr::FromFqdn(std::string(kMuxDestination), kMuxPort));
    if (!conn) co_return kit::Fail(conn.error());
    // The preface goes alone, so that the stream beneath opens while its dial's context lives.
    const std::string preface = Preface(protocol_, options_.padding);
    auto sent = co_await (*conn)->Write(std::as_bytes(std::span(preface)));
    dial_ctx->Cancel();
    if (!sent) {
      (*conn)->Close();
      co_return kit::Fail(sent.error());
    }
    ConnPtr wire = std::move(*conn);
    // Wrapped after the preface, which brings its own filler and does not count as one of the
    // padded frames.
    if (options_.padding) wire = std::make_shared<PaddingConn>(std::move(wire));
    std::shared_ptr<MuxSession> session;
    if (protocol_ == kProtocolH2Mux) {
      KIT_CO_ASSIGN_OR_RETURN(auto h2, co_await kit::http::NewH2Session(std::move(wire)));
      session = std::make_shared<H2MuxSession>(std::move(h2), ex);
    } else {
      auto s = std::make_shared<Session>(std::move(wire), protocol_);
      // Start needs the shared pointer made just above, and runs before the session is listed for
      // others.
      s->Start(ex);
      session = std::move(s);
    }
    std::lock_guard lock(mu_);
    // Looked up anew, as a Reset may have swapped the whole table while this was dialing.
    sessions_[loop].push_back(session);
    co_return session;
  }

  adapter::DialerPtr dialer_;
  log::ContextLoggerPtr logger_;
  option::OutboundMultiplexOptions options_;
  uint8_t protocol_;
  std::mutex mu_;
  // Sessions by the loop they live on.
  std::map<void*, std::vector<std::shared_ptr<MuxSession>>> sessions_;
};

}  // namespace

kit::Result<std::shared_ptr<MultiplexClient>> NewMultiplexClientWithOptions(
    adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
    const option::OutboundMultiplexOptions& options) {
  // Disabled is no error: the result holds a null pointer, which the caller has to test before
  // use.
  if (!options.enabled) return std::shared_ptr<MultiplexClient>();
  if (options.brutal && options.brutal->enabled) {
    // Widened to 64 bits before the multiplication, so a large speed setting cannot overflow an
    // int.
    if (int64_t{options.brutal->up_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid upload speed");
    }
    if (int64_t{options.brutal->down_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid download speed");
    }
  }
  // An empty name means h2mux. Names are checked here so that a misspelt one is refused rather
  // than taken for h2mux by the client's constructor.
  const std::string protocol = options.protocol.empty() ? "h2mux" : options.protocol;
  if (protocol != "smux" && protocol != "yamux" && protocol != "h2mux") {
    return kit::Fail(kit::Errorf("unknown protocol: {}", options.protocol));
  }
  // Brutal's congestion control is a kernel module that stock kernels lack.
  if (options.brutal && options.brutal->enabled) {
    return kit::Fail("multiplex: brutal is not supported by this build");
  }
  return std::shared_ptr<MultiplexClient>(
      std::make_shared<MuxClient>(std::move(dialer), std::move(logger), options));
}

}  // namespace pelorix::common::uot
