// curl fetches a large file from nginx through a TCP forwarder built on kit::net::Relay.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/sanitizer.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "tests/support/generated.h"
#include "tests/support/nginx.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace {

using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::Task;
using qv::testing::TempDir;

#if defined(KIT_SANITIZE_THREAD)
// The thread sanitizer slows the transfer, so its build moves 32u << 20 = 33554432 bytes, an
// eighth of the other size.
constexpr size_t kFileSize = 32u << 20;
#else
constexpr size_t kFileSize = 256u << 20;
#endif

using qv::testing::Hex;
using qv::testing::WriteGenerated;

using qv::testing::FileSha256;

// A TCP forwarder: every accepted connection is relayed to `upstream` on its own loop.
class Forwarder {
 public:
  // Only stores its arguments; nothing listens until Start(). The runtime is kept by reference, so
  // it has to outlive the forwarder.
  Forwarder(kit::async::Runtime& rt, Socksaddr upstream, bool splice)
      : rt_(rt), upstream_(std::move(upstream)), splice_(splice) {}

  // Binds loopback port 0, so the system picks a free port, which Addr() reports afterwards. ln_
  // is set before AcceptLoop() is spawned because that loop reads it.
  kit::Status Start() {
    auto ln = kit::net::ListenTcp(rt_.ExecutorAt(0), Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    if (!ln) return kit::Fail(ln.error());
    ln_ = *ln;
    kit::async::Spawn(rt_.ExecutorAt(0), AcceptLoop());
    return kit::Ok();
  }
  // Closes just the listener, not the connections already being relayed. The null check covers a
  // Start() that could not listen.
  void Stop() {
    if (ln_) ln_->Close();
  }
  Socksaddr Addr() const { return ln_->Addr(); }
  uint64_t Down() const { return down_; }
  kit::Status LastStatus() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      // The loop is picked before the accept, so the connection is accepted for the same loop that
      // Serve() then runs on.
      auto loop = rt_.NextExecutor();
      auto c = co_await ln_->Accept(loop);
      // A failed accept, whatever its cause, ends the loop and is not recorded in last_.
      if (!c) co_return;
      kit::async::Spawn(loop, Serve(*c));
    }
  }

  Task<void> Serve(ConnPtr in) {
    auto ctx = kit::async::Context::Background();
    auto out = co_await kit::net::DialTcp(ctx, upstream_);
    if (!out) {
      // Relay() is not reached on this path, so the accepted side is closed here.
      in->Close();
      Record(kit::Fail(out.error()));
      co_return;
    }
    kit::net::RelayOptions o;
    o.allow_splice = splice_;
    // The accepted side goes to Relay() as its first argument, so a_to_b is false for bytes from
    // nginx to curl. The callback captures this, so the forwarder must outlive its relays.
    o.on_bytes = [this](bool a_to_b, size_t n) {
      if (!a_to_b) down_ += n;
    };
    Record(co_await kit::net::Relay(in, *out, o));
  }

  // Keeps the latest failure. A later success does not erase it, so one bad connection among
  // several still shows.
  void Record(kit::Status st) {
    std::lock_guard lock(mu_);
    if (!st) last_ = st;
  }

  kit::async::Runtime& rt_;
  Socksaddr upstream_;
  bool splice_;
  kit::net::TcpListenerPtr ln_;
  // Atomic because relays on different loops may add to it while the test thread reads it.
  std::atomic<uint64_t> down_{0};
  std::mutex mu_;
  kit::Status last_;
};

struct Case {
  bool splice;
  size_t loops;
};

class RelayIntegrationTest : public ::testing::TestWithParam<Case> {};

TEST_P(RelayIntegrationTest, CurlFetchesLargeFileFromNginxThroughRelay) {
  if (!qv::testing::HaveProgram("nginx") || !qv::testing::HaveProgram("curl")) {
    GTEST_SKIP() << "needs nginx and curl";
  }
  qv::testing::NginxSite site;
  site.http = "  sendfile on;\n";
  site.server = "    root {dir}/www;\n";
  auto peer_result = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(peer_result) << peer_result.error().Message();
  auto& peer = *peer_result;
  const std::string www = peer->Dir() / "www";
  std::filesystem::create_directories(www);
  // nginx's workers drop root rights; they must be able to read the content.
  namespace fs = std::filesystem;
  fs::permissions(peer->Dir().Path(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  const std::string want = WriteGenerated(www + "/big.bin", kFileSize);

  kit::async::Runtime rt(GetParam().loops);
  Forwarder fwd(rt, Socksaddr(kit::net::IpAddr::Loopback4(), peer->Port()), GetParam().splice);
  // Stops the loops before the forwarder goes, also when an assertion ends the test early.
  struct StopLoops {
    kit::async::Runtime& rt;
    // stop_loops is declared after fwd and so destroyed before it. On a full run this is the
    // second Stop(), after the explicit one at the end of the test.
    ~StopLoops() { rt.Stop(); }
  } stop_loops{rt};
  ASSERT_TRUE(fwd.Start());

  auto out_dir = TempDir::Create("qv-curl");
  ASSERT_TRUE(out_dir);
  const std::string out = *out_dir / "big.bin";
  auto curl = qv::testing::RunCommand(
      {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--output", out,
       fmt::format("http://{}/big.bin", fwd.Addr().ToString())});
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->exit_code, 0) << curl->output << "\n" << peer->Log();
  std::error_code ec;
  // With an error code, file_size returns the largest uintmax_t for an absent file instead of
  // throwing, so the comparison simply fails.
  EXPECT_EQ(std::filesystem::file_size(out, ec), kFileSize);
  EXPECT_EQ(FileSha256(out), want);
  EXPECT_GT(fwd.Down(), kFileSize);  // the body and nginx's response header
  // The status is read last, once the loops have stopped, so that no relay is still about to
  // record a failure.
  fwd.Stop();
  rt.Stop();
  EXPECT_TRUE(fwd.LastStatus()) << fwd.LastStatus().error().Message();
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayIntegrationTest,
                         ::testing::Values(Case{true, 1}, Case{true, 4}, Case{false, 1},
                                           Case{false, 4}),
                         [](const auto& info) {
                           // Gives names such as Splice4Loops and Copy1Loops; gtest accepts only
                           // letters, digits and underscores here.
                           return std::string(info.param.splice ? "Splice" : "Copy") +
                                  std::to_string(info.param.loops) + "Loops";
                         });

}  // namespace
