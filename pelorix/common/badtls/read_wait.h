// The TLS record read-waiter: hands the next decrypted bytes of a finished TLS connection over
// in a pooled buffer sized for the copier, one copy from the decrypted record and no buffer of
// the caller's. Connections whose TLS library gives no record access are declined, and the
// plain read path serves them.
#pragma once

#include <functional>
#include <memory>

#include "kit/net/buffer.h"
#include "kit/net/conn.h"
#include "kit/net/wrapper.h"

namespace pelorix::common::badtls {

using ReadWaitOptions = kit::net::ReadWaitOptions;

// Reads at most the rest of the current record (see kit::tls::RecordReaderOf).
using RecordReader = std::function<kit::async::Task<kit::Result<size_t>>(std::span<std::byte> buf)>;
// Returns the record reader of a connection it knows, or null to decline.
using Recognizer = std::function<RecordReader(const kit::net::ConnPtr& conn)>;

// Adds a recogniser after those registered so far (program start-up only). Our TLS engine's
// connections are recognised from the start.
void RegisterRecognizer(Recognizer r);

// Offered to copiers as the connection's read-waiter (kit::net::Capabilities::read_waiter).
class ReadWaitConn final : public kit::net::WrapperConn, public kit::net::ReadWaiter {
 public:
  ReadWaitConn(kit::net::ConnPtr tls, RecordReader reader);

  // Stores the options; false: the caller needs no copy of its own.
  bool InitializeReadWaiter(const ReadWaitOptions& options) override;
  // The next decrypted bytes: 32768-byte buffers by default, 65535 with the increase flag,
  // else front headroom + MTU + rear headroom when an MTU is given.
  kit::async::Task<kit::Result<kit::net::Buffer>> WaitReadBuffer() override;

  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    return inner_->Read(buf);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> buf) override {
    return inner_->Write(buf);
  }

 private:
  RecordReader reader_;
  ReadWaitOptions options_;
};

// Wraps a finished TLS connection; fails with the invalid-argument error when no recogniser
// knows it (the caller then uses the connection unwrapped).
kit::Result<std::shared_ptr<ReadWaitConn>> NewReadWaitConn(const kit::net::ConnPtr& tls);

}  // namespace pelorix::common::badtls
