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
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/datagram.h"
#include "kit/net/io.h"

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
constexpr uint8_t kCmdSYN = 0, kCmdFIN = 1, kCmdPSH = 2, kCmdNOP = 3;
// Not frames of the wire: Send writes the preface alone, a window update (yamux) or a ping's
// answer.
constexpr uint8_t kCmdPreface = 0xff, kCmdUpdate = 0xfe, kCmdPong = 0xfd;

// yamux: frame types, flags, and the window each stream starts with.
constexpr uint8_t kYamuxData = 0, kYamuxWindow = 1, kYamuxPing = 2, kYamuxGoAway = 3;
constexpr uint16_t kYamuxSYN = 1, kYamuxACK = 2, kYamuxFIN = 4, kYamuxRST = 8;
constexpr uint32_t kYamuxWindowSize = 256 * 1024;
constexpr uint8_t kProtocolSmux = 0, kProtocolYamux = 1;
constexpr size_t kMaxFrame = 32768;
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kDialTimeout = std::chrono::seconds(5);
// Bytes a stream holds for its reader before the session stops reading.
constexpr size_t kStreamBuffer = 1 << 20;

constexpr uint16_t kFlagUDP = 1, kFlagAddr = 2;
constexpr uint8_t kStatusError = 1;

// One stream's receiving side; touched only on its session's loop.
struct StreamState {
  uint32_t id = 0;
  std::string in;
  size_t pos = 0;
  bool fin = false;
  kit::async::Channel<int> readable{1};
  kit::async::Channel<int> drained{1};
  // yamux: what the peer lets us send, and what we have read since our last window update.
  uint32_t send_window = kYamuxWindowSize;
  uint32_t consumed = 0;
  kit::async::Channel<int> window{1};
  size_t Buffered() const { return in.size() - pos; }
};

// One smux session over one protocol stream. Lives on the loop that opened it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConnPtr conn, uint8_t protocol) : conn_(std::move(conn)), protocol_(protocol) {
    write_token_.TryPush(1);
  }
  bool Yamux() const { return protocol_ == kProtocolYamux; }

  void Start(const boost::asio::any_io_executor& ex) {
    ex_ = ex;
    timer_ = std::make_unique<boost::asio::steady_timer>(ex);
    kit::async::Spawn(ex, ReadLoop(shared_from_this()));
    kit::async::Spawn(ex, KeepAlive(shared_from_this()));
  }
  bool Dead() const { return dead_; }
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  size_t Streams() const { return streams_.size(); }
  void Close() {
    if (dead_) return;
    Fail(kit::ErrClosed);
    conn_->Close();
  }

  std::shared_ptr<StreamState> Open() {
    next_id_ += 2;
    auto st = std::make_shared<StreamState>();
    st->id = next_id_;
    streams_[st->id] = st;
    return st;
  }
  void Forget(uint32_t id) { streams_.erase(id); }

  // Frames `data` for stream `id` (opening it first for kCmdSYN), one whole write at a time.
  // `value`: the delta of kCmdUpdate, the opaque value of kCmdPong.
  Task<Status> Send(uint32_t id, uint8_t cmd, std::span<const std::byte> data, uint32_t value = 0) {
    if (Yamux() && (cmd == kCmdSYN || cmd == kCmdPSH) && !data.empty()) {
      // The peer's window bounds each write; the rest waits for its updates.
      auto it = streams_.find(id);
      if (it == streams_.end()) co_return kit::Fail(kit::ErrClosed);
      auto st = it->second;
      bool open = cmd == kCmdSYN;
      while (!data.empty()) {
        if (dead_) co_return kit::Fail(err_);
        if (st->send_window == 0) {
          if (!co_await st->window.Pop()) co_return kit::Fail(kit::ErrClosed);
          continue;
        }
        const size_t n = std::min<size_t>(st->send_window, data.size());
        st->send_window -= static_cast<uint32_t>(n);
        KIT_CO_TRY(co_await Write(id, open ? kCmdSYN : kCmdPSH, data.first(n), 0));
        open = false;
        data = data.subspan(n);
      }
      co_return kit::Ok();
    }
    co_return co_await Write(id, cmd, data, value);
  }

  // Sends the preface alone, so that the stream beneath opens while its dial's context lives.
  // (Frames and writes are below.)
  Task<Status> SendPreface() { return Send(0, kCmdPreface, {}); }

  const kit::Error& Err() const { return err_; }

 private:
  Task<Status> Write(uint32_t id, uint8_t cmd, std::span<const std::byte> data, uint32_t value) {
    if (dead_) co_return kit::Fail(err_);
    std::string out;
    if (!preface_sent_) {
      // Version 0, then the multiplexer.
      out.push_back('\0');
      out.push_back(static_cast<char>(protocol_));
      preface_sent_ = true;
    }
    if (Yamux()) {
      AppendYamux(out, cmd, id, data, value);
    } else {
      AppendSmux(out, cmd, id, data);
    }
    if (out.empty()) co_return kit::Ok();
    // The protocol stream beneath takes one writer at a time: its first write carries its own
    // request header.
    auto token = co_await write_token_.Pop();
    if (!token) co_return kit::Fail(kit::ErrClosed);
    auto st = co_await conn_->Write(std::as_bytes(std::span(out)));
    write_token_.TryPush(1);
    if (!st) {
      Fail(st.error());
      conn_->Close();
    }
    co_return st;
  }

  static void AppendSmux(std::string& out, uint8_t cmd, uint32_t id,
                         std::span<const std::byte> data) {
    if (cmd == kCmdSYN) {
      AppendHeader(out, kCmdSYN, id, 0);
      cmd = kCmdPSH;
    }
    if (cmd == kCmdPSH) {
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
        AppendYamuxHeader(out, kYamuxData, kYamuxSYN, id, static_cast<uint32_t>(data.size()));
        break;
      case kCmdPSH:
        AppendYamuxHeader(out, kYamuxData, 0, id, static_cast<uint32_t>(data.size()));
        break;
      case kCmdFIN:
        AppendYamuxHeader(out, kYamuxWindow, kYamuxFIN, id, 0);
        return;
      case kCmdNOP:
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

  static void AppendHeader(std::string& out, uint8_t cmd, uint32_t id, size_t length) {
    out.push_back(static_cast<char>(kSmuxVersion));
    out.push_back(static_cast<char>(cmd));
    out.push_back(static_cast<char>(length & 0xff));
    out.push_back(static_cast<char>(length >> 8));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  }

  void Fail(kit::Error e) {
    if (dead_) return;
    dead_ = true;
    err_ = std::move(e);
    if (timer_) timer_->cancel();
    for (auto& [id, st] : streams_) {
      st->readable.TryPush(1);
      st->window.TryPush(1);
    }
    write_token_.Close();
  }

  static Task<void> ReadLoop(std::shared_ptr<Session> self) {
    if (self->Yamux()) co_return co_await ReadYamux(std::move(self));
    kit::net::BufferedReader r(*self->conn_, 64 * 1024);
    std::string payload;
    for (;;) {
      std::array<std::byte, 8> h;
      auto st = co_await r.ReadFull(h);
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      const size_t length = st ? size_t{p[2]} | size_t{p[3]} << 8 : 0;
      const uint32_t id = p[4] | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
      if (st && p[0] != kSmuxVersion) st = kit::Fail(kit::Errorf("smux: bad version {}", p[0]));
      payload.resize(length);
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
          if (!co_await stream->drained.Pop()) break;
        }
      } else if (p[1] == kCmdFIN) {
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
      if (st && type == kYamuxGoAway) st = kit::Fail(kit::ErrEOF);
      payload.clear();
      if (st && type == kYamuxData) {
        payload.resize(length);
        st = co_await r.ReadFull(std::as_writable_bytes(std::span(payload)));
      }
      if (!st) {
        self->Fail(st.error());
        self->conn_->Close();
        co_return;
      }
      if (type == kYamuxPing) {
        if (flags & kYamuxSYN) (void)co_await self->Send(0, kCmdPong, {}, length);
        continue;
      }
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) continue;
      auto stream = it->second;
      if (type == kYamuxWindow && length > 0) {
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
      if (flags & (kYamuxFIN | kYamuxRST)) stream->fin = true;
      stream->readable.TryPush(1);
    }
  }

  static Task<void> KeepAlive(std::shared_ptr<Session> self) {
    while (!self->dead_) {
      self->timer_->expires_after(kKeepAlive);
      auto [ec] = co_await self->timer_->async_wait(
          boost::asio::as_tuple(boost::asio::use_awaitable_t<boost::asio::any_io_executor>()));
      if (ec || self->dead_) co_return;
      if (!self->preface_sent_) continue;
      (void)co_await self->Send(0, kCmdNOP, {});
    }
  }

  ConnPtr conn_;
  uint8_t protocol_;
  boost::asio::any_io_executor ex_;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  // Client streams take odd ids.
  uint32_t next_id_ = 1;
  bool preface_sent_ = false;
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
    caps_.needs_client_first_write = true;
  }
  ~MuxConn() override { Close(); }

  Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (!status_read_) {
      std::array<std::byte, 1> status;
      KIT_CO_TRY(co_await ReadRaw(status, true));
      status_read_ = true;
      if (static_cast<uint8_t>(status[0]) == kStatusError) {
        // A message with a varint length.
        size_t n = 0;
        for (int shift = 0; shift < 21; shift += 7) {
          std::array<std::byte, 1> b;
          KIT_CO_TRY(co_await ReadRaw(b, true));
          n |= size_t{static_cast<uint8_t>(b[0]) & 0x7fu} << shift;
          if (!(static_cast<uint8_t>(b[0]) & 0x80)) break;
        }
        std::string message(std::min<size_t>(n, 4096), '\0');
        KIT_CO_TRY(co_await ReadRaw(std::as_writable_bytes(std::span(message)), true));
        co_return kit::Fail(kit::Error("remote error: " + message));
      }
    }
    co_return co_await ReadRaw(buf, false);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (closed_ || fin_sent_) co_return kit::Fail(kit::ErrClosed);
    if (request_sent_) co_return co_await session_->Send(st_->id, kCmdPSH, buf);
    std::string out;
    out.push_back(static_cast<char>(flags_ >> 8));
    out.push_back(static_cast<char>(flags_ & 0xff));
    KIT_CO_TRY(kit::net::AppendAddress(out, destination_, kit::net::kSocksAddress));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    request_sent_ = true;
    caps_.needs_client_first_write = false;
    co_return co_await session_->Send(st_->id, kCmdSYN, std::as_bytes(std::span(out)));
  }

  Status CloseWrite() override {
    if (closed_ || fin_sent_) return kit::Ok();
    fin_sent_ = true;
    if (!request_sent_) return kit::Ok();
    kit::async::Spawn(executor_, SendFin(session_, st_->id));
    return kit::Ok();
  }

  void Close() override {
    if (closed_) return;
    (void)CloseWrite();
    closed_ = true;
    session_->Forget(st_->id);
    st_->readable.Close();
    st_->drained.TryPush(1);
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return destination_; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
  const kit::net::Capabilities& Caps() const override { return caps_; }

  void SetExecutor(boost::asio::any_io_executor ex) { executor_ = std::move(ex); }

 private:
  static Task<void> SendFin(std::shared_ptr<Session> s, uint32_t id) {
    (void)co_await s->Send(id, kCmdFIN, {});
  }

  // yamux: once half the window has been read, the peer may send that much more.
  void GiveWindow(size_t n) {
    if (!session_->Yamux()) return;
    st_->consumed += static_cast<uint32_t>(n);
    if (st_->consumed < kYamuxWindowSize / 2) return;
    const uint32_t delta = st_->consumed;
    st_->consumed = 0;
    kit::async::Spawn(executor_, [](std::shared_ptr<Session> s, uint32_t id,
                                    uint32_t delta) -> Task<void> {
      (void)co_await s->Send(id, kCmdUpdate, {}, delta);
    }(session_, st_->id, delta));
  }

  // Exactly `buf.size()` bytes when `full`, else at least one.
  Task<kit::Result<size_t>> ReadRaw(std::span<std::byte> buf, bool full) {
    size_t done = 0;
    while (done < buf.size()) {
      if (st_->Buffered() > 0) {
        const size_t n = std::min(buf.size() - done, st_->Buffered());
        std::memcpy(buf.data() + done, st_->in.data() + st_->pos, n);
        st_->pos += n;
        done += n;
        st_->drained.TryPush(1);
        GiveWindow(n);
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

// Datagrams over a UDP stream: a 2-byte length and the payload, behind the address when every
// packet names its own.
class MuxPacketConn final : public kit::net::PacketConn {
 public:
  MuxPacketConn(std::shared_ptr<MuxConn> stream, Socksaddr destination, bool addressed)
      : stream_(std::move(stream)), reader_(*stream_), destination_(std::move(destination)),
        addressed_(addressed) {}

  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    Socksaddr from = destination_;
    if (addressed_) {
      KIT_CO_ASSIGN_OR_RETURN(from, co_await kit::net::ReadAddress(reader_, kit::net::kSocksAddress));
    }
    std::array<std::byte, 2> len;
    KIT_CO_TRY(co_await reader_.ReadFull(len));
    const size_t n = kit::GetU16BE(len.data());
    KIT_CO_ASSIGN_OR_RETURN(const size_t keep, co_await kit::net::ReadDatagram(reader_, n, buf));
    co_return kit::net::Packet{keep, std::move(from)};
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    if (buf.size() > 0xffff) co_return kit::Fail("datagram too long");
    std::string out;
    if (addressed_) KIT_CO_TRY(kit::net::AppendAddress(out, to, kit::net::kSocksAddress));
    out.push_back(static_cast<char>(buf.size() >> 8));
    out.push_back(static_cast<char>(buf.size() & 0xff));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await stream_->Write(std::as_bytes(std::span(out)));
  }

  void Close() override { stream_->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { stream_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<MuxConn> stream_;
  kit::net::BufferedReader reader_;
  Socksaddr destination_;
  bool addressed_;
};

class MuxClient final : public MultiplexClient {
 public:
  MuxClient(adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
            const option::OutboundMultiplexOptions& o)
      : dialer_(std::move(dialer)), logger_(std::move(logger)), options_(o) {
    if (options_.max_connections == 0 && options_.max_streams == 0) options_.min_streams = 8;
  }

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, Socksaddr destination) override {
    KIT_CO_ASSIGN_OR_RETURN(auto stream, co_await OpenStream(ctx, destination, 0));
    co_return ConnPtr(std::move(stream));
  }

  Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination,
                                                          bool addressed) override {
    const uint16_t flags = addressed ? kFlagUDP | kFlagAddr : kFlagUDP;
    KIT_CO_ASSIGN_OR_RETURN(auto stream, co_await OpenStream(ctx, destination, flags));
    co_return std::make_shared<MuxPacketConn>(std::move(stream), std::move(destination),
                                              addressed);
  }

  void Reset() override {
    std::map<void*, std::vector<std::shared_ptr<Session>>> old;
    {
      std::lock_guard lock(mu_);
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
  static void CloseOn(const std::shared_ptr<Session>& s) {
    kit::async::Spawn(s->Executor(), [](std::shared_ptr<Session> s) -> Task<void> {
      s->Close();
      co_return;
    }(s));
  }

  Task<kit::Result<std::shared_ptr<MuxConn>>> OpenStream(ContextPtr ctx, Socksaddr destination,
                                                         uint16_t flags) {
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto session, co_await SessionFor(ctx, ex));
    auto conn = std::make_shared<MuxConn>(std::move(session), std::move(destination), flags);
    conn->SetExecutor(ex);
    co_return conn;
  }

  // A session of this loop with room for one more stream, or a new one.
  Task<kit::Result<std::shared_ptr<Session>>> SessionFor(ContextPtr ctx,
                                                         boost::asio::any_io_executor ex) {
    void* loop = &boost::asio::query(ex, boost::asio::execution::context);
    {
      std::lock_guard lock(mu_);
      auto& list = sessions_[loop];
      std::erase_if(list, [](const auto& s) { return s->Dead(); });
      std::shared_ptr<Session> best;
      for (const auto& s : list) {
        if (!best || s->Streams() < best->Streams()) best = s;
      }
      const size_t limit = options_.max_streams > 0 ? size_t(options_.max_streams)
                                                    : size_t(options_.min_streams);
      const bool full = options_.max_connections > 0 &&
                        list.size() >= size_t(options_.max_connections);
      if (best && (best->Streams() < limit || (options_.max_streams == 0 && full))) {
        co_return best;
      }
    }
    auto dial_ctx = kit::async::WithTimeout(ctx ? ctx : kit::async::Context::Background(),
                                            kDialTimeout);
    auto conn = co_await dialer_->DialContext(
        dial_ctx, "tcp", Socksaddr::FromFqdn(std::string(kMuxDestination), kMuxPort));
    if (!conn) co_return kit::Fail(conn.error());
    auto session = std::make_shared<Session>(
        std::move(*conn), options_.protocol == "yamux" ? kProtocolYamux : kProtocolSmux);
    session->Start(ex);
    auto sent = co_await session->SendPreface();
    dial_ctx->Cancel();
    if (!sent) {
      session->Close();
      co_return kit::Fail(sent.error());
    }
    std::lock_guard lock(mu_);
    sessions_[loop].push_back(session);
    co_return session;
  }

  adapter::DialerPtr dialer_;
  log::ContextLoggerPtr logger_;
  option::OutboundMultiplexOptions options_;
  std::mutex mu_;
  // Sessions by the loop they live on.
  std::map<void*, std::vector<std::shared_ptr<Session>>> sessions_;
};

}  // namespace

kit::Result<std::shared_ptr<MultiplexClient>> NewMultiplexClientWithOptions(
    adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
    const option::OutboundMultiplexOptions& options) {
  if (!options.enabled) return std::shared_ptr<MultiplexClient>();
  if (options.brutal && options.brutal->enabled) {
    if (int64_t{options.brutal->up_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid upload speed");
    }
    if (int64_t{options.brutal->down_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid download speed");
    }
  }
  const std::string protocol = options.protocol.empty() ? "h2mux" : options.protocol;
  if (protocol != "smux" && protocol != "yamux" && protocol != "h2mux") {
    return kit::Fail(kit::Errorf("unknown protocol: {}", options.protocol));
  }
  if (protocol == "h2mux") {
    return kit::Fail(kit::Errorf("multiplex: {} is not supported by this build", protocol));
  }
  if (options.padding) return kit::Fail("multiplex: padding is not supported by this build");
  if (options.brutal && options.brutal->enabled) {
    return kit::Fail("multiplex: brutal is not supported by this build");
  }
  return std::shared_ptr<MultiplexClient>(
      std::make_shared<MuxClient>(std::move(dialer), std::move(logger), options));
}

}  // namespace pelorix::common::uot
