/*
 * Carries a byte stream over TCP as sealed records, each a sealed two-byte length followed by a
 * sealed body of type, payload length, payload and zero padding. Write and WriteRecord seal under
 * wmu_ into the shared wbuf_ and pass it to Send; Read and ReadRecord go through ReadInto, which
 * leaves the opened body in body_. Each direction has its own key and counter, so records must be
 * opened in the order they were sealed. Reads take no lock and must run one at a time. Close
 * cancels life_, which stops the cover and idle tasks.
 */
#include "qrvn/record.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <random>

#include "kit/async/timer.h"

namespace qrvn {

namespace asio = boost::asio;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::Task;

namespace {
const kit::Error* const kBadRecord = new kit::Error("qrvn: bad record");

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// Per record: a batch of five gets 75 seconds.
constexpr auto kWriteTimeout = std::chrono::seconds(15);
// Records sealed into one buffer and written with one call: a multiplexer batch (four full
// frames and the rest of a 64 KiB write) at once.
constexpr size_t kWriteBatch = 5;
constexpr auto kClosingWriteTimeout = std::chrono::seconds(1);
}  // namespace

// Must stay below kBadRecord, since initialisation within a file runs in order of definition.
const kit::Error& ErrBadRecord = *kBadRecord;

// Both ends are included, so Between(0, 31) can give 0 or 31; an empty or reversed range gives a.
int Between(int a, int b) {
  if (a >= b) return a;
  std::uniform_int_distribution<int> d(0, b - a);
  return a + d(Rng());
}

std::shared_ptr<Conn> Conn::New(kit::async::Executor loop, kit::net::ConnPtr tcp,
                                std::unique_ptr<kit::net::BufferedReader> reader,
                                std::span<const uint8_t> keys) {
  return std::shared_ptr<Conn>(new Conn(std::move(loop), std::move(tcp), std::move(reader), keys));
}

// keys must hold at least 64 bytes: the first 32 seal what is sent, the next 32 open what is
// received, so the peer needs the halves swapped.
Conn::Conn(kit::async::Executor loop, kit::net::ConnPtr tcp,
           std::unique_ptr<kit::net::BufferedReader> reader, std::span<const uint8_t> keys)
    : loop_(std::move(loop)),
      tcp_(std::move(tcp)),
      r_(std::move(reader)),
      wa_(keys.subspan(0, 32)),
      ra_(keys.subspan(32, 32)),
      body_(kMaxBodyLength + kTagSize),
      done_(std::make_shared<kit::async::Event>()),
      life_(kit::async::WithCancel(kit::async::Context::Background())) {
  // Idle and cover times count from construction, before any record has passed.
  last_write_ = NowNanos();
  last_read_ = NowNanos();
}

Conn::~Conn() { life_->Cancel(); }

size_t Conn::SealedSize(size_t payload, size_t padding) {
  return kSealedHeaderSize + 3 + payload + padding + kTagSize;
}

// The caller holds wmu_, has checked the sizes so that body_len fits 16 bits, and gives SealedSize
// bytes at out. The length counts neither tag: payload 5 and padding 10 give 18. The header takes
// counter wn_ and the body wn_ + 1, so a record begun at 6 leaves 8.
Status Conn::SealRecord(uint8_t type, std::span<const uint8_t> payload, size_t padding,
                        uint8_t* out) {
  const size_t body_len = 3 + payload.size() + padding;
  uint8_t len[2];
  kit::PutU16BE(len, static_cast<uint16_t>(body_len));
  KIT_TRY(wa_.Seal(wn_, {}, len, out));
  // The body is sealed from its parts straight into place after the header: the type and
  // payload length, the payload where the caller has it, and the zero padding.
  uint8_t* body = out + kSealedHeaderSize;
  uint8_t prefix[3];
  prefix[0] = type;
  kit::PutU16BE(prefix + 1, static_cast<uint16_t>(payload.size()));
  std::memset(body + 3 + payload.size(), 0, padding);
  const std::span<const uint8_t> parts[] = {
      prefix, payload, std::span<const uint8_t>(body + 3 + payload.size(), padding)};
  KIT_TRY(wa_.Seal(wn_ + 1, {}, parts, body));
  wn_ += 2;
  return Ok();
}

uint8_t* Conn::WriteSpace(size_t n) {
  // Grown, never shrunk or cleared: every byte written is sealed over first.
  if (wbuf_.size() < n) wbuf_.resize(n);
  return wbuf_.data();
}

Task<Status> Conn::Send(size_t n, size_t records) {
  // Stamped before the write, so the sleep that follows a cover record is not cut short by that
  // record's own write.
  last_write_ = NowNanos();
  // Each record of a batch has the time one record alone would have, so a slow link fails no
  // sooner than record by record.
  const auto timeout =
      closing_ ? std::chrono::duration_cast<std::chrono::seconds>(kClosingWriteTimeout)
               : kWriteTimeout * static_cast<int64_t>(records);
  tcp_->SetWriteDeadline(kit::net::Clock::now() + timeout);
  co_return co_await tcp_->Write(std::as_bytes(std::span(wbuf_).first(n)));
}

Task<Status> Conn::WriteRecord(uint8_t type, std::span<const uint8_t> payload, int64_t padding) {
  // Refusing negative padding here keeps the later casts to size_t from wrapping.
  if (payload.size() > kMaxRecordPayload || padding < 0 ||
      padding > static_cast<int64_t>(kMaxRecordPadding)) {
    co_return Fail(ErrBadRecord);
  }
  // Sealing and writing happen under one lock, so records leave in counter order.
  if (!wmu_.TryAcquire()) KIT_CO_TRY(co_await wmu_.Acquire());
  struct Unlock {
    kit::async::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{wmu_};
  const size_t n = SealedSize(payload.size(), static_cast<size_t>(padding));
  KIT_CO_TRY(SealRecord(type, payload, static_cast<size_t>(padding), WriteSpace(n)));
  co_return co_await Send(n, 1);
}

// Returns the type and payload length; the payload starts at body_[3] and lasts until the next
// call overwrites it.
Task<Result<std::pair<uint8_t, size_t>>> Conn::ReadInto() {
  auto hb = std::as_writable_bytes(std::span(hdr_));
  if (!r_->TryReadFull(hb)) KIT_CO_TRY(co_await r_->ReadFull(hb));
  uint8_t len[2];
  if (!ra_.Open(rn_, {}, hdr_, len)) co_return Fail(ErrBadRecord);
  const size_t l = kit::GetU16BE(len);
  // The upper bound keeps the body and its tag within body_.
  if (l < kMinBodyLength || l > kMaxBodyLength) co_return Fail(ErrBadRecord);
  const size_t sealed = l + kTagSize;
  if (r_->Buffered() >= sealed) {
    // The whole body is buffered: opened from there, without copying it first.
    auto in = r_->Peek().first(sealed);
    const bool ok = ra_.Open(rn_ + 1, {},
                             std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()),
                             body_.data());
    // Only after opening, because in points into the reader's own buffer.
    r_->Consume(sealed);
    if (!ok) co_return Fail(ErrBadRecord);
  } else {
    auto bb = std::as_writable_bytes(std::span(body_).first(sealed));
    KIT_CO_TRY(co_await r_->ReadFull(bb));
    if (!ra_.Open(rn_ + 1, {}, std::span(body_).first(sealed), body_.data())) {
      co_return Fail(ErrBadRecord);
    }
  }
  rn_ += 2;
  last_read_ = NowNanos();
  const size_t p = kit::GetU16BE(body_.data() + 1);
  // What follows the payload is padding and is ignored: with l = 18, p = 5 leaves 10 bytes of it,
  // while p = 16 would need 19 and is refused.
  if (3 + p > l) co_return Fail(ErrBadRecord);
  co_return std::pair<uint8_t, size_t>{body_[0], p};
}

// Hands over every record type, cover and close included. It reuses body_, so it must not be
// called while Read still has bytes left there.
Task<Result<Record>> Conn::ReadRecord() {
  KIT_CO_ASSIGN_OR_RETURN(auto tp, co_await ReadInto());
  Record rec;
  rec.type = tp.first;
  rec.payload.assign(body_.begin() + 3, body_.begin() + 3 + static_cast<std::ptrdiff_t>(tp.second));
  co_return rec;
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // Cover records, unknown types and empty data records go round again, so a non-empty buf never
  // yields 0. A 100-byte payload read into 60 bytes leaves 40 for the next call, which then needs
  // no new record.
  while (rbuf_off_ == rbuf_end_) {
    KIT_CO_ASSIGN_OR_RETURN(auto tp, co_await ReadInto());
    if (tp.first == kRecordData) {
      rbuf_off_ = 3;
      rbuf_end_ = 3 + tp.second;
    } else if (tp.first == kRecordClose) {
      co_return Fail(kit::ErrEOF);
    }
  }
  const size_t n = std::min(buf.size(), rbuf_end_ - rbuf_off_);
  std::memcpy(buf.data(), body_.data() + rbuf_off_, n);
  rbuf_off_ += n;
  co_return n;
}

// The lock is held to the end, so no cover record or other write lands between the parts. On an
// error, earlier batches may already have been sent.
Task<Status> Conn::Write(std::span<const std::byte> buf) {
  auto p = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  if (p.empty()) co_return Ok();
  if (!wmu_.TryAcquire()) KIT_CO_TRY(co_await wmu_.Acquire());
  struct Unlock {
    kit::async::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{wmu_};
  // Full records of 16 KiB and a last shorter one, as many as kWriteBatch holds sealed into one
  // buffer and written at once: one system call (and one loop turn) for a run of records
  // rather than one each. The records themselves are the same as one by one.
  while (!p.empty()) {
    // 100000 bytes need 7 records but are capped at 5: 81920 go first, then 18080 as one full
    // record and one of 1696.
    const size_t records =
        std::min((p.size() + kMaxRecordPayload - 1) / kMaxRecordPayload, kWriteBatch);
    const size_t take = std::min(p.size(), records * kMaxRecordPayload);
    const size_t n = take + records * SealedSize(0, 0);
    uint8_t* out = WriteSpace(n);
    for (size_t off = 0; off < take; off += kMaxRecordPayload) {
      const auto chunk = p.subspan(off, std::min(kMaxRecordPayload, take - off));
      KIT_CO_TRY(SealRecord(kRecordData, chunk, 0, out));
      out += SealedSize(chunk.size(), 0);
    }
    KIT_CO_TRY(co_await Send(n, records));
    p = p.subspan(take);
  }
  co_return Ok();
}

void Conn::Close() {
  // Only the first call goes on; from here Send uses the short closing timeout.
  if (closing_.exchange(true)) return;
  done_->Set();
  life_->Cancel();
  // Shortens a write already under way, which holds the lock the close record needs.
  tcp_->SetWriteDeadline(kit::net::Clock::now() + kClosingWriteTimeout);
  asio::co_spawn(loop_, CloseTask(shared_from_this()), asio::detached);
}

// The socket is closed whether or not the close record got out.
Task<void> Conn::CloseTask(std::shared_ptr<Conn> self) {
  (void)co_await self->WriteRecord(kRecordClose, {}, Between(0, 31));
  self->tcp_->Close();
}

// The task shares ownership, so the connection lives until Close or a failed cover write ends it.
void Conn::StartCover(Cover cover) {
  asio::co_spawn(loop_, CoverTask(shared_from_this(), cover), asio::detached);
}

Task<void> Conn::CoverTask(std::shared_ptr<Conn> self, Cover cover) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (;;) {
    const double r = unit(Rng());
    // An interval of 10 s with jitter 0.5 waits between 5 and 15 s.
    const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(
        static_cast<double>(cover.interval.count()) * (1 + cover.jitter * (2 * r - 1))));
    if (!co_await kit::async::Sleep(self->life_, wait)) co_return;
    // Something was sent during the sleep, so no cover is needed and a new wait is drawn.
    if (NowNanos() - self->last_write_.load() < wait.count()) continue;
    if (!co_await self->WriteRecord(kRecordCover, {}, Between(cover.min_pad, cover.max_pad))) {
      co_return;
    }
  }
}

void Conn::WatchIdle(std::chrono::nanoseconds idle) {
  asio::co_spawn(loop_, IdleTask(shared_from_this(), idle), asio::detached);
}

// Checks every quarter of idle, but no faster than every 100 ms: with 60 s, Close comes roughly 60
// to 75 s after the last record. Only ReadInto moves last_read_, so a connection nobody reads
// counts as idle too.
Task<void> Conn::IdleTask(std::shared_ptr<Conn> self, std::chrono::nanoseconds idle) {
  const auto tick = std::max<std::chrono::nanoseconds>(idle / 4, std::chrono::milliseconds(100));
  for (;;) {
    if (!co_await kit::async::Sleep(self->life_, tick)) co_return;
    if (NowNanos() - self->last_read_.load() > idle.count()) {
      self->Close();
      co_return;
    }
  }
}

// total counts padding bytes alone, not headers or tags. With 1000 and both sizes 400, the records
// carry 400, 400 and 200. Each takes the lock anew, so data may go in between.
Task<Status> Conn::WriteBurst(int64_t total, int smallest, int largest) {
  while (total > 0) {
    int64_t n = Between(smallest, largest);
    n = std::min<int64_t>({n, total, static_cast<int64_t>(kMaxRecordPadding)});
    // Guarantees progress when the sizes given are zero or negative.
    if (n < 1) n = 1;
    KIT_CO_TRY(co_await WriteRecord(kRecordCover, {}, n));
    total -= n;
  }
  co_return Ok();
}

}  // namespace qrvn
