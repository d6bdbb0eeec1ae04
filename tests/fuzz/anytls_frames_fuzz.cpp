// The AnyTLS session reader: frames as a server would send them (data, stream ends, SYNACKs,
// padding schemes, settings, alerts, heart-beats). Any input reads as data or ends the stream
// with a clean error.
#include "pelorix/protocol/anytls/session.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

namespace at = pelorix::protocol::anytls;

kit::async::Task<void> ReadSession(kit::net::ConnPtr conn) {
  auto session = co_await at::Session::Start(conn, "password",
                                             std::make_shared<at::PaddingState>(), nullptr);
  if (!session) co_return;
  const kit::net::Socksaddr to(kit::net::IpAddr::V4(1, 2, 3, 4), 80);
  auto stream = co_await (*session)->OpenStream(to);
  if (stream) {
    const std::string hello = "x";
    if (co_await (*stream)->Write(std::as_bytes(std::span(hello)))) {
      std::vector<std::byte> buf(512);
      while (co_await (*stream)->Read(buf)) {
      }
    }
    (*stream)->Close();
  }
  (*session)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::RunReader(data, size, ReadSession);
  return 0;
}
