#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelorix/protocol/tun/stack.h"

namespace pelorix::protocol::tun {

namespace {

namespace asio = boost::asio;

// The device's write queue, lent to the stack, which builds its TCP segments in it.
class DeviceQueue final : public kit::netstack::PacketQueue {
 public:
  DeviceQueue(std::shared_ptr<kit::os::TunIo> io, kit::async::Executor loop)
      : io_(std::move(io)), loop_(std::move(loop)) {}
  std::vector<uint8_t>& Open() override { return io_->OpenQueue(); }
  void Commit() override {
    // Written together once the current work is done.
    if (io_->CommitQueued()) asio::post(loop_, [io = io_] { io->Flush(); });
  }

 private:
  std::shared_ptr<kit::os::TunIo> io_;
  kit::async::Executor loop_;
};

class UserspaceStack final : public TunStack {
 public:
  explicit UserspaceStack(StackOptions o) : o_(std::move(o)) {
    dev_ = std::make_shared<asio::posix::stream_descriptor>(o_.loop, o_.fd);
    io_ = std::make_shared<kit::os::TunIo>(o_.fd, o_.vnet_header);
    if (o_.vnet_header) {
      // The kernel completes the checksums of the stack's TCP segments.
      io_->LeaveTcpChecksumsOpen();
      o_.netstack.tcp_checksum_offload = true;
    }
    stack_ = kit::netstack::NewStack(
        o_.loop, o_.netstack, o_.handler,
        [io = io_, ex = o_.loop](std::span<const uint8_t> p) {
          // Written together once the current work is done.
          if (io->Queue(p)) asio::post(ex, [io] { io->Flush(); });
        },
        std::make_shared<DeviceQueue>(io_, o_.loop));
  }
  ~UserspaceStack() override { Close(); }

  kit::Status Start() override {
    // The kernel's own segments come whole and with checksums it vouches for: the stack takes
    // them as they are.
    auto input = [stack = stack_](std::span<const uint8_t> p, bool checksum_good) {
      if (checksum_good) {
        stack->InputVerified(p);
      } else {
        stack->Input(p);
      }
    };
    // A batch is one unit of the stack's time: its clock is read once for all of it.
    auto read_batch = [io = io_, input, stack = stack_](size_t max) {
      kit::netstack::Stack::Batch batch(*stack);
      return io->ReadWhole(input, max);
    };
    kit::async::Spawn(o_.loop, PumpDevice(dev_, io_, std::move(read_batch)));
    return kit::Ok();
  }

  void Close() override {
    stack_->Close();
    // The descriptor is closed on its own loop, so that the pump ends there.
    asio::post(o_.loop, [dev = dev_, io = io_] {
      io->Flush();
      io->Detach();
      boost::system::error_code ec;
      dev->close(ec);
    });
  }

 private:
  StackOptions o_;
  std::shared_ptr<asio::posix::stream_descriptor> dev_;
  std::shared_ptr<kit::os::TunIo> io_;
  kit::netstack::StackPtr stack_;
};

}  // namespace

kit::async::Task<void> PumpDevice(std::shared_ptr<asio::posix::stream_descriptor> dev,
                                  std::shared_ptr<kit::os::TunIo> io, BatchReader read_batch) {
  constexpr size_t kBatch = 64;
  for (;;) {
    auto [ec] = co_await dev->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (;;) {
      if (!dev->is_open()) co_return;
      auto n = read_batch(kBatch);
      io->Flush();  // what the batch brought about goes out together
      if (!n) co_return;
      if (*n < kBatch) break;
      // More is waiting: let the loop's other work run first, then read on.
      co_await asio::post(dev->get_executor(), asio::use_awaitable);
    }
  }
}

kit::Result<std::unique_ptr<TunStack>> NewUserspaceStack(StackOptions options) {
  return std::unique_ptr<TunStack>(new UserspaceStack(std::move(options)));
}

}  // namespace pelorix::protocol::tun
