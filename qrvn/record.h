// The QRVN-V1 record connection: sealed 2-byte length headers and sealed bodies (type, payload
// length, payload, zero padding) under per-direction ChaCha20-Poly1305 keys and counters, with
// cover traffic and an idle watch. To the layer above it is a plain byte stream of data
// records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/semaphore.h"
#include "kit/net/conn.h"
#include "kit/net/io.h"
#include "qrvn/constants.h"
#include "qrvn/crypto.h"

namespace qrvn {

// "qrvn: bad record".
extern const kit::Error& ErrBadRecord;

struct Cover {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  double jitter = 0.2;
  int min_pad = 8;
  int max_pad = 40;
};

struct Record {
  uint8_t type = 0;
  Bytes payload;
};

class Conn final : public kit::net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // `keys`: 64 bytes; 0..31 seal what this side writes, 32..63 open what it reads (a server
  // passes the halves swapped). `reader` buffers `tcp` and may already hold early bytes.
  static std::shared_ptr<Conn> New(kit::async::Executor loop, kit::net::ConnPtr tcp,
                                   std::unique_ptr<kit::net::BufferedReader> reader,
                                   std::span<const uint8_t> keys);
  ~Conn() override;

  // Seals and writes one record; payload at most 16384 bytes, padding 0..16384.
  kit::async::Task<kit::Status> WriteRecord(uint8_t type, std::span<const uint8_t> payload,
                                            int64_t padding);
  kit::async::Task<kit::Result<Record>> ReadRecord();

  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override;
  kit::async::Task<kit::Status> Write(std::span<const std::byte> buf) override;
  void Close() override;
  kit::net::Socksaddr LocalAddr() const override { return tcp_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return tcp_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { tcp_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { tcp_->SetWriteDeadline(t); }

  void StartCover(Cover cover);
  void WatchIdle(std::chrono::nanoseconds idle);
  kit::async::Task<kit::Status> WriteBurst(int64_t total, int smallest, int largest);

  // Set when Close begins.
  const std::shared_ptr<kit::async::Event>& Done() const { return done_; }
  // Records sealed and opened so far (each uses two counter values).
  uint64_t WriteCounter() const { return wn_; }

 private:
  Conn(kit::async::Executor loop, kit::net::ConnPtr tcp,
       std::unique_ptr<kit::net::BufferedReader> reader, std::span<const uint8_t> keys);
  static size_t SealedSize(size_t payload, size_t padding);
  // Seals one record at `out` (SealedSize bytes) with the next counters. Under wmu_.
  kit::Status SealRecord(uint8_t type, std::span<const uint8_t> payload, size_t padding,
                         uint8_t* out);
  // The write buffer with room for `n` bytes; what it held is gone.
  uint8_t* WriteSpace(size_t n);
  // Writes the first `n` bytes of the write buffer, `records` sealed records. Under wmu_.
  kit::async::Task<kit::Status> Send(size_t n, size_t records);
  // Reads one record, leaving its payload at body_[3 .. 3 + P).
  kit::async::Task<kit::Result<std::pair<uint8_t, size_t>>> ReadInto();
  static kit::async::Task<void> CloseTask(std::shared_ptr<Conn> self);
  static kit::async::Task<void> CoverTask(std::shared_ptr<Conn> self, Cover cover);
  static kit::async::Task<void> IdleTask(std::shared_ptr<Conn> self, std::chrono::nanoseconds idle);
  void Begin();

  const kit::async::Executor loop_;
  const kit::net::ConnPtr tcp_;
  std::unique_ptr<kit::net::BufferedReader> r_;
  kit::async::Semaphore wmu_{1};
  Aead wa_;
  uint64_t wn_ = 0;
  Aead ra_;
  uint64_t rn_ = 0;
  Bytes body_;
  size_t rbuf_off_ = 0, rbuf_end_ = 0;
  uint8_t hdr_[kSealedHeaderSize] = {};
  Bytes wbuf_;
  std::atomic<int64_t> last_write_{0};
  std::atomic<int64_t> last_read_{0};
  std::atomic<bool> closing_{false};
  std::shared_ptr<kit::async::Event> done_;
  kit::async::ContextPtr life_;
};

// A uniform random integer in [a, b]; a when a >= b.
int Between(int a, int b);

}  // namespace qrvn
