#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelorix/protocol/tun/stack.h"

namespace pelorix::protocol::tun {

namespace {

namespace asio = boost::asio;

class UserspaceStack final : public TunStack {
 public:
  explicit UserspaceStack(StackOptions o) : o_(std::move(o)) {
    dev_ = std::make_shared<asio::posix::stream_descriptor>(o_.loop, o_.fd);
    const int fd = o_.fd;
    stack_ = kit::netstack::NewStack(o_.loop, o_.netstack, o_.handler,
                                     [fd](std::span<const uint8_t> p) {
                                       // A full device queue drops the packet, as a link would.
                                       (void)!::write(fd, p.data(), p.size());
                                     });
  }
  ~UserspaceStack() override { Close(); }

  kit::Status Start() override {
    kit::async::Spawn(o_.loop, Pump(dev_, stack_, o_.netstack.mtu));
    return kit::Ok();
  }

  void Close() override {
    stack_->Close();
    // The descriptor is closed on its own loop, so that the pump ends there.
    asio::post(o_.loop, [dev = dev_] {
      boost::system::error_code ec;
      dev->close(ec);
    });
  }

 private:
  static kit::async::Task<void> Pump(std::shared_ptr<asio::posix::stream_descriptor> dev,
                                     kit::netstack::StackPtr stack, uint32_t mtu) {
    std::vector<uint8_t> buf(std::max<uint32_t>(mtu, 1500) + 64);
    for (;;) {
      auto [ec, n] =
          co_await dev->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      stack->Input({buf.data(), n});
    }
  }

  StackOptions o_;
  std::shared_ptr<asio::posix::stream_descriptor> dev_;
  kit::netstack::StackPtr stack_;
};

}  // namespace

kit::Result<std::unique_ptr<TunStack>> NewUserspaceStack(StackOptions options) {
  return std::unique_ptr<TunStack>(new UserspaceStack(std::move(options)));
}

}  // namespace pelorix::protocol::tun
