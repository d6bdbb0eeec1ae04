/*
 * Runs a loopback socket on one background thread that answers a client up to a chosen point and
 * then goes quiet. Start creates the socket, learns its port, makes a wake pipe and launches Run,
 * which polls the pipe, the socket and accepted connections. UDP datagrams go through Serve, while
 * TCP clients are accepted and drained in Run. The mode, port and descriptors are set before the
 * thread starts, so only the atomic counter changes while both threads run.
 */
#include "tests/qrvn-server/stall_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace qv::qrvnserver {

namespace {

constexpr uint8_t kMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
constexpr uint64_t kServerGuid = 0x5157524e53544c4cull;
constexpr uint16_t kMtu = 1200;

// Network order, high byte first: 1200 is 0x04B0 and goes out as 04 B0.
void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Open connection reply 1: magic, server identifier, no security, the MTU.
std::vector<uint8_t> Reply1() {
  std::vector<uint8_t> b{0x06};
  b.insert(b.end(), std::begin(kMagic), std::end(kMagic));
  PutU64(b, kServerGuid);
  b.push_back(0);
  PutU16(b, kMtu);
  return b;
}

// Open connection reply 2: magic, server identifier, the client's address, the MTU, no
// security.
std::vector<uint8_t> Reply2(const sockaddr_in& client) {
  std::vector<uint8_t> b{0x08};
  b.insert(b.end(), std::begin(kMagic), std::end(kMagic));
  PutU64(b, kServerGuid);
  b.push_back(4);
  const auto* ip = reinterpret_cast<const uint8_t*>(&client.sin_addr.s_addr);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(~ip[i]));
  PutU16(b, ntohs(client.sin_port));
  PutU16(b, kMtu);
  b.push_back(0);
  return b;
}

kit::Error Errno(const char* what) {
  return kit::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

kit::Result<std::unique_ptr<StallServer>> StallServer::Start(Stall how) {
  // The constructor is private, which rules out make_unique. On an early return the destructor
  // closes whatever was opened and skips descriptors still at -1.
  std::unique_ptr<StallServer> s(new StallServer);
  s->how_ = how;
  const bool tcp = how == Stall::kTcpAfterAccept;
  s->fd_ = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return kit::Fail(Errno("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return kit::Fail(Errno("bind"));
  if (tcp && ::listen(s->fd_, 16) != 0) return kit::Fail(Errno("listen"));
  // The bind left the port at zero, so the kernel chose one; this reads it back.
  if (::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return kit::Fail(Errno("getsockname"));
  }
  s->port_ = ntohs(addr.sin_port);
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return kit::Fail(Errno("pipe"));
  // The raw pointer stays valid because the destructor joins the thread before the members go
  // away.
  s->thread_ = std::thread([p = s.get()] { p->Run(); });
  return s;
}

StallServer::~StallServer() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  // Closed only after the join, since Run may still be polling these descriptors before that.
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void StallServer::Run() {
  std::vector<int> conns;
  std::array<uint8_t, 2048> buf{};
  for (;;) {
    // Rebuilt on every pass: index 0 is the wake pipe, 1 the main socket, and client connections
    // start at 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) Serve(fd_);
    if (how_ == Stall::kTcpAfterAccept && fds[1].revents) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conns.push_back(c);
        received_.fetch_add(1);
      }
    }
    // Walks fds rather than conns, so erasing from conns is harmless here and a connection
    // accepted in this pass waits for the next poll.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // Read and drop; a connection the client ended is closed here too.
      if (::read(fds[i].fd, buf.data(), buf.size()) <= 0) {
        ::close(fds[i].fd);
        std::erase(conns, fds[i].fd);
      }
    }
  }
  for (int c : conns) ::close(c);
}

void StallServer::Serve(int fd) {
  if (how_ == Stall::kTcpAfterAccept) return;
  std::array<uint8_t, 2048> buf{};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Past this check buf[0] holds received data; empty datagrams are neither counted nor answered.
  if (n <= 0) return;
  received_.fetch_add(1);
  if (how_ != Stall::kRakNetAfterOpen) return;
  std::vector<uint8_t> reply;
  if (buf[0] == 0x05) reply = Reply1();
  if (buf[0] == 0x07) reply = Reply2(from);
  if (reply.empty()) return;
  (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

}  // namespace qv::qrvnserver
