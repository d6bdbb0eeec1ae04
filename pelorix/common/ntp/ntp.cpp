/*
 * Measures how far the local clock is from a time server and hands out corrected time. A query
 * sends one request datagram, waits for the reply that echoes its send time, and derives offset
 * and delay from four timestamps. The service runs one update synchronously in Start, then repeats
 * it from a background loop until its context is cancelled. The loop and the service object share
 * one state block, whose atomic offset is what readers add to the raw clock.
 */
#include "pelorix/common/ntp/ntp.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "pelorix/adapter/loop.h"

namespace pelorix::common::ntp {

namespace {

// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr int64_t kEpochDelta = 2208988800;

uint64_t ToNTP(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t secs = ns / 1000000000 + kEpochDelta;
  // The remainder is below 2^30, so the shift by 32 fits in 64 bits. Half a second, 500000000 ns,
  // becomes 0x80000000.
  const uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000;
  return (static_cast<uint64_t>(secs) << 32) | frac;
}

Clock::time_point FromNTP(uint64_t v) {
  int64_t secs = static_cast<int64_t>(v >> 32);
  // Era 1 starts in 2036: small second counts lie after it.
  if (secs < (int64_t(1) << 31)) secs += int64_t(1) << 32;
  const int64_t ns = static_cast<int64_t>(((v & 0xffffffffu) * 1000000000) >> 32);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs - kEpochDelta) + std::chrono::nanoseconds(ns)));
}

uint64_t Read64(std::span<const uint8_t> p, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | p[at + i];
  return v;
}

void Write64(std::span<uint8_t> p, size_t at, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

std::array<uint8_t, kPacketSize> EncodeRequest(Clock::time_point t1) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  Write64(p, 40, ToNTP(t1));
  return p;
}

// `t1` must be the very value given to EncodeRequest, since the echo is compared in encoded form,
// where rounding is the same on both sides. The size check comes first because the later reads
// reach byte 47.
kit::Result<Reply> DecodeReply(std::span<const uint8_t> p, Clock::time_point t1) {
  if (p.size() < kPacketSize) return kit::Fail("ntp: short reply");
  const uint8_t leap = p[0] >> 6;
  const uint8_t version = (p[0] >> 3) & 7;
  const uint8_t mode = p[0] & 7;
  if (mode != 4) return kit::Fail("ntp: not a server reply");
  if (version < 1 || version > 4) return kit::Fail("ntp: unknown version");
  const uint8_t stratum = p[1];
  if (stratum == 0) return kit::Fail("ntp: server refused the request (kiss-o'-death)");
  if (leap == 3 || stratum >= 16) return kit::Fail("ntp: server not synchronised");
  // The server echoes our transmit time: anything else answers someone else's request.
  if (Read64(p, 24) != ToNTP(t1)) return kit::Fail("ntp: reply does not match the request");
  const uint64_t receive = Read64(p, 32);
  const uint64_t transmit = Read64(p, 40);
  // FromNTP would turn a zero field into a plausible moment in 2036, so it has to be caught before
  // conversion.
  if (receive == 0 || transmit == 0) return kit::Fail("ntp: reply without timestamps");
  Reply r;
  r.receive = FromNTP(receive);
  r.transmit = FromNTP(transmit);
  r.stratum = stratum;
  return r;
}

adapter::Task<kit::Result<Sample>> Query(adapter::ContextPtr ctx, adapter::Dialer& dialer,
                                         kit::net::Socksaddr server) {
  auto conn = co_await dialer.ListenPacket(ctx, server);
  if (!conn) co_return kit::Fail(conn.error());
  auto pc = *conn;
  // Cancellation or timeout of `ctx` closes the socket, which ends a pending read; the guard below
  // withdraws the callback on every way out.
  auto cancel = ctx->AfterFunc([pc] { pc->Close(); });
  struct StopOnExit {
    kit::async::AfterFuncHandle h;
    ~StopOnExit() { h.Stop(); }
  } stop{cancel};
  const auto t1 = Clock::now();
  const auto request = EncodeRequest(t1);
  auto st = co_await pc->WriteTo(std::as_bytes(std::span(request)), server);
  if (!st) {
    pc->Close();
    co_return kit::Fail(st.error());
  }
  std::array<std::byte, 512> buf{};
  for (;;) {
    auto packet = co_await pc->ReadFrom(buf);
    if (!packet) {
      pc->Close();
      // A read broken off by the callback's close reports the context's error, the real cause,
      // rather than the socket's.
      if (!ctx->Err().Empty()) co_return kit::Fail(ctx->Err());
      co_return kit::Fail(packet.error());
    }
    // Taken before decoding, so that parsing time does not count as network delay.
    const auto t4 = Clock::now();
    auto reply = DecodeReply(
        std::span(reinterpret_cast<const uint8_t*>(buf.data()), packet->size), t1);
    // A stray or forged datagram is skipped; the context bounds the wait.
    if (!reply) continue;
    pc->Close();
    Sample s;
    // With t1 = 100, receive = 111, transmit = 112 and t4 = 103 seconds, the offset is (11 + 9) /
    // 2 = 10 and the delay 3 - 1 = 2. The halving assumes equal travel time both ways.
    s.offset = std::chrono::duration_cast<std::chrono::nanoseconds>(
        ((reply->receive - t1) + (reply->transmit - t4)) / 2);
    s.delay = std::chrono::duration_cast<std::chrono::nanoseconds>((t4 - t1) -
                                                                   (reply->transmit - reply->receive));
    co_return s;
  }
}

struct Service::State {
  adapter::ContextPtr ctx;
  adapter::DialerPtr dialer;
  log::ContextLoggerPtr logger;
  ServiceOptions options;
  std::atomic<int64_t> offset{0};

  Clock::time_point Now() const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::nanoseconds(offset.load()));
  }

  static adapter::Task<kit::Status> Update(std::shared_ptr<State> self) {
    auto qctx = kit::async::WithTimeout(self->ctx, std::chrono::seconds(10));
    auto sample = co_await Query(qctx, *self->dialer, self->options.server);
    qctx->Cancel();
    if (!sample) co_return kit::Fail(sample.error());
    // Replaces the old offset instead of adding to it, because Query measures against the raw
    // clock. It must precede the Now() call below, which supplies the corrected time to write.
    self->offset.store(sample->offset.count());
    if (self->options.write_to_system) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          self->Now().time_since_epoch())
                          .count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (::clock_settime(CLOCK_REALTIME, &ts) != 0) {
        self->logger->Error("write time to system: ", std::strerror(errno));
      } else {
        // The system clock now carries the correction, and keeping the offset would apply it
        // twice. When the write fails the offset stays, so Now() is still corrected.
        self->offset.store(0);
      }
    }
    self->logger->Info("updated time offset: ",
                       std::chrono::duration_cast<std::chrono::milliseconds>(sample->offset).count(),
                       "ms");
    co_return kit::Ok();
  }

  // Sleeps first because Start has already done an update. A failed update keeps the previous
  // offset and is tried again after the next interval; the loop's own reference keeps the state
  // alive after the Service is gone.
  static adapter::Task<void> Loop(std::shared_ptr<State> self) {
    for (;;) {
      if (!co_await kit::async::Sleep(self->ctx, self->options.interval)) co_return;
      if (auto st = co_await Update(self); !st) {
        if (!self->ctx->Err().Empty()) co_return;
        self->logger->Error("update time: ", st.error().Message());
      }
    }
  }
};

Service::Service(adapter::ContextPtr ctx, adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
                 ServiceOptions options)
    : state_(std::make_shared<State>()) {
  // A child context lets Close and the destructor stop the loop without cancelling the caller's
  // context.
  state_->ctx = kit::async::WithCancel(ctx);
  state_->dialer = std::move(dialer);
  state_->logger = std::move(logger);
  auto& o = state_->options;
  o = std::move(options);
  if (!o.server.IsValid()) {
    o.server = kit::net::Socksaddr::FromHost(kDefaultServer, kDefaultPort);
  } else if (o.server.Port() == 0) {
    o.server.SetPort(kDefaultPort);
  }
  // A zero or negative interval would leave the loop without a real pause between queries.
  if (o.interval <= std::chrono::nanoseconds::zero()) o.interval = std::chrono::minutes(30);
}

Service::~Service() { state_->ctx->Cancel(); }

Clock::time_point Service::Now() const { return state_->Now(); }

std::chrono::nanoseconds Service::Offset() const {
  return std::chrono::nanoseconds(state_->offset.load());
}

// Waits for the first update, whose query is limited to 10 seconds. If it fails, the error is
// returned and no loop is started.
kit::Status Service::Start() {
  auto& runtime = adapter::RuntimeOf(state_->ctx);
  auto st = kit::async::RunSync(
      state_->ctx, [this] { return State::Update(state_); }, runtime.NextExecutor());
  if (!st) return kit::Fail(kit::Wrapf(st.error(), "initialize time"));
  kit::async::Spawn(runtime.NextExecutor(), State::Loop(state_));
  return kit::Ok();
}

kit::Status Service::Close() {
  state_->ctx->Cancel();
  return kit::Ok();
}

}  // namespace pelorix::common::ntp
