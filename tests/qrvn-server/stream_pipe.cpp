/*
 * Dials the backend within ten seconds and relays a client's stream to it, closing the stream if
 * the dial fails; a second coroutine drains a connection without answering.
 */
#include "tests/qrvn-server/stream_pipe.h"

#include <array>

#include "kit/async/context.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"

namespace qv::qrvnserver {

kit::async::Task<void> HandleStream(kit::net::ConnPtr stream, kit::net::Socksaddr backend) {
  auto up = co_await kit::net::DialTcp(
      kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(10)),
      backend);
  if (!up) {
    stream->Close();
    co_return;
  }
  kit::net::RelayOptions o;
  o.allow_splice = false;
  (void)co_await kit::net::Relay(stream, *up, std::move(o));
}

kit::async::Task<void> HoldSilent(kit::net::ConnPtr conn) {
  conn->SetDeadline(kit::net::kNoDeadline);
  std::array<std::byte, 4096> buf;
  // A failed Read, which is also how the end shows, stops the loop.
  while (co_await conn->Read(buf)) {
  }
  conn->Close();
}

}  // namespace qv::qrvnserver
