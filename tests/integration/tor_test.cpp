// The "tor" outbound with Debian's tor inside a whole platform instance. A Tor circuit needs the
// Internet, which tests do not have, so the outbound's dialer here ends at a "block" outbound:
// tor starts with a private data directory, is configured through its control port, sends its
// relay connections through the outbound's upstream proxy, and the bootstrap ends with tor's
// warning. The upstream proxy serves only the credentials made for it.
#include "pelorix/protocol/tor/tor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kit/async/runtime.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/protocol/block/block.h"
#include "tests/support/command.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::ProxyInstance;

const auto kRegistries = qv::testing::RegistriesWith(
    {&pelorix::protocol::tor::RegisterOutbound, &pelorix::protocol::block::RegisterOutbound});

// A tor outbound whose own connections end at a block outbound; `fields` are added as they are.
std::string Outbounds(const std::string& fields) {
  return R"({"type":"block","tag":"nowhere"},{"type":"tor","tag":"proxy","detour":"nowhere")" +
         (fields.empty() ? "" : "," + fields) + "}";
}

class TorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::HaveProgram("tor")) GTEST_SKIP() << "needs tor";
    auto dir = qv::testing::TempDir::Create("qv-tor");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  fs::path Dir() const { return dir_->Path(); }

  std::optional<qv::testing::TempDir> dir_;
};

// With its data directory given: the torrc there is kept as it is, tor starts, takes its upstream
// proxy (a torrc entry naming another one is ignored), sends its relay connections through it,
// and without a way out the bootstrap ends at its time limit with tor's warning.
TEST_F(TorTest, BootstrapWithoutNetworkEndsWithTorsWarning) {
  const fs::path data = Dir() / "data";
  fs::create_directories(data);
  std::ofstream(data / "torrc") << "# kept\n";
  auto instance = ProxyInstance::Start(
      Outbounds(R"("data_directory":")" + data.string() +
                R"(","torrc":{"Socks5Proxy":"192.0.2.1:1","ConnectionPadding":"0"})"),
      kRegistries, false);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto* tor = dynamic_cast<pelorix::protocol::tor::Outbound*>((*instance)->Proxy().get());
  ASSERT_NE(tor, nullptr);
  constexpr auto kLimit = std::chrono::seconds(15);
  tor->SetBootstrapTimeout(kLimit);
  const auto started = std::chrono::steady_clock::now();
  auto st = (*instance)->Box().Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().find("Failing bootstrapping, Tor warning: ") !=
              std::string::npos)
      << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + std::chrono::seconds(10));
  std::ifstream torrc(data / "torrc");
  std::stringstream text;
  text << torrc.rdbuf();
  EXPECT_EQ(text.str(), "# kept\n");
  // tor kept its state there.
  EXPECT_TRUE(fs::exists(data / "cached-certs") || fs::exists(data / "state") ||
              fs::exists(data / "lock"));
}

// A torrc option tor does not know fails the start, naming it; with no data directory, tor runs
// in a temporary one under TMPDIR, which is gone once the outbound has closed.
TEST_F(TorTest, RejectedOptionAndTemporaryDataDirectory) {
  const fs::path tmp = Dir() / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto instance =
      ProxyInstance::Start(Outbounds(R"("torrc":{"QvNoSuchOption":"1"})"), kRegistries, false);
  if (saved.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = (*instance)->Box().Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("set QvNoSuchOption=1: 552 "), std::string::npos)
      << st.error().Message();
  instance->reset();
  // tor is reaped and its folder removed in the background.
  bool empty = false;
  for (int i = 0; i < 100 && !empty; ++i) {
    empty = fs::is_empty(tmp);
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(empty);
}

// Talks SOCKS5 to 127.0.0.1:`port`: offers `method` (0: none, 2: user name and password) and,
// for 2, sends `user` and `password`. Returns the bytes the listener answered.
std::string SocksGreeting(uint16_t port, uint8_t method, const std::string& user = "",
                          const std::string& password = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out = {5, 1, static_cast<char>(method)};
  if (method == 2) {
    out += std::string{1, static_cast<char>(user.size())} + user +
           std::string(1, static_cast<char>(password.size())) + password;
  }
  (void)::write(fd, out.data(), out.size());
  std::string got;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() >= (method == 2 ? 4u : 2u)) break;
  }
  ::close(fd);
  return got;
}

// The upstream proxy only serves the credentials made for this outbound.
TEST(TorProxyListenerTest, ServesOnlyItsOwnCredentials) {
  auto instance = ProxyInstance::Start(Outbounds(""), kRegistries, false);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto* tor = dynamic_cast<pelorix::protocol::tor::Outbound*>((*instance)->Proxy().get());
  ASSERT_NE(tor, nullptr);
  const auto& proxy = tor->Proxy();
  EXPECT_EQ(proxy->Username().size(), 128u);
  EXPECT_EQ(proxy->Password().size(), 128u);
  EXPECT_NE(proxy->Username(), proxy->Password());
  ASSERT_TRUE(proxy->Start(kit::async::Runtime::Global().ExecutorAt(0)));
  const uint16_t port = proxy->Port();
  ASSERT_NE(port, 0);
  // No authentication offered: no acceptable method.
  EXPECT_EQ(SocksGreeting(port, 0), std::string("\x05\xff", 2));
  // A wrong password: refused.
  const std::string wrong = SocksGreeting(port, 2, proxy->Username(), "x");
  ASSERT_GE(wrong.size(), 4u);
  EXPECT_NE(wrong[3], 0);
  // Its own credentials: accepted.
  EXPECT_EQ(SocksGreeting(port, 2, proxy->Username(), proxy->Password()),
            std::string("\x05\x02\x01\x00", 4));
  proxy->Close();
}

}  // namespace
