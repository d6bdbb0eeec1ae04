#include "sidecar/muxcool.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/async/semaphore.h"
#include "kit/base/bytes.h"
#include "kit/net/io.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/vmess/muxcool.h"

namespace pelorix::option {
PELORIX_OPTION_RECORD(sidecar::MuxCoolOptions, FIELD("outbound", outbound, kAlways),
                      FIELD("concurrency", concurrency))
}  // namespace pelorix::option

namespace sidecar {

namespace adapter = pelorix::adapter;
using adapter::Task;
using kit::net::Socksaddr;

namespace {

constexpr uint8_t kNew = 1, kKeep = 2, kEnd = 3;
constexpr uint8_t kHasData = 1;
constexpr size_t kFrameData = 8192;
// Frames a session may hold unread before the stream waits for it.
constexpr size_t kSessionFrames = 32;

struct Stream;

// One session: what the stream's reader hands it waits in `in`; every frame taken gives the
// reader one credit back.
struct Session {
  uint16_t id = 0;
  std::weak_ptr<Stream> stream;
  kit::async::Channel<std::string> in{kSessionFrames};
  kit::async::Semaphore credits{kSessionFrames};
};

// One stream to "v1.mux.cool" and its sessions; it lives on the loop that dialed it.
struct Stream : std::enable_shared_from_this<Stream> {
  kit::net::ConnPtr conn;
  kit::async::Executor loop;
  std::mutex mu;
  std::map<uint16_t, std::shared_ptr<Session>> sessions;
  uint16_t next_id = 0;
  size_t opened = 0;
  bool dead = false;
  // One frame at a time: the proxy connection's writes may not interleave whole.
  kit::async::Semaphore writing{1};

  Task<kit::Status> Send(std::string frame) {
    KIT_CO_TRY(co_await writing.Acquire());
    auto st = co_await conn->Write(std::as_bytes(std::span(frame)));
    writing.Release();
    co_return st;
  }

  void Fail() {
    std::map<uint16_t, std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu);
      dead = true;
      all.swap(sessions);
    }
    for (auto& [id, s] : all) s->in.Close();
    conn->Close();
  }

  // Forgets a session; the stream ends with its last session.
  void Drop(uint16_t id) {
    bool last = false;
    {
      std::lock_guard lock(mu);
      sessions.erase(id);
      last = sessions.empty();
      if (last) dead = true;
    }
    if (last) conn->Close();
  }

  // Reads frames and hands their data to the sessions, until the stream ends.
  static Task<void> ReadLoop(std::shared_ptr<Stream> self) {
    kit::net::BufferedReader reader(*self->conn);
    for (;;) {
      std::array<std::byte, 2> len;
      if (!co_await reader.ReadFull(len)) break;
      const size_t meta_len = kit::GetU16BE(len.data());
      if (meta_len < 4) break;
      std::vector<std::byte> meta(meta_len);
      if (!co_await reader.ReadFull(meta)) break;
      const uint16_t id = kit::GetU16BE(meta.data());
      const auto status = static_cast<uint8_t>(meta[2]);
      std::string data;
      if (static_cast<uint8_t>(meta[3]) & kHasData) {
        if (!co_await reader.ReadFull(len)) break;
        data.resize(kit::GetU16BE(len.data()));
        if (!co_await reader.ReadFull(std::as_writable_bytes(std::span(data)))) break;
      }
      std::shared_ptr<Session> s;
      {
        std::lock_guard lock(self->mu);
        if (auto it = self->sessions.find(id); it != self->sessions.end()) s = it->second;
      }
      if (!s) continue;
      if (status == kEnd) {
        s->in.Close();
        continue;
      }
      if (status != kKeep && status != kNew) continue;
      if (data.empty()) continue;
      // A session that does not read holds the stream up, as the protocol has no windows.
      if (!co_await s->credits.Acquire()) continue;
      if (!s->in.TryPush(std::move(data))) s->credits.Release();
    }
    self->Fail();
  }
};

class SessionConn final : public kit::net::Conn {
 public:
  SessionConn(std::shared_ptr<Stream> stream, std::shared_ptr<Session> session)
      : stream_(std::move(stream)), session_(std::move(session)) {}
  ~SessionConn() override { Close(); }

  Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    if (left_.empty()) {
      kit::async::ContextPtr wait;
      {
        std::lock_guard lock(deadline_mu_);
        if (read_deadline_ != kit::net::kNoDeadline) {
          const auto left = read_deadline_ - kit::net::Clock::now();
          if (left <= kit::net::Clock::duration::zero()) co_return kit::Fail(kit::ErrTimeout);
          wait = kit::async::WithTimeout(
              kit::async::Context::Background(),
              std::chrono::duration_cast<kit::async::Clock::Duration>(left));
        } else {
          wait = kit::async::WithCancel(kit::async::Context::Background());
        }
        pending_read_ = wait;
      }
      auto next = co_await session_->in.Pop(wait);
      {
        std::lock_guard lock(deadline_mu_);
        pending_read_ = nullptr;
      }
      wait->Cancel();
      if (!next) {
        if (closed_) co_return kit::Fail(kit::ErrClosed);
        if (session_->in.Closed() && session_->in.Size() == 0) co_return kit::Fail(kit::ErrEOF);
        co_return kit::Fail(kit::ErrTimeout);
      }
      session_->credits.Release();
      left_ = std::move(*next);
      pos_ = 0;
    }
    const size_t n = std::min(buf.size(), left_.size() - pos_);
    std::memcpy(buf.data(), left_.data() + pos_, n);
    pos_ += n;
    if (pos_ == left_.size()) left_.clear();
    co_return n;
  }

  Task<kit::Status> Write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      if (closed_) co_return kit::Fail(kit::ErrClosed);
      const size_t n = std::min(buf.size(), kFrameData);
      KIT_CO_TRY(co_await stream_->Send(
          pelorix::common::vmess::EncodeMuxFrame(session_->id, kKeep, nullptr, buf.first(n))));
      buf = buf.subspan(n);
    }
    co_return kit::Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    session_->in.Close();
    session_->credits.Release(kSessionFrames);  // the reader never waits for a closed session
    // The end frame goes out on the stream's loop, after whatever was written before.
    auto stream = stream_;
    const uint16_t id = session_->id;
    kit::async::Spawn(stream->loop, [](std::shared_ptr<Stream> s, uint16_t id) -> Task<void> {
      (void)co_await s->Send(pelorix::common::vmess::EncodeMuxFrame(id, kEnd, nullptr, {}));
      s->Drop(id);
    }(stream, id));
  }

  Socksaddr LocalAddr() const override { return stream_->conn->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return stream_->conn->RemoteAddr(); }
  // A read waiting for the session's next frame ends at the deadline, and at once when the
  // deadline is moved into the past; a later deadline applies to the next read.
  void SetReadDeadline(kit::net::TimePoint t) override {
    kit::async::ContextPtr wake;
    {
      std::lock_guard lock(deadline_mu_);
      read_deadline_ = t;
      if (t != kit::net::kNoDeadline && t <= kit::net::Clock::now()) wake = pending_read_;
    }
    if (wake) wake->Cancel();
  }
  // Writes go out on the shared stream, which has the only write deadline.
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Session> session_;
  std::string left_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex deadline_mu_;
  kit::net::TimePoint read_deadline_ = kit::net::kNoDeadline;
  kit::async::ContextPtr pending_read_;
};

class MuxCool final : public adapter::outbound::Adapter, public adapter::Lifecycle {
 public:
  MuxCool(adapter::ContextPtr ctx, std::string tag, MuxCoolOptions options)
      : Adapter(kMuxCoolType, tag, {"tcp", "udp"}, {options.outbound}),
        ctx_(std::move(ctx)),
        options_(std::move(options)) {
    if (options_.concurrency <= 0) options_.concurrency = 8;
  }

  Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string network,
                                                  Socksaddr destination) override {
    KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr proxy, Proxy());
    if (network.rfind("tcp", 0) != 0) {
      co_return co_await proxy->DialContext(std::move(ctx), network, destination);
    }
    const kit::async::Executor loop = kit::async::CurrentLoop();
    std::shared_ptr<Stream> stream;
    for (;;) {
      stream = Pick(loop);
      if (stream) break;
      // Dials of a loop that find no stream with room wait for the one already dialing a
      // stream there, then look again: requests that come together share their stream.
      std::shared_ptr<kit::async::Event> dialing, mine;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return kit::Fail(kit::ErrClosed);
        for (auto& [l, ev] : dialing_) {
          if (l == loop) dialing = ev;
        }
        if (!dialing) {
          mine = std::make_shared<kit::async::Event>();
          dialing_.emplace_back(loop, mine);
        }
      }
      if (dialing) {
        KIT_CO_TRY(co_await dialing->Wait(ctx));
        continue;
      }
      auto conn = co_await proxy->DialContext(ctx, "tcp", Socksaddr::FromFqdn("v1.mux.cool", 9527));
      bool closed = false;
      if (conn) {
        stream = std::make_shared<Stream>();
        stream->conn = std::move(*conn);
        stream->loop = loop;
      }
      {
        std::lock_guard lock(mu_);
        std::erase_if(dialing_, [&](const auto& d) { return d.second == mine; });
        closed = closed_;
        if (stream && !closed) streams_.push_back(stream);
      }
      mine->Set();
      if (!conn) co_return kit::Fail(conn.error());
      if (closed) {
        stream->conn->Close();
        co_return kit::Fail(kit::ErrClosed);
      }
      kit::async::Spawn(loop, Stream::ReadLoop(stream));
      break;
    }
    auto session = std::make_shared<Session>();
    {
      std::lock_guard lock(stream->mu);
      if (stream->dead) co_return kit::Fail(kit::Error("mux: stream closed"));
      do {
        session->id = ++stream->next_id;
      } while (session->id == 0 || stream->sessions.count(session->id));
      stream->sessions[session->id] = session;
      ++stream->opened;
    }
    session->stream = stream;
    if (auto st = co_await stream->Send(
            pelorix::common::vmess::EncodeMuxFrame(session->id, kNew, &destination, {}));
        !st) {
      stream->Fail();
      co_return kit::Fail(st.error());
    }
    co_return std::make_shared<SessionConn>(std::move(stream), std::move(session));
  }

  Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr ctx,
                                                         Socksaddr destination) override {
    KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr proxy, Proxy());
    co_return co_await proxy->ListenPacket(std::move(ctx), destination);
  }

  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }

  // Ends every stream, and with them their sessions.
  kit::Status Close() override {
    std::vector<std::shared_ptr<Stream>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(streams_);
      closed_ = true;
    }
    for (auto& s : all) s->Fail();
    return kit::Ok();
  }

 private:
  kit::Result<adapter::OutboundPtr> Proxy() const {
    auto manager = adapter::ServicesOf(ctx_)->outbounds.lock();
    if (!manager) return kit::Fail(kit::Error("mux: no outbound manager"));
    auto [out, found] = manager->Outbound(options_.outbound);
    if (!found || !out) return kit::Fail(kit::Error("mux: no outbound " + options_.outbound));
    return out;
  }

  // A live stream of `loop` with room for one more session; dead streams are forgotten.
  std::shared_ptr<Stream> Pick(const kit::async::Executor& loop) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Stream> found;
    std::erase_if(streams_, [&](const std::shared_ptr<Stream>& s) {
      std::lock_guard slock(s->mu);
      if (s->dead) return true;
      if (!found && s->loop == loop &&
          s->sessions.size() < static_cast<size_t>(options_.concurrency)) {
        found = s;
      }
      return false;
    });
    return found;
  }

  adapter::ContextPtr ctx_;
  MuxCoolOptions options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  // The loops whose stream is being dialed, and the event set when that dial ends.
  std::vector<std::pair<kit::async::Executor, std::shared_ptr<kit::async::Event>>> dialing_;
  bool closed_ = false;
};

}  // namespace

void RegisterMuxCool(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<MuxCoolOptions>(
      registry, kMuxCoolType,
      [](adapter::ContextPtr ctx, adapter::Router*, pelorix::log::ContextLoggerPtr, std::string tag,
         MuxCoolOptions options) -> kit::Result<std::shared_ptr<MuxCool>> {
        if (options.outbound.empty()) return kit::Fail(kit::Error("mux without outbound"));
        return std::make_shared<MuxCool>(std::move(ctx), std::move(tag), std::move(options));
      });
}

}  // namespace sidecar
