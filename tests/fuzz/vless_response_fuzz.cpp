// The VLESS response header and UDP packets as a server would send them.
#include "pelorix/common/vmess/vless.h"
#include "tests/fuzz/conn_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v = pelorix::common::vmess;
  (void)v::ParseVLESSResponse({reinterpret_cast<const std::byte*>(data), size});
  qv::fuzz::RunReader(data, size, [](kit::net::ConnPtr conn) -> kit::async::Task<void> {
    const kit::net::Socksaddr to(kit::net::IpAddr::V4(1, 2, 3, 4), 53);
    auto stream = v::NewVLESSConn(conn, v::UserID("fuzz"), to);
    std::vector<std::byte> buf(512);
    while (co_await stream->Read(buf)) {
    }
  });
  qv::fuzz::RunReader(data, size, [](kit::net::ConnPtr conn) -> kit::async::Task<void> {
    const kit::net::Socksaddr to(kit::net::IpAddr::V4(1, 2, 3, 4), 53);
    auto pc = v::NewVLESSPacketConn(conn, v::UserID("fuzz"), to);
    std::vector<std::byte> buf(512);
    for (int i = 0; i < 64; ++i) {
      if (!co_await pc->ReadFrom(buf)) break;
    }
  });
  return 0;
}
