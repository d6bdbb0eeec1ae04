// A ShadowTLS server's stream as the client reads it: the first byte picks the version, the
// second how many reads the handshake takes through the handshake stream; then the data
// connection writes once and reads to the end. The rest is the stream, served in pieces whose
// size comes from its first byte. Any input reads as data or a clean error.
#include "pelorix/transport/shadowtls/client.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

namespace stls = pelorix::transport::shadowtls;

kit::async::Task<void> Run(kit::net::ConnPtr conn, int version, int reads) {
  // The password of the seeds.
  auto stream = stls::NewHandshakeStream(std::move(conn), version, "shadowtls-test");
  std::vector<std::byte> buf(97);
  for (int i = 0; i < reads; ++i) {
    if (!co_await stream->Read(buf)) break;
  }
  (void)stream->Outcome();
  auto data = stream->TakeDataConn();
  if (!data) co_return;
  const std::byte hello[] = {std::byte{'h'}, std::byte{'i'}};
  (void)co_await data->Write(hello);
  for (int i = 0; i < 1024; ++i) {
    if (!co_await data->Read(buf)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int version = 1 + data[0] % 3;
  const int reads = data[1] % 16;
  qv::fuzz::RunReader(data + 2, size - 2, [version, reads](kit::net::ConnPtr c) {
    return Run(std::move(c), version, reads);
  });
  return 0;
}
