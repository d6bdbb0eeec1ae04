// Trojan UDP frames as a server would send them: any input reads as frames or a clean error.
#include "pelorix/transport/trojan/trojan.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

kit::async::Task<void> ReadFrames(kit::net::ConnPtr conn) {
  auto pc = pelorix::transport::trojan::NewClientPacketConn(conn, std::string(56, 'k'));
  std::vector<std::byte> buf(512);
  for (int i = 0; i < 64; ++i) {
    if (!co_await pc->ReadFrom(buf)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::RunReader(data, size, ReadFrames);
  return 0;
}
