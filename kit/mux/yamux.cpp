/*
 * Carries many streams over one connection, each with its own flow-control window in both
 * directions. A writer spends its send window and passes batches to the session's Transmit, which
 * serialises frames onto the connection; Recv parses incoming frames and pushes payload into the
 * stream, where Read drains it and returns window to the peer. Stream state belongs to the loop
 * and has no lock, while the stream map and the close reason sit under a mutex because CloseWith
 * may run on any thread. A session and its streams own each other until a stream is removed or
 * CloseWith empties the map, so a session has to end to be freed.
 */
#include "kit/mux/yamux.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/clock.h"
#include "kit/async/notify.h"
#include "kit/async/semaphore.h"
#include "kit/async/timer.h"
#include "kit/base/bytes.h"
#include "kit/net/io.h"

namespace kit::mux {

namespace asio = boost::asio;
using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::Executor;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::TimePoint;

namespace {
// Allocated once and not deleted, so the public references bound to these objects at the end of
// the file stay valid even while other statics are being destroyed at exit.
const Error* const kShutdown = new Error("mux: session shutdown");
const Error* const kReset = new Error("mux: stream reset");
const Error* const kGoAway = new Error("mux: remote end is not accepting connections");
const Error* const kKeepAlive = new Error("mux: keepalive failed");
const Error* const kProtocol = new Error("mux: protocol error");
const Error* const kExhausted = new Error("mux: streams exhausted");

// A data frame fills one record of the connection below it exactly.
constexpr size_t kMaxFramePayload = 16384 - kHeaderSize;
// A stream's write goes out as up to this many data frames in one write to the connection (one
// system call below, rather than one per frame): a relay's 64 KiB read is four full frames and
// the rest. The session's other frames wait for at most that much.
constexpr size_t kMaxBatchFrames = 5;

// Received payload, not cleared before it is read into.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  explicit Chunk(size_t n) : data(std::make_unique_for_overwrite<uint8_t[]>(n)), size(n) {}
};

using kit::async::Notify;
using kit::async::OnLoop;
using kit::async::Passed;

class SessionImpl;

// A stream opened here goes kInit, kSynSent, kEstablished; one opened by the peer starts at
// kSynReceived and goes to kEstablished. SendFlags makes the steps that put a flag on the wire,
// ProcessFlags the one an incoming ACK causes.
enum class State { kInit, kSynSent, kSynReceived, kEstablished };

// Read and Write have to be called on the session's loop, since they touch the fields directly.
// Close, CloseWrite and the deadline setters check the thread and post themselves to the loop when
// called from elsewhere.
class Stream final : public kit::net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<SessionImpl> s, uint32_t id, State st, uint32_t max_window);

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Status> Write(std::span<const std::byte> buf) override;
  Status CloseWrite() override;
  void Close() override;
  kit::net::Socksaddr LocalAddr() const override;
  kit::net::Socksaddr RemoteAddr() const override;
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;

  // Called by the session's receive loop.
  void ProcessFlags(uint16_t flags);
  void AddSendWindow(uint32_t n) {
    send_window_ += n;
    wr_.Wake();
  }
  // False: a frame of `n` bytes would overrun the window the peer was given.
  bool Fits(size_t n) const { return n <= recv_window_; }
  // False: the peer overran the window.
  bool Push(Chunk data);
  // Only sets a flag and wakes both sides, so a second call does no harm: a stream still in the
  // accept queue can be in CloseWith's list twice. Bytes already buffered stay readable
  // afterwards.
  void SessionEnded() {
    session_ended_ = true;
    rd_.Wake();
    wr_.Wake();
  }
  Task<Status> SendWindowUpdate();
  uint32_t Id() const { return id_; }
  bool Established() const { return state_ == State::kEstablished; }

 private:
  uint16_t SendFlags();
  Status Failed() const;
  void SendFin();
  void MaybeRemove();
  void Forget();

  // Keeps the session alive for as long as someone holds the stream, which is why the methods can
  // use it without a check even after the session has ended.
  std::shared_ptr<SessionImpl> s_;
  const uint32_t id_;
  State state_;
  const uint32_t max_window_;
  // What the peer may still send. recv_window_ + buffered_ never exceeds max_window_: Push moves
  // bytes from the first to the second, Read lowers the second, and SendWindowUpdate raises the
  // first no further than the free room.
  uint32_t recv_window_ = kInitialWindow;
  // 64 bits wide because the peer may add up to 2^32 - 1 with each update, and a few of those
  // would wrap a 32-bit counter.
  uint64_t send_window_ = kInitialWindow;
  std::deque<Chunk> chunks_;
  size_t head_ = 0;      // read offset into chunks_.front()
  size_t buffered_ = 0;  // unread bytes
  bool local_fin_ = false, remote_fin_ = false, reset_ = false, closed_ = false;
  bool session_ended_ = false, removed_ = false;
  TimePoint rd_deadline_{}, wr_deadline_{};
  Notify rd_, wr_;
  // Held for a whole Write, so that two writers' bytes do not mix when one of them waits for
  // window between batches.
  kit::async::Semaphore write_lock_{1};
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  // The backlog bounds two things: the peer's streams waiting for Accept and our own opens not yet
  // acknowledged. It is raised to at least 1, as a semaphore of zero would make the first Open
  // wait for a slot that no one could release.
  SessionImpl(ConnPtr conn, Config cfg, Executor ex, bool client)
      : conn_(std::move(conn)),
        cfg_(cfg),
        ex_(std::move(ex)),
        next_id_(client ? 1 : 2),
        accept_(std::max<size_t>(cfg.accept_backlog, 1)),
        syn_(std::max<size_t>(cfg.accept_backlog, 1)),
        life_(kit::async::WithCancel(kit::async::Context::Background())),
        closed_(std::make_shared<kit::async::Event>()) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. Both coroutines hold the session, so it lives at least until they finish.
  void Start() {
    asio::co_spawn(ex_, RecvLoop(shared_from_this()), asio::detached);
    if (cfg_.enable_keepalive) asio::co_spawn(ex_, KeepAlive(shared_from_this()), asio::detached);
  }

  // Takes a backlog slot, registers the stream, then sends its SYN. The slot is given back by the
  // peer's ACK or by Forget, not here, except on the early exits before the stream exists in the
  // map.
  Task<Result<ConnPtr>> Open() override {
    if (shutdown_) co_return Fail(ErrSessionShutdown);
    if (remote_goaway_) co_return Fail(ErrRemoteGoAway);
    if (auto got = co_await syn_.Acquire(life_); !got) co_return Fail(ErrSessionShutdown);
    // Acquire may have suspended, and the session can have ended in the meantime, so the check is
    // repeated.
    if (shutdown_) {
      syn_.Release();
      co_return Fail(ErrSessionShutdown);
    }
    // Ids go up by 2 and are not reused. A client's last id is 0xFFFFFFFD; next_id_ is then
    // 0xFFFFFFFF and further opens fail here, before the addition could wrap round to an id
    // already used.
    if (next_id_ > 0xFFFFFFFDu) {
      syn_.Release();
      co_return Fail(ErrStreamsExhausted);
    }
    const uint32_t id = next_id_;
    next_id_ += 2;
    auto st =
        std::make_shared<Stream>(shared_from_this(), id, State::kInit, cfg_.max_stream_window);
    {
      // Not after the session has ended: nothing would take the stream out again.
      std::lock_guard lock(mu_);
      if (shutdown_) {
        syn_.Release();
        co_return Fail(ErrSessionShutdown);
      }
      streams_[id] = st;
    }
    // In state kInit this sends a frame even if the window needs no raise, because SendFlags
    // supplies the SYN. The stream must be in the map first, or the peer's ACK would find no
    // stream.
    if (auto sent = co_await st->SendWindowUpdate(); !sent) {
      st->Close();
      co_return Fail(sent.error());
    }
    if (cfg_.stream_open_timeout.count() > 0) {
      // Weak, so the timer does not keep a finished stream in memory for the rest of the timeout.
      std::weak_ptr<Stream> weak = st;
      asio::co_spawn(
          ex_,
          [](std::shared_ptr<SessionImpl> self, std::weak_ptr<Stream> weak) -> Task<void> {
            (void)co_await kit::async::Sleep(self->life_, self->cfg_.stream_open_timeout);
            auto s = weak.lock();
            // The sleep's result is ignored, as it also ends when the session does; these checks
            // decide. An unanswered open ends the whole session, but a stream that was closed and
            // forgotten meanwhile is no longer found and does not.
            if (!self->shutdown_ && s && !s->Established() && self->Find(s->Id())) {
              self->CloseWith(Error("mux: stream open timed out"));
            }
          }(shared_from_this(), std::move(weak)),
          asio::detached);
    }
    co_return ConnPtr(st);
  }

  Task<Result<ConnPtr>> Accept(kit::async::ContextPtr ctx) override {
    auto st = co_await accept_.Pop(ctx);
    if (!st) {
      if (kit::Is(st.error(), kit::ErrClosed)) co_return Fail(ErrSessionShutdown);
      co_return Fail(st.error());
    }
    // Sends the ACK that frees the opener's backlog slot. It goes out when the application takes
    // the stream, not when the SYN arrives, so a slow acceptor holds back the peer's opens.
    KIT_CO_TRY(co_await (*st)->SendWindowUpdate());
    co_return ConnPtr(*st);
  }

  Task<Status> GoAway() override {
    // Set before the send suspends, so a SYN arriving meanwhile is already refused with a RST.
    // Streams that exist go on as before.
    local_goaway_ = true;
    co_return co_await Send({kVersion, kTypeGoAway, 0, 0, kGoAwayNormal});
  }

  Task<Result<Duration>> Ping() override {
    if (shutdown_) co_return Fail(ErrSessionShutdown);
    const uint32_t id = ping_id_++;
    auto ev = std::make_shared<kit::async::Event>();
    // Registered before the frame is sent; a quick reply would otherwise find no entry in Recv and
    // be dropped.
    pings_[id] = ev;
    const auto start = std::chrono::steady_clock::now();
    if (auto st = co_await Send({kVersion, kTypePing, kFlagSYN, 0, id}); !st) {
      pings_.erase(id);
      co_return Fail(st.error());
    }
    auto ctx = kit::async::WithTimeout(life_, cfg_.connection_write_timeout);
    auto st = co_await ev->Wait(ctx);
    pings_.erase(id);
    // CloseWith sets shutdown_ before it cancels life_, so a wait cut short by the session's end
    // can be told from one that ran out of time.
    if (!st) co_return Fail(shutdown_ ? ErrSessionShutdown : kit::ErrTimeout);
    if (shutdown_) co_return Fail(ErrSessionShutdown);
    co_return std::chrono::steady_clock::now() - start;
  }

  void Close() override { CloseWith(ErrSessionShutdown); }
  bool IsClosed() const override { return shutdown_.load(std::memory_order_acquire); }
  std::shared_ptr<kit::async::Event> ClosedSignal() const override { return closed_; }
  Error CloseReason() const override {
    std::lock_guard lock(mu_);
    return reason_;
  }
  size_t NumStreams() const override {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  Executor Loop() const override { return ex_; }

  // --- used by streams ---
  // One frame without payload.
  Task<Status> Send(Header h) { co_return co_await Transmit(h, {}); }
  // `data` for stream `id` as data frames of at most kMaxFramePayload bytes, the first with
  // `flags`, written to the connection in one piece.
  Task<Status> SendData(uint32_t id, uint16_t flags, std::span<const uint8_t> data) {
    co_return co_await Transmit({kVersion, kTypeData, flags, id, 0}, data);
  }
  // Used where the caller must not wait for the send lock, above all the receive loop, which has
  // to go on reading while a write is stuck. The session and header are parameters, not captures,
  // because a coroutine's frame keeps its parameters but not the closure of the temporary lambda.
  void SendDetached(Header h) {
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<SessionImpl> self, Header h) -> Task<void> {
          (void)co_await self->Send(h);
        }(shared_from_this(), h),
        asio::detached);
  }
  void Remove(uint32_t id) {
    std::lock_guard lock(mu_);
    streams_.erase(id);
  }
  // The stream `id` while the session holds it.
  std::shared_ptr<Stream> Find(uint32_t id) const {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void Acked() { syn_.Release(); }
  bool Shutdown() const { return shutdown_; }
  const ConnPtr& Conn() const { return conn_; }
  const Config& Cfg() const { return cfg_; }
  Executor Ex() const { return ex_; }
  const kit::async::ContextPtr& Life() const { return life_; }

  // Ends the session at once, from any thread: the connection is closed, the life context ends
  // (waking the keep-alive, pings, opens waiting for the backlog and every writer waiting for a
  // lock), the accept queue closes (waking Accept), the closed signal is set and the session lets
  // go of its streams, queued ones included. Their wake-ups belong to the loop; from elsewhere
  // they are handed to it, and should it never run them the streams go with it, for the session
  // no longer holds them.
  void CloseWith(const Error& why) {
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      // The first caller wins and its reason stands. Later calls, such as the one made when a
      // write fails because the connection was closed here, change nothing.
      if (shutdown_) return;
      shutdown_.store(true, std::memory_order_release);
      reason_ = why;
      // Moved out so that waking the streams, and possibly destroying them, happens without mu_
      // held; Stream code calls Remove and CloseReason, which lock it.
      for (auto& [id, st] : streams_) streams.push_back(std::move(st));
      streams_.clear();
    }
    life_->Cancel();
    conn_->Close();
    accept_.Close();
    while (auto st = accept_.TryPop()) streams.push_back(std::move(*st));
    closed_->Set();
    if (streams.empty()) return;
    if (OnLoop(ex_)) {
      for (auto& st : streams) st->SessionEnded();
      return;
    }
    asio::post(ex_, [streams = std::move(streams)] {
      for (auto& st : streams) st->SessionEnded();
    });
  }

 private:
  // `h` alone when `data` is empty; else data frames like `h` carrying `data`, the first with
  // h.flags and the others with none.
  Task<Status> Transmit(Header h, std::span<const uint8_t> data) {
    if (shutdown_) co_return Fail(ErrSessionShutdown);
    // Serialises use of wbuf_ and the connection: without it, frames of two senders could overlap
    // in the buffer. It is held until the write is done, and the session's end releases those who
    // wait.
    if (auto st = co_await send_lock_.Acquire(life_); !st) co_return Fail(ErrSessionShutdown);
    struct Unlock {
      kit::async::Semaphore& s;
      ~Unlock() { s.Release(); }
    } unlock{send_lock_};
    if (shutdown_) co_return Fail(ErrSessionShutdown);
    // Rounded up. With a 12-byte header a frame carries 16372 bytes, so 65536 bytes of data need 5
    // frames, four full ones and one of 48 bytes, and n is 5 * 12 + 65536 = 65596.
    const size_t frames =
        data.empty() ? 1 : (data.size() + kMaxFramePayload - 1) / kMaxFramePayload;
    const size_t n = frames * kHeaderSize + data.size();
    // Grown, never shrunk: every byte written is filled first.
    if (wbuf_.size() < n) wbuf_.resize(n);
    uint8_t* out = wbuf_.data();
    if (data.empty()) {
      // The header goes out as given, since without payload `length` may hold a window increment,
      // ping id or go-away reason. The loop below overwrites it with each frame's payload size.
      EncodeHeader(h, out);
    } else {
      for (size_t off = 0; off < data.size();) {
        const size_t len = std::min(kMaxFramePayload, data.size() - off);
        h.length = static_cast<uint32_t>(len);
        EncodeHeader(h, out);
        std::memcpy(out + kHeaderSize, data.data() + off, len);
        out += kHeaderSize + len;
        off += len;
        // SYN and ACK announce a state change once, so only the first frame of a batch carries
        // them.
        h.flags = 0;
      }
    }
    // A write that takes too long ends the session; each frame of a batch has the time one
    // frame alone would have, so a slow link fails no sooner than frame by frame.
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    auto& clock = kit::async::SystemClock::Get();
    const auto budget = cfg_.connection_write_timeout * static_cast<int64_t>(frames);
    auto timer = clock->Schedule(clock->Now() + budget, [weak] {
      if (auto s = weak.lock()) s->CloseWith(Error("mux: connection write timeout"));
    });
    Status st = co_await conn_->Write(std::as_bytes(std::span(wbuf_).first(n)));
    clock->Cancel(timer);
    if (!st) {
      // Part of a frame may have gone out, after which the peer could not find the next header, so
      // a failed write ends the session and not just the stream.
      CloseWith(st.error());
      co_return Fail(st.error());
    }
    co_return Ok();
  }

  // However Recv ends, the session ends with it. If CloseWith was what stopped the read, this
  // second call has no effect.
  static Task<void> RecvLoop(std::shared_ptr<SessionImpl> self) {
    Status st = co_await self->Recv();
    self->CloseWith(st ? ErrSessionShutdown : st.error());
  }

  Task<Status> Recv() {
    kit::net::BufferedReader r(*conn_, 32 * 1024);
    uint8_t hb[kHeaderSize];
    for (;;) {
      auto hs = std::as_writable_bytes(std::span(hb));
      // The first try takes a header already in the buffer without suspending; only when that
      // fails does the loop wait for the connection.
      if (!r.TryReadFull(hs)) KIT_CO_TRY(co_await r.ReadFull(hs));
      if (shutdown_) co_return Ok();
      const Header h = DecodeHeader(hb);
      if (h.version != kVersion) co_return Fail(Protocol("unsupported version"));
      switch (h.type) {
        case kTypeData:
        case kTypeWindowUpdate:
          KIT_CO_TRY(co_await HandleStream(h, r));
          break;
        case kTypePing:
          if (h.flags & kFlagSYN) {
            // A ping's id travels in `length` and is echoed unchanged, which lets the sender match
            // the reply to its entry in pings_.
            SendDetached({kVersion, kTypePing, kFlagACK, 0, h.length});
          } else if (auto it = pings_.find(h.length); it != pings_.end()) {
            it->second->Set();
          }
          break;
        case kTypeGoAway:
          // A normal go-away only stops new opens here; open streams carry on. The other reasons
          // end the session.
          remote_goaway_ = true;
          if (h.length == kGoAwayProtocolError)
            co_return Fail(Error("mux: peer reported a protocol error"));
          if (h.length == kGoAwayInternal)
            co_return Fail(Error("mux: peer reported an internal error"));
          if (h.length != kGoAwayNormal) co_return Fail(Protocol("unknown go-away reason"));
          break;
        default:
          co_return Fail(Protocol("unknown frame type"));
      }
    }
  }

  // Starts the go-away frame without waiting for it and returns the error, which passes up through
  // Recv to RecvLoop and becomes the close reason.
  Error Protocol(const char* what) {
    SendDetached({kVersion, kTypeGoAway, 0, 0, kGoAwayProtocolError});
    return Error::Wrap(ErrProtocol, what);
  }

  // Handles data and window-update frames alike, as either may carry flags. It has to consume a
  // data frame's payload on each path that returns Ok, or Recv would take payload bytes for the
  // next header.
  Task<Status> HandleStream(const Header& h, kit::net::BufferedReader& r) {
    if (h.flags & kFlagSYN) {
      // Id 0 belongs to the session's own frames and cannot name a stream.
      if (h.stream_id == 0 || Find(h.stream_id)) {
        co_return Fail(Protocol("duplicate stream"));
      }
      if (local_goaway_) {
        SendDetached({kVersion, kTypeWindowUpdate, kFlagRST, h.stream_id, 0});
      } else {
        auto st = std::make_shared<Stream>(shared_from_this(), h.stream_id, State::kSynReceived,
                                           cfg_.max_stream_window);
        std::shared_ptr<Stream> queued = st;
        if (accept_.TryPush(queued)) {
          // Once the session has ended (from another thread) it took the stream from the queue.
          std::lock_guard lock(mu_);
          if (!shutdown_) streams_[h.stream_id] = st;
        } else {
          // Backlog full: refuse the stream.
          SendDetached({kVersion, kTypeWindowUpdate, kFlagRST, h.stream_id, 0});
        }
      }
    }
    // Looked up again after a SYN, so a frame that opens a stream can also bring data or window
    // for it. A refused stream is not found and its payload is discarded. The shared_ptr keeps the
    // stream alive if its flags remove it from the map.
    auto st = Find(h.stream_id);
    if (!st) {
      // A stream we no longer know: drop its data.
      if (h.type == kTypeData && h.length > 0) KIT_CO_TRY(co_await r.Discard(h.length));
      co_return Ok();
    }
    if (h.type == kTypeWindowUpdate) {
      st->ProcessFlags(h.flags);
      st->AddSendWindow(h.length);
      co_return Ok();
    }
    st->ProcessFlags(h.flags);
    if (h.length == 0) co_return Ok();
    if (h.length > kMaxFrameRead) co_return Fail(Protocol("frame too large"));
    // Checked before the frame is buffered: a header alone must not make us reserve more
    // than the window allows.
    if (!st->Fits(h.length)) co_return Fail(Protocol("receive window exceeded"));
    Chunk data(h.length);
    KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(data.data.get(), data.size))));
    if (!st->Push(std::move(data))) co_return Fail(Protocol("receive window exceeded"));
    co_return Ok();
  }

  // A silent peer is noticed after one interval plus the time Ping waits. The sleep fails when
  // life_ is cancelled, which ends this coroutine with the session.
  static Task<void> KeepAlive(std::shared_ptr<SessionImpl> self) {
    for (;;) {
      if (!co_await kit::async::Sleep(self->life_, self->cfg_.keepalive_interval)) co_return;
      auto rtt = co_await self->Ping();
      if (!rtt) {
        if (!self->shutdown_) self->CloseWith(ErrKeepAlive);
        co_return;
      }
    }
  }

  // A data frame can never be larger than the largest window.
  static constexpr uint32_t kMaxFrameRead = 64u << 20;

  ConnPtr conn_;
  const Config cfg_;
  const Executor ex_;
  uint32_t next_id_;
  kit::async::Channel<std::shared_ptr<Stream>> accept_;
  kit::async::Semaphore syn_;
  kit::async::Semaphore send_lock_{1};
  std::vector<uint8_t> wbuf_;
  kit::async::ContextPtr life_;
  std::shared_ptr<kit::async::Event> closed_;
  std::map<uint32_t, std::shared_ptr<kit::async::Event>> pings_;
  uint32_t ping_id_ = 0;
  bool remote_goaway_ = false, local_goaway_ = false;
  // The streams and why the session ended are under `mu_` (the session may end from any
  // thread); the rest belongs to the loop.
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  // Written under mu_ together with the map's clearing, so code that holds mu_ and sees false may
  // still add a stream. Elsewhere it is read without the lock.
  std::atomic<bool> shutdown_{false};
  Error reason_;
};

// The window is not allowed below kInitialWindow, because the peer may send that much before it
// has heard from us.
Stream::Stream(std::shared_ptr<SessionImpl> s, uint32_t id, State st, uint32_t max_window)
    : s_(std::move(s)), id_(id), state_(st), max_window_(std::max(max_window, kInitialWindow)) {}

// Own close comes first, then a reset, then the session's end, so the most specific cause is
// reported.
Status Stream::Failed() const {
  if (closed_) return Fail(kit::ErrClosed);
  if (reset_) return Fail(ErrStreamReset);
  if (session_ended_)
    return Fail(s_->CloseReason().Empty() ? ErrSessionShutdown : s_->CloseReason());
  return Ok();
}

// Buffered bytes are delivered before a reset, the peer's FIN, the session's end or a passed
// deadline is reported; only our own Close takes precedence. An empty `buf` returns 0 whatever the
// state.
Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (closed_) co_return Fail(kit::ErrClosed);
    if (buffered_ > 0) {
      size_t n = 0;
      // Fills `buf` across chunks. With chunks of 10 and 5 bytes and room for 12, it takes 10,
      // drops that chunk, takes 2 and leaves head_ at 2 and 3 bytes unread.
      while (n < buf.size() && !chunks_.empty()) {
        auto& c = chunks_.front();
        const size_t take = std::min(buf.size() - n, c.size - head_);
        std::memcpy(buf.data() + n, c.data.get() + head_, take);
        n += take;
        head_ += take;
        if (head_ == c.size) {
          chunks_.pop_front();
          head_ = 0;
        }
      }
      buffered_ -= n;
      // A failure is ignored because the bytes are already copied out and must be returned. A
      // failed send ends the session, and a later call reports it.
      if (!session_ended_ && !reset_) (void)co_await SendWindowUpdate();
      co_return n;
    }
    if (reset_) co_return Fail(ErrStreamReset);
    if (remote_fin_) co_return Fail(kit::ErrEOF);
    if (session_ended_) KIT_CO_TRY(Failed());
    if (Passed(rd_deadline_)) co_return Fail(Error::Wrap(kit::ErrTimeout, "read"));
    // Whatever ended the wait, the loop checks all conditions again, the deadline included.
    co_await rd_.Wait(rd_deadline_);
  }
}

// Returns once all of `buf` has been written to the connection; the caller keeps it valid until
// then. On an error some bytes may already have gone, and the count is not reported. An empty
// `buf` succeeds without a look at the stream's state.
Task<Status> Stream::Write(std::span<const std::byte> buf) {
  if (!write_lock_.TryAcquire()) KIT_CO_TRY(co_await write_lock_.Acquire(s_->Life()));
  struct Unlock {
    kit::async::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{write_lock_};
  size_t off = 0;
  while (off < buf.size()) {
    KIT_CO_TRY(Failed());
    if (local_fin_) co_return Fail(kit::ErrClosed);
    if (Passed(wr_deadline_)) co_return Fail(Error::Wrap(kit::ErrTimeout, "write"));
    if (send_window_ == 0) {
      co_await wr_.Wait(wr_deadline_);
      continue;
    }
    // With a window of 100000 and 200000 bytes to send, the first batch is 5 * 16372 = 81860, the
    // second the remaining 18140, and then the writer waits for an update.
    const size_t n =
        std::min<size_t>({buf.size() - off, send_window_, kMaxBatchFrames * kMaxFramePayload});
    // Taken before SendData suspends, so the amount is reserved while the batch waits for its
    // turn.
    send_window_ -= n;
    KIT_CO_TRY(co_await s_->SendData(
        id_, SendFlags(), std::span(reinterpret_cast<const uint8_t*>(buf.data()) + off, n)));
    off += n;
  }
  co_return Ok();
}

// Advances the state as it returns the flag, so a flag is handed out once and the caller must send
// it.
uint16_t Stream::SendFlags() {
  if (state_ == State::kInit) {
    state_ = State::kSynSent;
    return kFlagSYN;
  }
  if (state_ == State::kSynReceived) {
    state_ = State::kEstablished;
    return kFlagACK;
  }
  return 0;
}

// Grants the peer the room that buffered bytes and earlier grants leave, but only when it is at
// least half the window or a flag must go out, to avoid a frame per small read. With a maximum of
// 262144 and recv_window_ at 100000, an empty buffer gives 162144, which is sent; 50000 unread
// bytes give 112144, which is not.
Task<Status> Stream::SendWindowUpdate() {
  const uint32_t max = max_window_;
  const uint64_t room = buffered_ >= max ? 0 : max - buffered_;
  const uint32_t delta = room > recv_window_ ? static_cast<uint32_t>(room - recv_window_) : 0;
  const uint16_t flags = SendFlags();
  if (delta < max / 2 && flags == 0) co_return Ok();
  // Raised before the send suspends, so another call in the meantime does not grant the same room
  // twice.
  recv_window_ += delta;
  co_return co_await s_->Send({kVersion, kTypeWindowUpdate, flags, id_, delta});
}

// The bytes are charged to the window even if the stream is closed and they are dropped, which
// keeps the count equal to the peer's.
bool Stream::Push(Chunk data) {
  if (data.size > recv_window_) return false;
  recv_window_ -= static_cast<uint32_t>(data.size);
  if (closed_) {
    // Nobody reads any more: give the room back so the peer can finish.
    asio::co_spawn(
        s_->Ex(),
        [](std::shared_ptr<Stream> self) -> Task<void> {
          (void)co_await self->SendWindowUpdate();
        }(shared_from_this()),
        asio::detached);
    return true;
  }
  buffered_ += data.size;
  chunks_.push_back(std::move(data));
  rd_.Wake();
  return true;
}

void Stream::ProcessFlags(uint16_t flags) {
  if (flags & kFlagACK) {
    // Checked so that a repeated ACK does not release a second backlog slot.
    if (state_ == State::kSynSent) {
      state_ = State::kEstablished;
      s_->Acked();
    }
  }
  if (flags & kFlagRST) {
    reset_ = true;
    rd_.Wake();
    wr_.Wake();
    MaybeRemove();
    return;
  }
  if (flags & kFlagFIN) {
    remote_fin_ = true;
    rd_.Wake();
    MaybeRemove();
  }
}

// Leaving kSynSent here makes sure the slot is released once. Remove may drop the map's reference,
// so the caller needs one of its own.
void Stream::Forget() {
  removed_ = true;
  // An open the peer never acknowledged no longer counts against the backlog.
  if (state_ == State::kSynSent) {
    state_ = State::kEstablished;
    s_->Acked();
  }
  s_->Remove(id_);
}

// A reset removes the stream at once; otherwise both directions must have ended and no unread
// bytes be left. With bytes unread it stays in the map until Close, which drops them and asks
// again.
void Stream::MaybeRemove() {
  if (removed_) return;
  if (reset_ || (local_fin_ && remote_fin_ && closed_) ||
      (local_fin_ && remote_fin_ && buffered_ == 0)) {
    Forget();
  }
}

// Sends at most one FIN, on an empty window update, together with a SYN or ACK still owed.
void Stream::SendFin() {
  if (local_fin_) return;
  local_fin_ = true;
  if (session_ended_ || reset_) return;
  s_->SendDetached(
      {kVersion, kTypeWindowUpdate, static_cast<uint16_t>(SendFlags() | kFlagFIN), id_, 0});
}

// Called off the loop it returns Ok before the FIN is queued. A Write still in progress finds
// local_fin_ at its next batch and fails with ErrClosed, so call this after Write has returned.
Status Stream::CloseWrite() {
  if (closed_) return Fail(Error::Wrap(kit::ErrClosed, "close write"));
  if (!OnLoop(s_->Ex())) {
    asio::post(s_->Ex(), [self = shared_from_this()] {
      self->SendFin();
      self->MaybeRemove();
    });
    return Ok();
  }
  SendFin();
  MaybeRemove();
  return Ok();
}

// Unread data is thrown away and the FIN sent, but the stream stays in the map until the peer's
// FIN or a reset, so that late frames are still counted against its window.
void Stream::Close() {
  if (!OnLoop(s_->Ex())) {
    asio::post(s_->Ex(), [self = shared_from_this()] { self->Close(); });
    return;
  }
  if (closed_) return;
  closed_ = true;
  chunks_.clear();
  const size_t dropped = buffered_;
  buffered_ = 0;
  rd_.Wake();
  wr_.Wake();
  SendFin();
  MaybeRemove();
  if (removed_ || session_ended_) return;
  // The dropped bytes had used up window; without an update a peer blocked on it could not reach
  // its FIN.
  if (dropped > 0) {
    asio::co_spawn(
        s_->Ex(),
        [](std::shared_ptr<Stream> self) -> Task<void> {
          (void)co_await self->SendWindowUpdate();
        }(shared_from_this()),
        asio::detached);
  }
  // The peer has a while to end its side; then the stream is reset.
  asio::co_spawn(
      s_->Ex(),
      [](std::shared_ptr<Stream> self) -> Task<void> {
        (void)co_await kit::async::Sleep(self->s_->Life(), self->s_->Cfg().stream_close_timeout);
        // The peer may have finished, or the session ended, during the sleep. If neither did,
        // Forget takes the stream out and frees a backlog slot still held before the RST is sent.
        if (self->removed_ || self->session_ended_) co_return;
        self->reset_ = true;
        self->Forget();
        self->s_->SendDetached({kVersion, kTypeWindowUpdate, kFlagRST, self->id_, 0});
      }(shared_from_this()),
      asio::detached);
}

kit::net::Socksaddr Stream::LocalAddr() const { return s_->Conn()->LocalAddr(); }
kit::net::Socksaddr Stream::RemoteAddr() const { return s_->Conn()->RemoteAddr(); }

// Waking the reader makes it wait again with the new deadline, or time out at once if that has
// passed. From another thread the change takes effect when the loop runs it.
void Stream::SetReadDeadline(TimePoint t) {
  auto apply = [t](Stream& s) {
    s.rd_deadline_ = t;
    s.rd_.Wake();
  };
  if (OnLoop(s_->Ex())) {
    apply(*this);
  } else {
    asio::post(s_->Ex(), [self = shared_from_this(), apply] { apply(*self); });
  }
}

void Stream::SetWriteDeadline(TimePoint t) {
  auto apply = [t](Stream& s) {
    s.wr_deadline_ = t;
    s.wr_.Wake();
  };
  if (OnLoop(s_->Ex())) {
    apply(*this);
  } else {
    asio::post(s_->Ex(), [self = shared_from_this(), apply] { apply(*self); });
  }
}

}  // namespace

const Error& ErrSessionShutdown = *kShutdown;
const Error& ErrStreamReset = *kReset;
const Error& ErrRemoteGoAway = *kGoAway;
const Error& ErrKeepAlive = *kKeepAlive;
const Error& ErrProtocol = *kProtocol;
const Error& ErrStreamsExhausted = *kExhausted;

// Writes 12 bytes, big-endian: version, type, flags at offset 2, stream id at 4, length at 8. A
// length of 0x00040000 becomes 00 04 00 00. `out` must have room for them.
void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  kit::PutU16BE(out + 2, h.flags);
  kit::PutU32BE(out + 4, h.stream_id);
  kit::PutU32BE(out + 8, h.length);
}

Header DecodeHeader(const uint8_t* in) {
  return {in[0], in[1], kit::GetU16BE(in + 2), kit::GetU32BE(in + 4), kit::GetU32BE(in + 8)};
}

// The last argument gives the client odd ids from 1 and the server even ids from 2, so both ends
// can open streams without agreeing on a number first.
std::shared_ptr<Session> Session::Client(ConnPtr conn, Config cfg, Executor loop) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), cfg, std::move(loop), true);
  s->Start();
  return s;
}

std::shared_ptr<Session> Session::Server(ConnPtr conn, Config cfg, Executor loop) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), cfg, std::move(loop), false);
  s->Start();
  return s;
}

}  // namespace kit::mux
