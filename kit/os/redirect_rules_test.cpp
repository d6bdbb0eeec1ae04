// Automatic redirection with nftables inside a network namespace made by the test.
#include "kit/os/redirect_rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/base/spawn.h"
#include "tests/support/netns.h"

namespace kit::os {
namespace {

// Closes the descriptor when the scope ends, also when a failed ASSERT returns early.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to `ip`:`port` (optionally with a socket mark); the descriptor, or -1.
int Connect(const char* ip, uint16_t port, uint32_t mark) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
  // Limits a connect that nobody answers to about one second, so the cases that expect failure end
  // soon.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Installs the table twice, connects to a redirected, an excluded and a marked destination, then
// removes the table and connects once more.
TEST(AutoRedirectTest, RedirectsTcpToTheListenerAndIsRemovedAgain) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!RunProgram({"sh", "-c", "command -v nft"})) GTEST_SKIP() << "needs nft";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // The default route matters although no gateway answers: without a route, connect would fail
  // before the packet reached the output chain.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "qvlan", "type", "veth", "peer", "name", "qvlanp"},
           {"ip", "link", "set", "qvlan", "up"},
           {"ip", "link", "set", "qvlanp", "up"},
           {"ip", "addr", "add", "192.168.80.2/24", "dev", "qvlan"},
           {"ip", "route", "add", "default", "via", "192.168.80.1"},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  auto st = (*ns)->RunInside([&] {
    // An IPv6 socket on the wildcard address also takes IPv4 connections under Linux's default
    // setting, so one listener serves the inet table. Port 0 lets the kernel choose, and
    // getsockname reads the choice back.
    Fd listener{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(::listen(listener.fd, 8), 0);
    socklen_t len = sizeof(any);
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&any), &len);
    AutoRedirectOptions o;
    o.port = ntohs(any.sin6_port);
    // The same value as the mark passed to Connect below.
    o.output_mark = 0x2024;
    // This /25 covers .128 to .255, so .200 is excluded while .7 is redirected.
    o.exclude4 = {*net::Prefix::Parse("198.51.100.128/25")};
    ASSERT_TRUE(InstallAutoRedirect(o));
    // A second install (a restart after a kill) replaces the table.
    auto again = InstallAutoRedirect(o);
    ASSERT_TRUE(again) << again.error().Message();
    auto tables = RunProgram({"nft", "list", "tables"});
    ASSERT_TRUE(tables);
    // Exactly one table after two installs shows that the second replaced the first.
    EXPECT_EQ(*tables, "table inet quorvanta\n");

    // Redirected: the listener takes it and learns where it was going.
    Fd client{Connect("198.51.100.7", 80, 0)};
    ASSERT_GE(client.fd, 0);
    Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0);
    sockaddr_in orig{};
    len = sizeof(orig);
    // The connection was rewritten to the local port, so the original destination comes from
    // connection tracking.
    ASSERT_EQ(::getsockopt(accepted.fd, SOL_IP, SO_ORIGINAL_DST, &orig, &len), 0);
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &orig.sin_addr, ip, sizeof(ip));
    EXPECT_STREQ(ip, "198.51.100.7");
    EXPECT_EQ(ntohs(orig.sin_port), 80);
    // Excluded destinations and marked sockets are left alone (nobody answers there).
    EXPECT_LT(Connect("198.51.100.200", 80, 0), 0);
    // The same destination connected without the mark above, so the mark alone makes the
    // difference.
    EXPECT_LT(Connect("198.51.100.7", 80, 0x2024), 0);

    ASSERT_TRUE(RemoveAutoRedirect(o.table));
    tables = RunProgram({"nft", "list", "tables"});
    ASSERT_TRUE(tables);
    EXPECT_EQ(*tables, "");
    // The destination that worked before now fails, which shows that the table did the
    // redirecting.
    EXPECT_LT(Connect("198.51.100.7", 80, 0), 0);
    // Removing what is not there is no error.
    EXPECT_TRUE(RemoveAutoRedirect(o.table));
    // Refused by the name check before nft is run.
    EXPECT_FALSE(RemoveAutoRedirect("bad name;"));
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace kit::os
