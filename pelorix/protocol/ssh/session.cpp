#include "pelorix/protocol/ssh/session.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kit/async/blocking_pool.h"
#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/net/internal/loop_bound.h"
#include "pelorix/protocol/ssh/engine.h"

namespace pelorix::protocol::ssh {

namespace asio = boost::asio;
using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Executor;
using kit::async::Notify;
using kit::async::OnLoop;
using kit::async::Passed;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::TimePoint;

namespace {

// Bytes that arrived on a channel and are not yet read. The storage grows by doubling while data
// waits, never past the channel's window (what the server may send ahead of the reader), and is
// kept while the channel lives: a busy channel allocates nothing per packet.
//
// Used under the channel's lock, except for the two copies a packet's bytes make: the session
// decrypts into Space before it commits them, and a reader on another loop copies from Front
// before it drops them. The two touch different bytes (the free room, the data), and the storage
// a reader copies from is held by it, so a Grow meanwhile leaves its bytes where they were.
class ByteRing {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void Append(std::span<const uint8_t> d) {
    if (d.empty()) return;
    if (size_ + d.size() > cap_) Grow(size_ + d.size());
    const size_t tail = (head_ + size_) & (cap_ - 1);
    const size_t first = std::min(d.size(), cap_ - tail);
    std::memcpy(buf_.get() + tail, d.data(), first);
    if (first < d.size()) std::memcpy(buf_.get(), d.data() + first, d.size() - first);
    size_ += d.size();
  }
  size_t Take(std::span<std::byte> out) {
    const Piece p = Front(out.size());
    if (p.size() == 0) return 0;
    std::memcpy(out.data(), p.first.data(), p.first.size());
    std::memcpy(out.data() + p.first.size(), p.second.data(), p.second.size());
    Drop(p.size());
    return p.size();
  }
  // Up to `max` bytes from the front, in one or two parts, and the storage they lie in.
  struct Piece {
    std::shared_ptr<uint8_t[]> storage;
    std::span<const uint8_t> first, second;
    size_t size() const { return first.size() + second.size(); }
  };
  Piece Front(size_t max) const {
    const size_t n = std::min(max, size_);
    if (n == 0) return {};
    const size_t first = std::min(n, cap_ - head_);
    return {buf_, {buf_.get() + head_, first}, {buf_.get(), n - first}};
  }
  // The first `n` bytes are read (fewer if the ring was cleared meanwhile).
  void Drop(size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
    // Emptied, it starts over at the front (where a packet fits in one piece), unless a packet is
    // being decrypted after the data.
    if (size_ == 0 && !filling_) head_ = 0;
  }
  // Room for `n` more bytes in one piece after the data (the storage grows if it must), to be
  // filled and then committed; empty when that piece would wrap around the storage's end.
  std::span<uint8_t> Space(size_t n) {
    if (size_ + n > cap_) Grow(size_ + n);
    const size_t tail = (head_ + size_) & (cap_ - 1);
    if (cap_ - tail < n) return {};
    filling_ = true;
    return {buf_.get() + tail, n};
  }
  void Commit(size_t n) {
    size_ += n;
    filling_ = false;
  }
  void Clear() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
    filling_ = false;
  }

 private:
  // The first storage: two of the largest data packets the server may send.
  static constexpr size_t kInitial = 2 * kChannelMaxPacket;
  void Grow(size_t need) {
    size_t cap = std::max(cap_, kInitial);
    while (cap < need) cap *= 2;
    std::shared_ptr<uint8_t[]> bigger(new uint8_t[cap]);
    const size_t n = size_;
    (void)Take(std::as_writable_bytes(std::span(bigger.get(), n)));
    buf_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
    size_ = n;
  }
  std::shared_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, head_ = 0, size_ = 0;  // cap_ is a power of two
  bool filling_ = false;                  // between Space and Commit
};

// A reader on another loop reports what it took in steps of this size (one hop to the session's
// loop each), not per read: the engine gives the window back only in larger steps anyway, and
// what is unreported never exceeds this, so the server always has most of the window to send in.
constexpr size_t kReportStep = kChannelWindow / 8;

// A channel as the session's loop sees it: what arrived and is not yet read (bounded by the
// channel's window), the reader waiting for more, and the channel's ends. `rx` and `unreported`
// are shared with a reader on another loop under `mu`; the rest is the session loop's alone.
struct ChannelState {
  uint32_t id = 0;
  bool open_done = false;
  Status open_status = kit::Ok();
  bool eof = false;          // the server sent EOF
  bool gone = false;         // the server closed it, or the session ended
  bool user_closed = false;  // Close was called
  std::mutex mu;
  ByteRing rx;            // received, not yet read (guarded by mu)
  size_t unreported = 0;  // read on another loop, not yet told to the engine (guarded by mu)
  std::atomic<bool> closing{false};  // Close was called (set on the caller's thread)
  // A reader on another loop waiting for `rx` (guarded by mu), woken by cancelling its timer on
  // its own loop; the reader's coroutine owns the timer, so one that is gone is not woken. `ended`
  // sends it to the session's loop, which alone can tell what follows the data (EOF, a close, the
  // session's end); `foreign_deadline` is its read deadline.
  std::weak_ptr<asio::steady_timer> waiter;
  // Its buffer while it waits (guarded by mu): data goes straight into it while `rx` is empty.
  std::span<std::byte> foreign_reader;
  size_t foreign_got = 0;
  bool ended = false;
  TimePoint foreign_deadline{};
  bool wake_queued = false;  // data arrived: the waiter is woken once the session's turn ends
  // A reader waiting with its buffer: data that arrives goes straight into it while `rx` is
  // empty.
  std::span<std::byte> reader;
  bool reader_waiting = false;
  size_t reader_got = 0;
  bool writing = false;
  TimePoint rd_deadline{}, wr_deadline{};
  Notify readable;  // data, EOF, close, a moved read deadline

  // Under mu.
  void WakeWaiterLocked() {
    auto t = waiter.lock();
    waiter.reset();
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  void End() {
    std::lock_guard lock(mu);
    ended = true;
    WakeWaiterLocked();
  }
};

class SessionImpl;

class ChannelConn final : public kit::net::Conn, public std::enable_shared_from_this<ChannelConn> {
 public:
  ChannelConn(std::shared_ptr<SessionImpl> session, std::shared_ptr<ChannelState> state,
              kit::net::Socksaddr destination)
      : session_(std::move(session)), st_(std::move(state)), destination_(std::move(destination)) {}
  ~ChannelConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Status> Write(std::span<const std::byte> buf) override;
  Status CloseWrite() override;
  void Close() override;
  kit::net::Socksaddr LocalAddr() const override;
  kit::net::Socksaddr RemoteAddr() const override { return destination_; }
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;

 private:
  Task<Result<size_t>> ReadHere(std::span<std::byte> buf);
  Task<Status> WriteHere(std::span<const std::byte> buf);
  const Executor& Home() const;

  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<ChannelState> st_;  // touched on the session's loop only
  kit::net::Socksaddr destination_;
};

// The driver of one Engine: owns the connection, reads it into the engine's buffer, writes what
// the engine seals, runs its timers, and wakes the coroutines that wait for channels. Everything
// runs on the session's loop (its home); channels used from other loops hop there.
class SessionImpl final : public Session,
                          public Engine::Io,
                          public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(Executor ex, ConnPtr conn, EngineConfig config)
      : ex_(ex), conn_(std::move(conn)), engine_(std::move(config), *this) {}

  Task<Status> Establish(TimePoint deadline) {
    auto self = shared_from_this();
    engine_.Start(kit::net::Clock::now());
    kit::async::Spawn(ex_, ReadPump(self));
    kit::async::Spawn(ex_, WritePump(self));
    kit::async::Spawn(ex_, TimerPump(self));
    Pumped();
    while (!engine_.Ready() && !dead_) {
      if (!co_await state_.Wait(deadline) && Passed(deadline)) {
        Die(kit::Error("timed out"));
      }
    }
    if (dead_) co_return Fail(kit::Error::Wrap(err_, "ssh: handshake failed"));
    co_return kit::Ok();
  }

  Task<Result<ConnPtr>> OpenChannel(std::string host, uint16_t port) override {
    if (!OnLoop(ex_)) {
      co_return co_await kit::async::RunOn(ex_, OpenChannel(std::move(host), port));
    }
    auto self = shared_from_this();
    if (dead_) co_return Fail(err_);
    auto id = engine_.OpenChannel(host, port);
    if (!id) co_return Fail(id.error());
    auto state = std::make_shared<ChannelState>();
    state->id = *id;
    channels_[*id] = state;
    Pumped();
    while (!state->open_done && !dead_) co_await state->readable.Wait();
    if (!state->open_done) co_return Fail(err_);
    if (!state->open_status) co_return Fail(state->open_status.error());
    co_return ConnPtr(std::make_shared<ChannelConn>(std::move(self), std::move(state),
                                                    kit::net::Socksaddr::FromHost(host, port)));
  }

  bool Alive() const override { return alive_.load(std::memory_order_acquire); }

  void Close() override {
    kit::net::internal::RunOnOwnLoop(ex_, shared_from_this(),
                                     [](SessionImpl& s) { s.Die(kit::ErrClosed); });
  }

  const PublicKey& ServerKey() const override { return engine_.ServerKey(); }

  // ---- for the channels, on the home loop ----

  const Executor& Loop() const { return ex_; }
  Engine& engine() { return engine_; }
  bool Dead() const { return dead_; }
  const kit::Error& Err() const { return err_; }
  Notify& Sendable() { return sendable_; }
  kit::net::Socksaddr LocalAddr() const { return conn_->LocalAddr(); }

  // After any use of the engine: its output goes to the write pump, an earlier timer to the
  // timer pump.
  void Pumped() {
    // Readers on other loops waiting for data that came in this turn: one wake each.
    for (auto& st : wake_later_) {
      st->wake_queued = false;
      std::lock_guard lock(st->mu);
      st->WakeWaiterLocked();
    }
    wake_later_.clear();
    if (engine_.Failed() && !dead_) {
      Die(engine_.Error());
      return;
    }
    if (engine_.PendingOutput() > 0) out_ready_.Wake();
    const TimePoint next = engine_.NextTimer();
    if (next != TimePoint{} && (timer_at_ == TimePoint{} || next < timer_at_)) timer_.Wake();
  }

  void Release(const std::shared_ptr<ChannelState>& st) {
    if (st->user_closed) return;
    st->user_closed = true;
    {
      std::lock_guard lock(st->mu);
      st->rx.Clear();
      st->unreported = 0;
      st->ended = true;
      st->WakeWaiterLocked();
    }
    st->readable.Wake();
    sendable_.Wake();
    if (!dead_) {
      engine_.CloseChannel(st->id);
      Pumped();
    }
  }

  // What a reader on another loop took: the window opens again.
  void Report(ChannelState& st, size_t n) {
    if (dead_ || st.user_closed) return;
    engine_.Consumed(st.id, n);
    Pumped();
  }

 private:
  // ---- Engine::Io ----

  void OnReady() override { state_.Wake(); }

  ChannelState* Find(uint32_t id) {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.get();
  }

  void OnChannelOpen(uint32_t id, Status status) override {
    ChannelState* st = Find(id);
    if (!st) return;
    st->open_done = true;
    st->open_status = std::move(status);
    st->readable.Wake();
  }

  void OnChannelData(uint32_t id, std::span<const uint8_t> data) override {
    auto it = channels_.find(id);
    ChannelState* st = it == channels_.end() ? nullptr : it->second.get();
    if (!st || st->user_closed) {
      engine_.Consumed(id, data.size());
      return;
    }
    std::lock_guard lock(st->mu);
    if (st->rx.empty() && st->foreign_got < st->foreign_reader.size()) {
      const size_t n = std::min(data.size(), st->foreign_reader.size() - st->foreign_got);
      std::memcpy(st->foreign_reader.data() + st->foreign_got, data.data(), n);
      st->foreign_got += n;
      data = data.subspan(n);
      engine_.Consumed(id, n);
    }
    if (st->reader_waiting && st->rx.empty() && st->reader_got < st->reader.size()) {
      // Straight into the waiting reader's buffer, packet after packet while it has room.
      const size_t n = std::min(data.size(), st->reader.size() - st->reader_got);
      std::memcpy(st->reader.data() + st->reader_got, data.data(), n);
      st->reader_got += n;
      data = data.subspan(n);
      engine_.Consumed(id, n);
    }
    st->rx.Append(data);
    st->readable.Wake();
    if (!st->wake_queued) {
      st->wake_queued = true;
      wake_later_.push_back(it->second);
    }
  }

  // A data packet is decrypted straight into the waiting reader's buffer when it fits there
  // (nothing else waits before it), else into the ring. The channel's lock is held from here to
  // ChannelDataPlaced, so that a reader on another loop neither leaves nor reads meanwhile.
  std::span<uint8_t> ChannelDataSpace(uint32_t id, size_t n) override {
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second->user_closed) return {};
    ChannelState& st = *it->second;
    std::unique_lock lock(st.mu);
    std::span<uint8_t> to;
    Target target = Target::kRing;
    if (st.rx.empty() && st.foreign_reader.size() - st.foreign_got >= n) {
      to = std::span(reinterpret_cast<uint8_t*>(st.foreign_reader.data()) + st.foreign_got, n);
      target = Target::kForeign;
    } else if (st.reader_waiting && st.rx.empty() && st.reader.size() - st.reader_got >= n) {
      to = std::span(reinterpret_cast<uint8_t*>(st.reader.data()) + st.reader_got, n);
      target = Target::kReader;
    } else {
      to = st.rx.Space(n);
    }
    if (to.empty()) return {};
    // The ring's free room is the session's alone: its lock is not held while it fills.
    if (target == Target::kRing) lock.unlock();
    placing_ = {it->second.get(), target, std::move(lock)};
    return to;
  }

  void ChannelDataPlaced(uint32_t id, size_t n) override {
    Placing p = std::move(placing_);
    placing_ = {};
    if (n == 0) {
      if (p.target == Target::kRing) {
        p.lock.lock();
        p.st->rx.Commit(0);
      }
      return;
    }
    ChannelState& st = *p.st;
    switch (p.target) {
      case Target::kForeign:
        st.foreign_got += n;
        engine_.Consumed(id, n);
        break;
      case Target::kReader:
        st.reader_got += n;
        engine_.Consumed(id, n);
        break;
      case Target::kRing:
        p.lock.lock();
        st.rx.Commit(n);
        break;
    }
    st.readable.Wake();
    if (!st.wake_queued) {
      st.wake_queued = true;
      wake_later_.push_back(channels_.at(id));
    }
  }

  void OnChannelEof(uint32_t id) override {
    if (ChannelState* st = Find(id)) {
      st->eof = true;
      st->End();
      st->readable.Wake();
    }
  }

  void OnChannelClosed(uint32_t id) override {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    ChannelState& st = *it->second;
    st.gone = true;
    st.End();
    if (!st.open_done) {
      st.open_done = true;
      if (st.open_status) st.open_status = Fail("ssh: channel closed");
    }
    st.readable.Wake();
    sendable_.Wake();
    channels_.erase(it);
  }

  void OnSendable() override { sendable_.Wake(); }

  // ---- the pumps ----

  void Die(const kit::Error& e) {
    if (dead_) return;
    dead_ = true;
    alive_.store(false, std::memory_order_release);
    err_ = e;
    engine_.Fail(e);
    conn_->Close();
    for (auto& [id, st] : channels_) {
      st->gone = true;
      st->End();
      st->readable.Wake();
    }
    channels_.clear();
    state_.Wake();
    sendable_.Wake();
    out_ready_.Wake();
    timer_.Wake();
  }

  // Reads whatever the connection has into the engine's buffer. A kernel socket is read without
  // a wait while it has bytes; a read that did not fill the buffer found it drained, and the
  // next one waits for it to be readable first (a read that would only fail costs a system call
  // per turn).
  static Task<void> ReadPump(std::shared_ptr<SessionImpl> self) {
    kit::net::NativeStream* native = self->conn_->Caps().native;
    bool drained = true;
    while (!self->dead_) {
      std::span<uint8_t> space = self->engine_.InputSpace();
      Result<size_t> n;
      if (native) {
        if (drained) {
          auto st = co_await native->WaitReadable();
          if (self->dead_) co_return;
          if (!st) {
            self->Die(st.error());
            co_return;
          }
        }
        n = native->TryRead(std::as_writable_bytes(space));
        if (n && *n == 0) {
          drained = true;
          continue;
        }
        drained = n && *n < space.size();
      } else {
        n = co_await self->conn_->Read(std::as_writable_bytes(space));
      }
      if (self->dead_) co_return;
      if (!n) {
        self->Die(kit::Is(n.error(), kit::ErrEOF)
                      ? kit::Error("ssh: the server closed the connection")
                      : n.error());
        co_return;
      }
      (void)self->engine_.Received(*n, kit::net::Clock::now());
      self->Pumped();
    }
  }

  // Writes what the engine has sealed; the engine fills a second buffer meanwhile.
  static Task<void> WritePump(std::shared_ptr<SessionImpl> self) {
    Bytes writing;
    for (;;) {
      while (!self->dead_ && self->engine_.PendingOutput() == 0) co_await self->out_ready_.Wait();
      if (self->dead_) co_return;
      self->engine_.TakeOutput(writing);
      auto st = co_await self->conn_->Write(std::as_bytes(std::span(writing)));
      if (self->dead_) co_return;
      if (!st) {
        self->Die(st.error());
        co_return;
      }
      self->sendable_.Wake();
    }
  }

  static Task<void> TimerPump(std::shared_ptr<SessionImpl> self) {
    while (!self->dead_) {
      self->timer_at_ = self->engine_.NextTimer();
      const bool woken = co_await self->timer_.Wait(self->timer_at_);
      if (self->dead_) co_return;
      if (!woken || (self->timer_at_ != TimePoint{} && Passed(self->timer_at_))) {
        (void)self->engine_.OnTimer(kit::net::Clock::now());
        self->Pumped();
      }
    }
  }

  Executor ex_;
  ConnPtr conn_;
  Engine engine_;
  std::unordered_map<uint32_t, std::shared_ptr<ChannelState>> channels_;
  std::vector<std::shared_ptr<ChannelState>> wake_later_;  // see Pumped
  // Between ChannelDataSpace and ChannelDataPlaced: where the packet's data goes.
  enum class Target { kForeign, kReader, kRing };
  struct Placing {
    ChannelState* st = nullptr;
    Target target = Target::kRing;
    std::unique_lock<std::mutex> lock;
  } placing_;
  bool dead_ = false;
  std::atomic<bool> alive_{true};
  kit::Error err_;
  TimePoint timer_at_{};
  Notify state_;      // authenticated, or dead
  Notify sendable_;   // windows opened, output drained, a key exchange ended
  Notify out_ready_;  // the engine holds output
  Notify timer_;      // the engine's next timer moved earlier
};

ChannelConn::~ChannelConn() {
  // The last owner may go on any thread; the channel is closed on the session's loop.
  asio::post(session_->Loop(), [s = session_, st = st_] { s->Release(st); });
}

const Executor& ChannelConn::Home() const { return session_->Loop(); }

Task<Result<size_t>> ChannelConn::Read(std::span<std::byte> buf) {
  if (OnLoop(Home())) co_return co_await ReadHere(buf);
  // From another loop: what has arrived is taken here, and the reader waits for more here,
  // without a hop to the session's loop; it goes there only for what follows the data.
  auto self = shared_from_this();
  ChannelState& st = *st_;
  const Executor ex = co_await asio::this_coro::executor;
  while (!buf.empty() && !st.closing.load(std::memory_order_acquire)) {
    size_t n = 0, report = 0;
    std::shared_ptr<asio::steady_timer> timer;
    ByteRing::Piece piece;
    {
      std::lock_guard lock(st.mu);
      piece = st.rx.Front(buf.size());
      n = piece.size();
      if (n == 0 && !st.ended && !Passed(st.foreign_deadline)) {
        timer = std::make_shared<asio::steady_timer>(ex);
        timer->expires_at(st.foreign_deadline == TimePoint{} ? asio::steady_timer::time_point::max()
                                                             : st.foreign_deadline);
        st.waiter = timer;
        st.foreign_reader = buf;
        st.foreign_got = 0;
      }
    }
    if (n > 0) {
      // Copied without the lock: the session meanwhile fills the ring's free room.
      std::memcpy(buf.data(), piece.first.data(), piece.first.size());
      std::memcpy(buf.data() + piece.first.size(), piece.second.data(), piece.second.size());
      piece = {};
      std::lock_guard lock(st.mu);
      st.rx.Drop(n);
      st.unreported += n;
      if (st.unreported >= kReportStep) report = std::exchange(st.unreported, 0);
    }
    if (report > 0) {
      asio::post(Home(), [s = session_, st = st_, report] { s->Report(*st, report); });
    }
    if (n > 0) co_return n;
    if (!timer) break;
    size_t got = 0;
    {
      // Leaves the channel however the wait ends: resumed, or destroyed unresumed with its loop
      // (the session must not write into a buffer that went with it).
      struct Leave {
        ChannelState& st;
        size_t& got;
        ~Leave() {
          std::lock_guard lock(st.mu);
          got = st.foreign_got;
          st.waiter.reset();  // this reader's: it is the only one
          st.foreign_reader = {};
          st.foreign_got = 0;
        }
      } leave{st, got};
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable_t<Executor>()));
    }
    if (got > 0) co_return got;
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      break;
    }
  }
  co_return co_await kit::async::RunOn(Home(), ReadHere(buf));
}

Task<Result<size_t>> ChannelConn::ReadHere(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return size_t{0};
  ChannelState& st = *st_;
  for (;;) {
    if (st.user_closed) co_return Fail(kit::ErrClosed);
    size_t n = 0, report = 0;
    {
      std::lock_guard lock(st.mu);
      n = st.rx.Take(buf);
      report = std::exchange(st.unreported, 0) + n;
    }
    if (report > 0) session_->Report(st, report);
    if (n > 0) co_return n;
    if (st.eof || (st.gone && !session_->Dead())) co_return Fail(kit::ErrEOF);
    if (session_->Dead()) co_return Fail(session_->Err());
    if (Passed(st.rd_deadline)) co_return Fail(kit::ErrTimeout);
    st.reader = buf;
    st.reader_got = 0;
    st.reader_waiting = true;
    co_await st.readable.Wait(st.rd_deadline);
    st.reader_waiting = false;
    st.reader = {};
    if (st.reader_got > 0) {
      session_->Pumped();
      co_return st.reader_got;
    }
  }
}

Task<Status> ChannelConn::Write(std::span<const std::byte> buf) {
  if (!OnLoop(Home())) co_return co_await kit::async::RunOn(Home(), WriteHere(buf));
  co_return co_await WriteHere(buf);
}

Task<Status> ChannelConn::WriteHere(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  ChannelState& st = *st_;
  auto failure = [&]() -> std::optional<kit::Error> {
    if (st.user_closed) return kit::Error(kit::ErrClosed);
    if (session_->Dead()) return session_->Err();
    if (st.gone) return kit::Error(kit::ErrClosed);
    if (Passed(st.wr_deadline)) return kit::Error(kit::ErrTimeout);
    return std::nullopt;
  };
  // One writer at a time, so that concurrent writes stay whole; a writer waiting its turn
  // honours its deadline like one that writes.
  while (st.writing) {
    if (auto e = failure()) co_return Fail(*e);
    co_await session_->Sendable().Wait(st.wr_deadline);
  }
  st.writing = true;
  Status result = kit::Ok();
  auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  while (!data.empty()) {
    if (auto e = failure()) {
      result = Fail(*e);
      break;
    }
    const size_t n = session_->engine().Send(st.id, data);
    session_->Pumped();
    if (n > 0) {
      data = data.subspan(n);
      continue;
    }
    // The server's window is full, the output waits for the socket, or keys are changing.
    co_await session_->Sendable().Wait(st.wr_deadline);
  }
  st.writing = false;
  session_->Sendable().Wake();
  co_return result;
}

Status ChannelConn::CloseWrite() {
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [](ChannelConn& c) {
    if (c.st_->user_closed || c.session_->Dead()) return;
    c.session_->engine().SendEof(c.st_->id);
    c.session_->Pumped();
  });
  return kit::Ok();
}

void ChannelConn::Close() {
  st_->closing.store(true, std::memory_order_release);
  {
    std::lock_guard lock(st_->mu);
    st_->WakeWaiterLocked();
  }
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(),
                                   [](ChannelConn& c) { c.session_->Release(c.st_); });
}

kit::net::Socksaddr ChannelConn::LocalAddr() const { return session_->LocalAddr(); }

void ChannelConn::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lock(st_->mu);
    st_->foreign_deadline = t;
    st_->WakeWaiterLocked();
  }
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [t](ChannelConn& c) {
    c.st_->rd_deadline = t;
    c.st_->readable.Wake();
  });
}

void ChannelConn::SetWriteDeadline(TimePoint t) {
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [t](ChannelConn& c) {
    c.st_->wr_deadline = t;
    c.session_->Sendable().Wake();
  });
}

// The host key algorithms for the engine: the configured list, or none to offer all.
EngineConfig ToEngine(SessionConfig config, std::shared_ptr<const UserKey> key) {
  EngineConfig e;
  e.client_version = std::move(config.client_version);
  if (e.client_version.empty()) e.client_version = "SSH-2.0-OpenSSH_8.9";
  e.user = std::move(config.user);
  e.password = std::move(config.password);
  e.key = std::move(key);
  e.host_keys = std::move(config.host_keys);
  e.accept_any_host_key = config.accept_any_host_key;
  e.host_key_algorithms = std::move(config.host_key_algorithms);
  return e;
}

}  // namespace

Task<Result<SessionPtr>> Handshake(ConnPtr conn, SessionConfig config, TimePoint deadline) {
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<const UserKey> key;
  if (!config.private_key.empty()) {
    // Read on the blocking pool: a passphrase's key derivation takes a long while for a loop.
    // The job and its task are named: g++ 12 moves a non-trivial temporary inside a co_await's
    // arguments bitwise, and a short string captured there (the empty passphrase) was then
    // destroyed through its old place, freeing a pointer into a coroutine frame.
    auto load = [pem = config.private_key, passphrase = config.passphrase] {
      return UserKey::Load(pem, passphrase);
    };
    auto loading = kit::async::RunBlocking(std::move(load));
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      conn->Close();
      co_return Fail(kit::Error("ssh: handshake failed: ssh: cannot use the private key"));
    }
    key = std::move(*loaded);
  }
  auto session =
      std::make_shared<SessionImpl>(ex, conn, ToEngine(std::move(config), std::move(key)));
  if (auto st = co_await session->Establish(deadline); !st) {
    session->Close();
    co_return Fail(st.error());
  }
  co_return SessionPtr(std::move(session));
}

}  // namespace pelorix::protocol::ssh
