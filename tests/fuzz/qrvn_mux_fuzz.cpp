// The stream multiplexer's frame reader: a client session whose peer sends arbitrary frames,
// with one stream opened and read.
#include "qrvn/mux/mux.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

kit::async::Task<void> Run(kit::net::ConnPtr mem) {
  qrvn::mux::Config cfg = qrvn::mux::V1Config();
  cfg.enable_keepalive = false;
  cfg.stream_open_timeout = {};
  auto ex = co_await boost::asio::this_coro::executor;
  auto s = qrvn::mux::Session::Client(mem, cfg, ex);
  auto st = co_await s->Open();
  if (st) {
    const std::string hello = "hello";
    (void)co_await (*st)->Write(std::as_bytes(std::span(hello)));
    std::vector<std::byte> buf(1024);
    while (co_await (*st)->Read(buf)) {
    }
    (*st)->Close();
  }
  auto in = co_await s->Accept(kit::async::WithTimeout(kit::async::Context::Background(), {}));
  (void)in;
  s->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::RunReader(data, size, Run);
  return 0;
}
