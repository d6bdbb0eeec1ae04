#include "kit/base/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kit {

namespace {

Error SystemError(int e) {
  return Error(std::strerror(e), std::error_code(e, std::generic_category()));
}

// Gives the calling thread CAP_NET_ADMIN as an ambient capability, which a program it starts
// keeps (it must be inheritable first). Only raw system calls: it runs between fork and exec.
void RaiseAmbientNetworkAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  constexpr uint32_t bit = uint32_t{1} << CAP_NET_ADMIN;
  if ((data[0].permitted & bit) == 0) return;
  data[0].inheritable |= bit;
  if (::syscall(SYS_capset, &header, data) != 0) return;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

// Spawn for a child that keeps a capability: fork, then in the child only
// calls that are safe between fork and exec in a process with threads (nothing allocates).
Result<pid_t> SpawnForked(std::vector<char*>& args, char** env, const SpawnOptions& options) {
  // The child's reason for not starting the program, if it did not.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SystemError(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(SystemError(e));
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      if (fd == 1 && options.stdout_fd >= 0) {
        if (::dup2(options.stdout_fd, 1) < 0) fail(errno);
        continue;
      }
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0) fail(errno);
      if (null != fd) {
        if (::dup2(null, fd) < 0) fail(errno);
        ::close(null);
      }
    }
    // Only the standard streams and the report pipe (closed by the exec) stay.
    if ((report[1] > 3 && ::syscall(SYS_close_range, 3, report[1] - 1, 0) != 0) ||
        ::syscall(SYS_close_range, report[1] + 1, ~0U, 0) != 0) {
      fail(errno);
    }
    if (options.new_session && ::setsid() < 0) fail(errno);
    if (options.network_admin) RaiseAmbientNetworkAdmin();
    ::execvpe(args[0], args.data(), env);
    fail(errno);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(SystemError(e));
  }
  return pid;
}

}  // namespace

RunAs UserIdentity(uid_t uid, gid_t gid) {
  RunAs as{uid, gid, {gid}};
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return as;
  int n = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    int count = n;
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      as.groups = std::move(groups);
      return as;
    }
    n = count > n ? count : n * 4;
  }
  return as;
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("no program to start"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env_list;
  char** env = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) env_list.push_back(const_cast<char*>(e.c_str()));
    env_list.push_back(nullptr);
    env = env_list.data();
  }
  if (options.network_admin) return SpawnForked(args, env, options);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) {
    if (fd == 1 && options.stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, options.stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // A descriptor this process was started with, or one opened without close-on-exec, is not
  // the child's.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // This process blocks signals for its signal thread and ignores some (SIGPIPE); a blocked or
  // ignored signal would stay so in the child across exec.
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&all, s);  // the C library refuses its own
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error(std::strerror(rc), std::error_code(rc, std::generic_category())));
  return pid;
}

Result<std::string> RunProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(Error("pipe", std::error_code(errno, std::generic_category())));
  }
  SpawnOptions with_output = options;
  with_output.stdout_fd = fds[1];
  auto pid = Spawn(argv, with_output);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return Fail(Errorf("killed by signal {}", WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("exit status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return out;
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace kit
