#include "tests/support/relay_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/sockaddr_internal.h"

namespace qv::testing {

namespace {

using Clock = std::chrono::steady_clock;
using internal::Loopback;

// The echo loop of the child: no allocation (the parent may have had threads when it forked).
[[noreturn]] void ServeEcho(int listener) {
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  static epoll_event events[512];
  static char buf[64 * 1024];
  for (;;) {
    int n = ::epoll_wait(ep, events, 512, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Small exchanges only: what the socket does not take at once is dropped with it.
      if (got <= 0 || ::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
        ::close(fd);
      }
    }
  }
}

void CloseInto(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts a non-blocking connect to 127.0.0.1:port; -1 when no socket could be made.
int StartConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Polls the sockets in `fds` (entries below 0 are skipped) for `events` and calls `ready(i)`
// for each one that is ready; `ready` says whether to wait on that socket again (it closes the
// ones that failed). Sockets still waited on at the deadline are closed and set to -1.
void PollEach(std::vector<int>& fds, short events, Clock::time_point deadline,
              const std::function<bool(size_t)>& ready) {
  std::vector<size_t> pending;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] >= 0) pending.push_back(i);
  }
  while (!pending.empty()) {
    std::vector<pollfd> p;
    for (size_t i : pending) p.push_back({fds[i], events, 0});
    int n = ::poll(p.data(), p.size(), RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::vector<size_t> still;
    for (size_t k = 0; k < p.size(); ++k) {
      const size_t i = pending[k];
      if (p[k].revents == 0 || ready(i)) still.push_back(i);
    }
    pending.swap(still);
  }
  for (size_t i : pending) CloseInto(fds[i]);
}

// Waits until every socket in `fds` (entries below 0 are skipped) is connected; the others are
// closed and set to -1.
void FinishConnects(std::vector<int>& fds, Clock::time_point deadline) {
  PollEach(fds, POLLOUT, deadline, [&](size_t i) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      CloseInto(fds[i]);
    }
    return false;
  });
}

// One step of a conversation on every socket in `fds` (entries below 0 are skipped): `out` goes
// out, then `want` bytes are read and must satisfy `ok`. Sockets that fail, end or have not
// answered by the deadline are closed and set to -1.
void Step(std::vector<int>& fds, std::string_view out, size_t want,
          const std::function<bool(std::string_view)>& ok, Clock::time_point deadline) {
  for (int& fd : fds) {
    if (fd < 0) continue;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      CloseInto(fd);
    }
  }
  std::vector<std::string> got(fds.size());
  PollEach(fds, POLLIN, deadline, [&](size_t i) {
    char buf[512];
    ssize_t r = ::recv(fds[i], buf, std::min(sizeof buf, want - got[i].size()), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (r <= 0) {
      CloseInto(fds[i]);
      return false;
    }
    got[i].append(buf, static_cast<size_t>(r));
    if (got[i].size() < want) return true;
    if (!ok(got[i])) CloseInto(fds[i]);
    return false;
  });
}

std::string Request(uint16_t target) {
  return std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(target >> 8) +
         static_cast<char>(target & 0xff);
}

// Opens relayed connections for every slot of `fds` and has `payload` echoed once on each.
void Handshake(std::vector<int>& fds, uint16_t proxy, uint16_t target, std::string_view payload,
               std::chrono::milliseconds step_limit) {
  for (int& fd : fds) fd = StartConnect(proxy);
  FinishConnects(fds, Clock::now() + step_limit);
  Step(fds, std::string_view("\x05\x01\x00", 3), 2,
       [](std::string_view r) { return r == std::string_view("\x05\x00", 2); },
       Clock::now() + step_limit);
  Step(fds, Request(target), 10,
       [](std::string_view r) { return r[0] == 5 && r[1] == 0; }, Clock::now() + step_limit);
  Step(fds, payload, payload.size(), [payload](std::string_view r) { return r == payload; },
       Clock::now() + step_limit);
}

long StatusField(pid_t pid, const std::string& file, const std::string& prefix, int column) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string rest = line.substr(prefix.size());
    long value = -1;
    char* end = nullptr;
    const char* p = rest.c_str();
    for (int c = 0; c <= column; ++c) {
      value = std::strtol(p, &end, 10);
      if (end == p) return -1;
      p = end;
    }
    return value;
  }
  return -1;
}

}  // namespace

kit::Result<std::unique_ptr<EchoProcess>> EchoProcess::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Fail(std::string("echo socket: ") + std::strerror(errno));
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kit::Fail(std::string("echo listen: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    return kit::Fail(std::string("echo fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ServeEcho(fd);
  }
  ::close(fd);
  std::unique_ptr<EchoProcess> e(new EchoProcess());
  e->pid_ = pid;
  e->port_ = ntohs(a.sin_port);
  return e;
}

EchoProcess::~EchoProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

size_t RelayedConnections::Open(size_t count, std::string_view payload, size_t batch,
                                std::chrono::milliseconds step_limit) {
  size_t opened = 0;
  for (size_t done = 0; done < count;) {
    std::vector<int> fds(std::min(batch, count - done), -1);
    Handshake(fds, proxy_, target_, payload, step_limit);
    for (int fd : fds) {
      if (fd >= 0) {
        fds_.push_back(fd);
        ++opened;
      } else {
        ++failed_;
      }
    }
    done += fds.size();
  }
  return opened;
}

size_t RelayedConnections::ExchangeAll(std::string_view payload,
                                       std::chrono::milliseconds limit) {
  Step(fds_, payload, payload.size(), [payload](std::string_view r) { return r == payload; },
       Clock::now() + limit);
  size_t intact = 0;
  std::vector<int> kept;
  for (int fd : fds_) {
    if (fd < 0) continue;
    kept.push_back(fd);
    ++intact;
  }
  fds_.swap(kept);
  return intact;
}

void RelayedConnections::CloseAll() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

bool ServedOnce(uint16_t proxy, uint16_t target, std::string_view payload,
                std::chrono::milliseconds limit) {
  std::vector<int> one(1, -1);
  Handshake(one, proxy, target, payload, limit);
  const bool served = one[0] >= 0;
  CloseInto(one[0]);
  return served;
}

long ConnectionDescriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long n = 0;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = dir + "/" + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;  // closed meanwhile
    const std::string_view t(target, static_cast<size_t>(len));
    if (t.starts_with("socket:") || t.starts_with("pipe:") || t.starts_with("anon_inode:")) ++n;
  }
  ::closedir(d);
  return n;
}

long ResidentKiB(pid_t pid) { return StatusField(pid, "status", "VmRSS:", 0); }

long OpenFileSoftLimit(pid_t pid) { return StatusField(pid, "limits", "Max open files", 0); }

}  // namespace qv::testing
