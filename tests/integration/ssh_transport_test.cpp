// The SSH client's own transport. The engine, driven here by a plain socket and a clock of the
// test's own, against Debian's sshd restricted to each key exchange, cipher, MAC and host key
// algorithm in turn, with rekeying and keep-alives; then the session over hostile servers
// (tests/support/ssh_hostile_server.py, written from the RFCs), each of which must end within
// its bound without the client's memory growing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/protocol/ssh/engine.h"
#include "pelorix/protocol/ssh/session.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/sshd.h"

namespace {

namespace ssh = pelorix::protocol::ssh;
using namespace std::chrono_literals;

// The engine's events, and the data each channel received (given back to its window at once).
// Every other data packet is decrypted straight into a place given here, so that both ways of
// taking data run with every cipher.
class Events final : public ssh::Engine::Io {
 public:
  ssh::Engine* engine = nullptr;
  bool ready = false;
  std::map<uint32_t, kit::Status> opened;
  std::map<uint32_t, std::string> data;
  std::set<uint32_t> eof, closed;
  int placed = 0;  // packets decrypted into `place`
  std::string place;
  bool give_place = false;

  std::span<uint8_t> ChannelDataSpace(uint32_t, size_t n) override {
    give_place = !give_place;
    if (!give_place) return {};
    place.assign(n, '\0');
    return {reinterpret_cast<uint8_t*>(place.data()), n};
  }
  void ChannelDataPlaced(uint32_t id, size_t n) override {
    if (n == 0) return;
    ++placed;
    OnChannelData(id, {reinterpret_cast<const uint8_t*>(place.data()), n});
  }

  void OnReady() override { ready = true; }
  void OnChannelOpen(uint32_t id, kit::Status st) override { opened.emplace(id, std::move(st)); }
  void OnChannelData(uint32_t id, std::span<const uint8_t> d) override {
    data[id].append(reinterpret_cast<const char*>(d.data()), d.size());
    engine->Consumed(id, d.size());
  }
  void OnChannelEof(uint32_t id) override { eof.insert(id); }
  void OnChannelClosed(uint32_t id) override { closed.insert(id); }
  void OnSendable() override {}
};

// An engine on a non-blocking socket to 127.0.0.1:`port`.
class Driver {
 public:
  Driver(uint16_t port, ssh::EngineConfig config) : engine_(std::move(config), events_) {
    events_.engine = &engine_;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    engine_.Start(now);
  }
  ~Driver() { ::close(fd_); }

  // Moves bytes both ways until `done` holds, the engine fails or 20 s pass.
  bool Pump(const std::function<bool()>& done, bool read = true) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    ssh::Bytes more;
    while (connected_ && !engine_.Failed()) {
      engine_.TakeOutput(more);
      pending_.insert(pending_.end(), more.begin(), more.end());
      if (done() && pending_.empty()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, short((read ? POLLIN : 0) | (pending_.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, 20);
      if (p.revents & POLLOUT) {
        const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
        if (n > 0) pending_.erase(pending_.begin(), pending_.begin() + n);
      }
      if (read && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        std::span<uint8_t> space = engine_.InputSpace();
        const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
        if (n <= 0) {
          engine_.ReceivedEof();
          return false;
        }
        (void)engine_.Received(size_t(n), now);
      }
    }
    return false;
  }

  // Sends `payload` on channel `id` and waits until `want` bytes came back.
  bool Exchange(uint32_t id, const std::string& payload, size_t want) {
    size_t sent = 0;
    return Pump([&] {
      if (sent < payload.size()) {
        sent += engine_.Send(id, std::span(reinterpret_cast<const uint8_t*>(payload.data()) + sent,
                                           payload.size() - sent));
      }
      return sent == payload.size() && events_.data[id].size() >= want;
    });
  }

  ssh::Engine& engine() { return engine_; }
  Events& events() { return events_; }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

 private:
  Events events_;
  ssh::Engine engine_;
  int fd_ = -1;
  bool connected_ = false;
  std::vector<uint8_t> pending_;
};

// A TCP echo server on loopback for one connection at a time, in a thread of its own.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[65536];
        for (;;) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class Files {
 public:
  static const qv::testing::SshdFiles* Get() {
    static const qv::testing::SshdFiles* files = []() -> qv::testing::SshdFiles* {
      if (!qv::testing::HaveProgram("/usr/sbin/sshd")) return nullptr;
      auto f = qv::testing::SshdFiles::Make();
      if (!f) return nullptr;
      // ECDSA host keys on the larger curves, which the common files do not have.
      for (const char* bits : {"384", "521"}) {
        const std::string path = ((*f)->Dir() / (std::string("host_ecdsa") + bits)).string();
        if (!qv::testing::RunChecked(
                {"ssh-keygen", "-q", "-t", "ecdsa", "-b", bits, "-N", "", "-f", path})) {
          return nullptr;
        }
      }
      return f->release();
    }();
    return files;
  }
};

ssh::EngineConfig ClientConfig(const std::string& version = "SSH-2.0-OpenSSH_8.9") {
  ssh::EngineConfig c;
  c.client_version = version;
  c.user = "root";
  auto key = ssh::UserKey::Load(Files::Get()->PrivateKey("ed25519"), "");
  EXPECT_TRUE(key) << key.error().Message();
  if (key) c.key = *key;
  c.accept_any_host_key = true;
  return c;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 131 + (i >> 12));
  return s;
}

struct AlgorithmCase {
  std::string name;
  std::string sshd;    // sshd's restricting lines
  std::string cipher;  // what must be negotiated
  std::string host_key_type;
};

class SshEngineTest : public ::testing::TestWithParam<AlgorithmCase> {};

// Every algorithm the client offers works with sshd: login, a channel, 1 MiB each way through an
// echo server, with the server renewing keys every 256 KiB and the client renewing them once by
// time in the middle of the transfer.
TEST_P(SshEngineTest, LogsInAndCarriesData) {
  const auto* files = Files::Get();
  if (!files) GTEST_SKIP() << "needs sshd";
  const auto& c = GetParam();
  std::string extra = c.sshd + "RekeyLimit 256K\n";
  for (const char* bits : {"384", "521"}) {
    if (c.host_key_type == std::string("ecdsa-sha2-nistp") + bits) {
      extra += "HostKey " + (files->Dir() / (std::string("host_ecdsa") + bits)).string() + "\n";
    }
  }
  auto sshd = qv::testing::StartSshd(*files, 0, extra);
  ASSERT_TRUE(sshd) << sshd.error().Message();
  Echo echo;
  Driver d((*sshd)->Port(), ClientConfig());
  ASSERT_TRUE(d.Pump([&] { return d.engine().Ready(); })) << d.engine().Error().Message() << "\n"
                                                          << (*sshd)->Log();
  EXPECT_EQ(d.engine().Cipher(), c.cipher);
  EXPECT_EQ(d.engine().ServerKey().type, c.host_key_type);
  auto id = d.engine().OpenChannel("127.0.0.1", echo.Port());
  ASSERT_TRUE(id);
  ASSERT_TRUE(d.Pump([&] { return d.events().opened.count(*id) > 0; }));
  ASSERT_TRUE(d.events().opened.at(*id));
  const std::string half = Pattern(512 * 1024);
  ASSERT_TRUE(d.Exchange(*id, half, half.size())) << d.engine().Error().Message();
  EXPECT_GT(d.events().placed, 0);
  d.now += ssh::kRekeyTime + 1s;
  ASSERT_TRUE(d.engine().OnTimer(d.now));
  ASSERT_TRUE(d.Exchange(*id, half, 2 * half.size())) << d.engine().Error().Message();
  EXPECT_EQ(d.events().data[*id], half + half);
  d.engine().CloseChannel(*id);
  ASSERT_TRUE(d.Pump([&] { return d.events().closed.count(*id) > 0; }));
  EXPECT_EQ(d.engine().Channels(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, SshEngineTest,
    ::testing::Values(
        AlgorithmCase{"Defaults", "", "aes128-gcm@openssh.com", "ssh-ed25519"},
        AlgorithmCase{"Curve25519LibsshChacha",
                      "KexAlgorithms curve25519-sha256@libssh.org\n"
                      "Ciphers chacha20-poly1305@openssh.com\n",
                      "chacha20-poly1305@openssh.com", "ssh-ed25519"},
        AlgorithmCase{"EcdhAes256Gcm",
                      "KexAlgorithms ecdh-sha2-nistp256\nCiphers aes256-gcm@openssh.com\n",
                      "aes256-gcm@openssh.com", "ssh-ed25519"},
        AlgorithmCase{"Group14Aes128CtrSha256Etm",
                      "KexAlgorithms diffie-hellman-group14-sha256\nCiphers aes128-ctr\n"
                      "MACs hmac-sha2-256-etm@openssh.com\n",
                      "aes128-ctr", "ssh-ed25519"},
        AlgorithmCase{"Group16Aes256CtrSha512Etm",
                      "KexAlgorithms diffie-hellman-group16-sha512\nCiphers aes256-ctr\n"
                      "MACs hmac-sha2-512-etm@openssh.com\n",
                      "aes256-ctr", "ssh-ed25519"},
        AlgorithmCase{"RsaSha512HostKey", "HostKeyAlgorithms rsa-sha2-512\n",
                      "aes128-gcm@openssh.com", "ssh-rsa"},
        AlgorithmCase{"RsaSha256HostKey", "HostKeyAlgorithms rsa-sha2-256\n",
                      "aes128-gcm@openssh.com", "ssh-rsa"},
        AlgorithmCase{"Ecdsa256HostKey", "HostKeyAlgorithms ecdsa-sha2-nistp256\n",
                      "aes128-gcm@openssh.com", "ecdsa-sha2-nistp256"},
        AlgorithmCase{"Ecdsa384HostKey", "HostKeyAlgorithms ecdsa-sha2-nistp384\n",
                      "aes128-gcm@openssh.com", "ecdsa-sha2-nistp384"},
        AlgorithmCase{"Ecdsa521HostKey", "HostKeyAlgorithms ecdsa-sha2-nistp521\n",
                      "aes128-gcm@openssh.com", "ecdsa-sha2-nistp521"}),
    [](const auto& info) { return info.param.name; });

// Keep-alives: after a quiet interval the client asks; an answer keeps the connection, and a
// server that answers nothing is given up after kKeepaliveCount requests.
TEST(SshEngine, KeepAlivesFindADeadServer) {
  const auto* files = Files::Get();
  if (!files) GTEST_SKIP() << "needs sshd";
  auto sshd = qv::testing::StartSshd(*files);
  ASSERT_TRUE(sshd) << sshd.error().Message();
  Driver d((*sshd)->Port(), ClientConfig());
  ASSERT_TRUE(d.Pump([&] { return d.engine().Ready(); })) << d.engine().Error().Message();
  for (int i = 0; i < 2 * ssh::kKeepaliveCount; ++i) {
    d.now += ssh::kKeepaliveInterval;
    ASSERT_TRUE(d.engine().OnTimer(d.now));
    ASSERT_EQ(d.engine().KeepalivesUnanswered(), 1);
    // The answer arrives: the request is settled.
    ASSERT_TRUE(d.Pump([&] { return d.engine().KeepalivesUnanswered() == 0; }))
        << d.engine().Error().Message();
  }
  // Now nothing is read any more: the server seems gone.
  for (int i = 0; i <= ssh::kKeepaliveCount; ++i) {
    d.now += ssh::kKeepaliveInterval;
    (void)d.engine().OnTimer(d.now);
  }
  ASSERT_TRUE(d.engine().Failed());
  EXPECT_EQ(d.engine().Error().Message(), "ssh: the server stopped answering");
}

// ---- hostile servers ----

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct HostileCase {
  std::string mode;
  std::string error;  // the handshake's error; empty: it succeeds
};

class SshHostileTest : public ::testing::TestWithParam<HostileCase> {};

// Each misbehaving server ends the connection attempt within the handshake's deadline (2 s here)
// with its own error, and the client holds no more memory than its fixed buffers. The server
// with a huge channel window and a socket it stops reading makes writers wait (here until their
// deadline) rather than the client buffer what the window would allow.
TEST_P(SshHostileTest, EndsWithinItsBound) {
  if (!qv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3";
  const auto& c = GetParam();
  qv::testing::PeerOptions o;
  o.program = "python3";
  o.config_name.clear();
  o.args = {QV_SSH_HOSTILE_SERVER, c.mode, "{port}"};
  auto server = qv::testing::Peer::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  const long rss_before = RssKiB();
  const auto start = std::chrono::steady_clock::now();
  auto result = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Status> {
        KIT_CO_ASSIGN_OR_RETURN(
            kit::net::ConnPtr tcp,
            co_await kit::net::DialTcp(
                kit::async::Context::Background(),
                kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), (*server)->Port())));
        ssh::SessionConfig config;
        config.user = "root";
        config.password = "any";
        config.accept_any_host_key = true;
        config.client_version = "SSH-2.0-OpenSSH_8.9";
        KIT_CO_ASSIGN_OR_RETURN(auto session,
                                co_await ssh::Handshake(tcp, config, kit::net::Clock::now() + 2s));
        KIT_CO_ASSIGN_OR_RETURN(auto ch, co_await session->OpenChannel("127.0.0.1", 9));
        ch->SetWriteDeadline(kit::net::Clock::now() + 2s);
        const std::string chunk = Pattern(1 << 20);
        // A second writer waits for its turn behind the first, and gives up at the deadline too.
        auto second = std::make_shared<std::optional<kit::Status>>();
        auto second_done = std::make_shared<kit::async::Event>();
        kit::async::Spawn(co_await boost::asio::this_coro::executor,
                          [](kit::net::ConnPtr c, std::string data,
                             std::shared_ptr<std::optional<kit::Status>> out,
                             std::shared_ptr<kit::async::Event> done) -> kit::async::Task<void> {
                            kit::Status st = kit::Ok();
                            while (st) st = co_await c->Write(std::as_bytes(std::span(data)));
                            *out = st;
                            done->Set();
                          }(ch, chunk, second, second_done));
        kit::Status st = kit::Ok();
        for (int i = 0; i < 256 && st; ++i)
          st = co_await ch->Write(std::as_bytes(std::span(chunk)));
        KIT_CO_TRY(co_await second_done->Wait());
        if (!*second || (*second)->error().Message() != st.error().Message()) {
          co_return kit::Fail("the second writer ended otherwise");
        }
        ch->Close();
        session->Close();
        co_return st;
      });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), c.error);
  EXPECT_LT(took, 5s);
  // The fixed buffers: input, output, a window's worth; far below what the server offered.
  EXPECT_LT(RssKiB() - rss_before, 48 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SshHostileTest,
    ::testing::Values(
        HostileCase{"endless-banner",
                    "ssh: handshake failed: ssh: the server's identification is too long"},
        HostileCase{"banner-lines",
                    "ssh: handshake failed: ssh: the server sent no identification"},
        HostileCase{"drip", "ssh: handshake failed: timed out"},
        HostileCase{"early-eof", "ssh: handshake failed: ssh: the server closed the connection"},
        HostileCase{"huge-length", "ssh: handshake failed: ssh: packet length out of range"},
        HostileCase{"stall-kex", "ssh: handshake failed: timed out"},
        HostileCase{"wrong-mac", "ssh: handshake failed: ssh: message authentication failed"},
        HostileCase{"huge-window", "i/o timeout"}),
    [](const auto& info) {
      std::string name;
      for (char ch : info.param.mode) {
        if (ch != '-') name += ch;
      }
      return name;
    });

}  // namespace
