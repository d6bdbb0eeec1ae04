// The test helpers themselves: ports, peers and namespaces clean up after themselves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/socket_mark.h"
#include "tests/support/unbound.h"

namespace qv::testing {
namespace {

// True when a process of group `pgid` is alive (zombies waiting for a reaper do not count).
bool GroupHasLiveProcess(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    // Entries with no readable stat file, such as those that are not processes or a process that
    // exited during the scan, are skipped instead of ending the search.
    if (!f || !std::getline(f, stat)) continue;
    // pid (comm) state ppid pgrp ...
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The name in parentheses may itself hold spaces and ")", so the last ")" ends it: "12 (a) b)
    // S 1 12" gives state S, parent 1 and group 12. The 2 steps over the ")" and the space after
    // it.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

TEST(SupportTest, FreePortIsFreeAndTempDirGoes) {
  auto port = FreeTcpPort();
  ASSERT_TRUE(port);
  EXPECT_FALSE(TcpPortAccepts(*port));
  // Declared outside the block so that the path can still be checked once `dir` has been
  // destroyed.
  std::filesystem::path p;
  {
    auto dir = TempDir::Create();
    ASSERT_TRUE(dir);
    // The nested name makes WriteFile create a parent folder, and the removal then has to take a
    // whole tree, not just an empty folder.
    ASSERT_TRUE(dir->WriteFile("a/b.txt", "x"));
    p = dir->Path();
    EXPECT_TRUE(std::filesystem::exists(p / "a/b.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(SupportTest, PeerStartsWaitsAndStopsItsGroup) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "needs python3 as a stand-in daemon";
  PeerOptions o;
  o.program = "python3";
  o.config_name = "server.py";
  // The script runs only if {port} is replaced by a number before it starts. Its forked child
  // stays in the parent's process group, so stopping just the leader would leave a process that
  // the group check below finds.
  o.config =
      "import socket, time, os\n"
      "if os.fork() == 0:\n"
      "    time.sleep(600)\n"  // a child in the same group must go too
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', {port})); s.listen()\n"
      "print('listening', flush=True)\n"
      "while True: s.accept()[0].close()\n";
  o.args = {"{config}"};
  pid_t pid = -1;
  uint16_t port = 0;
  {
    auto peer = Peer::Start(o);
    ASSERT_TRUE(peer) << peer.error().Message();
    pid = (*peer)->Pid();
    port = (*peer)->Port();
    EXPECT_TRUE(TcpPortAccepts(port));
  }
  // The peer's pid is used as the group id, which holds only while Peer starts its program as the
  // leader of a group of its own.
  EXPECT_FALSE(GroupHasLiveProcess(pid)) << "process group still alive";
  EXPECT_FALSE(TcpPortAccepts(port));

  PeerOptions bad;
  // This program exits at once without listening, so Start has to return an error instead of a
  // peer.
  bad.program = "false";
  auto failed = Peer::Start(bad);
  EXPECT_FALSE(failed);
}

TEST(SupportTest, UnboundAnswersFromItsLocalData) {
  if (!HaveProgram("/usr/sbin/unbound") || !HaveProgram("dig")) {
    GTEST_SKIP() << "needs unbound and dig";
  }
  UnboundSetup u;
  // A static zone is answered from the local data alone, so the lookup needs no upstream server or
  // network.
  u.server_lines = {R"(local-zone: "test." static)", R"(local-data: "a.test. 300 IN A 192.0.2.1")"};
  auto peer = Peer::Start(UnboundOptions(u));
  ASSERT_TRUE(peer) << peer.error().Message();
  // With +short dig prints just the record data, which allows the exact comparison below; one try
  // of five seconds bounds the wait.
  auto dig = RunCommand({"dig", "+short", "+tries=1", "+time=5", "-p",
                         std::to_string((*peer)->Port()), "@127.0.0.1", "a.test.", "A"});
  ASSERT_TRUE(dig) << dig.error().Message();
  // dig also exits with 0 when the server replies that the name does not exist, so the output
  // check is what proves the answer.
  EXPECT_EQ(dig->exit_code, 0) << dig->output;
  EXPECT_EQ(dig->output, "192.0.2.1\n") << (*peer)->Log();
}

TEST(SupportTest, SocketMarkIsFoundByTheLocalAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a socket mark needs root";
  // The last case has mark 0: a socket that is found but unmarked must give an optional holding 0,
  // which differs from the nullopt for no socket at all.
  struct Case {
    int family;
    const char* ip;
    uint32_t mark;
  } cases[] = {{AF_INET, "127.0.0.1", 0x2024}, {AF_INET6, "::1", 7}, {AF_INET, "127.0.0.1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    int fd = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_MARK, &c.mark, sizeof(c.mark)), 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, c.ip, &a->sin_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, c.ip, &a->sin6_addr);
      len = sizeof(*a);
    }
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then reads
    // it back for the lookup.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const uint16_t port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 5353
    // becomes [::1]:5353.
    const std::string host = c.family == AF_INET ? c.ip : "[" + std::string(c.ip) + "]";
    EXPECT_EQ(SocketMarkAt(host + ":" + std::to_string(port)), std::optional<uint32_t>(c.mark));
    ::close(fd);
    // Once the socket is closed, the same address must give nothing, not the mark seen before.
    EXPECT_EQ(SocketMarkAt(host + ":" + std::to_string(port)), std::nullopt);
  }
}

TEST(SupportTest, NamespacesLinkedByVeth) {
  if (auto why = NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::string name;
  {
    auto a = NetNs::Create();
    auto b = NetNs::Create();
    // Reached with an error only if one of the two failed; the message comes from `a` if that is
    // the one, otherwise from `b`.
    ASSERT_TRUE(a && b) << (a ? b.error().Message() : a.error().Message());
    name = (*a)->Name();
    ASSERT_TRUE(LinkVeth(**a, "10.231.0.1/24", **b, "10.231.0.2/24"));
    auto ping = (*a)->Run({"ping", "-c", "1", "-W", "5", "10.231.0.2"});
    // The command is run in any case, but its result counts only where ping is installed.
    if (HaveProgram("ping")) {
      EXPECT_TRUE(ping) << ping.error().Message();
    }

    // A socket made inside b sees b's address.
    bool bound = false;
    // Binding to b's veth address works only where that address is local, so success shows that
    // the callback ran in b's namespace. The result leaves through the captured `bound`.
    ASSERT_TRUE((*b)->RunInside([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.231.0.2", &sa.sin_addr);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
      ::close(fd);
    }));
    EXPECT_TRUE(bound);
  }
  // Both namespace objects are gone by now, so the name saved from `a` must no longer be listed.
  auto list = RunChecked({"ip", "netns", "list"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->find(name), std::string::npos);
}

}  // namespace
}  // namespace qv::testing
