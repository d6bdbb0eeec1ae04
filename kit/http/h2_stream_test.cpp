// The HTTP/2 client session against nghttpd (clear text, HTTP/2 from the first byte).
#include "kit/http/h2_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace kit::http {
namespace {

using async::Context;
using async::Task;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

Task<Result<net::ConnPtr>> Get(H2Session& h2, uint16_t port, const std::string& path) {
  H2StreamRequest req;
  req.method = "GET";
  req.scheme = "http";
  req.authority = "127.0.0.1:" + std::to_string(port);
  req.path = path;
  KIT_CO_ASSIGN_OR_RETURN(auto stream, h2.Open(std::move(req)));
  KIT_CO_TRY(stream->CloseWrite());
  co_return stream;
}

Task<Result<std::string>> ReadAll(net::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Nine streams whose readers take nothing fill their windows, together more than the
// connection's window; a tenth stream still carries its whole response, and the nine then
// deliver theirs intact. Should the tenth stall, the watchdog ends the session and the reads
// fail instead of hanging. The watchdog only turns a hang into a failure: under
// ThreadSanitizer on a busy machine the 50 MiB take well over ten seconds.
TEST(H2Session, StreamsWhoseReadersLagDoNotHoldOthersBack) {
  if (!qv::testing::HaveProgram("nghttpd")) GTEST_SKIP() << "needs nghttpd";
  // A response a mebibyte longer than the window: each lagging stream fills its window and
  // has more waiting behind it.
  constexpr size_t kSize = size_t(kStreamWindow) + (1u << 20);
  constexpr int kLagging = 9;
  auto www = qv::testing::TempDir::Create("qv-h2-session");
  ASSERT_TRUE(www);
  const std::string body = Pattern(kSize);
  ASSERT_TRUE(www->WriteFile("big", body));
  qv::testing::PeerOptions o;
  o.program = "nghttpd";
  o.args = {"--no-tls", "-a", "127.0.0.1", "-d", www->Path().string(), "{port}"};
  auto peer = qv::testing::Peer::Start(o);
  ASSERT_TRUE(peer) << peer.error().Message();
  const uint16_t port = (*peer)->Port();

  auto st = async::RunSync(Context::Background(), [&]() -> Task<Status> {
    KIT_CO_ASSIGN_OR_RETURN(auto tcp,
                            co_await net::DialTcp(Context::Background(),
                                                  net::Socksaddr(net::IpAddr::Loopback4(), port)));
    KIT_CO_ASSIGN_OR_RETURN(auto h2, co_await NewH2Session(tcp));
    auto watchdog = async::WithCancel(Context::Background());
    async::Spawn(co_await boost::asio::this_coro::executor,
                 [](H2SessionPtr h2, async::ContextPtr life) -> Task<void> {
                   if (co_await async::Sleep(life, std::chrono::seconds(180))) h2->Close();
                 }(h2, watchdog));
    struct StopWatchdog {
      async::ContextPtr c;
      ~StopWatchdog() { c->Cancel(); }
    } stop{watchdog};
    std::vector<net::ConnPtr> lagging;
    for (int i = 0; i < kLagging; ++i) {
      KIT_CO_ASSIGN_OR_RETURN(auto s, co_await Get(*h2, port, "/big"));
      lagging.push_back(std::move(s));
    }
    // Time for the lagging streams' windows to fill.
    (void)co_await async::Sleep(Context::Background(), std::chrono::milliseconds(500));
    KIT_CO_ASSIGN_OR_RETURN(auto fast, co_await Get(*h2, port, "/big"));
    KIT_CO_ASSIGN_OR_RETURN(auto got, co_await ReadAll(*fast));
    if (got != body) co_return Fail(Errorf("the stream read alone got {} bytes", got.size()));
    for (auto& s : lagging) {
      KIT_CO_ASSIGN_OR_RETURN(auto late, co_await ReadAll(*s));
      if (late != body) co_return Fail(Errorf("a lagging stream got {} bytes", late.size()));
    }
    h2->Close();
    co_return Ok();
  });
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*peer)->Log();
}

}  // namespace
}  // namespace kit::http
