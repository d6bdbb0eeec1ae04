#include "app/app.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/datadir.h"
#include "app/device.h"
#include "app/normalize.h"
#include "app/profile_ops.h"
#include "app/reconnect.h"
#include "app/state_file.h"
#include "app/synth_platform.h"

namespace app {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

void defaultLog(std::string_view line) {
  std::time_t t = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

int64_t unixMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

kit::json::OrderedJson toJson(const TunStatus& t) {
  return {{"ok", t.ok}, {"reason", t.reason}, {"action", t.action}};
}

kit::Error tunPermError() {
  TunStatus st;
  st.ok = false;
  st.reason = std::string(kRunWithRootText);
  return kit::Error::WithPayload(std::string(kRunWithRootText), st);
}

const TunStatus* asTunPermError(const kit::Error& err) { return kit::As<TunStatus>(err); }

kit::Error wrapTunError(const kit::Error& err, bool root) {
  if (err.Empty()) return err;
  const std::string text = lower(err.Message());
  if (!root && containsAny(text, {"permission", "not permitted", "access is denied",
                                  "operation not permitted", "wintun", "cannot create", "netlink",
                                  "rtnetlink", "operation not supported"})) {
    return tunPermError();
  }
  if (containsAny(text, {"address already in use", "only one usage of each socket"})) {
    return kit::Error(std::string(kErrPortBusy));
  }
  if (text.find("missing domain resolver") != std::string::npos) {
    return kit::Error("TUN: DNS-резолвер: " + err.Message());
  }
  return err;
}

kit::json::OrderedJson toJson(const snapshot& s) {
  kit::json::OrderedJson j;
  j["state"] = toJson(s.state);
  j["running"] = s.running;
  if (s.connectedAt != 0) j["connectedAt"] = s.connectedAt;
  j["upBps"] = s.upBps;
  j["downBps"] = s.downBps;
  j["upTotal"] = s.upTotal;
  j["downTotal"] = s.downTotal;
  if (!s.error.empty()) j["error"] = s.error;
  j["platform"] = s.platform;
  j["version"] = s.version;
  return j;
}

std::string platformVersionFromBox(const std::string& versionBox) {
  std::string first = versionBox.substr(0, versionBox.find('\n'));
  constexpr std::string_view kPrefix = "Pelorix: ";
  if (first.rfind(kPrefix, 0) == 0) first.erase(0, kPrefix.size());
  return first;
}

App::App(AppOptions options) : opts_(std::move(options)) {
  if (!opts_.isRoot) opts_.isRoot = [] { return ::geteuid() == 0; };
  if (!opts_.getenv) {
    opts_.getenv = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (!v) return std::nullopt;
      return std::string(v);
    };
  }
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  if (!opts_.log) opts_.log = defaultLog;
  engine_ = opts_.eng;
  credentials_ = opts_.credentials;
  if (!credentials_) credentials_ = std::make_shared<MemoryCredentialStore>();
  notifier_ = std::thread([this] { notifyLoop(); });
}

App::~App() {
  {
    std::lock_guard lock(notifyMu_);
    notifyStop_ = true;
  }
  notifyCv_.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

kit::Result<std::unique_ptr<App>> App::newApp(AppOptions options) {
  if (!options.eng) return kit::Fail("no engine");
  std::string dir = options.dataDir;
  if (dir.empty()) {
    KIT_ASSIGN_OR_RETURN(dir, defaultDataDir(processDirEnv()));
  }
  KIT_TRY(makeDataDirs(dir));
  if (options.initCore) {
    const auto base = std::filesystem::path(dir);
    options.initCore((base / "cache").string(), (base / "assets").string());
  }
  std::unique_ptr<App> a(new App(std::move(options)));
  a->dataDir_ = dir;
  OpenOptions oo;
  oo.readOnly = a->opts_.readOnly;
  KIT_ASSIGN_OR_RETURN(auto opened, openState(statePath(dir), a->credentials_.get(), oo));
  if (!opened.movedAside.empty()) {
    a->opts_.log("state.json could not be read (" + opened.readError.Message() + "); moved to " +
                 opened.movedAside + ", starting with a fresh state");
  }
  if (!opened.saved) a->opts_.log("save state.json: " + opened.saved.error().Message());
  a->state_ = std::move(opened.state);
  return a;
}

bool App::isRoot() const { return opts_.isRoot(); }

void App::SetOnChange(std::function<void()> cb) {
  std::lock_guard lock(notifyMu_);
  onChange_ = std::move(cb);
}

void App::changed() {
  {
    std::lock_guard lock(notifyMu_);
    if (!onChange_) return;
    notifyPending_ = true;
  }
  notifyCv_.notify_all();
}

void App::notifyLoop() {
  std::unique_lock lock(notifyMu_);
  for (;;) {
    notifyCv_.wait(lock, [this] { return notifyPending_ || notifyStop_; });
    if (notifyStop_) return;
    notifyPending_ = false;
    auto cb = onChange_;
    lock.unlock();
    if (cb) cb();
    lock.lock();
  }
}

kit::Status App::save() {
  if (opts_.readOnly) return kit::Ok();
  return saveState(statePath(dataDir_), state_, credentials_.get());
}

void App::saveNow() {
  std::lock_guard lock(mu_);
  (void)save();
}

std::string App::HWID() {
  std::lock_guard lock(mu_);
  std::string id = ensureHWID(state_);
  (void)save();
  return id;
}

kit::Status App::prepareTunnel(const std::string& mode) {
  if (mode == "mixed" || isRoot()) return kit::Ok();
  if (opts_.getenv("QUORVANTA_CHECK_MODE").value_or("") == "tun") return kit::Ok();
  return kit::Fail(tunPermError());
}

kit::Status App::connectLocked() {
  const Profile* p = selectedProfile(state_);
  if (!p) return kit::Fail(std::string(kErrNoneSelected));
  KIT_TRY(prepareTunnel(state_.settings.mode));
  KIT_ASSIGN_OR_RETURN(auto cfg, buildClientConfig(*p, state_.settings, opts_.processPath));
  (void)engine_->Stop();
  if (auto st = engine_->Start(cfg.platform, cfg.sidecar); !st) {
    return kit::Fail(wrapTunError(st.error(), isRoot()));
  }
  started_ = opts_.now();
  upTotal_ = downTotal_ = upRate_ = downRate_ = 0;
  lastTick_.reset();
  return kit::Ok();
}

kit::Status App::Connect() {
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    st = connectLocked();
  }
  changed();
  return st;
}

kit::Status App::connectForCheck() {
  std::lock_guard lock(mu_);
  return connectLocked();
}

kit::Status App::Disconnect() {
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    started_.reset();
    st = engine_->Stop();
    upRate_ = downRate_ = 0;
  }
  changed();
  return st;
}

void App::Close() { (void)Disconnect(); }

bool App::Running() { return engine_->Running(); }

void App::tickRates() {
  std::lock_guard lock(mu_);
  const int64_t up = engine_->Stats("proxy", "uplink");
  const int64_t down = engine_->Stats("proxy", "downlink");
  upTotal_ += up;
  downTotal_ += down;
  const auto now = opts_.now();
  if (lastTick_) {
    const double secs = std::chrono::duration<double>(now - *lastTick_).count();
    if (secs > 0.2) {
      const auto rate = [secs](int64_t n) {
        const auto r = static_cast<int64_t>(static_cast<double>(n) / secs);
        return r > 0 ? r : 0;
      };
      upRate_ = rate(up);
      downRate_ = rate(down);
    }
  }
  lastTick_ = now;
}

snapshot App::snapshotLocked() {
  snapshot s;
  s.state = state_;
  s.running = engine_->Running();
  s.connectedAt = (s.running && started_) ? unixMs(*started_) : 0;
  s.upBps = upRate_;
  s.downBps = downRate_;
  s.upTotal = upTotal_;
  s.downTotal = downTotal_;
  s.platform = platformLabel();
  s.version = std::string(kVersion);
  return s;
}

snapshot App::Snapshot() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

kit::Status App::ApplySettings(Settings s) {
  s = normalizeSettings(std::move(s));
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    Settings old = state_.settings;
    state_.settings = s;
    (void)save();
    if (engine_->Running() && needsReconnect(old, s)) st = connectLocked();
  }
  changed();
  return st;
}

kit::Status App::AddProfile(Profile p) {
  if (isOwnProtocol(p)) return kit::Fail(std::string(kErrOwnProtocol));
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    auto added = addProfile(state_, std::move(p));
    if (!added) return kit::Fail(added.error());
    st = save();
  }
  changed();
  return st;
}

kit::Status App::UpdateProfile(const Profile& p) {
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    auto selected = updateProfile(state_, p);
    if (!selected) return kit::Fail(selected.error());
    (void)save();
    if (*selected && engine_->Running()) st = connectLocked();
  }
  changed();
  return st;
}

kit::Status App::DeleteProfile(const std::string& id) {
  kit::Status st;
  kit::Status reconnect;
  {
    std::lock_guard lock(mu_);
    auto out = deleteProfile(state_, id);
    if (out.wasSelected && engine_->Running()) {
      (void)engine_->Stop();
      started_.reset();
      upRate_ = downRate_ = 0;
      if (!out.newSelection.empty()) reconnect = connectLocked();
    }
    st = save();
  }
  changed();
  // A failed reconnect is not swallowed: it is the result when the write succeeded.
  if (!reconnect) {
    if (!st) return st;
    return kit::Fail(reconnect.error());
  }
  return st;
}

kit::Status App::SelectIDReconnect(const std::string& id) {
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    KIT_TRY(selectProfile(state_, id));
    (void)save();
    if (engine_->Running()) st = connectLocked();
  }
  changed();
  return st;
}

std::pair<Profile, bool> App::ProfileByID(const std::string& id) {
  std::lock_guard lock(mu_);
  auto p = profileByID(state_, id);
  if (!p) return {Profile{}, false};
  return {std::move(*p), true};
}

void App::setLatency(const std::string& id, int64_t ms) {
  std::lock_guard lock(mu_);
  app::setLatency(state_, id, ms);
}

void App::SetUIPrefs(const std::function<void(UIPrefs&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(state_.ui);
    (void)save();
  }
  changed();
}

kit::Result<int32_t> App::TestLatency() {
  return engine_->URLTest(std::string(kConnectivityCheckURL), 5000);
}

void App::CabinetLogout(const std::string& project) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(state_.cabinet, [&](const CabinetAccount& c) { return c.project == project; });
    (void)save();
  }
  changed();
}

void App::SaveWindowSize(int64_t width, int64_t height) {
  std::lock_guard lock(mu_);
  state_.ui.width = width;
  state_.ui.height = height;
  (void)save();
}

std::optional<Profile> App::prepareCheck(const std::string& mode, int mixedPort) {
  std::lock_guard lock(mu_);
  state_.settings.mode = mode;
  state_.settings.systemProxy = false;
  state_.settings.mixedPort = mixedPort;
  const Profile* p = selectedProfile(state_);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace app
