// The HTTP/2 client transport reading a server's frames over in-memory streams: settings, header
// blocks, data, flow control, resets, go-aways and pushes. The first input byte sets the scene:
// a small body limit (bit 0), a second request at once (bit 1), and the size of the server's
// writes (bits 2-7). The rest is what every connection's server sends, from its preface on.
// Nothing may crash or hang.
#include <cstdint>
#include <string>

#include "kit/http/h2.h"
#include "pelorix/common/proxyservice/conn.h"
#include "tests/fuzz/stream.h"

namespace {

kit::async::Task<kit::Result<kit::net::ConnPtr>> Hand(kit::net::ConnPtr conn) { co_return conn; }

// The requests in flight share the transport; the last one to end closes its connections.
struct Requests {
  std::shared_ptr<kit::http::H2Transport> transport;
  int left = 0;
};

kit::async::Task<void> Fetch(std::shared_ptr<Requests> r, std::string url, bool small) {
  kit::http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  if (small) req.max_body = 64;
  auto resp = co_await r->transport->RoundTrip(kit::async::Context::Background(), std::move(req));
  if (resp) (void)resp->header.Get("Content-Type");
  if (--r->left == 0) r->transport->CloseIdleConnections();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t scene = data[0];
  const size_t piece = 1 + (scene >> 2) * 7;
  const std::string script(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::fuzz::Loop loop;
  kit::http::H2TransportOptions o;
  o.dial = [&loop, &script, piece](kit::async::ContextPtr, std::string, uint16_t) {
    auto pipe = pelorix::common::proxyservice::Pipe(
        kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 40000),
        kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 443));
    qv::fuzz::PlayPeer(loop, pipe.b, script, piece);
    return Hand(pipe.a);
  };
  auto r = std::make_shared<Requests>();
  r->transport = std::make_shared<kit::http::H2Transport>(std::move(o));
  r->left = scene & 2 ? 2 : 1;
  loop.Spawn(Fetch(r, "https://example.test/a", scene & 1));
  if (scene & 2) loop.Spawn(Fetch(r, "https://example.test/b", scene & 1));
  loop.Run();
  return 0;
}
