// The multiplex client's session readers: smux and yamux frames and a stream's status as a
// server would send them. Any input reads as data or ends the stream with a clean error.
#include "pelorix/common/mux/multiplex.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

// Hands out the fuzzed connection as the session's protocol stream.
class FuzzDialer final : public pelorix::adapter::Dialer {
 public:
  explicit FuzzDialer(kit::net::ConnPtr conn) : conn_(std::move(conn)) {}
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DialContext(pelorix::adapter::ContextPtr,
                                                               std::string,
                                                               kit::net::Socksaddr) override {
    co_return conn_;
  }
  kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(
      pelorix::adapter::ContextPtr, kit::net::Socksaddr) override {
    co_return kit::Fail("no packets");
  }

 private:
  kit::net::ConnPtr conn_;
};

kit::async::Task<void> ReadStream(kit::net::ConnPtr conn, std::string protocol) {
  pelorix::option::OutboundMultiplexOptions o;
  o.enabled = true;
  o.protocol = protocol;
  auto client = pelorix::common::mux::NewMultiplexClientWithOptions(
      std::make_shared<FuzzDialer>(conn), nullptr, o);
  if (!client) co_return;
  const kit::net::Socksaddr to(kit::net::IpAddr::V4(1, 2, 3, 4), 80);
  auto stream = co_await (*client)->DialContext(kit::async::Context::Background(), to);
  if (stream) {
    const std::string hello = "x";
    if (co_await (*stream)->Write(std::as_bytes(std::span(hello)))) {
      std::vector<std::byte> buf(512);
      while (co_await (*stream)->Read(buf)) {
      }
    }
    (*stream)->Close();
  }
  (void)(*client)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* protocol : {"smux", "yamux"}) {
    qv::fuzz::RunReader(data, size,
                        [protocol](kit::net::ConnPtr c) { return ReadStream(std::move(c), protocol); });
  }
  return 0;
}
