// The VLESS response header and UDP packets as a server would send them.
#include "pelorix/common/vmess/vless.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

namespace v = pelorix::common::vmess;

const kit::net::Socksaddr kTo(kit::net::IpAddr::V4(1, 2, 3, 4), 53);

kit::async::Task<void> ReadStream(kit::net::ConnPtr conn) {
  auto stream = v::NewVLESSConn(conn, v::UserID("fuzz"), kTo);
  std::vector<std::byte> buf(512);
  while (co_await stream->Read(buf)) {
  }
}

kit::async::Task<void> ReadPackets(kit::net::ConnPtr conn) {
  auto pc = v::NewVLESSPacketConn(conn, v::UserID("fuzz"), kTo);
  std::vector<std::byte> buf(512);
  // The cap bounds the work for an input that holds many tiny packets; a failed read ends the loop
  // sooner.
  for (int i = 0; i < 64; ++i) {
    if (!co_await pc->ReadFrom(buf)) break;
  }
}

}  // namespace

// The whole input is used three times, with no selector byte: by the header parser directly, then
// from its start by a stream connection and by a packet connection.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)v::ParseVLESSResponse({reinterpret_cast<const std::byte*>(data), size});
  qv::fuzz::RunReader(data, size, ReadStream);
  qv::fuzz::RunReader(data, size, ReadPackets);
  return 0;
}
