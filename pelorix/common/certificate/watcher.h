// Watches files and folders for changes through inotify on their parent folders: a listed path is
// reported when it is created, written, replaced or removed. Reports of one path within 100 ms
// of each other come as one, 100 ms after the last.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::common::certificate {

class Watcher {
 public:
  using Callback = std::function<void(const std::string& path)>;
  static kit::Result<std::unique_ptr<Watcher>> New(std::vector<std::string> paths,
                                                   Callback callback);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the watching thread; a parent folder that cannot be watched fails.
  kit::Status Start();
  // Stops and joins the thread. Idempotent.
  void Close();

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelorix::common::certificate
