// The SOCKS and HTTP CONNECT clients of the proxy outbounds reading a server's replies over an
// in-memory stream. The first input byte picks the client (bits 0-2: SOCKS4, SOCKS4a, SOCKS5,
// SOCKS5 with a password, SOCKS5 UDP association, HTTP CONNECT to a name, the same with a
// password, HTTP CONNECT to an address) and the size of the server's writes (bits 3-7); the rest
// is what the server sends. Nothing may crash; an opened tunnel hands on the bytes that followed
// the reply.
#include <cstdint>
#include <string>
#include <vector>

#include "pelorix/common/httpproxy/client.h"
#include "pelorix/common/proxyservice/conn.h"
#include "pelorix/common/socks/client.h"
#include "tests/fuzz/stream.h"

namespace {

namespace socks = pelorix::common::socks;
namespace proxyservice = pelorix::common::proxyservice;
namespace httpproxy = pelorix::common::httpproxy;
using kit::net::Socksaddr;
using ConnResult = kit::Result<kit::net::ConnPtr>;

kit::async::Task<ConnResult> Hand(kit::net::ConnPtr conn) { co_return conn; }

kit::async::Task<kit::Result<kit::net::PacketConnPtr>> NoUdp() {
  co_return kit::Fail(kit::Error("no UDP here"));
}

// Reads what an opened tunnel delivers until the server's script ends, then closes it.
kit::async::Task<void> Consume(kit::net::ConnPtr conn) {
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
  }
  conn->Close();
}

kit::async::Task<void> Dial(uint8_t which, kit::net::ConnPtr to_server) {
  auto ctx = kit::async::Context::Background();
  const Socksaddr proxy(kit::net::IpAddr::Loopback4(), 1080);
  const Socksaddr by_ip(*kit::net::IpAddr::Parse("192.0.2.1"), 443);
  const Socksaddr by_name = Socksaddr::FromHost("example.test", 443);
  ConnResult conn = kit::Fail(kit::Error("not dialled"));
  if (which < 5) {
    socks::ClientDialer dialer;
    dialer.tcp = [to_server](pelorix::adapter::ContextPtr, Socksaddr) { return Hand(to_server); };
    dialer.udp = [](pelorix::adapter::ContextPtr, Socksaddr) { return NoUdp(); };
    static const socks::Version kVersions[] = {socks::Version::kSocks4, socks::Version::kSocks4A,
                                               socks::Version::kSocks5, socks::Version::kSocks5,
                                               socks::Version::kSocks5};
    const bool password = which == 3;
    socks::Client client(dialer, proxy, kVersions[which], password ? "user" : "",
                         password ? "pass" : "");
    if (which == 4) {
      auto pc = co_await client.ListenPacket(ctx, by_ip);
      if (pc) (*pc)->Close();
      to_server->Close();
      co_return;
    }
    conn = co_await client.DialContext(ctx, "tcp", which == 1 ? by_name : by_ip);
  } else {
    httpproxy::ClientOptions o;
    o.dialer = [to_server](pelorix::adapter::ContextPtr, Socksaddr) { return Hand(to_server); };
    o.server = proxy;
    if (which == 6) {
      o.username = "user";
      o.password = "pass";
    }
    httpproxy::Client client(std::move(o));
    conn = co_await client.DialContext(ctx, which == 7 ? by_ip : by_name);
  }
  if (conn) {
    co_await Consume(*conn);
  } else {
    to_server->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] & 7;
  const size_t piece = 1 + (data[0] >> 3) * 17;
  qv::fuzz::Loop loop;
  auto pipe = proxyservice::Pipe(Socksaddr(kit::net::IpAddr::Loopback4(), 40000),
                                 Socksaddr(kit::net::IpAddr::Loopback4(), 1080));
  qv::fuzz::PlayPeer(loop, pipe.b,
                     std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
  loop.Spawn(Dial(which, pipe.a));
  loop.Run();
  return 0;
}
