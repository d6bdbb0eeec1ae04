#include "app/bridge/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/bridge/editor.h"
#include "app/bridge/view.h"
#include "app/core/loose.h"
#include "app/core/process.h"
#include "app/core/profile_ops.h"
#include "app/probe/endpoints.h"
#include "app/probe/httpfetch.h"
#include "kit/base/folder.h"
#include "kit/base/guard.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::json::Json;
using kit::json::OrderedJson;

constexpr size_t kLogTail = 256 << 10;

// Arguments of a bound call: missing ones read as the zero value; a wrong type is an error.
struct Args {
  const Json& list;

  const Json* at(size_t i) const {
    if (!list.is_array() || i >= list.size() || list[i].is_null()) return nullptr;
    return &list[i];
  }
  kit::Result<std::string> text(size_t i) const {
    const Json* v = at(i);
    if (!v) return std::string();
    if (!v->is_string()) return kit::Fail("argument " + std::to_string(i + 1) + ": not a text");
    return v->get<std::string>();
  }
  kit::Result<int64_t> integer(size_t i) const {
    const Json* v = at(i);
    if (!v) return int64_t{0};
    if (!v->is_number()) return kit::Fail("argument " + std::to_string(i + 1) + ": not a number");
    return static_cast<int64_t>(v->get<double>());
  }
  kit::Result<bool> boolean(size_t i) const {
    const Json* v = at(i);
    if (!v) return false;
    if (!v->is_boolean()) return kit::Fail("argument " + std::to_string(i + 1) + ": not a boolean");
    return v->get<bool>();
  }
  kit::Result<Json> object(size_t i) const {
    const Json* v = at(i);
    if (!v) return Json::object();
    if (!v->is_object()) return kit::Fail("argument " + std::to_string(i + 1) + ": not an object");
    return *v;
  }
};

void stderrLine(std::string_view line) {
  std::time_t t = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

}  // namespace

BridgeOptions defaultBridgeOptions(App& core) {
  BridgeOptions o;
  o.subs = subscriptionOpsFor(core);
  o.manifestURLs = endpoints().manifest;
  o.fetchManifest = fetchManifest;
  o.connectivityURL = endpoints().connectivity;
  o.fetchViaProxy = fetchViaProxy;
  o.openPath = openPath;
  o.openURL = [&core](const std::string& url) { return openURL(url, core.dataDir()); };
  // Running as root, the new executable is started again only when nobody but root could have
  // put it there.
  o.binaryReplaced = [] {
    if (!binaryReplaced(std::getenv("APPIMAGE") != nullptr)) return false;
    auto b = rememberedBinary();
    return ::geteuid() != 0 || (b && ownedByRootAndLocked(b->path));
  };
  o.executable = [] {
    auto b = rememberedBinary();
    return b ? b->path : std::string();
  };
  o.pid = ::getpid();
  o.isRoot = [] { return ::geteuid() == 0; };
  o.log = stderrLine;
  return o;
}

Bridge::Bridge(App& core, BridgeOptions options) : core_(core), opts_(std::move(options)) {
  if (!opts_.isRoot) opts_.isRoot = [] { return ::geteuid() == 0; };
  if (!opts_.log) opts_.log = stderrLine;
  tunLeftover_ = opts_.tunLeftover;
  fillMissing(opts_.subs);
  registerOps();
}

Bridge::~Bridge() {
  stopTasks();
  Finish(std::chrono::hours(1));
}

void Bridge::stopTasks() {
  // Set under the lock the sleepers wait with, so that none misses the wake-up.
  std::lock_guard lock(tasksMu_);
  quitting_ = true;
  tasksCv_.notify_all();
}

void Bridge::SetStart(bool hidden, bool connect, std::string importURL) {
  startHidden_ = hidden;
  startConnect_ = connect;
  std::lock_guard lock(startMu_);
  startImport_ = std::move(importURL);
}

kit::webview::Callbacks Bridge::Callbacks() {
  kit::webview::Callbacks cb;
  cb.startup = [this](kit::webview::Window& w) { startup(w); };
  cb.dom_ready = [this](kit::webview::Window&) { domReady(); };
  cb.before_close = [this](kit::webview::Window& w) { return beforeClose(w); };
  cb.shutdown = [this](kit::webview::Window&) { shutdown(); };
  cb.call = [this](const std::string& m, const std::string& a) { return Call(m, a); };
  return cb;
}

kit::webview::CallResult Bridge::Call(const std::string& method, const std::string& argsJson) {
  auto it = ops_.find(method);
  if (it == ops_.end()) return kit::webview::CallResult::Failure("unknown operation " + method);
  auto args = kit::json::Read(argsJson);
  if (!args || !args->is_array()) return kit::webview::CallResult::Failure("bad arguments");
  kit::Result<OrderedJson> out = kit::Guard(method, [&] { return it->second(*args); });
  if (!out) return kit::webview::CallResult::Failure(out.error().Message());
  return kit::webview::CallResult::Value(kit::json::Write(*out));
}

std::shared_ptr<kit::webview::Window> Bridge::window() {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

void Bridge::emit(std::string_view name, const OrderedJson& payload) {
  auto w = window();
  if (!w) return;
  w->Emit(name, kit::json::Write(payload));
}

void Bridge::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    (void)kit::Guard("bridge task", fn);
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  }).detach();
}

bool Bridge::Finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasksMu_);
  return tasksCv_.wait_for(lock, limit, [this] { return tasks_ == 0; });
}

bool Bridge::sleepUnlessQuitting(std::chrono::milliseconds d) {
  std::unique_lock lock(tasksMu_);
  return !tasksCv_.wait_for(lock, d, [this] { return quitting_.load(); });
}

OrderedJson Bridge::view() {
  snapshot snap = core_.Snapshot();
  ViewInputs in;
  in.connecting = connecting();
  in.dataDir = core_.dataDir();
  in.root = opts_.isRoot();
  in.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  {
    std::lock_guard lock(updateMu_);
    in.update = update_;
  }
  {
    std::lock_guard lock(leftoverMu_);
    in.tunLeftover = tunLeftover_;
  }
  return buildView(snap, in);
}

OrderedJson Bridge::stats() { return toJson(statsFrom(core_.Snapshot(), connecting())); }

void Bridge::pushView() { emit("view", view()); }

kit::Status Bridge::Connect() {
  bool expected = false;
  if (!connectGuard_.compare_exchange_strong(expected, true)) {
    return kit::Fail(std::string(kErrConnectInFlight));
  }
  ++connecting_;
  emit("connecting", true);
  kit::Status st = core_.Connect();
  --connecting_;
  connectGuard_ = false;
  pushView();
  if (!st) {
    if (const TunStatus* ts = AsTunPermError(st.error())) {
      OrderedJson t = OrderedJson::object();
      t["ok"] = ts->ok;
      if (!ts->reason.empty()) t["reason"] = ts->reason;
      emit("tun-required", t);
    }
  }
  return st;
}

kit::Status Bridge::Disconnect() { return core_.Disconnect(); }

kit::Status Bridge::Toggle() { return core_.Running() ? Disconnect() : Connect(); }

kit::Status Bridge::Select(const std::string& id) {
  // A select during a connect in flight leaves the connect's own mark in place.
  const bool reconnect = core_.Running();
  if (reconnect) {
    ++connecting_;
    emit("connecting", true);
  }
  kit::Status st = core_.SelectIDReconnect(id);
  if (reconnect) --connecting_;
  pushView();
  return st;
}

kit::Status Bridge::CopyText(const std::string& text) {
  auto w = window();
  if (!w) return kit::Fail(std::string(kErrNoWindow));
  return w->SetClipboard(text);
}

std::string Bridge::ReadClipboard() {
  auto w = window();
  if (!w) return std::string();
  auto text = w->Clipboard();
  return text ? std::string(kit::text::TrimSpace(*text)) : std::string();
}

kit::Result<bool> Bridge::FixTun() {
  if (opts_.isRoot()) return false;
  return kit::Fail(std::string(kErrNotSupported));
}

std::string Bridge::logPath() const {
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

std::string Bridge::ReadLog(int64_t lines) {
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

kit::Status Bridge::ClearLog() {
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

kit::Status Bridge::OpenURL(const std::string& url) {
  const std::string u = httpsURL(url);
  if (u.empty()) return kit::Fail(std::string(kErrBadLink));
  kit::Status st = opts_.openURL ? opts_.openURL(u) : kit::Fail("no opener");
  if (st) return st;
  // The window's handler does not know whose data folder this is: run as root, it could start
  // the user's handler as root.
  if (opts_.isRoot()) return st;
  if (auto w = window()) {
    (void)w->OpenURL(u);
    return kit::Ok();
  }
  return st;
}

kit::Result<std::optional<UpdateInfo>> Bridge::CheckUpdate() {
  auto found = checkUpdate(opts_.manifestURLs, opts_.fetchManifest);
  if (!found) return found;
  bool changed = false;
  {
    std::lock_guard lock(updateMu_);
    const auto& old = update_;
    const auto& now = *found;
    changed = old.has_value() != now.has_value() || (old && now && old->version != now->version);
    update_ = now;
  }
  if (changed) pushView();
  return found;
}

kit::Status Bridge::InstallUpdate() {
  std::optional<UpdateInfo> offer;
  {
    std::lock_guard lock(updateMu_);
    offer = update_;
  }
  // Installing from inside the program is never offered: the page sends the user to the
  // download page.
  return kit::Fail(std::string(kErrInstallInBrowser));
}

void Bridge::CabinetLogout(const std::string& id) { core_.CabinetLogout(id); }

void Bridge::registerOps() {
  auto viewWith = [this](const kit::Status& st) -> kit::Result<OrderedJson> {
    if (!st) return kit::Fail(st.error());
    return view();
  };
  auto none = [](const kit::Status& st) -> kit::Result<OrderedJson> {
    if (!st) return kit::Fail(st.error());
    return OrderedJson();
  };
  auto count = [](const kit::Result<int>& n) -> kit::Result<OrderedJson> {
    if (!n) return kit::Fail(n.error());
    return OrderedJson(*n);
  };

  ops_["GetView"] = [this](const Json&) -> kit::Result<OrderedJson> { return view(); };
  ops_["GetStats"] = [this](const Json&) -> kit::Result<OrderedJson> { return stats(); };
  ops_["Toggle"] = [this, viewWith](const Json&) { return viewWith(Toggle()); };
  ops_["Connect"] = [this, viewWith](const Json&) { return viewWith(Connect()); };
  ops_["Disconnect"] = [this, viewWith](const Json&) { return viewWith(Disconnect()); };
  ops_["Select"] = [this, viewWith](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    return viewWith(Select(id));
  };
  ops_["SetActiveGroup"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto key, Args{a}.text(0));
    core_.SetUIPrefs([&](UIPrefs& u) { u.activeSubUrl = key; });
    return view();
  };
  ops_["TestConnection"] = [this](const Json&) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto ms, TestConnection());
    return OrderedJson(ms);
  };
  ops_["PingAll"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto key, Args{a}.text(0));
    return none(PingAll(key));
  };
  ops_["PingOne"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    KIT_ASSIGN_OR_RETURN(auto ms, PingOne(id));
    return OrderedJson(ms);
  };
  ops_["RefreshSubs"] = [this, count](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto key, Args{a}.text(0));
    return count(opts_.subs.refreshSubscriptions(key));
  };
  ops_["Import"] = [this, count](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto text, Args{a}.text(0));
    return count(opts_.subs.importPasted(text));
  };
  ops_["ImportClipboard"] = [this, count](const Json&) {
    return count(opts_.subs.importPasted(ReadClipboard()));
  };
  ops_["DeleteProfile"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    return none(core_.DeleteProfile(id));
  };
  ops_["DeleteGroup"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto key, Args{a}.text(0));
    return none(opts_.subs.deleteSubscription(key));
  };
  ops_["RenameGroup"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    Args args{a};
    KIT_ASSIGN_OR_RETURN(auto key, args.text(0));
    KIT_ASSIGN_OR_RETURN(auto name, args.text(1));
    return none(opts_.subs.renameSubscription(key, name));
  };
  ops_["CopyText"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto text, Args{a}.text(0));
    return none(CopyText(text));
  };
  ops_["SaveSettings"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(Json rec, Args{a}.object(0));
    // Members the page left out keep their stored values.
    Settings s = core_.Snapshot().state.settings;
    KIT_TRY(DecodeJson(rec, s, "settings"));
    kit::Status st = core_.ApplySettings(std::move(s));
    if (!st) return kit::Fail(st.error());
    return view();
  };
  ops_["SetShowEdit"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(bool on, Args{a}.boolean(0));
    core_.SetUIPrefs([&](UIPrefs& u) { u.showEditServer = u.editUnlocked = on; });
    return view();
  };
  ops_["ToggleEditUnlock"] = [this](const Json&) -> kit::Result<OrderedJson> {
    bool now = false;
    core_.SetUIPrefs([&](UIPrefs& u) {
      u.editUnlocked = !u.editUnlocked;
      u.showEditServer = u.editUnlocked;
      now = u.editUnlocked;
    });
    return OrderedJson(now);
  };
  ops_["GetEditor"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    std::pair<Profile, bool> found{Profile{}, false};
    if (!id.empty()) found = core_.ProfileByID(id);
    KIT_ASSIGN_OR_RETURN(auto data, editorDataFor(id, found.second ? &found.first : nullptr));
    return toJson(data);
  };
  ops_["SaveEditor"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    Args args{a};
    KIT_ASSIGN_OR_RETURN(auto id, args.text(0));
    KIT_ASSIGN_OR_RETURN(Json rec, args.object(1));
    KIT_ASSIGN_OR_RETURN(bool jsonMode, args.boolean(2));
    KIT_ASSIGN_OR_RETURN(EditFields fields, editFieldsFromJson(rec));
    std::pair<Profile, bool> found{Profile{}, false};
    if (!id.empty()) found = core_.ProfileByID(id);
    KIT_ASSIGN_OR_RETURN(
        Profile p, editedProfile(id, found.second ? &found.first : nullptr, fields, jsonMode));
    return none(id.empty() ? core_.AddProfile(std::move(p)) : core_.UpdateProfile(p));
  };
  ops_["ExportProfile"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    auto [p, ok] = core_.ProfileByID(id);
    if (!ok) return kit::Fail(std::string(kErrProfileNotFound));
    if (isOwnProtocol(p)) return kit::Fail(std::string(kErrOwnProtocol));
    return OrderedJson(exportProfileText(p));
  };
  ops_["CabinetLogin"] = [this, count](const Json& a) -> kit::Result<OrderedJson> {
    Args args{a};
    KIT_ASSIGN_OR_RETURN(auto id, args.text(0));
    KIT_ASSIGN_OR_RETURN(auto email, args.text(1));
    KIT_ASSIGN_OR_RETURN(auto password, args.text(2));
    return count(opts_.subs.cabinetLogin(id, email, password));
  };
  ops_["CabinetSync"] = [this, count](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    return count(opts_.subs.cabinetSync(id));
  };
  ops_["CabinetLogout"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    CabinetLogout(id);
    return OrderedJson();
  };
  ops_["FixTun"] = [this](const Json&) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(bool restarting, FixTun());
    return OrderedJson(restarting);
  };
  ops_["ReadLog"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto n, Args{a}.integer(0));
    return OrderedJson(ReadLog(n));
  };
  ops_["ClearLog"] = [this, none](const Json&) { return none(ClearLog()); };
  ops_["OpenDataDir"] = [this, none](const Json&) {
    return none(opts_.openPath ? opts_.openPath(core_.dataDir()) : kit::Fail("no opener"));
  };
  ops_["OpenURL"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto url, Args{a}.text(0));
    return none(OpenURL(url));
  };
  ops_["GetAbout"] = [this](const Json&) -> kit::Result<OrderedJson> {
    AboutInputs in;
    in.versions = core_.Engine().Versions();
    in.userAgentSetting = core_.Snapshot().state.settings.userAgent;
    in.hwid = core_.HWID();
    return aboutInfo(in);
  };
  ops_["CheckUpdate"] = [this](const Json&) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto offer, CheckUpdate());
    if (!offer) return OrderedJson();
    return toJson(*offer);
  };
  ops_["InstallUpdate"] = [this, none](const Json&) { return none(InstallUpdate()); };
  ops_["Show"] = [this](const Json&) -> kit::Result<OrderedJson> {
    Show();
    return OrderedJson();
  };
  ops_["Hide"] = [this](const Json&) -> kit::Result<OrderedJson> {
    Hide();
    return OrderedJson();
  };
  ops_["Quit"] = [this](const Json&) -> kit::Result<OrderedJson> {
    Quit();
    return OrderedJson();
  };
  ops_["ReadClipboard"] = [this](const Json&) -> kit::Result<OrderedJson> {
    return OrderedJson(ReadClipboard());
  };
}

}  // namespace app
