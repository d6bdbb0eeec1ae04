/*
 * Tests the Linux lookup against the running kernel and the macOS record readers against byte
 * lists built in memory. The Linux tests open real IPv4 sockets on ports the kernel picks, read
 * those ports back, and compare the answers with facts known another way: curl's path, the inode
 * from fstat, the test's own executable. The macOS tests run on any system, since their lists are
 * laid out with the same field offsets that FindDarwinPcb reads.
 */
#include "pelorix/common/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "pelorix/adapter/errors.h"

namespace pelorix::common::process {
namespace {

// Reads the address back from the kernel, because Bound leaves the choice of port to it. IPv4
// sockets only.
kit::net::Socksaddr Local(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {*kit::net::IpAddr::Parse(inet_ntoa(a.sin_addr)), ntohs(a.sin_port)};
}

int Bound(int type, const char* addr) {
  // Close-on-exec keeps the test's sockets from being inherited by the curl it starts.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one to
  // return.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(ProcessLookupTest, FindsCurlAsTheOwnerOfItsConnection) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "needs curl";
  int ls = Bound(SOCK_STREAM, "127.0.0.1");
  ASSERT_EQ(::listen(ls, 4), 0);
  const std::string url = "http://" + Local(ls).ToString() + "/";
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/usr/bin/curl", "curl", "-s", "-m", "20", url.c_str(), nullptr);
    ::_exit(127);
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // Returns once curl has connected, and the peer address is curl's local end, the one to look up.
  // The test never answers, so curl keeps waiting, for up to its 20 s limit, with the socket open.
  int c = ::accept(ls, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(c, 0);
  kit::net::Socksaddr source(*kit::net::IpAddr::Parse(inet_ntoa(peer.sin_addr)),
                             ntohs(peer.sin_port));
  // The lookup has to come before the kill, while /proc still lists curl. The result is checked
  // after the cleanup, so a failed check leaves no child behind.
  auto info = NewSearcher()->FindProcessInfo(nullptr, "tcp", source, Local(ls));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(c);
  ::close(ls);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->process_path, "/usr/bin/curl");
  EXPECT_EQ(info->user_id, static_cast<int32_t>(::getuid()));
}

// Two connections from one local port to two peers (the port is shared with SO_REUSEADDR, as
// the kernel also shares it between connections to different peers): the lookup finds the
// socket connected to the peer it is given, whichever the kernel lists first.
TEST(ProcessLookupTest, ASharedSourcePortIsToldApartByThePeer) {
  int listeners[2] = {Bound(SOCK_STREAM, "127.0.0.1"), Bound(SOCK_STREAM, "127.0.0.1")};
  int clients[2];
  uint16_t port = 0;
  // The first pass binds port 0 and the kernel picks one; the second binds that same port. Two
  // listeners are needed because two connections cannot share both ends.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::listen(listeners[i], 1), 0);
    clients[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(clients[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(clients[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    port = Local(clients[i]).Port();
    a.sin_port = htons(Local(listeners[i]).Port());
    // The kernel completes the handshake from the listener's backlog, so no accept is needed.
    ASSERT_EQ(::connect(clients[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  for (int i = 0; i < 2; ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(clients[i], &st), 0);
    auto owner = FindSocket("tcp", Local(clients[i]), Local(listeners[i]));
    ASSERT_TRUE(owner) << owner.error().Message();
    // fstat on a socket gives the same inode number that the socket diagnostics report.
    EXPECT_EQ(owner->inode, st.st_ino) << "connection " << i;
  }
  for (int fd : {clients[0], clients[1], listeners[0], listeners[1]}) ::close(fd);
}

TEST(ProcessLookupTest, UdpFallsBackToTheUnspecifiedAddressAndTcpDoesNot) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int udp = Bound(SOCK_DGRAM, "0.0.0.0");
  int tcp = Bound(SOCK_STREAM, "0.0.0.0");
  // Listening makes the kernel list this socket, so the TCP lookup below fails for want of a
  // fallback and not for want of an entry.
  ASSERT_EQ(::listen(tcp, 1), 0);
  kit::net::Socksaddr u(*kit::net::IpAddr::Parse("127.0.0.1"), Local(udp).Port());
  kit::net::Socksaddr t(*kit::net::IpAddr::Parse("127.0.0.1"), Local(tcp).Port());
  auto info = NewSearcher()->FindProcessInfo(nullptr, "udp", u, {});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->process_path, self);
  auto none = NewSearcher()->FindProcessInfo(nullptr, "tcp", t, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(kit::Is(none.error(), ErrProcessNotFound));
  auto bad = NewSearcher()->FindProcessInfo(nullptr, "icmp", u, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(kit::Is(bad.error(), adapter::ErrInvalidArgument));
  ::close(udp);
  ::close(tcp);
}

TEST(DarwinPcbTest, RecordSizeFollowsTheKernelRelease) {
  // The TCP sizes are the UDP ones plus 208: 408 + 208 = 616 and 384 + 208 = 592. The last two
  // releases have no readable major number and get the smaller size.
  struct Case {
    const char* release;
    size_t udp, tcp;
  } cases[] = {{"23.1.0", 408, 616}, {"22.0", 408, 616}, {"21.6.0", 384, 592},
               {"", 384, 592},       {"x.1", 384, 592}};
  for (const auto& c : cases) {
    EXPECT_EQ(DarwinRecordSize(c.release, false), c.udp) << c.release;
    EXPECT_EQ(DarwinRecordSize(c.release, true), c.tcp) << c.release;
  }
}

// A list of records built from (port, flags, address, pid).
struct Rec {
  uint16_t port;
  uint8_t flags;
  const char* addr;
  uint32_t pid;
};
// Starts with a 24-byte header of zeros, then adds one record of `size` bytes for each entry. The
// flags are written as given, not derived from the address, so a case can make the two disagree.
std::vector<uint8_t> List(size_t size, std::initializer_list<Rec> recs) {
  std::vector<uint8_t> out(24, 0);
  for (const auto& r : recs) {
    std::vector<uint8_t> rec(size, 0);
    // High byte first: port 443 becomes 0x01 0xBB.
    rec[18] = static_cast<uint8_t>(r.port >> 8);
    rec[19] = static_cast<uint8_t>(r.port);
    rec[44] = r.flags;
    auto a = *kit::net::IpAddr::Parse(r.addr);
    if (a.Is4()) {
      auto b = a.Asio().to_v4().to_bytes();
      std::memcpy(&rec[76], b.data(), 4);
    } else {
      auto b = a.Asio().to_v6().to_bytes();
      std::memcpy(&rec[64], b.data(), 16);
    }
    // In the host's byte order, as FindDarwinPcb copies it back.
    std::memcpy(&rec[172], &r.pid, 4);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

TEST(DarwinPcbTest, FindsTheOwnerByLocalAddressAndPort) {
  // A release without a dot is taken whole as the major number, so these are 408 and 616.
  const size_t udp = DarwinRecordSize("23", false);
  const size_t tcp = DarwinRecordSize("23", true);
  auto ip = [](const char* s) { return *kit::net::IpAddr::Parse(s); };
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    size_t size;
    bool udp;
    const char* addr;
    uint16_t port;
    std::optional<uint32_t> want;
  } cases[] = {
      {"exact v4", List(tcp, {{80, 1, "10.0.0.1", 7}, {443, 1, "10.0.0.2", 9}}), tcp, false,
       "10.0.0.2", 443, 9},
      {"exact v6", List(tcp, {{443, 2, "2001:db8::1", 11}}), tcp, false, "2001:db8::1", 443, 11},
      {"v4 needs the v4 flag", List(tcp, {{443, 2, "10.0.0.2", 9}}), tcp, false, "10.0.0.2", 443,
       std::nullopt},
      {"udp unspecified fallback, last wins",
       List(udp, {{53, 1, "0.0.0.0", 3}, {53, 1, "0.0.0.0", 4}}), udp, true, "10.0.0.2", 53, 4},
      {"tcp has no fallback", List(tcp, {{53, 1, "0.0.0.0", 3}}), tcp, false, "10.0.0.2", 53,
       std::nullopt},
      {"a cut record is not read", [&] {
         auto l = List(udp, {{53, 1, "10.0.0.2", 5}});
         // The list shrinks from 24 + 408 = 432 bytes to 431, so its one record no longer fits and
         // is passed over although its address and port match.
         l.pop_back();
         return l;
       }(), udp, true, "10.0.0.2", 53, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindDarwinPcb(c.list, c.size, c.udp, ip(c.addr), c.port), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelorix::common::process
