// The "ssh" outbound against Debian's sshd on loopback, inside a whole platform instance: curl
// talks SOCKS to a mixed inbound whose route ends at the outbound, which forwards through
// "direct-tcpip" channels of one shared SSH connection to nginx. sshd runs in a mount namespace
// of its own in which /etc is the test's copy, so that root has a password known to the test
// and the machine's own accounts stay untouched.
#include "pelorix/protocol/ssh/ssh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <shadow.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/import/import.h"
#include "app/state/settings.h"
#include "app/state/state.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "kit/net/wrapper.h"
#include "tests/support/app_instance.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/peer.h"
#include "tests/support/peers_suite.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/sshd.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::ProxyInstance;

constexpr const char* kPassword = "ssh-test-password";
constexpr const char* kPassphrase = "ssh-test-passphrase";

const auto kRegistries = qv::testing::RegistriesWith({&pelorix::protocol::ssh::RegisterOutbound});

// Host keys of each type, the client's keys, and the account files sshd sees (root has the
// test's password), with the site the tests fetch through it.
class Keys {
 public:
  static kit::Status Start() {
    if (files_) return kit::Ok();
    for (const char* p : {"ss"}) {
      if (!qv::testing::HaveProgram(p)) return kit::Fail(kit::Error(std::string("needs ") + p));
    }
    KIT_TRY(FileSite::Start());
    KIT_ASSIGN_OR_RETURN(auto files, qv::testing::SshdFiles::Make(kPassword));
    files_ = files.release();
    // The Ed25519 user key again, protected by a passphrase.
    const std::string locked = (files_->Dir() / "client_ed25519_locked").string();
    std::filesystem::copy_file(files_->PrivateKeyPath("ed25519"), locked);
    KIT_TRY(qv::testing::RunChecked(
        {"ssh-keygen", "-q", "-p", "-P", "", "-N", kPassphrase, "-f", locked}));
    return kit::Ok();
  }
  static void Stop() {
    delete files_;
    files_ = nullptr;
    FileSite::Stop();
  }
  static const qv::testing::SshdFiles& Files() { return *files_; }
  static std::string PublicLine(const std::string& name) { return files_->PublicLine(name); }
  static std::string PrivateKey(const std::string& type) { return files_->PrivateKey(type); }
  static std::string PrivateKeyPath(const std::string& type) {
    return files_->PrivateKeyPath(type);
  }

 private:
  static inline qv::testing::SshdFiles* files_ = nullptr;
};

// sshd on `port` (0: a free one) with every host key.
kit::Result<std::unique_ptr<Peer>> StartSshd(uint16_t port = 0) {
  return qv::testing::StartSshd(Keys::Files(), port);
}

using qv::testing::JsonString;

// The outbound's JSON object (tag "proxy") for sshd on `port`; `fields` are added as they are.
const auto Outbound = qv::testing::SshOutbound;

std::string HostKey(const std::string& type) {
  return R"("host_key":[)" + JsonString(Keys::PublicLine(type)) + "]";
}

std::string Proxy(const ProxyInstance& instance) {
  return qv::testing::SocksProxy(instance.Port());
}

// The first 64 KiB of the big file through `proxy`.
kit::Status FetchSome(const std::string& proxy) {
  return qv::testing::CurlThrough(proxy, {"--max-time", "30", "--range", "0-65535", "--output",
                                          "/dev/null", FileSite::Url("/big.bin")});
}

// Dials `destination` through the instance's outbound and returns the error text (empty when
// the dial succeeded).
std::string DialError(const ProxyInstance& instance, const kit::net::Socksaddr& destination) {
  auto proxy = instance.Proxy();
  auto r = kit::async::RunSync(kit::async::Context::Background(),
                               [&]() -> kit::async::Task<kit::Result<kit::net::ConnPtr>> {
                                 co_return co_await proxy->DialContext(
                                     kit::async::Context::Background(), "tcp", destination);
                               });
  if (r) {
    (*r)->Close();
    return "";
  }
  return r.error().Message();
}

// Established TCP connections from this machine to sshd's port.
int ConnectionsTo(uint16_t port) {
  auto out = qv::testing::RunChecked(
      {"ss", "-Htn", "state", "established", "dst", "127.0.0.1:" + std::to_string(port)});
  if (!out) return -1;
  int n = 0;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ++n;
  }
  return n;
}

template <class Base>
using SshSuite = qv::testing::PeersSuite<Base, &Keys::Start, &Keys::Stop>;

struct AuthCase {
  std::string name;
  std::string host_key_type;  // the key the profile pins
  // The profile's host key algorithms; empty: the pinned key's kind.
  std::string algorithm;
  // The outbound's authentication fields.
  std::function<std::string()> auth;
};

class SSHAuthTest : public SshSuite<::testing::TestWithParam<AuthCase>> {};
class SSHOutboundTest : public SshSuite<::testing::Test> {};

// Each host key type and each kind of user key logs in to sshd as Debian configures it (no
// SHA-1 signatures) and carries a connection.
TEST_P(SSHAuthTest, LogsInAndForwards) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  const auto& c = GetParam();
  const std::string algorithms =
      c.algorithm.empty() ? "" : R"(,"host_key_algorithms":[")" + c.algorithm + R"("])";
  auto instance = ProxyInstance::Start(
      Outbound((*sshd)->Port(), HostKey(c.host_key_type) + algorithms + "," + c.auth()),
      kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = FetchSome(Proxy(**instance));
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*sshd)->Log();
  auto* ssh = dynamic_cast<pelorix::protocol::ssh::Outbound*>((*instance)->Proxy().get());
  ASSERT_NE(ssh, nullptr);
  auto session = ssh->Current();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(
      pelorix::protocol::ssh::Describe(session->ServerKey()),
      Keys::PublicLine(c.host_key_type).substr(0, Keys::PublicLine(c.host_key_type).rfind(' ')));
}

// Other programs (and other tests) change the machine's accounts while sshd runs: useradd,
// userdel and passwd put a new /etc/shadow in place by a rename, which this test does as they
// do (under the account files' lock, keeping owner and mode). sshd must still see the test's
// accounts, so the password login goes on working.
TEST_F(SSHOutboundTest, PasswordLoginOutlivesTheMachinesAccountsChanging) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  ASSERT_EQ(::lckpwdf(), 0);
  auto replaced = qv::testing::RunChecked(
      {"sh", "-c", "cp -p /etc/shadow /etc/shadow.qv-ssh && mv /etc/shadow.qv-ssh /etc/shadow"});
  ::ulckpwdf();
  ASSERT_TRUE(replaced) << replaced.error().Message();
  auto instance = ProxyInstance::Start(
      Outbound((*sshd)->Port(),
               HostKey("ed25519") + R"(,"password":")" + std::string(kPassword) + "\""),
      kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = FetchSome(Proxy(**instance));
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*sshd)->Log();
}

std::string KeyAuth(const std::string& type) {
  return R"("private_key":)" + JsonString(Keys::PrivateKey(type));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SSHAuthTest,
    ::testing::Values(
        AuthCase{"Ed25519Password", "ed25519", "ssh-ed25519",
                 [] { return std::string(R"("password":")") + kPassword + "\""; }},
        AuthCase{"Ed25519Key", "ed25519", "", [] { return KeyAuth("ed25519"); }},
        AuthCase{"Ed25519KeyWithPassphrase", "ed25519", "",
                 [] {
                   return KeyAuth("ed25519_locked") + R"(,"private_key_passphrase":")" +
                          kPassphrase + "\"";
                 }},
        AuthCase{"EcdsaKey", "ecdsa", "ecdsa-sha2-nistp256", [] { return KeyAuth("ecdsa"); }},
        AuthCase{"RsaKey", "rsa", "", [] { return KeyAuth("rsa"); }},
        AuthCase{"RsaHostEcdsaKey", "rsa", "rsa-sha2-256", [] { return KeyAuth("ecdsa"); }},
        // The password is tried first; when the server refuses it, the key logs in. "ssh-rsa"
        // names the key kind, which signs with SHA-2.
        AuthCase{"RsaWrongPasswordThenKey", "rsa", "ssh-rsa",
                 [] {
                   return R"("password":"wrong","private_key_path":")" +
                          Keys::PrivateKeyPath("rsa") + "\"";
                 }}),
    [](const auto& info) { return info.param.name; });

// A pass-through layer that hides the socket under it, as a TLS stream or a detour does.
class Opaque final : public kit::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
};

// The session runs over any stream, a kernel socket or a layer that hides it; a whole file
// crosses a channel either way.
TEST_F(SSHOutboundTest, SessionRunsOverAnyStream) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  for (const bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque stream" : "socket");
    auto got = kit::async::RunSync(
        kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<size_t>> {
          const kit::net::Socksaddr server(kit::net::IpAddr::Loopback4(), (*sshd)->Port());
          KIT_CO_ASSIGN_OR_RETURN(
              kit::net::ConnPtr tcp,
              co_await kit::net::DialTcp(kit::async::Context::Background(), server));
          if (opaque) tcp = std::make_shared<Opaque>(tcp);
          pelorix::protocol::ssh::SessionConfig config;
          config.user = "root";
          config.private_key = Keys::PrivateKey("rsa");
          auto key = pelorix::protocol::ssh::ParseAuthorizedKey(Keys::PublicLine("rsa"));
          if (!key) co_return kit::Fail(key.error());
          config.host_keys.push_back(*key);
          config.host_key_algorithms = "ssh-rsa";
          KIT_CO_ASSIGN_OR_RETURN(
              auto session, co_await pelorix::protocol::ssh::Handshake(
                                tcp, config, kit::net::Clock::now() + std::chrono::seconds(20)));
          KIT_CO_ASSIGN_OR_RETURN(auto ch,
                                  co_await session->OpenChannel("127.0.0.1", FileSite::Port()));
          const std::string request = "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
          KIT_CO_TRY(co_await ch->Write(std::as_bytes(std::span(request))));
          std::vector<std::byte> buf(256 * 1024);
          size_t total = 0;
          for (;;) {
            auto n = co_await ch->Read(buf);
            if (!n) {
              if (kit::Is(n.error(), kit::ErrEOF)) break;
              co_return kit::Fail(n.error());
            }
            total += *n;
          }
          ch->Close();
          session->Close();
          co_return total;
        });
    ASSERT_TRUE(got) << got.error().Message() << "\n" << (*sshd)->Log();
    // The file and the response's header.
    EXPECT_GT(*got, qv::testing::kBigFileSize);
    EXPECT_LT(*got, qv::testing::kBigFileSize + 4096);
  }
}

// A channel read on a loop other than the session's: the data crosses whole, and a read waiting
// there ends at its deadline (set before it, or moved while it waits) and at Close from another
// thread, each at once rather than when the test gives up on it.
TEST_F(SSHOutboundTest, ChannelReadOnAnotherLoop) {
  using kit::async::Task;
  using std::chrono::steady_clock;
  using namespace std::chrono_literals;
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  kit::async::Runtime runtime(2);
  const auto session_loop = runtime.ExecutorAt(0), reader_loop = runtime.ExecutorAt(1);
  auto bg = kit::async::Context::Background();
  auto session = kit::async::RunSync(
      bg,
      [&]() -> Task<kit::Result<pelorix::protocol::ssh::SessionPtr>> {
        const kit::net::Socksaddr server(kit::net::IpAddr::Loopback4(), (*sshd)->Port());
        KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr tcp, co_await kit::net::DialTcp(bg, server));
        pelorix::protocol::ssh::SessionConfig config;
        config.user = "root";
        config.private_key = Keys::PrivateKey("ed25519");
        config.accept_any_host_key = true;
        co_return co_await pelorix::protocol::ssh::Handshake(tcp, config,
                                                             kit::net::Clock::now() + 20s);
      },
      session_loop);
  ASSERT_TRUE(session) << session.error().Message();
  auto open = [&] {
    return kit::async::RunSync(
        bg,
        [&]() -> Task<kit::Result<kit::net::ConnPtr>> {
          co_return co_await (*session)->OpenChannel("127.0.0.1", FileSite::Port());
        },
        reader_loop);
  };
  {
    auto ch = open();
    ASSERT_TRUE(ch) << ch.error().Message();
    auto got = kit::async::RunSync(
        bg,
        [&]() -> Task<kit::Result<size_t>> {
          const std::string request = "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
          KIT_CO_TRY(co_await (*ch)->Write(std::as_bytes(std::span(request))));
          std::vector<std::byte> buf(64 * 1024);
          size_t total = 0;
          for (;;) {
            auto n = co_await (*ch)->Read(buf);
            if (!n) {
              if (kit::Is(n.error(), kit::ErrEOF)) co_return total;
              co_return kit::Fail(n.error());
            }
            total += *n;
          }
        },
        reader_loop);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_GT(*got, qv::testing::kBigFileSize);
    EXPECT_LT(*got, qv::testing::kBigFileSize + 4096);
    (*ch)->Close();
  }
  struct WaitCase {
    std::string name;
    std::function<void(kit::net::Conn&)> before;  // on the reader's loop, before the read
    std::function<void(kit::net::Conn&)> during;  // on another thread while it waits
    const kit::Error& want;
  };
  const WaitCase cases[] = {
      {"deadline", [](kit::net::Conn& c) { c.SetReadDeadline(kit::net::Clock::now() + 200ms); },
       [](kit::net::Conn&) {}, kit::ErrTimeout},
      {"moved deadline", [](kit::net::Conn&) {},
       [](kit::net::Conn& c) { c.SetReadDeadline(kit::net::Clock::now()); }, kit::ErrTimeout},
      {"close", [](kit::net::Conn&) {}, [](kit::net::Conn& c) { c.Close(); }, kit::ErrClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = open();
    ASSERT_TRUE(ch) << ch.error().Message();
    const auto start = steady_clock::now();
    std::thread other([&] {
      std::this_thread::sleep_for(200ms);
      c.during(**ch);
    });
    // Given up on after 20 s: a read that was not woken fails the time bound below.
    auto r = kit::async::RunSync(
        kit::async::WithDeadline(bg, start + 20s),
        [&]() -> Task<kit::Result<size_t>> {
          c.before(**ch);
          std::vector<std::byte> buf(1024);
          co_return co_await (*ch)->Read(buf);
        },
        reader_loop);
    other.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(kit::Is(r.error(), c.want)) << r.error().Message();
    EXPECT_LT(steady_clock::now() - start, 10s);
    (*ch)->Close();
  }
  (*session)->Close();
}

// 100 MiB each way keep every byte, and 50 simultaneous channels share one SSH connection.
TEST_F(SSHOutboundTest, ManyChannelsShareOneConnectionAndKeepEveryByte) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto instance = ProxyInstance::Start(
      Outbound((*sshd)->Port(), HostKey("ed25519") + R"(,"password":")" + kPassword + "\""),
      kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  const std::string proxy = Proxy(**instance);

  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  std::string first_error;
  std::mutex mu;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      if (auto st = FetchSome(proxy); !st) {
        std::lock_guard lock(mu);
        if (failed++ == 0) first_error = st.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << first_error << "\n" << (*sshd)->Log();
  EXPECT_EQ(ConnectionsTo((*sshd)->Port()), 1);

  auto st = qv::testing::TransferThrough(proxy, "ssh");
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*sshd)->Log();
  EXPECT_EQ(ConnectionsTo((*sshd)->Port()), 1);
}

// When sshd goes away, the next dials open a new SSH connection to its successor.
TEST_F(SSHOutboundTest, ReconnectsAfterTheServerRestarts) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  const uint16_t port = (*sshd)->Port();
  auto instance = ProxyInstance::Start(
      Outbound(port, HostKey("ed25519") + R"(,"password":")" + kPassword + "\""), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  const std::string proxy = Proxy(**instance);
  ASSERT_TRUE(FetchSome(proxy));
  sshd->reset();
  auto again = StartSshd(port);
  ASSERT_TRUE(again) << again.error().Message();
  // A dial may still meet the connection that just ended; the one after it connects anew.
  kit::Status st = FetchSome(proxy);
  if (!st) st = FetchSome(proxy);
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*again)->Log();
  EXPECT_EQ(ConnectionsTo(port), 1);
}

// What the server presents and what the profile names must agree before any password goes out;
// refusals name the key the server showed.
TEST_F(SSHOutboundTest, RefusesWhatItCannotTrust) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  const std::string server_key = Keys::PublicLine("ed25519");
  const std::string shown = server_key.substr(0, server_key.rfind(' '));
  const std::string password = std::string(R"("password":")") + kPassword + "\"";
  const std::string ed_only = R"("host_key_algorithms":["ssh-ed25519"],)";
  const std::string rsa_key = Keys::PublicLine("rsa");
  const std::string rsa_shown = rsa_key.substr(0, rsa_key.rfind(' '));
  const std::pair<std::string, std::string> cases[] = {
      {ed_only + R"("host_key":[)" + JsonString(Keys::PublicLine("client_ed25519")) + "]," +
           password,
       "connect to ssh server: ssh: handshake failed: host key mismatch, server send " + shown},
      // A pinned RSA key that is not the server's: the server's RSA key is checked (over SHA-2
      // signatures) and refused.
      {R"("host_key_algorithms":["ssh-rsa"],"host_key":[)" +
           JsonString(Keys::PublicLine("client_rsa")) + "]," + password,
       "connect to ssh server: ssh: handshake failed: host key mismatch, server send " + rsa_shown},
      {ed_only + password,
       "connect to ssh server: ssh: handshake failed: no host key is configured, server send " +
           shown},
      {HostKey("ed25519") + R"(,"password":"wrong")",
       "connect to ssh server: ssh: handshake failed: ssh: unable to authenticate, attempted "
       "methods [none password], no supported methods remain"},
  };
  const kit::net::Socksaddr target(kit::net::IpAddr::Loopback4(), FileSite::Port());
  for (const auto& [fields, error] : cases) {
    auto instance = ProxyInstance::Start(Outbound((*sshd)->Port(), fields), kRegistries);
    ASSERT_TRUE(instance) << instance.error().Message();
    EXPECT_EQ(DialError(**instance, target), error) << fields;
  }
  // Accepting any key is a choice the profile makes explicitly.
  auto any = ProxyInstance::Start(
      Outbound((*sshd)->Port(), ed_only + R"("accept_any_host_key":true,)" + password),
      kRegistries);
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(DialError(**any, target), "");
  // A destination the server cannot reach is the server's refusal.
  EXPECT_TRUE(DialError(**any, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 1))
                  .starts_with("ssh: rejected: "));
}

// The profile's "client_version" is the identification string on the wire: sshd logs it.
TEST_F(SSHOutboundTest, SendsTheProfilesClientVersion) {
  auto sshd = qv::testing::StartSshd(Keys::Files(), 0, "LogLevel DEBUG1\n");
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto instance = ProxyInstance::Start(
      Outbound((*sshd)->Port(), HostKey("ed25519") + R"(,"password":")" + kPassword +
                                    R"(","client_version":"SSH-2.0-OpenSSH_7.4")"),
      kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  ASSERT_TRUE(FetchSome(Proxy(**instance)));
  EXPECT_NE((*sshd)->Log().find("remote software version OpenSSH_7.4"), std::string::npos)
      << (*sshd)->Log();
}

// Construction refuses what it cannot use, naming the field.
TEST(SSHOutboundOptions, ConstructionErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("host_key":["not a key"])", "parse host key ssh: no key found"},
      {R"("private_key_path":"/nonexistent/qv-ssh-key")", "read private key: open /nonexistent/"},
      {R"("private_key":"-----BEGIN CERTIFICATE-----")", "parse private key: ssh: no key found"},
  };
  for (const auto& [fields, error] : cases) {
    auto instance = ProxyInstance::Start(Outbound(22, fields), kRegistries, false);
    ASSERT_FALSE(instance) << fields;
    EXPECT_NE(instance.error().Message().find(error), std::string::npos)
        << instance.error().Message();
  }
  // Port 0 means 22 and an empty user means root; no packet connections.
  auto instance = ProxyInstance::Start(
      R"({"type":"ssh","tag":"proxy","server":"127.0.0.1","accept_any_host_key":true})",
      kRegistries, false);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto* ssh = dynamic_cast<pelorix::protocol::ssh::Outbound*>((*instance)->Proxy().get());
  ASSERT_NE(ssh, nullptr);
  EXPECT_EQ(ssh->Server().Port(), 22);
  EXPECT_EQ(ssh->Config().user, "root");
  EXPECT_TRUE(ssh->Config().client_version.starts_with("SSH-2.0-OpenSSH_"));
  auto proxy = (*instance)->Proxy();
  auto packet =
      kit::async::RunSync(kit::async::Context::Background(),
                          [&]() -> kit::async::Task<kit::Result<kit::net::PacketConnPtr>> {
                            co_return co_await proxy->ListenPacket(
                                kit::async::Context::Background(),
                                kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 53));
                          });
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().Message(), "invalid argument");
}

// The whole program's way: a platform document with an SSH outbound imported as the app imports
// subscriptions, the configuration the app writes for it by default (mixed mode), an instance with
// the program's own registries.
TEST_F(SSHOutboundTest, ImportedProfileCarriesTrafficInMixedMode) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  const std::string doc =
      R"({"outbounds":[{"type":"ssh","tag":"SSH","server":"127.0.0.1","server_port":)" +
      std::to_string((*sshd)->Port()) + R"(,"user":"root","password":")" + kPassword + R"(",)" +
      HostKey("ed25519") + "}]}";
  auto profiles = app::parseRawDepth(doc, 0);
  ASSERT_TRUE(profiles) << profiles.error().Message();
  ASSERT_EQ(profiles->profiles.size(), 1u);
  auto instance = qv::testing::AppInstance::Build(profiles->profiles.front());
  ASSERT_TRUE(instance) << instance.error().Message();
  auto started = (*instance)->Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto st = qv::testing::TransferThrough(qv::testing::SocksProxy((*instance)->MixedPort()),
                                         "ssh-app", false);
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*sshd)->Log();
}

// A SOCKS5 request (no authentication) to the mixed port on loopback: `command` (1 CONNECT,
// 3 UDP ASSOCIATE) for 192.0.2.53:53. The socket stays open for what follows the reply.
class Socks5Request {
 public:
  Socks5Request(uint16_t port, uint8_t command) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = std::string("\x05\x01\x00", 3) +
                                std::string{5, static_cast<char>(command), 0, 1} +
                                std::string("\xc0\x00\x02\x35\x00\x35", 6);
    if (!Send(request)) return;
    const std::string method = Read(2);
    if (method != std::string("\x05\x00", 2)) return;
    const std::string head = Read(4);  // version, reply, reserved, address type
    if (head.size() != 4) return;
    reply_ = static_cast<uint8_t>(head[1]);
    (void)Read(head[3] == 4 ? 18 : 6);  // the bound address and port
  }
  ~Socks5Request() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The server's reply code; 0xff when no reply came.
  uint8_t Reply() const { return reply_; }
  bool Send(const std::string& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly `n` bytes, or fewer when the stream ended or stalled.
  std::string Read(size_t n) {
    std::string out;
    char buf[512];
    while (out.size() < n) {
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint8_t reply_ = 0xff;
};

// The app's own configuration with its default UDP remote DNS server (here unbound on
// loopback) behind an SSH server, which carries no UDP: DNS goes to the same server over TCP
// through sshd, and a SOCKS UDP association, which could only be dropped, is refused with the
// reply for an unsupported command.
TEST_F(SSHOutboundTest, RemoteDnsGoesOverTcpAndUdpAssociationsAreRefused) {
  auto sshd = StartSshd();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  const std::string doc =
      R"({"outbounds":[{"type":"ssh","tag":"SSH","server":"127.0.0.1","server_port":)" +
      std::to_string((*sshd)->Port()) + R"(,"user":"root","password":")" + kPassword + R"(",)" +
      HostKey("ed25519") + "}]}";
  auto profiles = app::parseRawDepth(doc, 0);
  ASSERT_TRUE(profiles) << profiles.error().Message();
  const std::string dns = "127.0.0.1:" + std::to_string((*unbound)->Port());
  auto instance = qv::testing::AppInstance::Build(profiles->profiles.front(),
                                                  [&dns](app::Settings& s) { s.remoteDns = dns; });
  ASSERT_TRUE(instance) << instance.error().Message();
  ASSERT_NE((*instance)->Config().find(R"("type":"udp")"), std::string::npos)
      << (*instance)->Config();
  auto started = (*instance)->Start();
  ASSERT_TRUE(started) << started.error().Message();

  // A query to port 53 is answered by the platform's DNS router, whose remote server is asked.
  Socks5Request connect((*instance)->MixedPort(), 1);
  ASSERT_EQ(connect.Reply(), 0);
  const std::string query = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                            std::string(
                                "\x01"
                                "a"
                                "\x04"
                                "test"
                                "\x07"
                                "example"
                                "\x00",
                                16) +
                            std::string("\x00\x01\x00\x01", 4);
  ASSERT_TRUE(connect.Send(std::string{0, static_cast<char>(query.size())} + query));
  const std::string length = connect.Read(2);
  ASSERT_EQ(length.size(), 2u) << (*sshd)->Log();
  const size_t n = (static_cast<uint8_t>(length[0]) << 8) | static_cast<uint8_t>(length[1]);
  EXPECT_TRUE(qv::testing::IsTestAnswer(connect.Read(n))) << (*sshd)->Log();

  Socks5Request associate((*instance)->MixedPort(), 3);
  EXPECT_EQ(associate.Reply(), 0x07);
}

}  // namespace
