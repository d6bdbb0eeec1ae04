/*
 * Keeps the program's state, runs the connection through the engine and tells a listener about
 * changes. A connection change goes in two steps: under mu_ a plan is made and numbered with
 * connGen_, then runStart or runStop takes engineMu_, compares that number with the newest one and
 * gives way if a later intent has come. Methods that alter the stored state save it under mu_ or
 * take a numbered copy to write afterwards, so an old copy cannot replace a newer file. Public
 * methods call changed() once mu_ is released, and a separate thread runs the callback. The lock
 * order is engineMu_, then mu_, then saveMu_.
 */
#include "app/core/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/core/device.h"
#include "app/core/profile_ops.h"
#include "app/core/reconnect.h"
#include "app/import/import.h"
#include "app/state/datadir.h"
#include "app/state/normalize.h"
#include "app/state/state_file.h"
#include "app/synth/synth_platform.h"
#include "kit/base/privileges.h"
#include "kit/net/listen_error.h"
#include "kit/text/quote.h"

namespace app {

namespace {

void DefaultLog(std::string_view line) {
  std::time_t t = std::time(nullptr);
  // The stamp is 19 characters for a four-digit year, such as "2024/01/02 03:04:05", so it fits
  // with its terminating zero.
  char stamp[32];
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  const std::string text = kit::text::EscapeControls(line);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

// Both results: success, the one error, or the two joined.
kit::Status Both(const kit::Status& a, const kit::Status& b) {
  if (a && b) return kit::Ok();
  return kit::Fail(kit::Join({a ? kit::Error() : a.error(), b ? kit::Error() : b.error()}));
}

// The cast drops the part below a millisecond: 1.9996 s after the epoch gives 1999.
int64_t UnixMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

kit::json::OrderedJson ToJson(const TunStatus& t) {
  return {{"ok", t.ok}, {"reason", t.reason}, {"action", t.action}};
}

// The same text is the error's message and the payload's reason, so a caller may show either;
// `action` stays empty.
kit::Error tunPermError() {
  TunStatus st;
  st.ok = false;
  st.reason = std::string(kRunWithRootText);
  return kit::Error::WithPayload(std::string(kRunWithRootText), st);
}

const TunStatus* AsTunPermError(const kit::Error& err) { return kit::As<TunStatus>(err); }

// The tests run from the general refusal to the specific marks, and the first match decides. An
// error that matches none comes back unchanged, with its codes and payloads intact.
kit::Error wrapTunError(const kit::Error& err, bool root, int local_port) {
  if (err.Empty()) return err;
  // What the system refuses to an unprivileged process: the TUN device, routes, netlink.
  const bool refused = kit::IsCode(err, std::errc::operation_not_permitted) ||
                       kit::IsCode(err, std::errc::permission_denied) ||
                       kit::IsCode(err, std::errc::operation_not_supported);
  if (!root && refused) return tunPermError();
  // The range is checked before the cast to 16 bits, where 65536 would turn into port 0 and be
  // compared as such.
  if (local_port > 0 && local_port <= 65535 &&
      kit::net::IsListenFailure(err, static_cast<uint16_t>(local_port),
                                std::errc::address_in_use)) {
    return kit::Error(std::string(kErrPortBusy));
  }
  if (IsMissingDomainResolver(err)) return kit::Error("TUN: DNS-резолвер: " + err.Message());
  return err;
}

kit::json::OrderedJson ToJson(const snapshot& s) {
  kit::json::OrderedJson j;
  j["state"] = ToJson(s.state);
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

namespace {
// The payload of MarkMissingDomainResolver.
struct MissingDomainResolver {};
}  // namespace

// The mark is a payload type around `err`, so wrapTunError can recognise the cause without reading
// its text.
kit::Error MarkMissingDomainResolver(const kit::Error& err) {
  return kit::Error::WithPayload("", MissingDomainResolver{}, &err);
}

bool IsMissingDomainResolver(const kit::Error& err) {
  return kit::As<MissingDomainResolver>(err) != nullptr;
}

// Takes the first line and drops the prefix when it stands at the very start: "Pelorix: 1.4\nmore"
// gives "1.4". Text without a line break is taken whole, because substr accepts npos as a length.
std::string platformVersionFromBox(const std::string& versionBox) {
  std::string first = versionBox.substr(0, versionBox.find('\n'));
  constexpr std::string_view kPrefix = "Pelorix: ";
  if (first.rfind(kPrefix, 0) == 0) first.erase(0, kPrefix.size());
  return first;
}

// Empty seams get their defaults here, so the other methods call them without checking. The state
// is still empty at this point; newApp loads it afterwards.
App::App(AppOptions options) : opts_(std::move(options)) {
  if (!opts_.is_root) opts_.is_root = kit::CanConfigureNetwork;
  if (!opts_.getenv) {
    opts_.getenv = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (!v) return std::nullopt;
      return std::string(v);
    };
  }
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  if (!opts_.log) opts_.log = DefaultLog;
  engine_ = opts_.eng;
  credentials_ = opts_.credentials;
  // With this fallback the raw pointer passed to OpenState and SaveState is not null.
  if (!credentials_) credentials_ = std::make_shared<MemoryCredentialStore>();
  // Started last, when the mutex, the condition variable and the flags that NotifyLoop uses
  // already exist.
  notifier_ = std::thread([this] { NotifyLoop(); });
}

// Joining waits for a callback that is still running, so the App must not be destroyed from inside
// its own callback. The engine is not stopped here; Close does that.
App::~App() {
  {
    // The flag is set under the lock so that NotifyLoop cannot test it, miss the change and then
    // sleep through the wake-up.
    std::lock_guard lock(notify_mu_);
    notify_stop_ = true;
  }
  notify_cv_.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

kit::Result<std::unique_ptr<App>> App::newApp(AppOptions options) {
  if (!options.eng) return kit::Fail("no engine");
  std::string dir = options.data_dir;
  if (dir.empty()) {
    KIT_ASSIGN_OR_RETURN(dir, defaultDataDir(ProcessDirEnv()));
  }
  KIT_TRY(MakeDataDirs(dir));
  // Held before the core facade opens the log, so a second copy touches nothing of the first.
  DataDirLock lock;
  if (!options.read_only) {
    KIT_ASSIGN_OR_RETURN(lock, DataDirLock::Acquire(dir));
  }
  if (options.init_core) {
    const auto base = std::filesystem::path(dir);
    options.init_core((base / "cache").string(), (base / "assets").string());
  }
  std::unique_ptr<App> a(new App(std::move(options)));
  // The lock moves into the App and is held as long as the App lives. If a later step fails,
  // destroying `a` ends the notifier thread and lets the directory go.
  a->lock_ = std::move(lock);
  a->dataDir_ = dir;
  OpenOptions oo;
  oo.read_only = a->opts_.read_only;
  // With 0 the default size limit of OpenOptions stays in force.
  if (a->opts_.max_state_file > 0) oo.max_size = a->opts_.max_state_file;
  KIT_ASSIGN_OR_RETURN(auto opened, OpenState(statePath(dir), a->credentials_.get(), oo));
  if (!opened.moved_aside.empty()) {
    a->opts_.log("state.json could not be read (" + opened.read_error.Message() + "); moved to " +
                 opened.moved_aside + ", starting with a fresh state");
  }
  // A failed start-up write does not stop the start: the loaded state is used from memory, and
  // later saves try again.
  if (!opened.saved) a->opts_.log("save state.json: " + opened.saved.error().Message());
  a->state_ = std::move(opened.state);
  return a;
}

bool App::IsRoot() const { return opts_.is_root(); }

void App::SetOnChange(std::function<void()> cb) {
  std::lock_guard lock(notify_mu_);
  onChange_ = std::move(cb);
}

// Sets a flag instead of counting, so changes made while the callback runs are merged: three of
// them lead to one more call. Without a callback nothing is remembered for one set later.
void App::changed() {
  {
    std::lock_guard lock(notify_mu_);
    if (!onChange_) return;
    notify_pending_ = true;
  }
  notify_cv_.notify_all();
}

void App::NotifyLoop() {
  std::unique_lock lock(notify_mu_);
  for (;;) {
    notify_cv_.wait(lock, [this] { return notify_pending_ || notify_stop_; });
    // Stopping is tested first, so a notification still pending at destruction is dropped.
    if (notify_stop_) return;
    // Cleared before the call, not after it: a change that arrives during the callback sets the
    // flag again and gets its own run.
    notify_pending_ = false;
    // The copy lets the callback run unlocked, so it may itself call SetOnChange or cause a
    // change. It also means that a call already begun can outlast its replacement in SetOnChange.
    auto cb = onChange_;
    lock.unlock();
    if (cb) cb();
    lock.lock();
  }
}

// The number is taken while the caller holds mu_, so numbers follow the order of the states. The
// write also happens under mu_, and other users of the state wait for it.
kit::Status App::save() {
  if (opts_.read_only) return kit::Ok();
  const uint64_t gen = ++saveGen_;
  std::lock_guard order(saveMu_);
  return writeStateOrdered(state_, gen);
}

// Copy and number are taken under the same hold of mu_; apart, a newer state could get a lower
// number and be skipped.
App::pendingSave App::takeSaveLocked() {
  if (opts_.read_only) return {};
  return {state_, ++saveGen_};
}

kit::Status App::writeSave(const pendingSave& p) {
  if (!p.state) return kit::Ok();
  std::lock_guard order(saveMu_);
  return writeStateOrdered(*p.state, p.gen);
}

// Example: copy 5 is taken, save() then writes state 6, and when copy 5 gets its turn 5 < 6 holds,
// so it returns the result of write 6.
kit::Status App::writeStateOrdered(const State& s, uint64_t gen) {
  // A later state is on the file already: it holds this one's changes too, and writing this
  // one now would take them back. Its write's outcome is this one's.
  if (gen < writtenGen_) return lastWrite_;
  lastWrite_ = SaveState(statePath(dataDir_), s, credentials_.get(),
                         opts_.max_state_file > 0 ? opts_.max_state_file : kMaxStateFileSize);
  // The number advances even when the write failed, so an older copy is not written in place of
  // the newer state; it reports the same failure.
  writtenGen_ = gen;
  return lastWrite_;
}

kit::Status App::saveNow() {
  std::lock_guard lock(mu_);
  return save();
}

std::string App::HWID() {
  std::lock_guard lock(mu_);
  return state_.deviceId;
}

// A check only, it sets nothing up. Any mode but "mixed" needs root, unless the environment
// variable is "tun": the start then goes ahead, and a refusal by the system comes back through
// wrapTunError in runStart.
kit::Status App::prepareTunnel(const std::string& mode) {
  if (mode == "mixed" || IsRoot()) return kit::Ok();
  if (opts_.getenv("QUORVANTA_CHECK_MODE").value_or("") == "tun") return kit::Ok();
  return kit::Fail(tunPermError());
}

namespace {
// The payload of connectCancelledError.
struct ConnectCancelled {};
}  // namespace

kit::Error connectCancelledError() {
  return kit::Error::WithPayload("подключение отменено", ConnectCancelled{});
}

bool IsConnectCancelled(const kit::Error& err) { return kit::As<ConnectCancelled>(err) != nullptr; }

// The totals are left alone: after a disconnect they still show the last session, until runStart
// clears them for the next one.
void App::resetRatesLocked() { upRate_ = downRate_ = 0; }

// All steps that can fail stand before the first change to a connection field. Keep it so:
// reconnectLocked and its callers rely on a failed plan leaving the running connection untouched.
kit::Result<App::startTicket> App::beginStartLocked() {
  const Profile* p = selectedProfile(state_);
  if (!p) return kit::Fail(std::string(kErrNoneSelected));
  if (auto uncarried = uncarriedTypeError(*p)) return kit::Fail(*uncarried);
  KIT_TRY(prepareTunnel(state_.settings.mode));
  KIT_ASSIGN_OR_RETURN(auto cfg, buildClientConfig(*p, state_.settings, opts_.process_path));
  // The start supersedes every connect and disconnect before it; one still starting ends now.
  if (startCancel_) startCancel_->Cancel();
  startTicket t;
  t.gen = ++connGen_;
  t.cancel = kit::async::WithCancel(kit::async::Context::Background());
  t.platform = std::move(cfg.platform);
  t.sidecar = std::move(cfg.sidecar);
  // Copied because the settings may change before runStart needs the port to explain a failure.
  t.mixedPort = state_.settings.mixedPort;
  // The ticket and the App share one context, so a later intent can end this start under mu_
  // without waiting for engineMu_, which the start holds.
  startCancel_ = t.cancel;
  phase_ = connPhase::starting;
  connectDetail_.clear();
  started_.reset();
  resetRatesLocked();
  return t;
}

// The phase becomes idle at once, before the engine has stopped. The new number also makes a start
// already planned give way in runStart.
uint64_t App::beginStopLocked() {
  if (startCancel_) startCancel_->Cancel();
  startCancel_.reset();
  phase_ = connPhase::idle;
  connectDetail_.clear();
  started_.reset();
  resetRatesLocked();
  return ++connGen_;
}

kit::Result<App::follow> App::reconnectLocked() {
  follow f;
  // An empty follow is a success that means there is nothing to run.
  if (phase_ == connPhase::idle) return f;
  KIT_ASSIGN_OR_RETURN(f.start, beginStartLocked());
  return f;
}

App::follow App::disconnectLocked() {
  follow f;
  if (phase_ != connPhase::idle) f.stop = beginStopLocked();
  return f;
}

kit::Status App::runStart(const startTicket& t) {
  std::lock_guard engine(engineMu_);
  {
    std::lock_guard lock(mu_);
    // The wait for engineMu_ may have been long; a start superseded meanwhile must not touch the
    // engine.
    if (t.gen != connGen_) return kit::Fail(connectCancelledError());
  }
  (void)engine_->Stop();
  kit::Status st = engine_->Start(t.platform, t.sidecar, t.cancel);
  std::lock_guard lock(mu_);
  // A later connect or disconnect took over while this one started: it runs after this (it
  // waits for the engine) and decides what runs.
  if (t.gen != connGen_) return kit::Fail(connectCancelledError());
  startCancel_.reset();
  connectDetail_.clear();
  if (!st) {
    // The number stays as it was, which lets ApplySettings see that nobody else has taken over
    // since this failure.
    phase_ = connPhase::idle;
    return kit::Fail(wrapTunError(st.error(), IsRoot(), t.mixedPort));
  }
  phase_ = connPhase::running;
  started_ = opts_.now();
  up_total_ = down_total_ = upRate_ = downRate_ = 0;
  // Without a previous tick the first sample adds to the totals but gives no rate, so time before
  // this start does not count.
  lastTick_.reset();
  return kit::Ok();
}

kit::Status App::runStop(uint64_t gen) {
  std::lock_guard engine(engineMu_);
  {
    std::lock_guard lock(mu_);
    // A later connect stops the engine before its own start.
    if (gen != connGen_) return kit::Ok();
  }
  return engine_->Stop();
}

kit::Status App::runFollow(const follow& f) {
  if (f.start) return runStart(*f.start);
  if (f.stop) return runStop(*f.stop);
  return kit::Ok();
}

kit::Status App::Connect() {
  kit::Result<startTicket> t = kit::Fail("");
  {
    std::lock_guard lock(mu_);
    t = beginStartLocked();
  }
  // Listeners see the connecting phase first; the second call below reports the outcome.
  changed();
  if (!t) return kit::Fail(t.error());
  kit::Status st = runStart(*t);
  changed();
  return st;
}

kit::Status App::ConnectForCheck() {
  kit::Result<startTicket> t = kit::Fail("");
  {
    std::lock_guard lock(mu_);
    t = beginStartLocked();
  }
  if (!t) return kit::Fail(t.error());
  return runStart(*t);
}

// Records a stop even when idle, unlike disconnectLocked, so the engine is told to stop in that
// case too.
kit::Status App::Disconnect() {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = beginStopLocked();
  }
  changed();
  kit::Status st = runStop(gen);
  changed();
  return st;
}

void App::Close() { (void)Disconnect(); }

bool App::Running() {
  std::lock_guard lock(mu_);
  return phase_ == connPhase::running;
}

bool App::Active() {
  std::lock_guard lock(mu_);
  return phase_ != connPhase::idle;
}

bool App::ConnectProgress(const std::string& detail) {
  std::lock_guard lock(mu_);
  if (phase_ != connPhase::starting) return false;
  connectDetail_ = detail;
  return true;
}

void App::tickRates() {
  // A start or stop under way: the counters wait for the next tick (the engine holds them).
  std::unique_lock engine(engineMu_, std::try_to_lock);
  if (!engine.owns_lock()) return;
  std::lock_guard lock(mu_);
  if (phase_ != connPhase::running) return;
  // The values are added to the totals, so they are taken as the amount since the previous read,
  // not as running sums.
  const int64_t up = engine_->Stats("proxy", "uplink");
  const int64_t down = engine_->Stats("proxy", "downlink");
  up_total_ += up;
  down_total_ += down;
  const auto now = opts_.now();
  if (lastTick_) {
    const double secs = std::chrono::duration<double>(now - *lastTick_).count();
    // A very short interval would give wild rates, so the previous ones stay; a clock set back
    // gives a negative interval and ends here too. Example: 3000 over 1.5 s gives 2000 per second,
    // while after 0.1 s only the totals move.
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
  s.running = phase_ == connPhase::running;
  s.connectedAt = (s.running && started_) ? UnixMs(*started_) : 0;
  s.upBps = upRate_;
  s.downBps = downRate_;
  s.upTotal = up_total_;
  s.downTotal = down_total_;
  s.platform = platformLabel();
  s.version = std::string(kVersion);
  s.connecting = phase_ == connPhase::starting;
  if (s.connecting) s.connectingDetail = connectDetail_;
  return s;
}

snapshot App::Snapshot() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

kit::Status App::ApplySettings(Settings s) {
  // Normalised before the comparison, so a difference in spelling alone that normalisation removes
  // causes no reconnect.
  s = normalizeSettings(std::move(s));
  Settings old;
  kit::Status saved;
  kit::Result<follow> f = follow{};
  {
    std::lock_guard lock(mu_);
    old = state_.settings;
    state_.settings = s;
    saved = save();
    if (needsReconnect(old, s)) f = reconnectLocked();
    // The connection runs as it did: what is stored and shown then says what runs. Kept new
    // settings would show a mode that does not run (a "tun" refused without root, over the
    // proxy still running).
    if (!f) restoreSettingsLocked(old, f.error());
  }
  changed();
  if (!f) return Both(saved, kit::Fail(f.error()));
  kit::Status reconnect = runFollow(*f);
  // A cancelled start is no fault of the new settings: a later connect or disconnect took over, so
  // they stay.
  if (!reconnect && !IsConnectCancelled(reconnect.error())) {
    // The new start failed and nothing runs: the old settings come back, and with them the
    // user's working connection, which should not be lost to a change that could not be made.
    kit::Result<follow> back = follow{};
    {
      std::lock_guard lock(mu_);
      // mu_ was free since the failure. If start 7 failed and a disconnect has taken number 8
      // since, the old settings and connection are not brought back.
      if (f->start && f->start->gen == connGen_) {
        restoreSettingsLocked(old, reconnect.error());
        // reconnectLocked plans nothing from idle, where runStart left the phase. Other threads do
        // not see this value, since mu_ is held until the phase is starting or idle again.
        phase_ = connPhase::running;  // as it was before the failed start
        back = reconnectLocked();
        if (!back) {
          phase_ = connPhase::idle;
          opts_.log("reconnect with the previous settings: " + back.error().Message());
        }
      }
    }
    if (back) {
      if (auto again = runFollow(*back); !again) {
        opts_.log("reconnect with the previous settings: " + again.error().Message());
      }
    }
    changed();
  }
  // The first failure is returned even when the old connection came back, so the caller learns
  // that the change did not hold.
  return Both(saved, reconnect);
}

// The new settings may already be on the file, so the old ones are written again. A failure of
// that write is only logged, as the caller already returns the reason.
void App::restoreSettingsLocked(const Settings& old, const kit::Error& why) {
  opts_.log("settings change not applied, the previous settings stay: " + why.Message());
  state_.settings = old;
  if (auto saved = save(); !saved) opts_.log("save state.json: " + saved.error().Message());
}

kit::Status App::AddProfile(Profile p) {
  if (isOwnProtocol(p)) return kit::Fail(std::string(kErrOwnProtocol));
  KIT_TRY(CheckProfileDepth(p));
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
  KIT_TRY(CheckProfileDepth(p));
  kit::Status saved;
  kit::Result<follow> f = follow{};
  {
    std::lock_guard lock(mu_);
    auto selected = updateProfile(state_, p);
    if (!selected) return kit::Fail(selected.error());
    saved = save();
    // Only an edit of the selected profile concerns the connection. If the plan fails, the edit
    // stays stored and the connection goes on as it was.
    if (*selected) f = reconnectLocked();
  }
  changed();
  if (!f) return Both(saved, kit::Fail(f.error()));
  kit::Status reconnect = runFollow(*f);
  if (f->start) changed();
  return Both(saved, reconnect);
}

kit::Status App::DeleteProfile(const std::string& id) {
  kit::Status saved;
  follow f;
  {
    std::lock_guard lock(mu_);
    auto out = deleteProfile(state_, id);
    if (out.wasSelected && phase_ != connPhase::idle) {
      // The connection moves to the next profile, or ends when none can take it.
      auto next = out.newSelection.empty() ? kit::Result<follow>(kit::Fail("")) : reconnectLocked();
      if (next) {
        f = *next;
      } else {
        // That the next profile could not be connected is worth reporting; having no profile left
        // is not an error.
        if (!out.newSelection.empty()) saved = kit::Fail(next.error());
        f = disconnectLocked();
      }
    }
    // Saved after the choice above, with the write error joined to the planning error instead of
    // replacing it.
    saved = Both(save(), saved);
  }
  changed();
  kit::Status moved = runFollow(f);
  if (f.start || f.stop) changed();
  return Both(saved, moved);
}

kit::Status App::SelectIDReconnect(const std::string& id) {
  kit::Status saved;
  kit::Result<follow> f = follow{};
  {
    std::lock_guard lock(mu_);
    const std::string previous = state_.selectedId;
    KIT_TRY(selectProfile(state_, id));
    f = reconnectLocked();
    if (!f) {
      // The running connection stays, and so does the selection that shows it.
      state_.selectedId = previous;
      return kit::Fail(f.error());
    }
    // Written only after the plan succeeded, so a refused selection does not reach the file. When
    // idle the plan is empty, and the selection is just stored.
    saved = save();
  }
  changed();
  kit::Status reconnect = runFollow(*f);
  if (f->start) changed();
  return Both(saved, reconnect);
}

std::pair<Profile, bool> App::ProfileByID(const std::string& id) {
  std::lock_guard lock(mu_);
  auto p = profileByID(state_, id);
  if (!p) return {Profile{}, false};
  return {std::move(*p), true};
}

void App::setLatency(const std::string& id, int64_t ms) {
  std::lock_guard lock(mu_);
  // The qualifier is needed because the member hides the free function of the same name. The value
  // stays in memory until some later save and sends no notification.
  app::setLatency(state_, id, ms);
}

kit::Status App::SetUIPrefs(const std::function<void(UIPrefs&)>& change) {
  kit::Status st;
  {
    std::lock_guard lock(mu_);
    // `change` runs under mu_, which is not recursive: calling back into a method that locks it
    // would deadlock. The same holds for the functions given to Read, Change and ChangeWriteAfter.
    change(state_.ui);
    st = save();
  }
  changed();
  return st;
}

kit::Result<int32_t> App::TestLatency() {
  // Neither lock is taken, so a slow test does not hold up state changes or a disconnect.
  return engine_->URLTest(std::string(kConnectivityCheckURL), 5000);
}

kit::Status App::SaveWindowSize(int64_t width, int64_t height) {
  std::lock_guard lock(mu_);
  state_.ui.width = width;
  state_.ui.height = height;
  return save();
}

void App::Read(const std::function<void(const State&)>& look) {
  std::lock_guard lock(mu_);
  look(state_);
}

StateStore::Changed App::Change(const std::function<kit::Result<Then>(State&)>& change) {
  Changed out{kit::Ok(), kit::Ok()};
  kit::Result<follow> f = follow{};
  {
    std::lock_guard lock(mu_);
    // A full copy, so that a change which fails halfway can be undone whole.
    State before = state_;
    kit::Result<Then> then = change(state_);
    if (!then) {
      state_ = std::move(before);
      out.saved = kit::Fail(then.error());
    } else {
      out.saved = save();
      // Only a state too large for the file is rolled back. After another write error the change
      // stays in memory, the connection still follows it, and the error is returned in `saved`.
      if (!out.saved && kit::Is(out.saved.error(), ErrStateTooLarge)) {
        // The file keeps the state before the change, and so does the core.
        state_ = std::move(before);
      } else if (*then == Then::reconnect) {
        f = reconnectLocked();
      } else if (*then == Then::disconnect) {
        f = disconnectLocked();
      }
    }
  }
  changed();
  if (!f) {
    out.connection = kit::Fail(f.error());
  } else if (f->start || f->stop) {
    out.connection = runFollow(*f);
    changed();
  }
  return out;
}

kit::Status App::ChangeWriteAfter(const std::function<bool(State&)>& change) {
  pendingSave pending;
  {
    std::lock_guard lock(mu_);
    // False means nothing to write or announce, but edits already made to the state are not
    // undone.
    if (!change(state_)) return kit::Ok();
    pending = takeSaveLocked();
  }
  // Written after mu_ is released, so a slow disk does not block other users of the state; the
  // number in the copy keeps the order.
  const kit::Status st = writeSave(pending);
  changed();
  return st;
}

std::optional<Profile> App::PrepareCheck(const std::string& mode, int mixed_port) {
  std::lock_guard lock(mu_);
  // Must come before ConnectForCheck, whose plan reads these settings.
  state_.settings.mode = mode;
  state_.settings.systemProxy = false;
  state_.settings.mixedPort = mixed_port;
  const Profile* p = selectedProfile(state_);
  if (!p) return std::nullopt;
  // Returned by value, since the pointer leads into state_ and may be used only while mu_ is held.
  return *p;
}

}  // namespace app
