/*
 * Multiplexes streams over authenticated connections and pools idle ones for reuse. CreateProxy
 * takes an idle session of the calling loop, or dials and authenticates a new one, then opens a
 * stream on it. Outgoing bytes go from the stream through WriteConn, where a token admits one
 * writer at a time, to WritePadded, which shapes the early packets. One ReadLoop per session reads
 * incoming frames and queues payload in the StreamState that the stream reads from. Stream
 * bookkeeping stays on the session's loop and has no lock; a mutex guards the pool.
 */
#include "pelorix/protocol/anytls/session.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/addr_wire.h"
#include "kit/net/io.h"
#include "pelorix/protocol/anytls/frame.h"

namespace pelorix::protocol::anytls {

namespace asio = boost::asio;
using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Executor;
using kit::async::Notify;
using kit::async::OnLoop;
using kit::async::Passed;
using kit::net::TimePoint;

// Returns a copy of the pointer taken under the lock, so a caller works through one packet with
// one scheme even if Set swaps it meanwhile.
PaddingSchemePtr PaddingState::Get() const {
  std::lock_guard lock(mu_);
  return scheme_;
}

void PaddingState::Set(PaddingSchemePtr scheme) {
  std::lock_guard lock(mu_);
  scheme_ = std::move(scheme);
}

namespace {

constexpr std::string_view kClientName = "pelorix";
// Bytes a stream holds for its reader before the session stops reading.
constexpr size_t kStreamBuffer = 1 << 20;
constexpr auto kMinInterval = std::chrono::seconds(5);
constexpr auto kDefaultInterval = std::chrono::seconds(30);

// The digest is 32 raw bytes, not hex text, and goes to the server in that form.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// One stream's receiving side; touched only on its session's loop.
struct StreamState {
  uint32_t id = 0;
  std::deque<std::string> chunks;
  // Bytes of the front chunk already handed to the reader.
  size_t head = 0;
  // Unread bytes over all chunks. Read and the session's read loop must keep it in step with
  // `chunks`, since it decides both whether a read has data and whether the session pauses.
  size_t buffered = 0;
  // `fin` is the server's end, after which queued data can still be read; `closed` is the user's
  // end, which drops that data.
  bool fin = false;
  bool closed = false;
  kit::Error error;  // the server could not open it
  Notify readable;
  Notify drained;
};

class StreamConn;

// Must be owned by a shared_ptr: posted handlers, spawned writes and the read loop take
// shared_from_this() to keep the session alive while they run.
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(ConnPtr conn, Executor ex, std::shared_ptr<PaddingState> padding,
              log::ContextLoggerPtr logger)
      : conn_(std::move(conn)),
        ex_(std::move(ex)),
        padding_(std::move(padding)),
        logger_(logger ? std::move(logger) : log::NopFactory()->Logger()) {
    // The channel serves as a lock that coroutines can wait for: Pop takes the one token and
    // TryPush gives it back. Without this first push no write could start.
    write_token_.TryPush(1);
  }

  // Sends hash, two-byte padding length and zeros straight to the connection, outside WriteConn,
  // so this is neither framed nor counted in packets_. It must finish before anything else writes.
  Task<Status> Authenticate(const std::string& password) {
    const PaddingSchemePtr scheme = padding_->Get();
    std::string auth = Sha256(password);
    const std::vector<int> sizes = scheme->RecordSizes(0);
    // A missing or negative first size means no padding.
    const int padding = sizes.empty() || sizes[0] < 0 ? 0 : sizes[0];
    // The length goes high byte first: a padding of 300 gives the bytes 1 and 44, and the whole
    // message is 32 + 2 + 300 = 334 bytes.
    auth.push_back(static_cast<char>(padding >> 8));
    auth.push_back(static_cast<char>(padding & 0xff));
    auth.append(static_cast<size_t>(padding), '\0');
    // The settings wait for the first stream's frames, so that they leave together.
    AppendFrame(pending_, kCmdSettings, 0,
                EncodeSettings({{"v", std::to_string(kProtocolVersion)},
                                {"client", std::string(kClientName)},
                                {"padding-md5", scheme->Md5()}}));
    co_return co_await conn_->Write(std::as_bytes(std::span(auth)));
  }

  // The loop's own reference keeps the session alive until its connection ends or Close is called,
  // even when nobody else holds it.
  void StartReading() { kit::async::Spawn(ex_, ReadLoop(shared_from_this())); }

  Task<Result<ConnPtr>> OpenStream(Socksaddr destination) override;

  size_t Streams() const override { return streams_.size(); }
  int PeerVersion() const override { return peer_version_; }
  bool IsClosed() const override { return closed_.load(); }
  void Close() override {
    if (!OnLoop(ex_)) {
      asio::post(ex_, [self = shared_from_this()] { self->Close(); });
      return;
    }
    if (closed_) return;
    // Die comes before closing the connection, so that the recorded reason is ErrClosed and not
    // the read error that closing provokes.
    Die(kit::ErrClosed);
    conn_->Close();
  }
  void SetOnIdle(std::function<void()> fn) override { on_idle_ = std::move(fn); }

  const Executor& Loop() const { return ex_; }
  const kit::Error& Err() const { return err_; }
  Socksaddr LocalAddr() const { return conn_->LocalAddr(); }

  // Frames `data` out, in the padding scheme's records while it lasts; one writer at a time.
  Task<Status> WriteConn(std::string data) {
    if (closed_) co_return Fail(err_);
    // Waits here while another stream's write is under way, so records of two writes cannot
    // interleave.
    auto token = co_await write_token_.Pop();
    if (!token) co_return Fail(closed_ ? err_ : kit::ErrClosed);
    // Whichever write comes first carries the settings frame in front of its own data. The clear()
    // leaves the moved-from string surely empty, so the settings go out once.
    if (!pending_.empty()) {
      data = std::move(pending_) + data;
      pending_.clear();
    }
    auto st = co_await WritePadded(data);
    write_token_.TryPush(1);
    if (!st) {
      // A failed write may have left part of a frame on the wire, so the whole session ends, not
      // just the stream that wrote. If the session had already died, Die keeps the earlier reason.
      Die(st.error());
      conn_->Close();
      co_return Fail(err_);
    }
    co_return st;
  }

  // A stream closed by its user: the server hears of it, and the session may go idle.
  void StreamClosed(uint32_t id) {
    // Nothing erased means the stream was already reported, so no second FIN is sent.
    if (streams_.erase(id) == 0) return;
    if (closed_) return;
    std::string fin;
    AppendFrame(fin, kCmdFIN, id);
    // This is no coroutine, so the FIN is written by a spawned task. The session and the frame are
    // passed as parameters, not captured, because a coroutine keeps its parameters but not the
    // captures of a lambda that is already gone.
    kit::async::Spawn(ex_, [](std::shared_ptr<SessionImpl> self, std::string f) -> Task<void> {
      (void)co_await self->WriteConn(std::move(f));
    }(shared_from_this(), std::move(fin)));
    // The callback may put the session into the pool or close it, so it runs last.
    if (streams_.empty() && on_idle_) on_idle_();
  }

 private:
  // An empty view succeeds without a write, which lets WritePadded pass on whatever is left
  // without checking.
  Task<Status> Put(std::string_view bytes) {
    if (bytes.empty()) co_return kit::Ok();
    co_return co_await conn_->Write(std::as_bytes(std::span(bytes)));
  }

  // Cuts one packet into records of the sizes the scheme lists for it. `b` only refers to the
  // caller's bytes, which must outlive the awaits; WriteConn keeps them in its own frame.
  Task<Status> WritePadded(std::string_view b) {
    if (send_padding_) {
      const PaddingSchemePtr scheme = padding_->Get();
      // Numbering starts at 1, as the authentication was packet 0. With a Stop() of 8, packets 1
      // to 7 are shaped and the eighth turns padding off for the rest of the session.
      const uint32_t packet = ++packets_;
      if (packet < scheme->Stop()) {
        for (const int l : scheme->RecordSizes(packet)) {
          // A check mark ends the packet if the payload is used up; otherwise the sizes after it
          // still apply.
          if (l == kCheckMark) {
            if (b.empty()) break;
            continue;
          }
          const size_t size = static_cast<size_t>(l);
          // With sizes 500, 500, 500 and 1200 bytes of payload, the first two records carry 500
          // bytes each and leave 200. The third holds those 200 and a waste frame whose header and
          // zeros take the other 300.
          if (b.size() > size) {
            // All payload.
            KIT_CO_TRY(co_await Put(b.substr(0, size)));
            b.remove_prefix(size);
          } else if (!b.empty()) {
            // The rest of the payload, filled up with a padding frame.
            std::string out(b);
            // When the gap is too small for a header and at least one zero, the record goes out
            // shorter than its size.
            if (size > b.size() + kHeaderSize) {
              AppendFrame(out, kCmdWaste, 0, std::string(size - b.size() - kHeaderSize, '\0'));
            }
            KIT_CO_TRY(co_await Put(out));
            b = {};
          } else {
            // Padding alone.
            std::string out;
            // Here `size` counts only the zeros; the frame header comes on top.
            AppendFrame(out, kCmdWaste, 0, std::string(size, '\0'));
            KIT_CO_TRY(co_await Put(out));
          }
        }
        // Payload beyond the listed sizes goes out in one unpadded write.
        co_return co_await Put(b);
      }
      send_padding_ = false;
    }
    co_return co_await Put(b);
  }

  // Records why the session ended and releases everyone waiting on it. The first reason stays;
  // later calls do nothing. The connection is left to the caller to close.
  void Die(kit::Error e) {
    if (closed_) return;
    closed_ = true;
    // The server answers a wrong password by ending the connection without a word.
    if (!answered_ && !kit::Is(e, kit::ErrClosed)) {
      e = kit::Error::Wrap(e, "the server ended the session before answering (wrong password?)");
    }
    err_ = std::move(e);
    // Woken readers see the closed session and fail with err_, and a read loop held back by a full
    // stream stops waiting.
    for (auto& [id, st] : streams_) {
      st->readable.Wake();
      st->drained.Wake();
    }
    // Ends the wait of writers queued for the token, which then report err_.
    write_token_.Close();
  }

  // Static, with the session as a parameter, so that the coroutine owns a reference for as long as
  // it reads.
  static Task<void> ReadLoop(std::shared_ptr<SessionImpl> self) {
    auto st = co_await self->ReadFrames();
    // ReadFrames returns Ok only for a session already closed, where Die has no effect.
    self->Die(st ? kit::Error(kit::ErrEOF) : st.error());
    self->conn_->Close();
  }

  Task<Status> ReadFrames() {
    kit::net::BufferedReader r(*conn_, 64 * 1024);
    std::string data;
    for (;;) {
      uint8_t h[kHeaderSize];
      KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(h))));
      const FrameHeader hdr = DecodeHeader(h);
      // Any frame header counts as an answer; from then on a broken connection is no longer put
      // down to the password.
      answered_ = true;
      data.resize(hdr.length);
      // The body is read before the command or stream is looked at, so frames that are ignored
      // still leave the reader at the next header.
      KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(data))));
      // The session may have been closed while the read was waiting.
      if (closed_) co_return kit::Ok();
      auto it = streams_.find(hdr.stream_id);
      // This copy keeps the state alive across the wait below, during which the user may close the
      // stream and have it erased from the map. Frames for an unknown id, such as late ones for a
      // closed stream, find no state and are dropped.
      std::shared_ptr<StreamState> stream = it == streams_.end() ? nullptr : it->second;
      switch (hdr.command) {
        case kCmdPSH:
          if (!stream || data.empty()) break;
          stream->buffered += data.size();
          stream->chunks.push_back(data);
          stream->readable.Wake();
          // A slow reader holds the session back rather than letting its bytes pile up.
          while (stream->buffered > kStreamBuffer && !closed_ && !stream->closed) {
            co_await stream->drained.Wait(kit::net::kNoDeadline);
          }
          break;
        case kCmdFIN:
          if (!stream) break;
          // The stream stays in streams_ until its user closes it, so the server's FIN alone does
          // not make the session idle.
          stream->fin = true;
          stream->readable.Wake();
          break;
        case kCmdSYNACK:
          // An empty SYNACK reports success and needs no action; a body is the text of the
          // failure.
          if (!stream || data.empty()) break;
          stream->error = kit::Error("remote: " + data);
          stream->readable.Wake();
          break;
        case kCmdHeartRequest: {
          std::string pong;
          AppendFrame(pong, kCmdHeartResponse, hdr.stream_id);
          // Spawned, not awaited, so that reading goes on while the answer waits for the write
          // token.
          kit::async::Spawn(ex_, [](std::shared_ptr<SessionImpl> self, std::string f) -> Task<void> {
            (void)co_await self->WriteConn(std::move(f));
          }(shared_from_this(), std::move(pong)));
          break;
        }
        case kCmdAlert:
          logger_->Error("[Alert from server] ", data);
          // The error ends ReadFrames, and ReadLoop then closes the whole session with it.
          co_return Fail(kit::Error("alert from server: " + data));
        case kCmdUpdatePaddingScheme:
          if (auto scheme = PaddingScheme::Parse(data)) {
            // The state is shared by the client's sessions, so those still padding use the new
            // scheme from their next packet. A scheme that does not parse is logged and the old
            // one stays.
            padding_->Set(*scheme);
            logger_->Info("update padding scheme: ", (*scheme)->Md5());
          } else {
            logger_->Warn("update padding scheme: ", scheme.error().Message());
          }
          break;
        case kCmdServerSettings: {
          const auto settings = ParseSettings(data);
          if (auto v = settings.find("v"); v != settings.end()) {
            // Text that is not a number gives 0, the same as no announcement.
            peer_version_ = std::atoi(v->second.c_str());
          }
          break;
        }
        default:
          // Padding, the frames only a server reads, and commands of later versions.
          break;
      }
    }
  }

  ConnPtr conn_;
  Executor ex_;
  std::shared_ptr<PaddingState> padding_;
  log::ContextLoggerPtr logger_;
  // Holds a stream from OpenStream until its user closes it.
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  // The first stream gets id 1; frames for the session itself, such as settings and padding, use
  // 0.
  uint32_t next_id_ = 0;
  // Packets written since the authentication (which is packet 0).
  uint32_t packets_ = 0;
  bool send_padding_ = true;
  // Frames that wait for the next write.
  std::string pending_;
  int peer_version_ = 0;
  bool answered_ = false;
  // Atomic because the pool asks IsClosed from other threads.
  std::atomic<bool> closed_{false};
  kit::Error err_;
  kit::async::Channel<int> write_token_{1};
  std::function<void()> on_idle_;
};

// A stream inside a session.
class StreamConn final : public kit::net::Conn, public std::enable_shared_from_this<StreamConn> {
 public:
  StreamConn(std::shared_ptr<SessionImpl> session, std::shared_ptr<StreamState> state,
             Socksaddr destination)
      : session_(std::move(session)), st_(std::move(state)), destination_(std::move(destination)) {}
  ~StreamConn() override {
    if (!st_->closed) {
      // The last owner may go on any thread; the session's bookkeeping stays on its loop.
      auto session = session_;
      auto st = st_;
      // The handler holds the session and the state, not this object, which is gone by the time it
      // runs. The session's map refers only to the state, so dropping the last StreamConn does
      // lead here and sends the FIN.
      asio::post(session->Loop(), [session, st] {
        if (st->closed) return;
        st->closed = true;
        session->StreamClosed(st->id);
      });
    }
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      // Queued data comes before any error or end below, so bytes that arrived ahead of a FIN or a
      // broken session are still delivered.
      if (st_->buffered > 0) {
        size_t done = 0;
        while (done < buf.size() && !st_->chunks.empty()) {
          const std::string& front = st_->chunks.front();
          // With chunks of 5 and 4 bytes and a buffer of 7, the first pass copies 5 and drops that
          // chunk; the second copies 2 and leaves head at 2 and buffered at 2.
          const size_t n = std::min(buf.size() - done, front.size() - st_->head);
          std::memcpy(buf.data() + done, front.data() + st_->head, n);
          done += n;
          st_->head += n;
          if (st_->head == front.size()) {
            st_->chunks.pop_front();
            st_->head = 0;
          }
        }
        st_->buffered -= done;
        // Lets a read loop that was held back check the limit again.
        st_->drained.Wake();
        co_return done;
      }
      if (st_->closed) co_return Fail(kit::ErrClosed);
      if (!st_->error.Empty()) co_return Fail(st_->error);
      if (st_->fin) co_return Fail(kit::ErrEOF);
      if (session_->IsClosed()) co_return Fail(session_->Err());
      if (Passed(read_deadline_)) co_return Fail(kit::ErrTimeout);
      // A wake-up says only that something changed, so the loop tests every condition again.
      co_await st_->readable.Wait(read_deadline_);
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (st_->closed) co_return Fail(kit::ErrClosed);
    if (!st_->error.Empty()) co_return Fail(st_->error);
    if (buf.empty()) co_return kit::Ok();
    std::string out;
    AppendFrame(out, kCmdPSH, st_->id,
                std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
    // May wait behind writes of other streams. If the write fails, the session and its other
    // streams end with it.
    co_return co_await session_->WriteConn(std::move(out));
  }

  // A stream ends as a whole (FIN closes both ways): there is no half-close.

  void Close() override {
    if (!OnLoop(session_->Loop())) {
      asio::post(session_->Loop(), [self = shared_from_this()] { self->Close(); });
      return;
    }
    if (st_->closed) return;
    st_->closed = true;
    // Unread data is dropped, so that a waiting Read reports ErrClosed and the read loop sees room
    // again.
    st_->chunks.clear();
    st_->buffered = 0;
    st_->readable.Wake();
    st_->drained.Wake();
    session_->StreamClosed(st_->id);
  }

  Socksaddr LocalAddr() const override { return session_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return destination_; }
  void SetReadDeadline(TimePoint t) override {
    if (!OnLoop(session_->Loop())) {
      asio::post(session_->Loop(), [self = shared_from_this(), t] { self->SetReadDeadline(t); });
      return;
    }
    read_deadline_ = t;
    // Wakes a waiting Read so that it starts its wait again with the new deadline.
    st_->readable.Wake();
  }
  // Writes wait only for the session's connection, which has its own limits.
  void SetWriteDeadline(TimePoint) override {}

 private:
  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<StreamState> st_;
  Socksaddr destination_;
  TimePoint read_deadline_{};
};

// Sends SYN and the address in one write and does not wait for the server's verdict. A refusal
// arrives later as a SYNACK and fails the stream's next Read or Write.
Task<Result<ConnPtr>> SessionImpl::OpenStream(Socksaddr destination) {
  if (closed_) co_return Fail(err_);
  std::string out;
  const uint32_t id = ++next_id_;
  AppendFrame(out, kCmdSYN, id);
  std::string address;
  // An address that cannot be encoded fails here, before the stream is registered, so there is
  // nothing to undo.
  KIT_CO_TRY(kit::net::AppendAddress(address, destination, kit::net::kSocksAddress));
  AppendFrame(out, kCmdPSH, id, address);
  auto state = std::make_shared<StreamState>();
  state->id = id;
  // Registered before the write, because the server's answer may be read while the write is still
  // suspended.
  streams_[id] = state;
  auto conn = std::make_shared<StreamConn>(shared_from_this(), state, std::move(destination));
  if (auto st = co_await WriteConn(std::move(out)); !st) {
    // Takes the stream out of streams_ again.
    conn->Close();
    co_return Fail(st.error());
  }
  co_return ConnPtr(std::move(conn));
}

// ---- the pool ----

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ~ClientImpl() override { life_->Cancel(); }
  explicit ClientImpl(ClientOptions o) : o_(std::move(o)) {
    // An interval of exactly 5 s still becomes 30 s, while 6 s stays. The timeout follows the same
    // rule.
    if (o_.idle_session_check_interval <= kMinInterval) o_.idle_session_check_interval = kDefaultInterval;
    if (o_.idle_session_timeout <= kMinInterval) o_.idle_session_timeout = kDefaultInterval;
    if (!o_.logger) o_.logger = log::NopFactory()->Logger();
  }

  // Separate from the constructor because weak_from_this() works only once a shared_ptr owns the
  // client.
  void StartCleanup() {
    if (!o_.loop) return;  // no loop given: idle sessions are closed only by CleanupIdle
    kit::async::Spawn(o_.loop,
                      CleanupLoop(weak_from_this(), life_, o_.idle_session_check_interval));
  }

  Task<Result<ConnPtr>> CreateProxy(ContextPtr ctx, Socksaddr destination) override {
    // Keeps the client alive across the awaits even if the caller lets go of it.
    auto self = shared_from_this();
    const Executor ex = co_await asio::this_coro::executor;
    // The address of the execution context identifies the loop and is only compared.
    const void* loop = &asio::query(ex, asio::execution::context);
    SessionPtr session = TakeIdle(loop);
    if (!session) {
      // (g++ 12 mishandles temporaries of a conditional expression inside a co_await.)
      if (!ctx) ctx = kit::async::Context::Background();
      auto made = co_await CreateSession(ctx, loop);
      if (!made) co_return Fail(kit::Error::Wrap(made.error(), "failed to create session"));
      session = std::move(*made);
    }
    auto stream = co_await session->OpenStream(std::move(destination));
    if (!stream) {
      // A session that could not open a stream is closed and does not return to the pool.
      session->Close();
      co_return Fail(kit::Error::Wrap(stream.error(), "failed to create stream"));
    }
    co_return std::move(*stream);
  }

  void CleanupIdle(std::chrono::steady_clock::time_point now) override {
    std::vector<SessionPtr> expired;
    {
      std::lock_guard lock(mu_);
      const auto limit = now - o_.idle_session_timeout;
      int kept = 0;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->session->IsClosed()) {
          it = idle_.erase(it);
          continue;
        }
        // With a timeout of 30 s, a minimum of 2 and sessions idle for 10, 40 and 50 s, the first
        // is kept as recent, the second is kept to reach the minimum and restarts its idle time,
        // and the third is closed.
        if (it->since >= limit) {
          ++kept;
        } else if (kept < o_.min_idle_session) {
          it->since = now;
          ++kept;
        } else {
          expired.push_back(it->session);
          it = idle_.erase(it);
          continue;
        }
        ++it;
      }
    }
    // Closed after the lock is released, so session code does not run under mu_.
    for (auto& s : expired) s->Close();
  }

  size_t IdleSessions() const override {
    std::lock_guard lock(mu_);
    return idle_.size();
  }
  std::chrono::nanoseconds CheckInterval() const override { return o_.idle_session_check_interval; }
  std::chrono::nanoseconds IdleTimeout() const override { return o_.idle_session_timeout; }

  void Close() override {
    std::vector<std::weak_ptr<Session>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle_.clear();
      all.swap(all_);
    }
    life_->Cancel();
    for (auto& w : all) {
      if (auto s = w.lock()) s->Close();
    }
  }

 private:
  struct Idle {
    SessionPtr session;
    const void* loop;
    std::chrono::steady_clock::time_point since;
  };

  // The newest idle session of `loop`.
  SessionPtr TakeIdle(const void* loop) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // A session works only on its own loop, so one from another loop is passed over even if it
      // is the only idle one.
      if (it->loop != loop || it->session->IsClosed()) continue;
      SessionPtr s = std::move(it->session);
      idle_.erase(it);
      return s;
    }
    return nullptr;
  }

  void PutIdle(const SessionPtr& s, const void* loop) {
    {
      std::lock_guard lock(mu_);
      // A session that goes idle after the client has closed is closed as well, as nothing would
      // take it from the pool again.
      if (!closed_) {
        idle_.push_front({s, loop, std::chrono::steady_clock::now()});
        return;
      }
    }
    s->Close();
  }

  Task<Result<SessionPtr>> CreateSession(ContextPtr ctx, const void* loop) {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await o_.dial_out(ctx));
    KIT_CO_ASSIGN_OR_RETURN(SessionPtr session,
                            co_await Session::Start(std::move(conn), o_.password, padding_,
                                                    o_.logger));
    // Weak references, because the session stores this callback: a strong one to the session would
    // keep it alive through itself, and one to the client would keep the pool alive through its
    // sessions.
    std::weak_ptr<ClientImpl> self = weak_from_this();
    std::weak_ptr<Session> weak = session;
    session->SetOnIdle([self, weak, loop] {
      auto c = self.lock();
      auto s = weak.lock();
      if (c && s && !s->IsClosed()) c->PutIdle(s, loop);
    });
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      // The client may have closed during the dial, when this session was not yet in all_ for
      // Close to find. Reading the flag and adding the session under one lock leaves no gap
      // between the two.
      closed = closed_;
      // Drops ended sessions whenever a new one is added, so the list does not grow with every
      // session ever made.
      std::erase_if(all_, [](const std::weak_ptr<Session>& w) {
        auto s = w.lock();
        return !s || s->IsClosed();
      });
      all_.push_back(session);
    }
    if (closed) {
      session->Close();
      co_return Fail(kit::ErrClosed);
    }
    co_return session;
  }

  static Task<void> CleanupLoop(std::weak_ptr<ClientImpl> weak, ContextPtr life,
                                std::chrono::nanoseconds interval) {
    for (;;) {
      if (!co_await kit::async::Sleep(life, interval)) co_return;
      // Holds the client only during a pass, so the task does not prevent its destruction while it
      // sleeps.
      auto self = weak.lock();
      if (!self) co_return;
      self->CleanupIdle(std::chrono::steady_clock::now());
    }
  }

  ClientOptions o_;
  std::shared_ptr<PaddingState> padding_ = std::make_shared<PaddingState>();
  ContextPtr life_ = kit::async::WithCancel(kit::async::Context::Background());
  mutable std::mutex mu_;
  bool closed_ = false;
  // Newest first.
  std::list<Idle> idle_;
  // Includes sessions busy with streams, which idle_ does not hold; Close needs them too.
  std::vector<std::weak_ptr<Session>> all_;
};

}  // namespace

// Success means that the authentication was sent, not that the password was accepted; a refusal
// shows later as the end of the session.
Task<Result<SessionPtr>> Session::Start(ConnPtr conn, const std::string& password,
                                        std::shared_ptr<PaddingState> padding,
                                        log::ContextLoggerPtr logger) {
  const Executor ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<SessionImpl>(conn, ex, std::move(padding), std::move(logger));
  if (auto st = co_await session->Authenticate(password); !st) {
    conn->Close();
    co_return Fail(st.error());
  }
  session->StartReading();
  co_return SessionPtr(std::move(session));
}

std::shared_ptr<Client> Client::New(ClientOptions options) {
  auto client = std::make_shared<ClientImpl>(std::move(options));
  client->StartCleanup();
  return client;
}

}  // namespace pelorix::protocol::anytls
