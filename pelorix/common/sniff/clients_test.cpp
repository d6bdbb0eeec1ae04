// Real clients on loopback: the first bytes they send are recognised.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pelorix/common/sniff/sniff.h"
#include "tests/support/command.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace pelorix::common::sniff {
namespace {

using Sniff = kit::Status (*)(const Ctx&, Metadata&, Bytes);

// A socket bound to a free loopback port.
struct Socket {
  int fd = -1;
  uint16_t port = 0;
  bool bound = false;
  explicit Socket(int type, uint16_t want = 0) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (want == 0) {
      EXPECT_TRUE(bound);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) listen(fd, 4);
  }
  ~Socket() { close(fd); }
};

using Command = std::vector<std::string>;

// The command with the port in place of every {}.
Command WithPort(Command command, uint16_t port) {
  for (auto& arg : command) {
    for (size_t at; (at = arg.find("{}")) != std::string::npos;) {
      arg.replace(at, 2, std::to_string(port));
    }
  }
  return command;
}

std::string Text(const Command& command) {
  std::string s;
  for (const auto& arg : command) s += (s.empty() ? "" : " ") + arg;
  return s;
}

// Starts the client in a process group of its own, killed with everything in it when the
// returned object goes, whether or not the client has finished.
std::unique_ptr<qv::testing::Program> StartClient(const Command& command) {
  return std::make_unique<qv::testing::Program>(
      command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Runs `command` (with the port in place of {}) in the background and sniffs what it sends to
// a loopback TCP listener, offering more bytes while the sniffer asks for them.
Metadata SniffTcpClient(const Command& command, Sniff sniff) {
  Socket listener(SOCK_STREAM);
  auto client = StartClient(WithPort(command, listener.port));
  Metadata md;
  kit::Status st = kit::Fail(ErrNeedMoreData);
  if (Readable(listener.fd, 10000)) {
    int conn = accept(listener.fd, nullptr, nullptr);
    std::vector<std::byte> data;
    while (!st && kit::Is(st.error(), ErrNeedMoreData) && Readable(conn, 5000)) {
      std::byte buf[4096];
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.insert(data.end(), buf, buf + n);
      md = Metadata{};
      st = sniff(nullptr, md, data);
    }
    close(conn);
  }
  EXPECT_TRUE(st) << Text(command) << ": " << (st ? "" : st.error().Message());
  return md;
}

Metadata SniffUdpClient(const Command& command, Sniff sniff, uint16_t port = 0) {
  Socket sock(SOCK_DGRAM, port);
  if (!sock.bound) {
    ADD_FAILURE() << "port " << port << " is taken";
    return {};
  }
  auto client = StartClient(WithPort(command, sock.port));
  Metadata md;
  kit::Status st = kit::Fail("nothing received");
  if (Readable(sock.fd, 10000)) {
    std::byte buf[2048];
    ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
    if (n > 0) st = sniff(nullptr, md, std::span(buf, static_cast<size_t>(n)));
  }
  EXPECT_TRUE(st) << Text(command) << ": " << (st ? "" : st.error().Message());
  return md;
}

TEST(SniffClientsTest, Streams) {
  auto http = SniffTcpClient(
      {"curl", "-s", "-m", "2", "-H", "Host: web.example:8080", "http://127.0.0.1:{}/"}, HTTPHost);
  EXPECT_EQ(http.protocol, "http");
  EXPECT_EQ(http.domain, "web.example");

  auto https = SniffTcpClient({"curl", "-sk", "-m", "2", "--resolve", "secure.example:{}:127.0.0.1",
                               "https://secure.example:{}/"},
                              TLSClientHello);
  EXPECT_EQ(https.protocol, "tls");
  EXPECT_EQ(https.domain, "secure.example");

  auto s_client = SniffTcpClient(
      {"openssl", "s_client", "-connect", "127.0.0.1:{}", "-servername", "named.example"},
      TLSClientHello);
  EXPECT_EQ(s_client.domain, "named.example");

  auto ssh = SniffTcpClient(
      {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-p", "{}", "127.0.0.1", "true"},
      SSH);
  EXPECT_EQ(ssh.protocol, "ssh");
  EXPECT_EQ(ssh.client.rfind("OpenSSH", 0), 0u) << ssh.client;

  auto dns = SniffTcpClient(
      {"dig", "+tcp", "+tries=1", "+time=2", "-p", "{}", "@127.0.0.1", "example.com"},
      StreamDomainNameQuery);
  EXPECT_EQ(dns.protocol, "dns");
}

TEST(SniffClientsTest, Packets) {
  auto dns = SniffUdpClient({"dig", "+tries=1", "+time=1", "-p", "{}", "@127.0.0.1", "example.com"},
                            DomainNameQuery);
  EXPECT_EQ(dns.protocol, "dns");
}

// sntp asks the standard port only, so the test takes 127.0.0.1:123 when it is free.
TEST(SniffClientsTest, NtpClient) {
  if (!Socket(SOCK_DGRAM, 123).bound) GTEST_SKIP() << "127.0.0.1:123 is taken";
  auto ntp = SniffUdpClient({"sntp", "-t", "1", "127.0.0.1"}, NTP, 123);
  EXPECT_EQ(ntp.protocol, "ntp");
}

// ngtcp2's client (GnuTLS) opens a connection to a socket that never answers. It names the
// server by the host it dials (an IP address becomes "localhost"), so it runs with a hosts file
// of its own, in a private mount namespace, where the test's name is the loopback address.
TEST(SniffClientsTest, QuicClient) {
  const std::string client = "/usr/bin/gtlsclient";
  if (!qv::testing::HaveProgram(client)) GTEST_SKIP() << "needs " << client;
  if (::geteuid() != 0) GTEST_SKIP() << "a private hosts file needs root";
  auto dir = qv::testing::TempDir::Create("quic-client");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->WriteFile("hosts", "127.0.0.1 quic.example.test\n"));
  const std::string hosts = *dir / "hosts";
  Socket sock(SOCK_DGRAM);
  ASSERT_TRUE(sock.bound);
  // Killed and reaped when the test ends, whatever happened; its idle limit ends it anyway.
  qv::testing::Program quic(
      client,
      {"--quiet", "--timeout=5s", "--exit-on-first-stream-close", "quic.example.test",
       std::to_string(sock.port), "https://quic.example.test/"},
      [&hosts] {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
      });
  ASSERT_GT(quic.Pid(), 0);
  Metadata md;
  kit::Status st = kit::Fail(ErrNeedMoreData);
  int datagrams = 0;
  while (!st && kit::Is(st.error(), ErrNeedMoreData) && datagrams < 8 && Readable(sock.fd, 10000)) {
    std::byte buf[2048];
    ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    ++datagrams;
    st = QUICClientHello(nullptr, md, std::span(buf, static_cast<size_t>(n)));
  }
  if (datagrams == 0 && quic.Wait(std::chrono::seconds(0)) == 126) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  ASSERT_GT(datagrams, 0) << quic.Terminal();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(md.protocol, "quic");
  EXPECT_EQ(md.domain, "quic.example.test");
}

}  // namespace
}  // namespace pelorix::common::sniff
