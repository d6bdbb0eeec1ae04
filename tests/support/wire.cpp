/*
 * Implements blocking loopback clients and small threaded servers straight on the socket calls.
 * Constructors report no error: a failed setup leaves the descriptor at -1, which is what Ok()
 * tests. The polling servers check a stop flag between waits of 100 ms, while the
 * thread-per-connection server blocks in accept and is woken by a shutdown of its listener.
 * Destructors join the threads before they close the sockets those threads use.
 */
#include "tests/support/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/sockaddr_internal.h"

namespace qv::testing {

namespace {

using internal::Loopback;

// Needed after binding to port 0, when only the kernel knows the port. Returns 0 on failure.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
// zero means no limit to the kernel.
void SetTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A socket bound to 127.0.0.1 on a port the kernel picks.
int BoundSocket(int type, uint16_t& port) {
  // Close-on-exec keeps the socket from leaking into programs the test process starts.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  port = BoundPort(fd);
  return fd;
}

// A TCP socket listening on a free loopback port, which it stores in `port`; -1 on failure.
int ListeningSocket(uint16_t& port) {
  int fd = BoundSocket(SOCK_STREAM, port);
  if (fd >= 0 && ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An error from poll counts as not readable, like a timeout. A hangup counts as readable, so the
// read that follows sees the end.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

WireClient::WireClient(uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connecting, so that the send limit also bounds the connect on Linux.
  SetTimeout(fd_, timeout);
  sockaddr_in a = Loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
}

WireClient::~WireClient() { Close(); }

// Resetting to -1 makes a second call harmless, which matters because the destructor calls this
// again.
void WireClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WireClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string WireClient::Recv(size_t n) {
  std::string got;
  while (got.size() < n) {
    char buf[4096];
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. For 5000 bytes, a full first read of 4096 leaves 904 to ask for.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string WireClient::RecvUntil(std::string_view end) {
  std::string got;
  while (!std::string_view(got).ends_with(end)) {
    // One byte at a time, so nothing after `end` is taken from the stream. An empty `end` matches
    // at once and reads nothing.
    std::string b = Recv(1);
    if (b.empty()) break;
    got += b;
  }
  return got;
}

// Keeps the data that came before the end, whatever ended it. An error other than a reset or a
// timeout leaves all three flags false.
WireClient::Rest WireClient::RecvAll() {
  Rest rest;
  for (;;) {
    char buf[16384];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      rest.data.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) {
      rest.eof = true;
    } else if (errno == ECONNRESET) {
      rest.reset = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      rest.timed_out = true;
    }
    return rest;
  }
}

void WireClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

UdpSocket::UdpSocket() { fd_ = BoundSocket(SOCK_DGRAM, port_); }

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::SendTo(uint16_t port, std::string_view bytes) {
  sockaddr_in a = Loopback(port);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> UdpSocket::Recv(std::chrono::milliseconds timeout) {
  if (!Readable(fd_, static_cast<int>(timeout.count()))) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut. An empty datagram gives an empty
  // string, not nullopt.
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// `udp_` is set only as the last step, so Ok() is true only after the whole exchange. On an early
// return the destructor still closes `tcp_`.
Socks5Udp::Socks5Udp(uint16_t proxy_port) {
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcp_ < 0) return;
  SetTimeout(tcp_, std::chrono::seconds(5));
  sockaddr_in a = Loopback(proxy_port);
  if (::connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // Sends a message and reads exactly `want` reply bytes, as TCP may deliver them in pieces.
  auto exchange = [&](const std::string& out, size_t want) -> std::optional<std::string> {
    if (::send(tcp_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return std::nullopt;
    std::string in(want, '\0');
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::recv(tcp_, in.data() + got, want - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    return in;
  };
  // Version 5, one method offered, method 0 (no authentication). The explicit length keeps the
  // zero byte in the string; the second reply byte must accept method 0.
  auto hello = exchange(std::string("\x05\x01\x00", 3), 2);
  if (!hello || (*hello)[1] != 0) return;
  uint16_t own = 0;
  // Bound before the request is sent, because the request names this socket's port.
  int udp = BoundSocket(SOCK_DGRAM, own);
  if (udp < 0) return;
  // UDP ASSOCIATE from our socket's address; the reply names the relay (IPv4 form expected).
  std::string req("\x05\x03\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(own >> 8);
  req += static_cast<char>(own & 0xff);
  // An IPv4 reply has 4 bytes of header, 4 of address and 2 of port. The second byte is the
  // result, 0 for success, and the fourth is the address type.
  auto reply = exchange(req, 10);
  if (!reply || (*reply)[1] != 0 || (*reply)[3] != 1) {
    ::close(udp);
    return;
  }
  // Goes through uint8_t because a plain char may be negative: C3 50 must give 50000. The address
  // in the reply is not used; datagrams go to this port on loopback.
  relay_port_ = static_cast<uint16_t>(static_cast<uint8_t>((*reply)[8]) << 8 |
                                      static_cast<uint8_t>((*reply)[9]));
  udp_ = udp;
}

Socks5Udp::~Socks5Udp() {
  if (udp_ >= 0) ::close(udp_);
  if (tcp_ >= 0) ::close(tcp_);
}

bool Socks5Udp::SendTo(const std::string& ipv4, uint16_t port, std::string_view bytes) {
  in_addr addr{};
  if (udp_ < 0 || ::inet_pton(AF_INET, ipv4.c_str(), &addr) != 1) return false;
  // Two reserved bytes, fragment 0 and address type 1 (IPv4). Address and port follow in network
  // order, so port 53 is 00 35.
  std::string d("\x00\x00\x00\x01", 4);
  d.append(reinterpret_cast<const char*>(&addr), 4);
  d += static_cast<char>(port >> 8);
  d += static_cast<char>(port & 0xff);
  d.append(bytes);
  sockaddr_in relay = Loopback(relay_port_);
  return ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) ==
         static_cast<ssize_t>(d.size());
}

std::optional<std::string> Socks5Udp::Recv(std::chrono::milliseconds timeout) {
  if (udp_ < 0 || !Readable(udp_, static_cast<int>(timeout.count()))) return std::nullopt;
  // Leaves room for the relay's header on top of the payload.
  std::string buf(65536 + 512, '\0');
  ssize_t n = ::recv(udp_, buf.data(), buf.size(), 0);
  // RSV RSV FRAG ATYP(1: IPv4) ADDR PORT, then the payload.
  if (n < 10 || buf[3] != 1) return std::nullopt;
  // A datagram of exactly 10 bytes has an empty payload and gives an empty string.
  return buf.substr(10, static_cast<size_t>(n) - 10);
}

UdpEcho::UdpEcho() {
  fd_ = BoundSocket(SOCK_DGRAM, port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this] {
    char buf[65536];
    while (!stop_.load()) {
      // The short wait lets the loop notice `stop_` even when no datagram comes.
      if (!Readable(fd_, 100)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  // Not joinable if the socket could not be set up, since no thread was started then.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

HeadRecorder::HeadRecorder(std::string response) : response_(std::move(response)) {
  fd_ = ListeningSocket(port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this] {
    // Belongs to the accept thread, which joins the connection threads before it ends. Joining
    // `thread_` in the destructor therefore waits for them too.
    std::vector<std::thread> conns;
    while (!stop_.load()) {
      if (!Readable(fd_, 100)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.emplace_back([this, c] { Serve(c); });
    }
    for (auto& t : conns) t.join();
  });
}

HeadRecorder::~HeadRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void HeadRecorder::Serve(int fd) {
  SetTimeout(fd, 2s);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // Cuts off body bytes that came in the same read. For "GET / HTTP/1.1" and an empty line the
  // match is at 14, so 18 bytes stay. A head cut short by the end or the time limit is recorded as
  // it is.
  if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) head.resize(end + 4);
  {
    // Recorded before the response goes out, so a client that has received the response will find
    // its head in Heads().
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  }
  ::send(fd, response_.data(), response_.size(), MSG_NOSIGNAL);
  // Wait for the client to end (or a second), then close.
  SetTimeout(fd, 1s);
  // Reads and drops what the client still sends; closing with unread data could reset the
  // connection and lose the response. The limit applies to each read, not to the whole wait.
  while (!stop_.load() && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

std::vector<std::string> HeadRecorder::Heads() {
  std::lock_guard lock(mu_);
  return heads_;
}

// Checks every 10 ms. At the time limit it returns what there is, so the result may hold fewer
// than `n` heads.
std::vector<std::string> HeadRecorder::WaitHeads(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto heads = Heads();
    if (heads.size() >= n || std::chrono::steady_clock::now() >= until) return heads;
    std::this_thread::sleep_for(10ms);
  }
}

ThreadedTcpServer::ThreadedTcpServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  fd_ = ListeningSocket(port_);
  if (fd_ < 0) return;
  accept_ = std::thread([this] {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These concern one call or one connection that went away, not the listener, so accepting
        // goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      // Held until the thread is listed as well, so each socket in `conns_` has its thread in
      // `threads_`.
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { serve_(c); });
    }
  });
}

ThreadedTcpServer::~ThreadedTcpServer() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // After this join neither list can grow. The sockets are closed last, after the `serve` threads
  // have ended, so `serve` must not close its descriptor: the number could be reused and then shut
  // down or closed here by mistake.
  accept_.join();
  ::close(fd_);
  std::lock_guard lock(mu_);
  for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  for (int c : conns_) ::close(c);
}

// On false, part of the buffer may already be filled. Zero bytes succeed without a read.
bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// On false, some of the bytes may already have gone out.
bool WriteAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Only the sending side is ended; the descriptor stays open for its owner to close.
void EchoUntilEnd(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !WriteAll(fd, buf, static_cast<size_t>(r))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qv::testing
