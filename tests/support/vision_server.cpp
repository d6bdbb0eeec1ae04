/*
 * Runs a TLS server on a loopback port, with one thread that accepts and one worker thread per
 * connection. A worker does the handshake, reads the request, dials the target and then relays
 * until both directions end or one fails. The handshake and request use blocking reads; the relay
 * makes both sockets non-blocking and waits in poll. Accepted sockets stay listed in shared state
 * under a mutex, so that the destructor can shut them down to wake the workers, join them and only
 * then close the descriptors.
 */
#include "tests/support/vision_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::testing {

namespace {

// Loops because one TLS read may return fewer bytes than asked. Zero bytes succeed at once, which
// an empty addons field relies on.
bool ReadFull(SSL* ssl, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    size_t got = 0;
    if (SSL_read_ex(ssl, b, n, &got) != 1) return false;
    b += got;
    n -= got;
  }
  return true;
}

// Writes all of it to a non-blocking socket.
bool SendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    // The send buffer is full: wait up to a second for room and try again. A timeout of this wait
    // is not a failure.
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Without partial writes enabled, OpenSSL reports success only once all the data is written, and a
// retry must pass the same buffer, so `data` stays unchanged across the loop.
bool SSLWriteAll(SSL* ssl, int fd, const std::string& data) {
  for (;;) {
    size_t written = 0;
    if (SSL_write_ex(ssl, data.data(), data.size(), &written) == 1) return true;
    const int e = SSL_get_error(ssl, 0);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    // TLS may need to read before it can go on writing, so the event to wait for comes from the
    // error and not from the call.
    pollfd pfd{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&pfd, 1, 1000);
  }
}

// Connects to the request's destination (IPv4 only).
int Dial(const uint8_t ip[4], uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The address bytes are already in network order and are copied as they are; only the port needs
  // converting.
  std::memcpy(&a.sin_addr, ip, 4);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

VisionServer::VisionServer(const std::string& cert, const std::string& key) {
  // OpenSSL writes to the socket itself: a peer that has gone must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
  ln_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The port in `a` is zero, so the kernel picks one and getsockname reads it back. If a step
  // fails, `port_` stays 0.
  if (::bind(ln_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(ln_, 16) == 0 &&
      ::getsockname(ln_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  accept_ = std::thread([this] { AcceptLoop(); });
}

VisionServer::~VisionServer() {
  ::shutdown(ln_, SHUT_RDWR);
  ::close(ln_);
  // Once the accept thread has ended, no more sockets or workers can be added, so the lists below
  // are complete.
  accept_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes workers blocked on their client. The descriptors are closed only after the joins,
    // since a worker may still be using them.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  for (int fd : fds_) ::close(fd);
  SSL_CTX_free(ctx_);
}

// Runs until accept fails, which the destructor brings about by shutting the listener down. Socket
// and worker are added under one lock, so the lists stay in step.
void VisionServer::AcceptLoop() {
  for (;;) {
    int c = ::accept(ln_, nullptr, nullptr);
    if (c < 0) return;
    std::lock_guard lock(mu_);
    fds_.push_back(c);
    workers_.emplace_back([this, c] { Serve(c); });
  }
}

void VisionServer::Serve(int c) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, c);
  // Filled by Request and needed again by Relay, which expects it in front of the first uplink
  // block and sends it in front of the first downlink block.
  uint8_t user[16];
  int target = -1;
  if (SSL_accept(ssl) == 1) target = Request(ssl, user);
  if (target >= 0) {
    Relay(ssl, c, target, user);
    ::close(target);
  }
  SSL_free(ssl);
  // Closed with the server, so that the number is not reused while it is listed.
  ::shutdown(c, SHUT_RDWR);
}

// Reads a zero version byte, the 16-byte user and the addons length, then the addons, command,
// port and address type. For example, 01 01 BB 01 after the addons means TCP, port 0x01BB = 443,
// IPv4.
int VisionServer::Request(SSL* ssl, uint8_t user[16]) {
  uint8_t head[18];
  if (!ReadFull(ssl, head, 18) || head[0] != 0) return -1;
  std::memcpy(user, head + 1, 16);
  std::string addons(head[17], '\0');
  if (!ReadFull(ssl, addons.data(), addons.size())) return -1;
  // Looks for the flow name as plain text in the addons bytes. The request counts even if a later
  // field is refused or the dial fails.
  if (addons.find("xtls-rprx-vision") != std::string::npos) ++vision_requests_;
  uint8_t req[4];
  if (!ReadFull(ssl, req, 4) || req[0] != 1 || req[3] != 1) return -1;
  uint8_t ip[4];
  if (!ReadFull(ssl, ip, 4)) return -1;
  return Dial(ip, static_cast<uint16_t>(req[1] << 8 | req[2]));
}

void VisionServer::Relay(SSL* ssl, int c, int target, const uint8_t user[16]) {
  ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
  ::fcntl(target, F_SETFL, ::fcntl(target, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> buf(64 * 1024);
  // Uplink: 0 blocks, 1 plain TLS, 2 the socket. `up` holds decrypted bytes not yet parsed.
  int up_mode = 0;
  bool up_user = false, up_done = false;
  std::string up;
  // Downlink: padded until the target's first application data.
  bool down_direct = false, down_first = true, down_done = false;
  // The directions end separately, so a client that has finished sending still gets the rest of
  // the answer.
  while (!up_done || !down_done) {
    pollfd p[2] = {{c, static_cast<short>(up_done ? 0 : POLLIN), 0},
                   {target, static_cast<short>(down_done ? 0 : POLLIN), 0}};
    // Bytes OpenSSL has already taken off the socket do not show up in poll, so waiting here could
    // stall on data that is at hand. When poll is skipped, `revents` is still zero and the target
    // is left for a later round.
    const bool pending = !up_done && up_mode != 2 && SSL_pending(ssl) > 0;
    if (!pending && ::poll(p, 2, 10000) <= 0) return;
    if (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = 0;
      if (up_mode == 2) {
        n = ::recv(c, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n > 0) up_direct_ += static_cast<uint64_t>(n);
      } else {
        size_t got = 0;
        if (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
          n = static_cast<ssize_t>(got);
        } else {
          const int e = SSL_get_error(ssl, 0);
          // Readable does not mean a whole TLS record has come; go back to poll for the rest.
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        }
      }
      // `n` is still 0 after a TLS end or error. The end is passed on as a half-close, so the
      // target can still answer.
      if (n <= 0) {
        ::shutdown(target, SHUT_WR);
        up_done = true;
      } else if (up_mode != 0) {
        if (!SendAll(target, buf.data(), static_cast<size_t>(n))) return;
      } else {
        up.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        if (!up_user && up.size() >= 16) {
          if (std::memcmp(up.data(), user, 16) != 0) return;
          up.erase(0, 16);
          up_user = true;
        }
        // Each block is a command, two-byte content and padding lengths, then both parts. Lengths
        // 01 05 and 00 20 mean 261 and 32, so the block takes 5 + 261 + 32 = 298 bytes; with
        // fewer, it waits in `up`. Command 0 means more blocks follow, 2 switches to the socket,
        // and other values go on as plain TLS.
        while (up_user && up_mode == 0 && up.size() >= 5) {
          const auto* h = reinterpret_cast<const uint8_t*>(up.data());
          const size_t content = h[1] << 8 | h[2], padding = h[3] << 8 | h[4];
          if (up.size() < 5 + content + padding) break;
          if (!SendAll(target, up.data() + 5, content)) return;
          if (h[0] != 0) up_mode = h[0] == 2 ? 2 : 1;
          up.erase(0, 5 + content + padding);
        }
        // What follows the last block in `up` is already unframed data. It is sent once, as later
        // reads no longer go through `up`.
        if (up_mode != 0 && !up.empty() && !SendAll(target, up.data(), up.size())) return;
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // At most 8000 bytes, so the length fits its two-byte field and the framed block stays below
      // the 16384-byte limit of a TLS record.
      ssize_t n = ::recv(target, buf.data(), 8000, 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        // After the switch the client no longer reads TLS here, so the end is a plain half-close
        // and not a TLS close alert.
        if (down_direct) {
          ::shutdown(c, SHUT_WR);
        } else {
          SSL_shutdown(ssl);
        }
        down_done = true;
        continue;
      }
      if (down_direct) {
        down_direct_ += static_cast<uint64_t>(n);
        if (!SendAll(c, buf.data(), static_cast<size_t>(n))) return;
        continue;
      }
      // 17 03 03 starts a TLS application data record; it is looked for only at the start of what
      // this read returned.
      const bool app_data = n >= 3 && buf[0] == 0x17 && buf[1] == 0x03 && buf[2] == 0x03;
      std::string out;
      if (down_first) {
        out.append("\0\0", 2);  // the response header goes with the first block
        out.append(reinterpret_cast<const char*>(user), 16);
        down_first = false;
      }
      uint8_t r = 0;
      RAND_bytes(&r, 1);
      out.push_back(static_cast<char>(app_data ? 2 : 0));
      // 1300 bytes are 0x0514 and give 05 14. The high padding byte is zero, so the random padding
      // is 0 to 255 bytes.
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
      out.push_back(0);
      out.push_back(static_cast<char>(r));
      out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
      out.append(r, '\x55');
      if (!SSLWriteAll(ssl, c, out)) return;
      // Set only after the write, since the block that carries command 2 must itself still go
      // through TLS.
      down_direct = app_data;
    }
  }
}

}  // namespace qv::testing
