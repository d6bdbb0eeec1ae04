/*
 * Runs a session over a packet socket and presents it as a stream connection. Incoming packets go
 * from the reader task through the codec into the session; outgoing segments are sealed into an
 * outbox during a flush and sent by the ticker task. User reads and writes only move bytes in and
 * out of the session and sleep on notifiers that both tasks wake. A user's close marks the core
 * closed but leaves the tasks running until the session has ended, and then the socket is closed.
 */
#include "pelorix/transport/kcp/kcp.h"

#include <boost/asio/post.hpp>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/semaphore.h"
#include "pelorix/common/vmess/crypto.h"

namespace pelorix::transport::kcp {

using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The largest packet read; packets are at most 1460 bytes (the largest mtu).
constexpr size_t kReadBuffer = 2048;
// Socket errors in a row (other than its close) after which the reader gives up.
constexpr int kMaxReadErrors = 64;

// Both tasks hold a shared pointer to the core, which is how it outlives the user's handle while
// the session finishes.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(kit::async::Executor loop, kit::net::PacketConnPtr socket, kit::net::Socksaddr server,
       const Options& options, std::unique_ptr<PacketCodec> codec, uint16_t conv)
      : loop_(std::move(loop)),
        socket_(std::move(socket)),
        server_(std::move(server)),
        tti_(std::chrono::milliseconds(options.tti)),
        codec_(std::move(codec)),
        session_(
            conv, options, codec_->Overhead(),
            [this](const Segment& s) {
              // The callback cannot wait for the socket, so it only queues. Each segment becomes a
              // packet of its own.
              std::vector<uint8_t> plain;
              AppendSegment(s, plain);
              outbox_.push_back(codec_->Seal(plain));
            },
            0) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() {
    kit::async::Spawn(loop_, Reader(shared_from_this()));
    kit::async::Spawn(loop_, Ticker(shared_from_this()));
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) {
    // Keeps the core alive across the waits below, even if the handle is dropped meanwhile.
    auto self = shared_from_this();
    if (buf.empty()) co_return 0;
    for (;;) {
      if (closed_) co_return Fail(kit::ErrClosed);
      // Asked before the end is checked, so bytes that arrived before the peer closed or the
      // session failed are still delivered.
      const size_t n = session_.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (n) {
        // The peer may be waiting for the room this made.
        if (session_.WantsFlush()) WakeFlush();
        co_return n;
      }
      if (session_.AtEnd() || ended_) {
        if (!session_.failure().empty()) co_return Fail(kit::Error(session_.failure()));
        co_return Fail(kit::ErrEOF);
      }
      if (kit::async::Passed(read_deadline_)) co_return Fail(kit::ErrTimeout);
      // A wake-up only means that something changed, so the loop checks every condition again.
      co_await readable_.Wait(read_deadline_);
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) {
    auto self = shared_from_this();
    if (closed_) co_return Fail(kit::ErrClosed);
    // A long write goes in piece by piece with waits between; the lock keeps two writers from
    // mixing their bytes.
    if (auto st = co_await write_lock_.Acquire(); !st) co_return st;
    const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
    size_t off = 0;
    Status st = kit::Ok();
    while (off < buf.size()) {
      // Stopping here reports only the error: bytes the session took in earlier rounds are not
      // taken back and may still reach the peer.
      if (closed_ || ended_) {
        st = Fail(kit::ErrClosed);
        break;
      }
      if (session_.state() != Session::State::kActive) {
        st = Fail(kit::Wrapf(kit::ErrClosed, "mkcp: the peer closed the session"));
        break;
      }
      if (kit::async::Passed(write_deadline_)) {
        st = Fail(kit::ErrTimeout);
        break;
      }
      // Takes as much as the session has room for. Zero means it is full, and the loop then sleeps
      // until the reader or the ticker wakes it.
      const size_t n = session_.Write(std::span(data + off, buf.size() - off));
      off += n;
      if (n) {
        WakeFlush();
        continue;
      }
      co_await writable_.Wait(write_deadline_);
    }
    write_lock_.Release();
    co_return st;
  }

  void Close() {
    std::weak_ptr<Core> weak = weak_from_this();
    // Posted so that the session is changed on the loop its tasks run on. The weak pointer lets a
    // core that has already finished go away, and a second close finds closed_ set and does
    // nothing.
    boost::asio::post(loop_, [weak] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->closed_ = true;
      self->session_.Close(self->Now());
      self->readable_.Wake();
      self->writable_.Wake();
      self->WakeFlush();
    });
  }

  void SetReadDeadline(kit::net::TimePoint t) {
    read_deadline_ = t;
    // Wakes a waiting read so that it sleeps again with the new deadline, or fails at once if that
    // has passed.
    readable_.Wake();
  }
  void SetWriteDeadline(kit::net::TimePoint t) {
    write_deadline_ = t;
    writable_.Wake();
  }
  kit::net::Socksaddr LocalAddr() const { return socket_->LocalAddr(); }
  const kit::net::Socksaddr& RemoteAddr() const { return server_; }

 private:
  // Milliseconds since the core was made, matching the start time of 0 given to the session. The
  // 32-bit value wraps after about 49.7 days.
  uint32_t Now() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_).count());
  }

  void WakeFlush() {
    // The flag remembers a request made while the ticker is busy sending and not waiting on the
    // notifier.
    flush_wanted_ = true;
    flush_.Wake();
  }

  void Finish() {
    // Both tasks call this on their way out, and only the first call acts.
    if (ended_) return;
    ended_ = true;
    socket_->Close();
    readable_.Wake();
    writable_.Wake();
    flush_.Wake();  // the ticker ends without another flush
  }

  static Task<void> Reader(std::shared_ptr<Core> self) {
    std::vector<uint8_t> buf(kReadBuffer);
    int errors = 0;
    while (!self->ended_) {
      auto got = co_await self->socket_->ReadFrom(std::as_writable_bytes(std::span(buf)));
      if (!got) {
        // The counter is raised before the comparison, so 64 errors in a row are tolerated and the
        // 65th ends the reader.
        if (self->ended_ || kit::Is(got.error(), kit::ErrClosed) || ++errors > kMaxReadErrors) {
          break;
        }
        continue;
      }
      // Reset by any packet received, even one that the codec refuses below.
      errors = 0;
      auto plain = self->codec_->Open(std::span(buf.data(), got->size));
      if (!plain) continue;
      auto segments = ReadSegments(*plain);
      if (!segments) continue;
      const uint32_t now = self->Now();
      for (auto& s : *segments) self->session_.Input(s, now);
      // Segments can bring data for a reader or acknowledgements that make room for a writer, so
      // both look again.
      self->readable_.Wake();
      self->writable_.Wake();
      if (self->session_.WantsFlush() || self->session_.AtEnd()) self->WakeFlush();
    }
    self->Finish();
  }

  static Task<void> Ticker(std::shared_ptr<Core> self) {
    for (;;) {
      if (self->ended_) break;
      // Cleared before the flush, so a request made during the sends below survives and skips the
      // wait at the end.
      self->flush_wanted_ = false;
      self->session_.Flush(self->Now());
      while (!self->outbox_.empty()) {
        // Moved out first, so a packet queued during a co_await cannot disturb this loop; the
        // outer loop sends it next.
        auto out = std::move(self->outbox_);
        self->outbox_.clear();
        for (const auto& p : out) {
          // Other send errors are left to retransmission.
          auto st = co_await self->socket_->WriteTo(std::as_bytes(std::span(p)), self->server_);
          if (!st && kit::Is(st.error(), kit::ErrClosed)) {
            self->Finish();
            co_return;
          }
        }
      }
      // A flush can change the session by itself, as when it finds the peer silent for too long,
      // so waiting calls must check again.
      self->readable_.Wake();
      self->writable_.Wake();
      if (self->session_.Ended() || self->ended_) break;
      // Sleeps for at most one TTI, so resends and timeouts are handled without traffic too.
      if (!self->flush_wanted_) co_await self->flush_.Wait(SteadyClock::now() + self->tti_);
    }
    self->Finish();
  }

  const kit::async::Executor loop_;
  kit::net::PacketConnPtr socket_;
  const kit::net::Socksaddr server_;
  const SteadyClock::duration tti_;
  const SteadyClock::time_point start_ = SteadyClock::now();
  // Must stay declared before session_, whose initializer asks the codec for its overhead.
  std::unique_ptr<PacketCodec> codec_;
  std::vector<std::vector<uint8_t>> outbox_;
  Session session_;
  kit::async::Notify readable_, writable_, flush_;
  kit::async::Semaphore write_lock_{1};
  kit::net::TimePoint read_deadline_{}, write_deadline_{};
  bool flush_wanted_ = false;
  bool closed_ = false;  // by the user
  bool ended_ = false;   // the socket is closed
};

// The user's handle: dropping it closes the stream (the core lingers to finish the session).
class KCPConn final : public kit::net::Conn {
 public:
  explicit KCPConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~KCPConn() override { core_->Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return core_->Read(buf); }
  Task<Status> Write(std::span<const std::byte> buf) override { return core_->Write(buf); }
  void Close() override { core_->Close(); }
  kit::net::Socksaddr LocalAddr() const override { return core_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return core_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { core_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { core_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Status CheckOptions(const Options& o) {
  KIT_TRY(CheckSettings(o));
  // The header is built only to learn whether its name is known, then dropped.
  if (auto h = PacketHeader::New(o.header); !h) return Fail(h.error());
  return kit::Ok();
}

Result<kit::net::ConnPtr> Dial(kit::async::Executor loop, kit::net::PacketConnPtr socket,
                               kit::net::Socksaddr server, const Options& options) {
  KIT_TRY(CheckOptions(options));
  KIT_ASSIGN_OR_RETURN(auto codec, PacketCodec::New(options.header, options.seed));
  uint8_t conv[2];
  common::vmess::RandomBytes(conv);
  // The two random bytes form the conversation number, high byte first: 0x12 and 0x34 give 0x1234.
  auto core =
      std::make_shared<Core>(std::move(loop), std::move(socket), std::move(server), options,
                             std::move(codec), static_cast<uint16_t>(conv[0] << 8 | conv[1]));
  core->Start();
  return kit::net::ConnPtr(std::make_shared<KCPConn>(std::move(core)));
}

}  // namespace pelorix::transport::kcp
