// WebSocket frames as a server would send them (data, control frames, fragments, masks).
#include "pelorix/transport/v2raywebsocket/websocket.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

kit::async::Task<void> ReadFrames(kit::net::ConnPtr conn) {
  auto ws = pelorix::transport::v2raywebsocket::NewConn(conn);
  std::vector<std::byte> buf(300);
  while (co_await ws->Read(buf)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::RunReader(data, size, ReadFrames);
  return 0;
}
