// The VMess response header (sealed length and header) and the chunk stream behind it, as a
// server would send them; with keys the input cannot know, everything must fail cleanly.
#include "pelorix/common/vmess/vmess.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

namespace v = pelorix::common::vmess;

kit::async::Task<void> ReadStream(kit::net::ConnPtr conn) {
  const kit::net::Socksaddr to(kit::net::IpAddr::V4(1, 2, 3, 4), 53);
  auto stream = v::NewVMessConn(conn, v::NewVMessUser("fuzz", v::Security::kAES128GCM), to);
  std::vector<std::byte> buf(512);
  while (co_await stream->Read(buf)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  v::Bytes16 key{}, iv{};
  std::span<const uint8_t> in(data, size);
  (void)v::OpenAEADResponseLength(key, iv, in.first(std::min<size_t>(18, size)));
  (void)v::OpenAEADResponseHeader(key, iv, in);
  qv::fuzz::RunReader(data, size, ReadStream);
  return 0;
}
