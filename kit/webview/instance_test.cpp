// The single-instance lock: the folder that holds its socket (checked, never trusted by name),
// a socket left behind by a copy that ended, the hand-over to a running copy, and the peer
// check in both directions.
#include "kit/webview/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace kit::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOther = 65534;

// Sets the mode of the folder at `p` on a descriptor of it, never through a link.
int SetMode(const std::string& p, mode_t mode) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fchmod(fd, mode);
  ::close(fd);
  return rc;
}

// A folder of the test's own, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/qv-inst-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // Other users' test processes reach the folders inside.
    EXPECT_EQ(SetMode(path_, 0755), 0);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  // A folder inside with this mode (and owner).
  std::string Dir(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) const {
    const std::string p = path_ + "/" + name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(SetMode(p, mode), 0);
    if (owner != ::geteuid()) {
      EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    }
    return p;
  }

 private:
  std::string path_;
};

std::string uniqueKey(const char* name) {
  return std::string("test.quorvanta.") + name + "." + std::to_string(::getpid());
}

bool isRoot() { return ::geteuid() == 0; }

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// Runs `body` in a child process as uid and gid kOther; its exit status (3: could not switch).
int asOtherUser(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) {
      _exit(3);
    }
    ::alarm(30);
    _exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PrivateDir, OnlyAFolderOfThisUserWithMode0700Passes) {
  Scratch s;
  const std::string fine = s.Dir("fine", 0700);
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* want;  // in the error; nullptr: passes
    bool root = false;
  };
  const Case cases[] = {
      {"this user's, 0700", [&] { return fine; }, nullptr},
      {"mode 0755", [&] { return s.Dir("open", 0755); }, "has mode 0755, not 0700"},
      {"mode 0770", [&] { return s.Dir("group", 0770); }, "has mode 0770, not 0700"},
      {"mode 0500", [&] { return s.Dir("readonly", 0500); }, "has mode 0500, not 0700"},
      {"another user's", [&] { return s.Dir("theirs", 0700, kOther); },
       "belongs to uid 65534, not to uid 0", true},
      {"a link to a good folder",
       [&] {
         const std::string link = s.Path() + "/link";
         EXPECT_EQ(::symlink(fine.c_str(), link.c_str()), 0);
         return link;
       },
       "is a symbolic link"},
      {"a file",
       [&] {
         const std::string file = s.Path() + "/file";
         ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0700));
         return file;
       },
       "is not a folder"},
      {"missing", [&] { return s.Path() + "/missing"; }, "No such file"},
      {"relative", [] { return std::string("run/user"); }, "is not an absolute path"},
      {"unset", [] { return std::string(); }, "is not an absolute path"},
      {"too long for a socket path", [&] { return fine + "/" + std::string(60, 'x'); }, "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && !isRoot()) continue;
    auto st = CheckPrivateDir(c.make());
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    }
  }
}

// The runtime folder when it passes, else /run/user/<euid> when that passes, else the fallback,
// made with mode 0700 when missing. A folder that fails is never used, not even to look in.
TEST(InstanceLock, TakesTheFirstFolderThatOnlyThisUserCanWrite) {
  if (!isRoot()) GTEST_SKIP() << "needs root to make folders of another user";
  Scratch s;
  struct Case {
    const char* name;
    std::function<InstanceDirs()> dirs;  // sets `expect`, the folder of the socket
  };
  int n = 0;
  auto fresh = [&](const char* base) { return s.Path() + "/" + base + std::to_string(++n); };
  auto fine = [&] { return s.Dir("fine" + std::to_string(++n), 0700); };
  std::string expect;
  const Case cases[] = {
      {"runtime folder fine",
       [&] {
         expect = fine();
         return InstanceDirs{expect, fine(), fresh("fb")};
       }},
      {"runtime folder of another user (sudo -E)",
       [&] {
         expect = fine();
         return InstanceDirs{s.Dir("user" + std::to_string(++n), 0700, kOther), expect,
                             fresh("fb")};
       }},
      {"runtime folder with mode 0755, no /run/user",
       [&] {
         expect = fresh("fb");
         return InstanceDirs{s.Dir("open" + std::to_string(++n), 0755), fresh("none"), expect};
       }},
      {"runtime folder a link to a good one",
       [&] {
         const std::string link = fresh("link");
         EXPECT_EQ(::symlink(fine().c_str(), link.c_str()), 0);
         expect = fresh("fb");
         return InstanceDirs{link, "", expect};
       }},
      {"fallback already made by this user",
       [&] {
         expect = fine();
         return InstanceDirs{"", "", expect};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InstanceDirs dirs = c.dirs();
    auto got = InstanceLock::Acquire(uniqueKey("dirs"), {}, nullptr, dirs);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->lock) << got->unlocked;
    EXPECT_EQ(fs::path(got->lock->Name()).parent_path().string(), expect);
    EXPECT_TRUE(CheckPrivateDir(expect)) << "the folder used must be private";
    // Nothing was put into a folder that was passed over.
    for (const std::string* d : {&dirs.runtime, &dirs.run_user, &dirs.fallback}) {
      if (!d->empty() && *d != expect) {
        EXPECT_TRUE(entries(*d).empty()) << *d;
      }
    }
  }
}

// The fallback lives in a folder every user can write: another user may have made it first,
// or put a link there. Neither is used or changed; the lock is not taken and the caller learns
// why.
// Root's fallback is in /run, where no other user can make it first; a user's is in /tmp.
TEST(InstanceDirs, RootsFallbackIsWhereOnlyRootMakesFolders) {
  const InstanceDirs dirs = InstanceDirs::ForUser("quorvanta");
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(dirs.run_user, "/run/user/" + uid);
  EXPECT_EQ(dirs.fallback, isRoot() ? "/run/quorvanta-0" : "/tmp/quorvanta-" + uid);
}

TEST(InstanceLock, FallbackMadeByAnotherUserIsRefused) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  Scratch s;
  const std::string shared = s.Dir("tmp", 01777);
  const std::string mine = s.Dir("mine", 0700);
  struct Case {
    const char* name;
    std::function<int()> squat;  // as the other user
    const char* want;
  };
  const std::string fallback = shared + "/quorvanta-0";
  const Case cases[] = {
      {"a folder of theirs, open to all",
       [&] { return ::mkdir(fallback.c_str(), 0777) == 0 && SetMode(fallback, 0777) == 0 ? 0 : 4; },
       "belongs to uid 65534"},
      {"a folder of theirs, private", [&] { return ::mkdir(fallback.c_str(), 0700) == 0 ? 0 : 4; },
       "belongs to uid 65534"},
      {"a link to a folder of ours",
       [&] { return ::symlink(mine.c_str(), fallback.c_str()) == 0 ? 0 : 4; },
       "is a symbolic link"},
      {"a file", [&] { return ::mknod(fallback.c_str(), S_IFREG | 0666, 0) == 0 ? 0 : 4; },
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(fallback, ec);
    ASSERT_EQ(asOtherUser(c.squat), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(fallback.c_str(), &before), 0);
    auto got = InstanceLock::Acquire(uniqueKey("fb"), {"qrvn://import?url=x"}, nullptr,
                                     {"", s.Path() + "/no-run-user", fallback});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->lock);
    EXPECT_FALSE(got->forwarded);
    EXPECT_NE(got->unlocked.find(c.want), std::string::npos) << got->unlocked;
    struct stat after {};
    ASSERT_EQ(::lstat(fallback.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, kOther);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(entries(mine).empty()) << "the link was followed";
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(entries(fallback).empty());
    }
  }
}

TEST(InstanceLock, SecondCopyHandsOverItsArguments) {
  Scratch s;
  const InstanceDirs dirs{s.Dir("run", 0700), "", s.Path() + "/fb"};
  std::promise<std::vector<std::string>> got;
  auto first = InstanceLock::Acquire(
      uniqueKey("a"), {}, [&](std::vector<std::string> args) { got.set_value(std::move(args)); },
      dirs);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->lock) << first->unlocked;
  auto second = InstanceLock::Acquire(uniqueKey("a"), {"qrvn://import?url=x", "ü"}, nullptr, dirs);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->lock);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"qrvn://import?url=x", "ü"}));

  // Another key runs side by side, also one that is not a plain file name.
  for (const char* other : {"b", "b/../../x", "b with spaces and a very long tail that goes on"}) {
    auto o = InstanceLock::Acquire(uniqueKey(other), {}, nullptr, dirs);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->lock) << other;
    EXPECT_EQ(fs::path(o->lock->Name()).parent_path().string(), dirs.runtime);
  }

  // Once the holder is gone the key is free again, and its socket is gone with it.
  const std::string path = first->lock->Name();
  first->lock.reset();
  EXPECT_FALSE(fs::exists(path));
  auto again = InstanceLock::Acquire(uniqueKey("a"), {}, nullptr, dirs);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->lock);
}

// A copy that was killed leaves its socket file behind, with nobody listening: the next copy
// takes the lock, and a copy after that hands over to it.
TEST(InstanceLock, SocketLeftByACopyThatEndedIsReplaced) {
  Scratch s;
  const InstanceDirs dirs{s.Dir("run", 0700), "", s.Path() + "/fb"};
  std::string path;
  {
    auto probe = InstanceLock::Acquire(uniqueKey("stale"), {}, nullptr, dirs);
    ASSERT_TRUE(probe && probe->lock);
    path = probe->lock->Name();
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(path));

  std::promise<std::vector<std::string>> got;
  auto first = InstanceLock::Acquire(
      uniqueKey("stale"), {}, [&](std::vector<std::string> a) { got.set_value(std::move(a)); },
      dirs);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->lock) << first->unlocked;
  auto second = InstanceLock::Acquire(uniqueKey("stale"), {"qrvn://x"}, nullptr, dirs);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->forwarded);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::vector<std::string>{"qrvn://x"});
}

// Root can reach any user's socket: the running copy takes nothing from a peer of another user.
TEST(InstanceLock, RunningCopyRefusesAPeerOfAnotherUser) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  Scratch s;
  const std::string run = s.Dir("run", 0700, kOther);
  int sock[2], done[2];
  ASSERT_EQ(::pipe(sock), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sock[0]);
    ::close(done[1]);
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) {
      _exit(3);
    }
    ::alarm(30);
    std::atomic<int> calls{0};
    auto held = InstanceLock::Acquire(uniqueKey("c"), {},
                                      [&](std::vector<std::string>) { ++calls; }, {run, "", ""});
    if (!held || !held->lock) _exit(4);
    const std::string& name = held->lock->Name();
    (void)!::write(sock[1], name.data(), name.size());
    ::close(sock[1]);
    char c;
    (void)!::read(done[0], &c, 1);  // the parent has tried
    held->lock.reset();
    _exit(calls == 0 ? 0 : 5);
  }
  ::close(sock[1]);
  ::close(done[0]);
  char buf[256];
  ssize_t n = ::read(sock[0], buf, sizeof buf);
  ::close(sock[0]);
  ASSERT_GT(n, 0);
  const std::string name(buf, static_cast<size_t>(n));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char msg[] = "[\"qrvn://import?url=evil\"]";
  (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  EXPECT_LE(::read(fd, reply, sizeof reply), 0) << "no \"ok\" for a stranger";
  ::close(fd);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "5: the copy took the stranger's arguments";
}

// Root can also put a socket (and hold the lock) in a user's folder: a starting copy of that
// user sends it nothing (no deep link, no token) and runs on its own.
TEST(InstanceLock, StartingCopyRefusesAListenerOfAnotherUser) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  Scratch s;
  const std::string run = s.Dir("run", 0700, kOther);
  const std::string key = uniqueKey("squat");
  // The names the user's copy will use.
  std::string sockPath;
  {
    const std::string probeDir = s.Dir("probe", 0700);
    auto probe = InstanceLock::Acquire(key, {}, nullptr, {probeDir, "", ""});
    ASSERT_TRUE(probe && probe->lock);
    sockPath = run + "/" + fs::path(probe->lock->Name()).filename().string();
  }
  const std::string lockPath = sockPath.substr(0, sockPath.size() - 5) + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::fchown(lockFd, kOther, kOther), 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sockPath.data(), sockPath.size());
  // Open to every user: bind makes the socket with the umask's bits taken away.
  const mode_t saved = ::umask(0);
  const int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(saved);
  ASSERT_EQ(bound, 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  // 6: a lock; 7: handed over; 8: not refused as a stranger's.
  const int status = asOtherUser([&] {
    auto got = InstanceLock::Acquire(key, {"qrvn://import?url=https%3A%2F%2Fs.example%2Ftoken"},
                                     nullptr, {run, "", ""});
    if (!got) return 9;
    if (got->lock) return 6;
    if (got->forwarded) return 7;
    return got->stranger_uid == std::optional<uint32_t>(0) ? 0 : 8;
  });
  EXPECT_EQ(status, 0);
  int c = ::accept(listener, nullptr, nullptr);
  if (c >= 0) {
    char buf[64];
    EXPECT_LE(::recv(c, buf, sizeof buf, MSG_DONTWAIT), 0) << "the stranger got the arguments";
    ::close(c);
  }
  ::close(listener);
  ::close(lockFd);
}

}  // namespace
}  // namespace kit::webview
