/*
 * Hands out decrypted TLS data in pooled buffers. A process-wide list of recognisers turns a
 * connection into a record reader; NewReadWaitConn asks them in order and wraps the connection
 * with the first reader it gets. WaitReadBuffer then calls that reader directly instead of the
 * inner Read, filling a fresh buffer sized from the stored options.
 */
#include "pelorix/common/badtls/read_wait.h"

#include <mutex>
#include <vector>

#include "kit/tls/client.h"
#include "pelorix/adapter/errors.h"

namespace pelorix::common::badtls {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<Recognizer> list = {
      [](const kit::net::ConnPtr& c) -> RecordReader { return kit::tls::RecordReaderOf(c); }};
};
Registry& Recognizers() {
  // Built on first use, so a registration made during static initialisation finds the list ready.
  static Registry r;
  return r;
}

}  // namespace

void RegisterRecognizer(Recognizer r) {
  std::lock_guard lock(Recognizers().mu);
  Recognizers().list.push_back(std::move(r));
}

ReadWaitConn::ReadWaitConn(kit::net::ConnPtr tls, RecordReader reader)
    : WrapperConn(std::move(tls)), reader_(std::move(reader)) {
  caps_.reader_replaceable = true;
  caps_.read_waiter = this;
}

bool ReadWaitConn::InitializeReadWaiter(const ReadWaitOptions& options) {
  options_ = options;
  return false;
}

kit::async::Task<kit::Result<kit::net::Buffer>> ReadWaitConn::WaitReadBuffer() {
  size_t size = 32768;
  if (options_.increase_buffer) {
    size = 65535;
  } else if (options_.mtu > 0) {
    size = options_.front_headroom + options_.mtu + options_.rear_headroom;
  }
  // The front headroom stays free at the start and the rear headroom at the end.
  if (size <= options_.front_headroom + options_.rear_headroom) {
    co_return kit::Fail(kit::Error("read wait: buffer too small"));
  }
  // With 16 bytes in front, an MTU of 100 and 8 at the end, size is 124 and usable is 100.
  const size_t usable = size - options_.front_headroom - options_.rear_headroom;
  kit::net::Buffer b =
      kit::net::Buffer::Get(usable + options_.rear_headroom, options_.front_headroom);
  auto room = b.FreeSpace();
  // The reader sees only the usable part, so the rear headroom stays free even when a record is
  // longer.
  KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await reader_(room.first(usable)));
  b.Commit(n);
  co_return std::move(b);
}

kit::Result<std::shared_ptr<ReadWaitConn>> NewReadWaitConn(const kit::net::ConnPtr& tls) {
  std::vector<Recognizer> list;
  {
    std::lock_guard lock(Recognizers().mu);
    // Works on a copy so that the recognisers run without the lock held.
    list = Recognizers().list;
  }
  for (const auto& r : list) {
    if (RecordReader reader = r(tls)) return std::make_shared<ReadWaitConn>(tls, std::move(reader));
  }
  return kit::Fail(adapter::ErrInvalidArgument);
}

}  // namespace pelorix::common::badtls
