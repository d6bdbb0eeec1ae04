/*
 * Turns inotify events on a folder into one delayed callback for a single file name. New opens the
 * descriptors and places the watch, Start launches the thread, and Run sleeps in poll until an
 * event, the quiet timer or a wake-up. Close writes to the eventfd and joins the thread; the
 * destructor does this before it closes the descriptors the thread polls.
 */
#include "pelorix/route/ruleset/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace pelorix::route::ruleset {

namespace {

kit::Error SystemError(std::string_view op) {
  return kit::FromCode(std::error_code(errno, std::system_category()), op);
}

}  // namespace

kit::Result<std::unique_ptr<FileWatcher>> FileWatcher::New(std::string path,
                                                           std::chrono::milliseconds quiet,
                                                           std::function<void()> on_change) {
  // Owned from the start, so a failed step below destroys the object and closes whichever
  // descriptors were already opened.
  std::unique_ptr<FileWatcher> w(new FileWatcher());
  std::filesystem::path p(path);
  w->path_ = std::move(path);
  w->name_ = p.filename().string();
  w->quiet_ = quiet;
  w->on_change_ = std::move(on_change);
  w->inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w->inotify_ < 0) return kit::Fail(SystemError("inotify"));
  std::string dir = p.parent_path().string();
  // A watch on the file itself would stay with the old inode when a new file is renamed over it;
  // the folder reports that as IN_MOVED_TO.
  if (inotify_add_watch(w->inotify_, dir.c_str(),
                        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return kit::Fail(SystemError("watch " + dir));
  }
  w->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_ < 0) return kit::Fail(SystemError("eventfd"));
  return w;
}

FileWatcher::~FileWatcher() {
  (void)Close();
  if (inotify_ >= 0) close(inotify_);
  if (wake_ >= 0) close(wake_);
}

kit::Status FileWatcher::Start() {
  if (thread_.joinable()) return kit::Ok();
  thread_ = std::thread([this] { Run(); });
  return kit::Ok();
}

kit::Status FileWatcher::Close() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  return kit::Ok();
}

void FileWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  bool pending = false;
  Clock::time_point due{};
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      // Clamped to zero because poll takes a negative timeout as no limit.
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    // Checked before the file events, so closing drops a change that is still waiting out its
    // quiet time.
    if (fds[1].revents) return;
    if (n > 0 && fds[0].revents) {
      alignas(inotify_event) char buf[4096];
      ssize_t len;
      while ((len = read(inotify_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len > 0 && name_ == ev->name) {
            pending = true;
            // With a quiet time of 100 ms, writes at 0, 60 and 120 ms give one call at about 220
            // ms.
            due = Clock::now() + quiet_;
          }
          p += sizeof(inotify_event) + ev->len;
        }
      }
      continue;
    }
    if (pending && Clock::now() >= due) {
      pending = false;
      on_change_();
    }
  }
}

}  // namespace pelorix::route::ruleset
