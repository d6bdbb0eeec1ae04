#include "kit/mux/smux.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kit/async/context.h"
#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/semaphore.h"
#include "kit/async/timer.h"
#include "kit/base/bytes.h"
#include "kit/net/io.h"

namespace kit::mux::smux {

namespace asio = boost::asio;
using async::Executor;
using async::Notify;
using async::OnLoop;
using async::Passed;
using async::Task;
using net::ConnPtr;
using net::TimePoint;

namespace {

class SessionImpl;

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<SessionImpl> s, uint32_t id) : s_(std::move(s)), id_(id) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Status> Write(std::span<const std::byte> buf) override;
  Status CloseWrite() override;
  void Close() override;
  net::Socksaddr LocalAddr() const override;
  net::Socksaddr RemoteAddr() const override;
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;

  // Called by the session's reader, on the loop.
  void Push(std::string_view data) {
    if (closed_) return;
    if (head_ == in_.size()) {
      in_.clear();
      head_ = 0;
    }
    in_.append(data);
    rd_.Wake();
  }
  void RemoteFin() {
    remote_fin_ = true;
    rd_.Wake();
  }
  void SessionEnded() {
    session_ended_ = true;
    rd_.Wake();
    drained_.Wake();
  }
  size_t Buffered() const { return in_.size() - head_; }
  // Until the reader has taken enough, or the stream or its session ended.
  Task<void> WaitDrained(size_t limit) {
    while (Buffered() > limit && !closed_ && !session_ended_) co_await drained_.Wait();
  }

 private:
  void SendFin();

  std::shared_ptr<SessionImpl> s_;
  const uint32_t id_;
  std::string in_;
  size_t head_ = 0;
  bool remote_fin_ = false, local_fin_ = false, closed_ = false, session_ended_ = false;
  TimePoint rd_deadline_{}, wr_deadline_{};
  Notify rd_, drained_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(ConnPtr conn, Config cfg, Executor ex)
      : conn_(std::move(conn)),
        cfg_(cfg),
        ex_(std::move(ex)),
        life_(async::WithCancel(async::Context::Background())) {
    cfg_.max_frame = std::clamp<size_t>(cfg_.max_frame, 1, 0xffff);
  }

  void Start() {
    async::Spawn(ex_, ReadLoop(shared_from_this()));
    if (cfg_.keepalive_interval.count() > 0) async::Spawn(ex_, KeepAlive(shared_from_this()));
  }

  Task<Result<ConnPtr>> Open() override {
    if (shutdown_) co_return Fail(Error("smux: session shutdown"));
    // Client streams take odd ids, the first one 3.
    next_id_ += 2;
    const uint32_t id = next_id_;
    auto st = std::make_shared<Stream>(shared_from_this(), id);
    {
      // Not after the session has ended: nothing would take the stream out again.
      std::lock_guard lock(mu_);
      if (shutdown_) co_return Fail(reason_);
      streams_[id] = st;
    }
    if (auto sent = co_await Send(kSYN, id, {}); !sent) {
      Forget(id);
      co_return Fail(sent.error());
    }
    co_return ConnPtr(st);
  }

  void Close() override { End(Error("smux: session shutdown")); }
  bool IsClosed() const override { return shutdown_.load(std::memory_order_acquire); }
  size_t NumStreams() const override {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

  // --- used by streams, on the loop ---
  // Frames `data` for stream `id` (as many frames as it takes), one whole write at a time.
  Task<Status> Send(uint8_t cmd, uint32_t id, std::span<const std::byte> data) {
    if (shutdown_) co_return Fail(Reason());
    std::string out;
    do {
      const size_t n = std::min(cfg_.max_frame, data.size());
      uint8_t h[kHeaderSize];
      EncodeHeader({kVersion, cmd, static_cast<uint16_t>(n), id}, h);
      out.append(reinterpret_cast<const char*>(h), kHeaderSize);
      out.append(reinterpret_cast<const char*>(data.data()), n);
      data = data.subspan(n);
    } while (!data.empty());
    if (!send_lock_.TryAcquire()) {
      if (!co_await send_lock_.Acquire(life_)) co_return Fail(Reason());
    }
    struct Unlock {
      async::Semaphore& s;
      ~Unlock() { s.Release(); }
    } unlock{send_lock_};
    if (shutdown_) co_return Fail(Reason());
    Status st = co_await conn_->Write(std::as_bytes(std::span(out)));
    if (!st) End(st.error());
    co_return st;
  }
  void SendDetached(uint8_t cmd, uint32_t id) {
    async::Spawn(ex_, [](std::shared_ptr<SessionImpl> self, uint8_t cmd,
                         uint32_t id) -> Task<void> { (void)co_await self->Send(cmd, id, {}); }(
                          shared_from_this(), cmd, id));
  }
  void Forget(uint32_t id) {
    std::lock_guard lock(mu_);
    streams_.erase(id);
  }
  bool Shutdown() const { return shutdown_; }
  Error Reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }
  const ConnPtr& Conn() const { return conn_; }
  const Executor& Ex() const { return ex_; }
  const async::ContextPtr& Life() const { return life_; }

 private:
  // Ends the session at once, from any thread: the connection is closed, the life context
  // ends (waking the keep-alive and every sender waiting for the send lock) and the session lets
  // go of its streams. Their wake-ups belong to the loop; from elsewhere they are handed to it,
  // and should it never run them the streams go with it, for the session no longer holds them.
  void End(Error why) {
    std::map<uint32_t, std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      if (shutdown_) return;
      shutdown_.store(true, std::memory_order_release);
      reason_ = std::move(why);
      streams.swap(streams_);
    }
    life_->Cancel();
    conn_->Close();
    if (streams.empty()) return;
    if (OnLoop(ex_)) {
      for (auto& [id, st] : streams) st->SessionEnded();
      return;
    }
    asio::post(ex_, [streams = std::move(streams)] {
      for (auto& [id, st] : streams) st->SessionEnded();
    });
  }

  static Task<void> ReadLoop(std::shared_ptr<SessionImpl> self) {
    Status st = co_await self->Recv();
    self->End(st ? Error("smux: session shutdown") : st.error());
  }

  Task<Status> Recv() {
    net::BufferedReader r(*conn_, 64 * 1024);
    std::string payload;
    uint8_t hb[kHeaderSize];
    for (;;) {
      KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(hb))));
      if (shutdown_) co_return Ok();
      const Header h = DecodeHeader(hb);
      if (h.version != kVersion) co_return Fail(Errorf("smux: bad version {}", h.version));
      payload.resize(h.length);
      KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(payload))));
      if (shutdown_) co_return Ok();
      std::shared_ptr<Stream> stream;
      {
        std::lock_guard lock(mu_);
        if (auto it = streams_.find(h.stream_id); it != streams_.end()) stream = it->second;
      }
      // Streams the peer opens, and frames of streams we forgot, are dropped.
      if (!stream) continue;
      if (h.cmd == kPSH) {
        stream->Push(payload);
        // A slow reader holds the session back rather than letting its bytes pile up.
        co_await stream->WaitDrained(cfg_.stream_buffer);
      } else if (h.cmd == kFIN) {
        stream->RemoteFin();
      }
    }
  }

  // Written as a loop that ends by its condition: g++ 12 under -fsanitize=thread compiled the
  // endless-loop form into a trap at its first resumption.
  static Task<void> KeepAlive(std::shared_ptr<SessionImpl> self) {
    bool alive = true;
    while (alive && co_await async::Sleep(self->life_, self->cfg_.keepalive_interval)) {
      alive = bool(co_await self->Send(kNOP, 0, {}));
    }
  }

  ConnPtr conn_;
  Config cfg_;
  const Executor ex_;
  uint32_t next_id_ = 1;
  async::Semaphore send_lock_{1};
  async::ContextPtr life_;
  // The streams and why the session ended are under `mu_` (the session may end from any
  // thread); the rest belongs to the loop.
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::atomic<bool> shutdown_{false};
  Error reason_{"smux: session shutdown"};
};

Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (closed_) co_return Fail(ErrClosed);
    if (Buffered() > 0) {
      const size_t n = std::min(buf.size(), Buffered());
      std::memcpy(buf.data(), in_.data() + head_, n);
      head_ += n;
      drained_.Wake();
      co_return n;
    }
    if (remote_fin_) co_return Fail(ErrEOF);
    if (session_ended_) co_return Fail(s_->Reason());
    if (Passed(rd_deadline_)) co_return Fail(Error::Wrap(ErrTimeout, "read"));
    co_await rd_.Wait(rd_deadline_);
  }
}

Task<Status> Stream::Write(std::span<const std::byte> buf) {
  if (closed_ || local_fin_) co_return Fail(ErrClosed);
  if (session_ended_) co_return Fail(s_->Reason());
  if (Passed(wr_deadline_)) co_return Fail(Error::Wrap(ErrTimeout, "write"));
  if (buf.empty()) co_return Ok();
  co_return co_await s_->Send(kPSH, id_, buf);
}

void Stream::SendFin() {
  if (local_fin_) return;
  local_fin_ = true;
  if (!session_ended_) s_->SendDetached(kFIN, id_);
}

Status Stream::CloseWrite() {
  if (!OnLoop(s_->Ex())) {
    asio::post(s_->Ex(), [self = shared_from_this()] { self->SendFin(); });
    return Ok();
  }
  if (closed_) return Fail(Error::Wrap(ErrClosed, "close write"));
  SendFin();
  return Ok();
}

void Stream::Close() {
  if (!OnLoop(s_->Ex())) {
    asio::post(s_->Ex(), [self = shared_from_this()] { self->Close(); });
    return;
  }
  if (closed_) return;
  closed_ = true;
  in_.clear();
  head_ = 0;
  SendFin();
  s_->Forget(id_);
  rd_.Wake();
  drained_.Wake();
}

net::Socksaddr Stream::LocalAddr() const { return s_->Conn()->LocalAddr(); }
net::Socksaddr Stream::RemoteAddr() const { return s_->Conn()->RemoteAddr(); }

void Stream::SetReadDeadline(TimePoint t) {
  if (!OnLoop(s_->Ex())) {
    asio::post(s_->Ex(), [self = shared_from_this(), t] { self->SetReadDeadline(t); });
    return;
  }
  rd_deadline_ = t;
  rd_.Wake();
}

void Stream::SetWriteDeadline(TimePoint t) {
  if (!OnLoop(s_->Ex())) {
    asio::post(s_->Ex(), [self = shared_from_this(), t] { self->SetWriteDeadline(t); });
    return;
  }
  wr_deadline_ = t;
}

}  // namespace

void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.cmd;
  out[2] = static_cast<uint8_t>(h.length & 0xff);
  out[3] = static_cast<uint8_t>(h.length >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(h.stream_id >> (8 * i));
}

Header DecodeHeader(const uint8_t* in) {
  return {in[0], in[1], static_cast<uint16_t>(in[2] | in[3] << 8),
          uint32_t{in[4]} | uint32_t{in[5]} << 8 | uint32_t{in[6]} << 16 |
              uint32_t{in[7]} << 24};
}

std::shared_ptr<Session> Session::Client(ConnPtr conn, Config cfg, Executor loop) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), cfg, std::move(loop));
  s->Start();
  return s;
}

}  // namespace kit::mux::smux
