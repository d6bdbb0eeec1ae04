// The HTTP/1.1 client reading a server's responses over in-memory streams: status line, header,
// bodies by length, chunks or end of stream, gzip, redirects and connection reuse. The first
// input byte sets the scene: the method (bit 0: HEAD), a small body limit (bit 1), whether
// redirects are followed (bit 2) and the size of the server's writes (bits 3-7). The rest is
// what every connection's server sends. Two requests go out one after the other, so that a
// kept connection is read again. Nothing may crash or hang.
#include <cstdint>
#include <string>

#include "kit/http/client.h"
#include "pelorix/common/proxyservice/conn.h"
#include "tests/fuzz/stream.h"

namespace {

kit::async::Task<kit::Result<kit::net::ConnPtr>> Hand(kit::net::ConnPtr conn) { co_return conn; }

kit::async::Task<void> Fetch(std::shared_ptr<kit::http::Client> client, uint8_t scene) {
  auto ctx = kit::async::Context::Background();
  for (const char* url : {"http://example.test/a", "http://example.test/b?x=1"}) {
    kit::http::Request req;
    req.method = scene & 1 ? "HEAD" : "GET";
    req.url = url;
    req.header.Set("Accept-Encoding", "gzip");
    if (scene & 2) req.max_body = 64;
    auto resp = co_await client->Do(ctx, std::move(req));
    if (resp) (void)resp->header.Get("Content-Type");
  }
  client->CloseIdleConnections();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t scene = data[0];
  const size_t piece = 1 + (scene >> 3) * 13;
  const std::string script(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::fuzz::Loop loop;
  kit::http::ClientOptions o;
  o.dial = [&loop, &script, piece](kit::async::ContextPtr, std::string, uint16_t) {
    auto pipe = pelorix::common::proxyservice::Pipe(
        kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 40000),
        kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 80));
    qv::fuzz::PlayPeer(loop, pipe.b, script, piece);
    return Hand(pipe.a);
  };
  o.dial_tls = o.dial;
  if (!(scene & 4)) o.redirect = kit::http::NoRedirects();
  auto client = kit::http::Client::New(std::move(o));
  if (!client) return 0;
  loop.Spawn(Fetch(*client, scene));
  loop.Run();
  return 0;
}
