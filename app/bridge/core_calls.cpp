#include "app/bridge/core_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/bridge/page_events.h"
#include "app/bridge/view.h"
#include "app/core/app.h"
#include "app/core/loose.h"
#include "kit/base/folder.h"

namespace app {

using kit::json::OrderedJson;

namespace {

constexpr size_t kLogTail = 256 << 10;

}  // namespace

CoreCalls::CoreCalls(App& core, const BridgeOptions& opts, PageEvents& events)
    : core_(core), opts_(opts), events_(events) {
  tunLeftover_ = opts_.tunLeftover;
}

OrderedJson CoreCalls::view() {
  snapshot snap = core_.Snapshot();
  ViewInputs in;
  in.dataDir = core_.dataDir();
  in.root = opts_.isRoot();
  in.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The core's record says whether a start is under way: a connect of the page that a
  // disconnect ended may not have returned yet.
  in.connecting = snap.connecting;
  in.connectingDetail = snap.connectingDetail;
  {
    std::lock_guard lock(mu_);
    in.update = update_;
    in.tunLeftover = tunLeftover_;
  }
  return buildView(snap, in);
}

OrderedJson CoreCalls::stats() {
  snapshot snap = core_.Snapshot();
  return toJson(statsFrom(snap, snap.connecting));
}

void CoreCalls::pushView() {
  std::lock_guard lock(view_mu_);
  events_.Emit("view", view());
}

void CoreCalls::beginConnect() {
  {
    std::lock_guard lock(mu_);
    ++connecting_;
  }
  events_.Emit("connecting", true);
}

void CoreCalls::endConnect() {
  std::lock_guard lock(mu_);
  --connecting_;
}

void CoreCalls::ConnectProgress(const std::string& detail) {
  if (core_.ConnectProgress(detail)) events_.Emit("connecting-detail", detail);
}

kit::Status CoreCalls::Connect() {
  bool expected = false;
  if (!connectGuard_.compare_exchange_strong(expected, true)) {
    return kit::Fail(std::string(kErrConnectInFlight));
  }
  beginConnect();
  kit::Status st = core_.Connect();
  endConnect();
  connectGuard_ = false;
  pushView();
  // A disconnect (or another connect) took this one over: nothing went wrong.
  if (!st && IsConnectCancelled(st.error())) return kit::Ok();
  if (!st) {
    if (const TunStatus* ts = AsTunPermError(st.error())) {
      OrderedJson t = OrderedJson::object();
      t["ok"] = ts->ok;
      if (!ts->reason.empty()) t["reason"] = ts->reason;
      events_.Emit("tun-required", t);
    }
  }
  return st;
}

kit::Status CoreCalls::Disconnect() { return core_.Disconnect(); }

kit::Status CoreCalls::Toggle() { return core_.Active() ? Disconnect() : Connect(); }

kit::Status CoreCalls::Select(const std::string& id) {
  // A select during a connect in flight leaves the connect's own mark in place.
  const bool reconnect = core_.Active();
  if (reconnect) beginConnect();
  kit::Status st = core_.SelectIDReconnect(id);
  if (reconnect) endConnect();
  pushView();
  if (!st && IsConnectCancelled(st.error())) return kit::Ok();
  return st;
}

kit::Result<bool> CoreCalls::FixTun() {
  if (opts_.isRoot()) return false;
  return kit::Fail(std::string(kErrNotSupported));
}

std::string CoreCalls::logPath() const {
  return (std::filesystem::path(core_.dataDir()) / "cache" / "quorvanta.log").string();
}

namespace {

// The log file, opened from the cache folder's descriptor: a link there (root running with
// another user's data folder) never hands the viewer, or "clear", a file of root's.
kit::Result<kit::Fd> OpenLogFile(const std::string& path, int flags) {
  const auto [dir, name] = kit::SplitFolder(path);
  KIT_ASSIGN_OR_RETURN(auto folder, kit::Folder::Open(dir));
  return folder.OpenFile(name, flags);
}

}  // namespace

std::string CoreCalls::ReadLog(int64_t lines) {
  auto fd = OpenLogFile(logPath(), O_RDONLY);
  if (!fd) return std::string();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::string();
  const bool skipped = st.st_size > static_cast<off_t>(kLogTail);
  off_t at = skipped ? st.st_size - static_cast<off_t>(kLogTail) : 0;
  std::string text;
  char buf[65536];
  while (text.size() < kLogTail) {
    const ssize_t n = ::pread(fd->get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  if (text.size() > kLogTail) text.resize(kLogTail);
  // A read that starts inside the file starts after the first whole line break.
  if (skipped) {
    size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return text;
  std::vector<std::string_view> all;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      all.emplace_back(text.data() + pos, text.size() - pos);
      break;
    }
    all.emplace_back(text.data() + pos, nl - pos);
    pos = nl + 1;
  }
  size_t from = 0;
  if (lines > 0 && static_cast<size_t>(lines) < all.size()) from = all.size() - lines;
  std::string out;
  for (size_t i = from; i < all.size(); ++i) {
    if (i > from) out += '\n';
    out += all[i];
  }
  // Invalid UTF-8 becomes U+FFFD when the result is written as JSON.
  return out;
}

kit::Status CoreCalls::ClearLog() {
  const std::string path = logPath();
  auto fd = OpenLogFile(path, O_WRONLY);
  // Refused (a link, a FIFO): said as it is; a system error (no file) as the truncate's.
  if (!fd && !fd.error().Code()) return kit::Fail(kit::Error::Wrap(fd.error(), "truncate"));
  int e = fd ? 0 : fd.error().Code().value();
  if (fd) {
    int rc;
    do {
      rc = ::ftruncate(fd->get(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) e = errno;
  }
  if (e != 0) {
    std::string reason = std::strerror(e);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return kit::Fail(kit::Error("truncate " + path + ": " + reason,
                                std::error_code(e, std::generic_category())));
  }
  return kit::Ok();
}

kit::Status CoreCalls::OpenURL(const std::string& url) {
  const std::string u = httpsURL(url);
  if (u.empty()) return kit::Fail(std::string(kErrBadLink));
  kit::Status st = opts_.openURL ? opts_.openURL(u) : kit::Fail("no opener");
  if (st) return st;
  // The window's handler does not know whose data folder this is: run as root, it could start
  // the user's handler as root.
  if (opts_.isRoot()) return st;
  if (auto w = events_.Window()) {
    (void)w->OpenURL(u);
    return kit::Ok();
  }
  return st;
}

kit::Result<std::optional<UpdateInfo>> CoreCalls::CheckUpdate() {
  auto found = checkUpdate(opts_.manifestURLs, opts_.fetchManifest);
  if (!found) return found;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const auto& old = update_;
    const auto& now = *found;
    changed = old.has_value() != now.has_value() || (old && now && old->version != now->version);
    update_ = now;
  }
  if (changed) pushView();
  return found;
}

kit::Status CoreCalls::InstallUpdate() {
  std::optional<UpdateInfo> offer;
  {
    std::lock_guard lock(mu_);
    offer = update_;
  }
  // Installing from inside the program is never offered: the page sends the user to the
  // download page.
  return kit::Fail(std::string(kErrInstallInBrowser));
}

std::vector<std::string> CoreCalls::tunLeftover() {
  std::lock_guard lock(mu_);
  return tunLeftover_;
}

bool CoreCalls::setTunLeftover(std::vector<std::string> commands) {
  std::lock_guard lock(mu_);
  if (commands == tunLeftover_) return false;
  tunLeftover_ = std::move(commands);
  return true;
}

}  // namespace app
