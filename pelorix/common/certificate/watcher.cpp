/*
 * Turns inotify events on parent folders into delayed callbacks for the listed paths. Start
 * registers the folders and fills the lookup table, then launches one thread that polls the
 * inotify descriptor and an eventfd. A matching event sets or postpones that path's deadline, and
 * the callback runs on the same thread once the deadline passes. Close signals the eventfd and
 * joins the thread, so the callback must not call Close itself.
 */
#include "pelorix/common/certificate/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace pelorix::common::certificate {

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(100);

// Trailing slashes are dropped first, so "/etc/roots/" gives "/etc" and "roots". "/roots" gives
// "/" and "roots", and a bare "ca.pem" gives "." and "ca.pem".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

struct Watcher::State {
  std::vector<std::string> paths;
  Callback callback;
  int inotify = -1;
  int wake = -1;
  std::thread thread;
  std::mutex mu;
  bool started = false;
  bool closed = false;
  // Watch descriptor -> (entry name -> listed path).
  std::map<int, std::map<std::string, std::string>> watched;

  void Run() {
    using Clock = std::chrono::steady_clock;
    // Path to the time its report is due. Events at 0 and 60 ms lead to one report at about 160
    // ms.
    std::map<std::string, Clock::time_point> pending;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      int timeout = -1;
      if (!pending.empty()) {
        auto next = Clock::time_point::max();
        for (const auto& [p, at] : pending) next = std::min(next, at);
        // Rounded up, because a remaining 0.4 ms cut to 0 would make poll return at once and spin
        // until the deadline.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(0, wait));
      }
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return;
      // Checked before the events and deadlines, so closing drops reports still pending.
      if (fds[1].revents) return;
      if (r > 0 && fds[0].revents & POLLIN) {
        ssize_t n = read(inotify, buf, sizeof buf);
        for (ssize_t off = 0; n > 0 && off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          // Records vary in length with the name that follows them; the offset moves on before any
          // continue can skip the rest.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->len == 0) continue;
          auto dir = watched.find(ev->wd);
          if (dir == watched.end()) continue;
          auto entry = dir->second.find(ev->name);
          if (entry != dir->second.end()) pending[entry->second] = Clock::now() + kDebounce;
        }
      }
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second <= now) {
          callback(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

kit::Result<std::unique_ptr<Watcher>> Watcher::New(std::vector<std::string> paths,
                                                   Callback callback) {
  auto state = std::make_unique<State>();
  state->paths = std::move(paths);
  state->callback = std::move(callback);
  state->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify < 0) return kit::Fail(kit::Errorf("inotify: {}", std::strerror(errno)));
  state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) {
    // State has no destructor that closes descriptors, and no Watcher exists yet to do it.
    close(state->inotify);
    return kit::Fail(kit::Errorf("eventfd: {}", std::strerror(errno)));
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  // The thread must have ended before the descriptors it polls are closed.
  Close();
  if (state_->inotify >= 0) close(state_->inotify);
  if (state_->wake >= 0) close(state_->wake);
}

kit::Status Watcher::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->closed) return kit::Ok();
  for (const auto& path : state_->paths) {
    auto [dir, name] = SplitPath(path);
    int wd = inotify_add_watch(state_->inotify, dir.c_str(),
                               IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
    if (wd < 0) return kit::Fail(kit::Errorf("watch {}: {}", dir, std::strerror(errno)));
    // inotify returns the same descriptor for a folder added twice, so files of one folder share
    // an inner map. The table is complete before the thread starts, which then reads it without
    // the lock.
    state_->watched[wd][name] = path;
  }
  state_->started = true;
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
  return kit::Ok();
}

void Watcher::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  uint64_t one = 1;
  (void)!write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace pelorix::common::certificate
