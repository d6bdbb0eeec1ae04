/*
 * Carries a byte stream inside WebSocket frames. Each write becomes one masked binary frame, while
 * reads strip frame headers, skip text messages and answer pings and closes on the way, so a read
 * can also write to the connection. The position inside the current frame is kept between reads,
 * which lets a frame of any size be consumed in pieces. Closing sends a close frame in the
 * background when a loop is known, and closes directly otherwise.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cstring>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/io.h"
#include "pelorix/transport/v2raywebsocket/websocket.h"

namespace pelorix::transport::v2raywebsocket {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::TimePoint;

namespace {

constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9;
// The protocol's limit for control frames, and also the size of the fixed buffer they are read
// into.
constexpr size_t kMaxControlPayload = 125;

uint32_t MaskKey() {
  // Masking keys come from the cryptographic generator so that a peer cannot predict them.
  uint32_t key = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof(key));
  return key;
}

// XOR is its own inverse, so this both masks and unmasks. The offset continues a frame read in
// pieces: after 5 bytes the next one uses k[5 & 3], that is k[1].
void Mask(uint8_t* p, size_t n, uint32_t key, size_t offset = 0) {
  uint8_t k[4];
  kit::PutU32BE(k, key);
  for (size_t i = 0; i < n; ++i) p[i] ^= k[(i + offset) & 3];
}

// A received close with this status reads as the end of the stream.
bool NormalClose(int status) { return status == 1000 || status == 1005; }

class WebsocketConn final : public kit::net::Conn {
 public:
  // The reader refers to the inner connection, so inner_ has to be declared before reader_. An
  // empty loop means that closing sends no close frame.
  WebsocketConn(ConnPtr inner, std::optional<kit::async::Executor> loop)
      : inner_(std::move(inner)), reader_(*inner_), loop_(std::move(loop)) {
    caps_.upstream = inner_.get();
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (remaining_ > 0) {
        // Never asks for more than the rest of the frame, so the next header always starts at the
        // reader's position.
        const size_t want = std::min<uint64_t>(buf.size(), remaining_);
        KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await reader_.Read(buf.first(want)));
        if (masked_) Mask(reinterpret_cast<uint8_t*>(buf.data()), n, read_key_, read_offset_);
        read_offset_ += n;
        remaining_ -= n;
        // The caller's buffer only served as scratch space here; the next pass overwrites these
        // bytes.
        if (!data_frame_) continue;  // a skipped frame's bytes
        co_return n + TakeBuffered(buf.subspan(n));
      }
      // An empty binary frame leaves remaining_ at 0. The loop then fetches the next frame instead
      // of returning 0 bytes.
      KIT_CO_TRY(co_await NextFrame());
    }
  }

  // Servers send many small frames: after a frame ends, whole unmasked binary frames that are
  // already buffered are taken into the same read, without waiting.
  size_t TakeBuffered(std::span<std::byte> buf) {
    size_t done = 0;
    // Runs only once the current frame is used up; otherwise the buffered bytes are payload and
    // not a header.
    while (remaining_ == 0 && done < buf.size()) {
      auto b = reader_.Peek();
      if (b.size() < 2) break;
      const auto b0 = static_cast<uint8_t>(b[0]), b1 = static_cast<uint8_t>(b[1]);
      const uint8_t op = b0 & 0x0f;
      const bool binary = op == kOpBinary || (op == kOpContinuation && in_binary_);
      // Up to here the bytes were only peeked at, so leaving the loop keeps the frame intact for
      // NextFrame to parse.
      if (!binary || (b1 & 0x80)) break;  // anything else goes the long way
      uint64_t len = b1 & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (b.size() < 4) break;
        len = kit::GetU16BE(b.data() + 2);
        head = 4;
      } else if (len == 127) {
        break;
      }
      // The frame must be buffered whole and fit the space left, since a partial one would need
      // the state kept by NextFrame. The long length form was refused above, so len is at most
      // 65535 and the sum cannot overflow.
      if (b.size() < head + len || len > buf.size() - done) break;
      std::array<std::byte, 4> header;
      (void)reader_.TryReadFull(std::span(header).first(head));
      (void)reader_.TryReadFull(buf.subspan(done, len));
      // Keeps the same state as NextFrame: a frame without the final bit leaves the message open
      // for continuations.
      in_binary_ = !(b0 & 0x80);
      done += len;
    }
    return done;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    return WriteFrame(kOpBinary, buf);
  }

  // A close frame (status 1000) goes out first, within 15 s, on the connection's loop; then the
  // connection is closed.
  void Close() override {
    // The exchange lets one caller through, so repeated or concurrent closes send one close frame.
    if (closing_.exchange(true)) return;
    if (!loop_) {
      inner_->Close();
      return;
    }
    // The task gets its own reference to the inner connection because this object may be gone
    // before the close frame is written.
    kit::async::Spawn(*loop_, SendCloseAndClose(inner_));
  }
  kit::net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  // Reads frame headers until a data frame of the binary message starts; answers control frames
  // on the way.
  Task<Status> NextFrame() {
    for (;;) {
      std::array<uint8_t, 8> h;
      auto bytes = std::as_writable_bytes(std::span(h));
      KIT_CO_TRY(co_await reader_.ReadFull(bytes.first(2)));
      const uint8_t op = h[0] & 0x0f;
      const bool fin = h[0] & 0x80;
      masked_ = h[1] & 0x80;
      // The low 7 bits hold a length up to 125. The value 126 means a 16-bit length follows, and
      // 127 a 64-bit one, both in big-endian order.
      uint64_t len = h[1] & 0x7f;
      if (len == 126) {
        KIT_CO_TRY(co_await reader_.ReadFull(bytes.first(2)));
        len = kit::GetU16BE(h.data());
      } else if (len == 127) {
        KIT_CO_TRY(co_await reader_.ReadFull(bytes.first(8)));
        len = kit::GetU64BE(h.data());
      }
      read_key_ = 0;
      if (masked_) {
        KIT_CO_TRY(co_await reader_.ReadFull(bytes.first(4)));
        read_key_ = kit::GetU32BE(h.data());
      }
      // Masking starts again at the first key byte in each frame.
      read_offset_ = 0;
      // This opcode bit marks control frames. They may arrive between the fragments of a message,
      // so in_binary_ is left alone here.
      if (op & 0x08) {
        if (len > kMaxControlPayload) co_return kit::Fail("websocket: control frame too large");
        KIT_CO_TRY(co_await Control(op, static_cast<size_t>(len)));
        continue;
      }
      if (op == kOpBinary || (op == kOpContinuation && in_binary_)) {
        // An unfinished binary frame makes the following continuation frames count as binary data
        // too.
        in_binary_ = !fin;
        data_frame_ = true;
      } else {
        // Text frames and their continuations are skipped.
        in_binary_ = false;
        data_frame_ = false;
        (void)kOpText;
      }
      remaining_ = len;
      // An empty text frame has nothing to skip, so the loop goes straight on to the next header.
      if (len > 0 || data_frame_) co_return kit::Ok();
    }
  }

  Task<Status> Control(uint8_t op, size_t len) {
    std::array<uint8_t, kMaxControlPayload> payload;
    // The caller has already limited len to the size of the buffer.
    KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(payload).first(len))));
    if (masked_) Mask(payload.data(), len, read_key_);
    const auto body = std::as_bytes(std::span(payload).first(len));
    // A ping is answered with a pong (0x0a) that repeats its payload.
    if (op == kOpPing) co_return co_await WriteFrame(0x0a, body);
    if (op != kOpClose) co_return kit::Ok();  // pong
    // The payload of a close frame starts with a big-endian status; 1005 stands for a frame that
    // carries none.
    const int status = len >= 2 ? kit::GetU16BE(payload.data()) : 1005;
    // Answer with the same status, then end.
    (void)co_await WriteFrame(kOpClose, body.first(std::min<size_t>(len, 2)));
    if (NormalClose(status)) co_return kit::Fail(kit::ErrEOF);
    std::string reason(reinterpret_cast<const char*>(payload.data()) + std::min<size_t>(len, 2),
                       len > 2 ? len - 2 : 0);
    co_return kit::Fail(kit::Errorf("websocket: close {} {}", status, reason));
  }

  static Task<void> SendCloseAndClose(ConnPtr inner) {
    // Limits how long a peer that has stopped reading can delay the close.
    inner->SetWriteDeadline(kit::net::Clock::now() + std::chrono::seconds(15));
    // 0x03e8 is 1000, the normal closure status.
    const std::byte status[2] = {std::byte{0x03}, std::byte{0xe8}};
    const std::vector<uint8_t> frame = Frame(kOpClose, status);
    (void)co_await inner->Write(std::as_bytes(std::span(frame)));
    inner->Close();
  }

  // Builds a complete masked frame in one buffer, so that header and payload leave in a single
  // inner write. The payload is copied because masking works in place and the caller's bytes are
  // const.
  static std::vector<uint8_t> Frame(uint8_t op, std::span<const std::byte> payload) {
    const uint32_t key = MaskKey();
    std::string header = FrameHeader(payload.size(), true, key);
    // FrameHeader writes the binary opcode, so the first byte is replaced: final bit plus op, 0x88
    // for a close.
    header[0] = static_cast<char>(0x80 | op);
    std::vector<uint8_t> frame(header.size() + payload.size());
    std::memcpy(frame.data(), header.data(), header.size());
    if (!payload.empty()) std::memcpy(frame.data() + header.size(), payload.data(), payload.size());
    Mask(frame.data() + header.size(), payload.size(), key);
    return frame;
  }

  Task<Status> WriteFrame(uint8_t op, std::span<const std::byte> payload) {
    const std::vector<uint8_t> frame = Frame(op, payload);
    co_return co_await inner_->Write(std::as_bytes(std::span(frame)));
  }

  ConnPtr inner_;
  kit::net::BufferedReader reader_;
  kit::net::Capabilities caps_;
  uint64_t remaining_ = 0;
  bool masked_ = false;
  uint32_t read_key_ = 0;
  size_t read_offset_ = 0;
  bool data_frame_ = false;
  // Tells whether a continuation frame belongs to a binary message, as its own header does not say
  // so.
  bool in_binary_ = false;
  std::optional<kit::async::Executor> loop_;
  std::atomic<bool> closing_{false};
};

}  // namespace

// Writes the header of a final binary frame with the shortest length form that fits. A masked
// length of 300 gives 82 fe 01 2c and then the 4 key bytes, 8 bytes in all.
std::string FrameHeader(size_t length, bool mask, uint32_t key) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | kOpBinary));
  const char m = mask ? static_cast<char>(0x80) : 0;
  if (length <= 125) {
    h.push_back(static_cast<char>(m | static_cast<char>(length)));
  } else if (length <= 0xffff) {
    h.push_back(static_cast<char>(m | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xff));
  } else {
    h.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((uint64_t{length} >> (8 * i)) & 0xff));
  }
  if (mask) {
    // The key goes out in big-endian order, the order Mask uses to apply it; if the two differed,
    // the peer would unmask to garbage.
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((key >> (8 * i)) & 0xff));
  }
  return h;
}

ConnPtr NewConn(ConnPtr conn, std::optional<kit::async::Executor> loop) {
  return std::make_shared<WebsocketConn>(std::move(conn), std::move(loop));
}

}  // namespace pelorix::transport::v2raywebsocket
