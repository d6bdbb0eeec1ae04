// Watches one file through its folder (inotify): every creation of or write to the file
// restarts a quiet timer, and when it runs out the change handler runs on the watcher's thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "kit/base/error.h"

namespace pelorix::route::ruleset {

class FileWatcher {
 public:
  // `path` must be absolute.
  static kit::Result<std::unique_ptr<FileWatcher>> New(std::string path,
                                                       std::chrono::milliseconds quiet,
                                                       std::function<void()> on_change);
  ~FileWatcher();
  kit::Status Start();
  kit::Status Close();

 private:
  FileWatcher() = default;
  void Run();

  std::string path_;
  std::string name_;  // the file name within its folder
  std::chrono::milliseconds quiet_{100};
  std::function<void()> on_change_;
  int inotify_ = -1;
  int wake_ = -1;  // eventfd that ends the thread
  std::thread thread_;
};

}  // namespace pelorix::route::ruleset
