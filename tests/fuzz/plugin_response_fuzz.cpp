// What a plugin server sends back: the same input is read through the simple-obfs HTTP and TLS
// disguises and through a Mux.Cool single-stream session. Any input reads as data or a clean
// error.
#include "pelorix/common/vmess/muxcool.h"
#include "pelorix/transport/simple-obfs/obfs.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

kit::async::Task<void> Drain(kit::net::ConnPtr conn) {
  std::vector<std::byte> buf(700);
  for (int i = 0; i < 256; ++i) {
    if (!co_await conn->Read(buf)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace obfs = pelorix::transport::simpleobfs;
  qv::fuzz::RunReader(data, size, [](kit::net::ConnPtr c) {
    return Drain(obfs::NewHTTPObfs(std::move(c), "example.com", "80"));
  });
  qv::fuzz::RunReader(data, size, [](kit::net::ConnPtr c) {
    return Drain(obfs::NewTLSObfs(std::move(c), "example.com"));
  });
  qv::fuzz::RunReader(data, size, [](kit::net::ConnPtr c) {
    return Drain(pelorix::common::vmess::NewMuxSingleConn(
        std::move(c), kit::net::Socksaddr::FromFqdn("v1.mux.cool", 666)));
  });
  return 0;
}
