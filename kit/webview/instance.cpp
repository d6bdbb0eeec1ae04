#include "kit/webview/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/json/json.h"

namespace kit::webview {

namespace {

// Arguments are a JSON list of texts; anything longer is refused.
constexpr size_t kMaxMessage = 64 << 10;

Error sysError(const char* op) {
  return Error(op, std::error_code(errno, std::generic_category()));
}

// The longest socket file name; a longer key gets its start and a hash of the whole.
constexpr size_t kMaxSocketName = 48;
// The longest folder path that still leaves room for "/<name>.sock" in sockaddr_un's 108 bytes.
constexpr size_t kMaxDirPath = sizeof(sockaddr_un::sun_path) - 1 - 1 - kMaxSocketName - 5;
// How often a starting copy asks again while the lock's holder is not listening yet (it has
// just taken the lock) or any more (it is ending), 100 ms apart.
constexpr int kAttempts = 30;

// The key as a file name: letters, digits, ".", "_" and "-" as they are, any other byte as
// "%XX"; a name over kMaxSocketName keeps its start and ends in the key's 64-bit FNV-1a hash.
std::string socketName(const std::string& key) {
  std::string name;
  for (unsigned char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '.' || c == '_' || c == '-') {
      name.push_back(static_cast<char>(c));
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      name += esc;
    }
  }
  if (name.size() > kMaxSocketName) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    name = name.substr(0, kMaxSocketName - 17) + "-" + hex;
  }
  return name;
}

// `path` and the system's reason for the last call's failure.
std::string pathError(const std::string& path) { return path + ": " + std::strerror(errno); }

socklen_t pathAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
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
// The payload of the error for a socket that nobody listens on (yet, or any more).
struct NotListening {};

// Hands the arguments to the copy listening on `path`, unless the listener belongs to another
// user (an error carrying StrangerListener: nothing is sent).
Status forward(const std::string& path, const std::vector<std::string>& args) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket"));
  sockaddr_un addr;
  socklen_t len = pathAddr(path, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    Error err = sysError("connect");
    ::close(fd);
    return Fail(
        Error::WithPayload("the single-instance socket does not answer", NotListening{}, &err));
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
    return Fail(Error::WithPayload("the single-instance socket is held by another user",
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

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Status checkDirStat(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Fail(path + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Fail(path + " is not a folder");
  if (st.st_uid != ::geteuid()) {
    return Fail(path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                std::to_string(::geteuid()));
  }
  if ((st.st_mode & 0777) != 0700) {
    return Fail(path + " has mode " + modeText(st.st_mode) + ", not 0700");
  }
  return Ok();
}

// Makes `path` with mode 0700 when it is missing; then it must pass CheckPrivateDir. A folder
// that is there already is only checked: one of another user, or with another mode, is refused
// and never followed or changed.
Status makePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The process's umask may have taken bits away: set the mode on the folder just made.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, 0700);
      ::close(fd);
    }
  } else if (errno != EEXIST) {
    return Fail(pathError(path));
  }
  return CheckPrivateDir(path);
}

}  // namespace

InstanceDirs InstanceDirs::ForUser(std::string_view program) {
  InstanceDirs d;
  const std::string uid = std::to_string(::geteuid());
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) d.runtime = v;
  d.run_user = "/run/user/" + uid;
  // Root's is in /run, where only root makes folders: in /tmp any user could make it first.
  d.fallback = (::geteuid() == 0 ? "/run/" : "/tmp/") + std::string(program) + "-" + uid;
  return d;
}

Status CheckPrivateDir(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail("\"" + path + "\" is not an absolute path");
  if (path.size() > kMaxDirPath) return Fail(path + " is too long to hold a socket");
  // The folder itself, not what a link points to; then what was opened is what was checked.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(pathError(path));
  }
  KIT_TRY(checkDirStat(path, st));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(pathError(path));
  Status checked = ::fstat(fd, &st) == 0 ? checkDirStat(path, st) : Fail(pathError(path));
  ::close(fd);
  return checked;
}

namespace {

// The lock file beside the socket: only the copy that holds its lock listens on the socket or
// removes it, so a starting copy never removes the socket of a copy that is starting too.
Result<int> openLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(pathError(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(path + " is not a file of this user");
  }
  return fd;
}

// Listens on `path` (the lock file's lock is held): a socket file left there by a copy that
// ended without removing it is removed first.
Result<int> listenAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(pathError(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(pathError(path));
  sockaddr_un addr;
  socklen_t len = pathAddr(path, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    const std::string why = pathError(path);
    ::close(fd);
    return Fail(why);
  }
  return fd;
}

}  // namespace

Result<InstanceLock::Outcome> InstanceLock::Acquire(const std::string& key,
                                                    const std::vector<std::string>& args,
                                                    SecondInstance on_second,
                                                    const InstanceDirs& dirs) {
  Outcome out;
  std::string dir;
  for (const std::string* d : {&dirs.runtime, &dirs.run_user}) {
    if (!d->empty() && CheckPrivateDir(*d)) {
      dir = *d;
      break;
    }
  }
  if (dir.empty()) {
    if (auto made = makePrivateDir(dirs.fallback); !made) {
      out.unlocked = made.error().Message();
      return out;
    }
    dir = dirs.fallback;
  }
  const std::string base = dir + "/" + socketName(key);
  const std::string path = base + ".sock";
  auto lock_fd = openLockFile(base + ".lock");
  if (!lock_fd) {
    out.unlocked = lock_fd.error().Message();
    return out;
  }
  struct CloseUnlessKept {
    int fd;
    ~CloseUnlessKept() {
      if (fd >= 0) ::close(fd);
    }
  } lock_file{*lock_fd};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::flock(lock_file.fd, LOCK_EX | LOCK_NB) == 0) {
      auto listening = listenAt(path);
      if (!listening) {
        out.unlocked = listening.error().Message();
        return out;
      }
      const int fd = *listening;
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        Error err = sysError("eventfd");
        ::unlink(path.c_str());
        ::close(fd);
        return Fail(err);
      }
      out.lock.reset(new InstanceLock(fd, wake, lock_file.fd, path, std::move(on_second)));
      lock_file.fd = -1;
      return out;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      out.unlocked = pathError(base + ".lock");
      return out;
    }
    auto sent = forward(path, args);
    if (sent) {
      out.forwarded = true;
      return out;
    }
    if (const auto* stranger = As<StrangerListener>(sent.error())) {
      out.stranger_uid = stranger->uid;
      return out;
    }
    // Connected, and the arguments may have reached it: never sent twice.
    if (!As<NotListening>(sent.error())) return Fail(sent.error());
    // The holder has just taken the lock or is ending: ask again.
    ::usleep(100 * 1000);
  }
  return Fail("single-instance lock: another copy holds it but does not answer");
}

InstanceLock::InstanceLock(int fd, int wake, int lock_fd, std::string path,
                           SecondInstance on_second)
    : fd_(fd),
      wake_(wake),
      lock_fd_(lock_fd),
      path_(std::move(path)),
      on_second_(std::move(on_second)) {
  thread_ = std::thread([this] { Serve(); });
}

InstanceLock::~InstanceLock() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Removed while the lock is still held, so it is never another copy's socket.
  ::unlink(path_.c_str());
  ::close(fd_);
  ::close(wake_);
  ::close(lock_fd_);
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
