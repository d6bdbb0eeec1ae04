// The V2-QUIC UDP relay's reassembly: the input is a series of datagrams (1 byte of time step
// in milliseconds, 2-byte length, then the bytes) accepted by a router with flows 0 to 3
// registered. After each one the router's limits must hold, and every record delivered must
// be 1 to 8192 bytes.
#include <cstdlib>

#include "qrvn/quic/udp/router.h"

namespace {

class NoDatagrams final : public qrvn::quic::DatagramConn {
 public:
  kit::async::Task<kit::Status> SendDatagram(std::span<const uint8_t>) override {
    co_return kit::Ok();
  }
  kit::async::Task<kit::Result<qrvn::quic::Bytes>> ReceiveDatagram() override {
    co_return kit::Fail(kit::ErrClosed);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qrvn::quic::PacketRouter;
  auto clock = std::make_shared<kit::async::ManualClock>();
  PacketRouter router(std::make_shared<NoDatagrams>(), clock);
  std::vector<qrvn::quic::PacketFlowPtr> flows;
  for (uint64_t id = 0; id < 4; ++id) flows.push_back(*router.Register(id));
  auto now = clock->Now();
  for (size_t off = 0; off + 3 <= size;) {
    now += std::chrono::milliseconds(data[off]);
    const size_t len = static_cast<size_t>(data[off + 1] << 8 | data[off + 2]);
    off += 3;
    const size_t n = std::min(len, size - off);
    router.Accept(std::span<const uint8_t>(data + off, n), now);
    off += n;
    if (router.PartialRecords() > PacketRouter::kMaxPartialRecords ||
        router.PartialBytes() > PacketRouter::kMaxPartialBytes) {
      abort();
    }
    for (auto& f : flows) {
      while (auto m = f->rx.TryPop()) {
        if (m->data.empty() || m->data.size() > qrvn::quic::kMaxUdpRecord) abort();
      }
    }
  }
  return 0;
}
