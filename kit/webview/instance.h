// One running copy per user and key: an abstract Unix socket named after the key and the
// effective user. A later copy hands its arguments over the socket and ends; the running copy
// accepts them only from a peer of the same user, and a later copy hands them only to a
// listener of its own user (both checked with the socket's peer credentials): any user can
// bind an abstract name, so another user's program may hold it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/error.h"

namespace kit::webview {

class InstanceLock {
 public:
  using SecondInstance = std::function<void(std::vector<std::string> args)>;

  struct Outcome {
    // Set when this process holds the lock.
    std::unique_ptr<InstanceLock> lock;
    // True when another copy holds it and has received the arguments.
    bool forwarded = false;
    // Set when a program of another user holds the name: nothing was handed to it and no lock
    // is held; the caller says so and runs.
    std::optional<uint32_t> stranger_uid;
  };

  // Takes the lock for `key`, or hands `args` to the copy that holds it. `on_second` runs on the
  // lock's own thread with each later copy's arguments, until the lock is destroyed.
  static Result<Outcome> Acquire(const std::string& key, const std::vector<std::string>& args,
                                 SecondInstance on_second);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The socket's abstract name (without the leading NUL), for diagnostics.
  const std::string& Name() const { return name_; }

 private:
  InstanceLock(int fd, int wake, std::string name, SecondInstance on_second);
  void Serve();

  int fd_;
  int wake_;
  std::string name_;
  SecondInstance on_second_;
  std::thread thread_;
};

}  // namespace kit::webview
