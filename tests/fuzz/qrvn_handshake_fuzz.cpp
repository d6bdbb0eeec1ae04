// The client's half of the QRVN-V1 handshake against arbitrary server bytes, and the login
// packet parsers over the same input.
#include "qrvn/handshake.h"
#include "qrvn/mc/mc.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

kit::async::Task<void> Run(kit::net::ConnPtr mem) {
  qrvn::Config cfg;
  cfg.server = "192.0.2.1:25565";
  cfg.server_key.assign(32, 9);
  cfg.device_secret = kit::SecureBuffer(std::vector<uint8_t>{1, 2, 3});
  auto ex = co_await boost::asio::this_coro::executor;
  auto r = co_await qrvn::Handshake(ex, mem, cfg);
  if (r) {
    std::vector<std::byte> buf(512);
    while (co_await r->conn->Read(buf)) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qrvn::mc::ParseEncryptionRequest({data, size});
  qrvn::mc::Reader r({data, size});
  while (r.Err().Empty() && !r.Done()) {
    (void)r.String(16);
    (void)r.Bytes(64);
    (void)r.Int64();
    (void)r.UUID();
  }
  qv::fuzz::RunReader(data, size, Run);
  return 0;
}
