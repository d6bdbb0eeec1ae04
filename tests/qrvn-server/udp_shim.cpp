#include "tests/qrvn-server/udp_shim.h"

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/udp.h"

namespace qv::qrvnserver {

using kit::async::Task;

kit::Result<std::shared_ptr<UdpShim>> UdpShim::Start(kit::async::Executor loop,
                                                     uint16_t server_port, Options options) {
  auto s = std::make_shared<UdpShim>();
  s->loop_ = loop;
  s->o_ = options;
  s->rng_.seed(options.seed);
  KIT_ASSIGN_OR_RETURN(s->front_, kit::net::ListenUdp(loop, {kit::net::IpAddr::Loopback4(), 0}));
  KIT_ASSIGN_OR_RETURN(s->back_,
                       kit::net::DialUdp(loop, {kit::net::IpAddr::Loopback4(), server_port}));
  s->server_port_ = server_port;
  kit::async::Spawn(loop, Pump(s, true));
  kit::async::Spawn(loop, Pump(s, false));
  return s;
}

void UdpShim::Close() {
  front_->Close();
  back_->Close();
}

std::vector<UdpShim::Seen> UdpShim::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(seen_, {});
}

Task<void> UdpShim::Pump(std::shared_ptr<UdpShim> self, bool from_client) {
  std::vector<std::byte> buf(2048);
  auto& in = from_client ? self->front_ : self->back_;
  std::uniform_real_distribution<double> u(0, 1);
  for (;;) {
    auto r = co_await in->ReadFrom(buf);
    if (!r) {
      if (kit::Is(r.error(), kit::ErrClosed)) co_return;
      continue;
    }
    if (from_client) self->client_ = r->from;
    std::vector<uint8_t> d(reinterpret_cast<uint8_t*>(buf.data()),
                           reinterpret_cast<uint8_t*>(buf.data()) + r->size);
    if (u(self->rng_) < self->o_.loss) continue;
    const int copies = u(self->rng_) < self->o_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const auto delay =
          self->o_.delay + std::chrono::microseconds(static_cast<int64_t>(
                               u(self->rng_) * static_cast<double>(self->o_.jitter.count())));
      kit::async::Spawn(self->loop_, Later(self, d, from_client, delay));
    }
  }
}

Task<void> UdpShim::Later(std::shared_ptr<UdpShim> self, std::vector<uint8_t> d, bool to_server,
                          std::chrono::microseconds delay) {
  if (delay.count() > 0) {
    (void)co_await kit::async::Sleep(kit::async::Context::Background(), delay);
  }
  {
    std::lock_guard lock(self->mu_);
    if (self->seen_.size() < self->o_.record) {
      self->seen_.push_back(to_server ? Seen{self->client_.Port(), self->server_port_, d}
                                      : Seen{self->server_port_, self->client_.Port(), d});
    }
  }
  if (to_server) {
    (void)co_await self->back_->WriteTo(std::as_bytes(std::span(d)), {});
  } else {
    (void)co_await self->front_->WriteTo(std::as_bytes(std::span(d)), self->client_);
  }
}

}  // namespace qv::qrvnserver
