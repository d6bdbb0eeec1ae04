// One running copy per user and key: a Unix socket named after the key in a folder that only
// this user can write, and a lock file beside it. The copy that holds the lock file's lock
// listens on the socket; a later copy hands its arguments over the socket and ends. The folder
// is checked, never trusted by name: it must be a real folder (not a link) owned by the
// effective user with mode 0700, so no other user can take the name or plant a socket there.
// Both ends still check the socket's peer credentials (root can write into any folder): the
// running copy accepts arguments only from a peer of its own user, and a later copy hands them
// only to a listener of its own user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/base/error.h"

namespace kit::webview {

// The folders that may hold the socket, in order of preference. The first two are used only
// when they already pass the check; the last is made (mode 0700) when it is missing.
struct InstanceDirs {
  std::string runtime;   // $XDG_RUNTIME_DIR, "" when unset
  std::string run_user;  // /run/user/<euid>
  std::string fallback;  // /tmp/<program>-<euid>; root's: /run/<program>-0

  // The folders of this process's user and environment.
  static InstanceDirs ForUser(std::string_view program);
};

// Whether `path` is a folder that only the effective user can write: a folder (not a link)
// owned by the effective user with mode 0700, short enough for a socket path inside it. The
// error says what is wrong.
Status CheckPrivateDir(const std::string& path);

class InstanceLock {
 public:
  using SecondInstance = std::function<void(std::vector<std::string> args)>;

  struct Outcome {
    // Set when this process holds the lock.
    std::unique_ptr<InstanceLock> lock;
    // True when another copy holds it and has received the arguments.
    bool forwarded = false;
    // Set when a program of another user listens on the socket: nothing was handed to it and
    // no lock is held; the caller says so and runs.
    std::optional<uint32_t> stranger_uid;
    // Set when no folder of this user's own could hold the socket (or the lock could not be
    // set up in it): why. Nothing was handed over and no lock is held; the caller says so and
    // runs.
    std::string unlocked;
  };

  // Takes the lock for `key`, or hands `args` to the copy that holds it. `on_second` runs on the
  // lock's own thread with each later copy's arguments, until the lock is destroyed.
  static Result<Outcome> Acquire(const std::string& key, const std::vector<std::string>& args,
                                 SecondInstance on_second, const InstanceDirs& dirs);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The socket's path, for diagnostics.
  const std::string& Name() const { return path_; }

 private:
  InstanceLock(int fd, int wake, int lock_fd, std::string path, SecondInstance on_second);
  void Serve();

  int fd_;
  int wake_;
  int lock_fd_;
  std::string path_;
  SecondInstance on_second_;
  std::thread thread_;
};

}  // namespace kit::webview
