// The connection's sender on a real UDP socket, seen by a plain socket on loopback.
#include "qrvn/internal/raknet/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <future>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"

namespace qrvn::raknet {
namespace {

// Datagrams queued in one turn of the loop, of mixed sizes (full ones, short ones, the
// fragments of a split message), leave in runs of one system call each and must arrive exactly
// as the engine made them: one frame each, numbered in order, the messages' bytes in order. A
// run cut at the wrong size would merge or split datagrams.
TEST(RaknetConn, QueuedDatagramsOfMixedSizesArriveOneByOne) {
  constexpr uint16_t kMtu = 1400;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const timeval wait{.tv_sec = 5, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  const int buffer = 1 << 20;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);

  // Single frames hold kMtu - 42 bytes, fragments kMtu - 52.
  const std::vector<size_t> sizes = {1358, 1358, 10, 1358, 1358, 5, 5, 1358, 3000, 1358, 1};
  std::vector<Bytes> messages;
  Bytes all;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes& m = messages.emplace_back(sizes[i]);
    for (size_t j = 0; j < m.size(); ++j) m[j] = static_cast<uint8_t>(i * 31 + j);
    all.insert(all.end(), m.begin(), m.end());
  }
  const size_t datagrams = sizes.size() + 2;  // the 3000 bytes take three

  auto loop = kit::async::Runtime::Global().NextExecutor();
  auto socket = kit::net::ListenUdp(loop, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  ASSERT_TRUE(socket);
  const kit::net::Socksaddr peer(kit::net::IpAddr::Loopback4(), ntohs(sa.sin_port));
  std::promise<ConnPtr> made;
  boost::asio::post(loop, [&] {
    auto c = Conn::New(loop, *socket, peer, kMtu, nullptr);
    for (const auto& m : messages) EXPECT_TRUE(c->Write(m));
    made.set_value(c);
  });
  ConnPtr conn = made.get_future().get();

  Bytes got;
  for (uint32_t seq = 0; seq < datagrams; ++seq) {
    uint8_t d[kMaxDatagram + 1];
    const ssize_t n = ::recv(fd, d, sizeof d, 0);
    ASSERT_GT(n, 4) << "datagram " << seq;
    EXPECT_EQ(d[0], kFlagData);
    EXPECT_EQ(d[1] | d[2] << 8 | d[3] << 16, seq);
    size_t used = 0;
    auto f = ReadFrame(std::span<const uint8_t>(d, static_cast<size_t>(n)).subspan(4), used);
    ASSERT_TRUE(f) << "datagram " << seq;
    EXPECT_EQ(used + 4, static_cast<size_t>(n)) << "datagram " << seq << " holds one frame";
    got.insert(got.end(), f->content.begin(), f->content.end());
  }
  EXPECT_EQ(got, all);

  std::promise<void> closed;
  boost::asio::post(loop, [&] {
    conn->CloseNow();
    closed.set_value();
  });
  closed.get_future().get();
}

}  // namespace
}  // namespace qrvn::raknet
