#include "kit/webview/instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/json/json.h"

namespace kit::webview {

namespace {

// Arguments are a JSON list of texts; anything longer is refused.
constexpr size_t kMaxMessage = 64 << 10;

Error sysError(const char* op) {
  return Error(op, std::error_code(errno, std::generic_category()));
}

socklen_t abstractAddr(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

void setTimeout(int fd, int opt, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer's end of stream; nothing when it fails or passes the limit.
std::optional<std::string> readAll(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// The payload of the error for a listener of another user: its user.
struct StrangerListener {
  uint32_t uid;
};

// Hands the arguments to the copy listening on `name`, unless the listener belongs to another
// user (an error carrying StrangerListener: nothing is sent).
Status forward(const std::string& name, const std::vector<std::string>& args) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket"));
  sockaddr_un addr;
  socklen_t len = abstractAddr(name, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    Error err = sysError("connect");
    ::close(fd);
    return Fail(err);
  }
  // The listener's credentials, as they were when it called listen().
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
    Error err = sysError("peer credentials");
    ::close(fd);
    return Fail(err);
  }
  if (cred.uid != ::geteuid()) {
    ::close(fd);
    return Fail(Error::WithPayload("the single-instance name is held by another user",
                                   StrangerListener{cred.uid}));
  }
  setTimeout(fd, SO_RCVTIMEO, 5000);
  setTimeout(fd, SO_SNDTIMEO, 5000);
  json::Json list = json::Json::array();
  for (const auto& a : args) list.push_back(a);
  bool sent = writeAll(fd, json::Write(list));
  ::shutdown(fd, SHUT_WR);
  auto reply = sent ? readAll(fd, 16) : std::nullopt;
  ::close(fd);
  if (!reply || *reply != "ok") return Fail("the running copy did not take the arguments");
  return Ok();
}

}  // namespace

Result<InstanceLock::Outcome> InstanceLock::Acquire(const std::string& key,
                                                    const std::vector<std::string>& args,
                                                    SecondInstance on_second) {
  // The user is part of the name, so that another user's copy never blocks this one.
  const std::string name = key + "." + std::to_string(::geteuid());
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(sysError("socket"));
    sockaddr_un addr;
    socklen_t len = abstractAddr(name, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 8) != 0) {
        Error err = sysError("listen");
        ::close(fd);
        return Fail(err);
      }
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        Error err = sysError("eventfd");
        ::close(fd);
        return Fail(err);
      }
      Outcome out;
      out.lock.reset(new InstanceLock(fd, wake, name, std::move(on_second)));
      return out;
    }
    const int bindErr = errno;
    ::close(fd);
    if (bindErr != EADDRINUSE) {
      errno = bindErr;
      return Fail(sysError("bind"));
    }
    auto sent = forward(name, args);
    if (sent) {
      Outcome out;
      out.forwarded = true;
      return out;
    }
    if (const auto* stranger = As<StrangerListener>(sent.error())) {
      Outcome out;
      out.stranger_uid = stranger->uid;
      return out;
    }
    // The holder went away between our bind and connect: try again.
    ::usleep(100 * 1000);
  }
  return Fail("single-instance lock: another copy holds it but does not answer");
}

InstanceLock::InstanceLock(int fd, int wake, std::string name, SecondInstance on_second)
    : fd_(fd), wake_(wake), name_(std::move(name)), on_second_(std::move(on_second)) {
  thread_ = std::thread([this] { Serve(); });
}

InstanceLock::~InstanceLock() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_);
}

void InstanceLock::Serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t clen = sizeof cred;
    const bool same_user =
        ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && cred.uid == ::geteuid();
    std::vector<std::string> args;
    bool ok = false;
    if (same_user) {
      setTimeout(c, SO_RCVTIMEO, 2000);
      setTimeout(c, SO_SNDTIMEO, 2000);
      if (auto text = readAll(c, kMaxMessage)) {
        auto parsed = json::Read(*text);
        if (parsed && parsed->is_array()) {
          ok = true;
          for (const auto& a : *parsed) {
            if (!a.is_string()) {
              ok = false;
              break;
            }
            args.push_back(a.get<std::string>());
          }
        }
      }
      if (ok) writeAll(c, "ok");
    }
    ::close(c);
    if (ok && on_second_) on_second_(std::move(args));
  }
}

}  // namespace kit::webview
