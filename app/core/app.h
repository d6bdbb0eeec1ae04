// The application core: owner of the State and of "state.json", the engine, the traffic
// sampling values and the change callback. Every state change happens under one lock, which is
// never held while the engine starts or stops: a start (which may wait minutes for its server
// or for tor) is recorded in the state as under way, and snapshots never wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/engine.h"
#include "app/core/state_store.h"
#include "app/state/credentials.h"
#include "app/state/datadir.h"
#include "app/state/state.h"
#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/json/json.h"

namespace app {

inline constexpr std::string_view kAppName = "Quorvanta";
inline constexpr std::string_view kVersion = "0.2.3";

// How to start the program with root rights; the same words wherever they are shown.
inline constexpr std::string_view kRunWithRootText =
    "Для VPN на Linux запустите Quorvanta с правами root: sudo -E quorvanta";
inline constexpr std::string_view kErrPortBusy =
    "порт локального прокси занят другой программой - смените порт в настройках";

// The public check service that answers 204 with an empty body.
inline constexpr std::string_view kConnectivityCheckURL = "https://www.gstatic.com/generate_204";

struct TunStatus {
  bool ok = false;
  std::string reason;
  std::string action;

  bool operator==(const TunStatus&) const = default;
};
kit::json::OrderedJson ToJson(const TunStatus& t);

// The error meaning that "tun" mode needs root rights; its text is the run-with-root text and
// it carries a TunStatus (recognise it with AsTunPermError).
kit::Error tunPermError();
// The status of a tunPermError anywhere in the chain, or nullptr.
const TunStatus* AsTunPermError(const kit::Error& err);

// Start errors in terms the user understands; `root` is whether the process runs as root,
// `local_port` the local proxy (mixed) port of the start. Only the failure to listen on that
// port reads as the busy local port; another bind's failure (the sidecar's port beside it, a
// runtime's own port) keeps its own text, which names the address. Errors are told apart by
// their system error code and the engine's marks, never by their text: a text may quote a
// remote peer.
kit::Error wrapTunError(const kit::Error& err, bool root, int local_port);

// A consistent copy of the state with the connection values.
struct snapshot {
  State state;
  bool running = false;
  int64_t connectedAt = 0;  // Unix ms of the connection's start; 0 when not running
  int64_t upBps = 0;
  int64_t downBps = 0;
  int64_t upTotal = 0;
  int64_t downTotal = 0;
  std::string error;
  std::string platform;
  std::string version;
  // A start is under way (not in the JSON form), and the step it reported last (tor's
  // bootstrap).
  bool connecting = false;
  std::string connectingDetail;
};
// "state", "running", "connectedAt" (omitted when 0), the rates and totals, "error" (omitted
// when empty), "platform", "version".
kit::json::OrderedJson ToJson(const snapshot& s);

struct AppOptions {
  // The data directory, absolute; empty means the default one.
  std::string data_dir;
  // Required.
  std::shared_ptr<engine> eng;
  // Where credentials live; null: kept in memory for the life of the process.
  std::shared_ptr<CredentialStore> credentials;
  // Initialises the core facade with the cache and assets folders (called once, after the
  // folders are made); may be empty.
  std::function<void(const std::string& cache_dir, const std::string& assets_dir)> init_core;
  // The self-check: the state is read but never written, and the data directory is not held
  // (it may run beside a running copy).
  bool read_only = false;
  // This program's executable (for the routing rule that lets the sidecar's own connections
  // out directly); empty when unknown.
  std::string process_path;
  // Seams for tests; defaults: whether the process may configure the network (root, or a run
  // with CAP_NET_ADMIN: kit::CanConfigureNetwork), getenv, the system clock, a line on stderr.
  std::function<bool()> is_root;
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<Clock::time_point()> now;
  // The largest "state.json" read and written; 0 means kMaxStateFileSize.
  int64_t max_state_file = 0;
  // Where newApp reports what the user must know about the start (a state file moved aside, a
  // failed start-up write); no window exists yet, so the caller shows these on the terminal.
  std::function<void(std::string_view)> log;
};

// The core: it owns the state and the connection, and serves the operations beside it (imports
// and subscriptions in app/import, the account cabinet in app/account) as their StateStore.
class App : public StateStore {
 public:
  // newApp: the data directory (held against a second copy: ErrDataDirInUse) and its "cache"
  // and "assets" folders, the core facade, the engine, "state.json" loaded (an unreadable one
  // moved aside), migrated and normalised, the install identifier, and the start-up write
  // (whose failure is reported through `log`).
  static kit::Result<std::unique_ptr<App>> newApp(AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  engine& Engine() const { return *engine_; }

  // The change callback, run in a task of its own after every change (never under the lock).
  void SetOnChange(std::function<void()> cb);

  // Connection orchestration. Connects and disconnects are taken in the order they are asked
  // for: each one supersedes those before it, a start under way is ended at once by a later
  // disconnect or connect (its result is then connectCancelledError), and the engine's starts
  // and stops run one at a time in that order, without the state lock.
  kit::Status Connect();
  kit::Status Disconnect();
  // Connected: the engine runs the selected profile (false while a start is under way).
  bool Running() override;
  // Connected or connecting.
  bool Active();
  // One traffic sample; skipped while the engine starts or stops.
  void tickRates();
  snapshot Snapshot();
  // A step of the start under way (tor's bootstrap), kept as the connect's detail until the
  // start ends; false (nothing kept) when no start is under way.
  bool ConnectProgress(const std::string& detail);
  kit::Status ApplySettings(Settings s);
  // Disconnects.
  void Close();

  // Profile operations.
  kit::Status AddProfile(Profile p);
  kit::Status UpdateProfile(const Profile& p);
  kit::Status DeleteProfile(const std::string& id);
  // Selects `id` and, when connected or connecting, connects it. A profile that cannot be
  // connected (no outbound carries it, "tun" without root, no configuration) is not selected
  // then: the running connection and the selection stay, and the error says why.
  kit::Status SelectIDReconnect(const std::string& id);
  std::pair<Profile, bool> ProfileByID(const std::string& id);
  void setLatency(const std::string& id, int64_t ms);
  // Changes the interface preferences and writes the state; the write's error is the result.
  kit::Status SetUIPrefs(const std::function<void(UIPrefs&)>& change);
  kit::Result<int32_t> TestLatency();
  // Writes the state; the write's error is the result.
  kit::Status saveNow();
  // The install identifier. It was made and written at start and never changes afterwards, so
  // nothing is written here.
  std::string HWID();

  // The window's hook: stores the window size without notifying. The write's error is the
  // result.
  kit::Status SaveWindowSize(int64_t width, int64_t height);

  // The self-check's in-memory set-up: mode, no system proxy, the local port. Returns the
  // selected profile (nullopt when none). Nothing is written.
  std::optional<Profile> PrepareCheck(const std::string& mode, int mixed_port);
  // A connect without the change callback (the self-check).
  kit::Status ConnectForCheck();

  // The state store of the operations beside the core.
  void Read(const std::function<void(const State&)>& look) override;
  Changed Change(const std::function<kit::Result<Then>(State&)>& change) override;
  kit::Status ChangeWriteAfter(const std::function<bool(State&)>& change) override;
  std::shared_ptr<engine> EngineHandle() const override { return engine_; }
  void Log(std::string_view line) override { opts_.log(line); }
  Clock::time_point Now() override { return opts_.now(); }

 private:
  explicit App(AppOptions options);

  // The connection's phase.
  enum class connPhase { idle, starting, running };
  // A start of the engine, planned under mu_ and run without it.
  struct startTicket {
    uint64_t gen = 0;
    kit::async::ContextPtr cancel;
    std::string platform;
    std::string sidecar;
    int mixedPort = 0;
  };
  // What follows a change under mu_: a start, a stop (the number of its intent), or nothing.
  struct follow {
    std::optional<startTicket> start;
    std::optional<uint64_t> stop;
  };
  // The steps of a connect that need no engine (the selected profile, carried, "tun" allowed,
  // its configuration), then the start recorded as the newest intent. A failure changes
  // nothing. The caller holds mu_.
  kit::Result<startTicket> beginStartLocked();
  // A disconnect recorded as the newest intent: a start under way is ended. The caller holds mu_.
  uint64_t beginStopLocked();
  // When connected or connecting: a reconnect (a failed plan is returned and leaves the
  // connection as it is) or a disconnect. The caller holds mu_.
  kit::Result<follow> reconnectLocked();
  follow disconnectLocked();
  // Run without mu_, in turn with the other starts and stops; each does nothing when a later
  // intent superseded it.
  kit::Status runStart(const startTicket& t);
  kit::Status runStop(uint64_t gen);
  kit::Status runFollow(const follow& f);
  void resetRatesLocked();
  // After a settings change that could not be applied: the old settings stored (and written)
  // again. The caller holds mu_.
  void restoreSettingsLocked(const Settings& old, const kit::Error& why);
  kit::Status prepareTunnel(const std::string& mode);
  // Writes "state.json"; the caller holds mu_. Returns the write error.
  kit::Status save();
  // A copy of the state to write outside mu_, numbered in the order the copies were taken
  // (gen 0 and no state: nothing to write, as in a read-only run).
  struct pendingSave {
    std::optional<State> state;
    uint64_t gen = 0;
  };
  // Takes the copy; the caller holds mu_.
  pendingSave takeSaveLocked();
  // Writes a copy taken by takeSaveLocked, unless a later one is written already (then the
  // later write's result is returned). The caller does not hold mu_.
  kit::Status writeSave(const pendingSave& p);
  // The write of `s` numbered `gen`; the caller holds saveMu_.
  kit::Status writeStateOrdered(const State& s, uint64_t gen);
  snapshot snapshotLocked();
  void changed();
  void NotifyLoop();
  bool IsRoot() const;

  AppOptions opts_;
  DataDirLock lock_;
  // Serialises the engine's starts and stops; taken before mu_ when both are held, and never
  // while mu_ is held.
  std::mutex engineMu_;
  std::mutex mu_;
  // Orders the writes of state.json: taken after mu_ when both are held. saveGen_ numbers the
  // states to write (under mu_); writtenGen_ and lastWrite_ tell the newest one written and how
  // its write went (under saveMu_).
  std::mutex saveMu_;
  uint64_t saveGen_ = 0;
  uint64_t writtenGen_ = 0;
  kit::Status lastWrite_ = kit::Ok();
  std::string dataDir_;
  State state_;
  std::shared_ptr<engine> engine_;
  std::shared_ptr<CredentialStore> credentials_;
  // The connection (under mu_): its phase, the number of the newest connect or disconnect, the
  // cancel of the start under way and the step it reported.
  connPhase phase_ = connPhase::idle;
  uint64_t connGen_ = 0;
  kit::async::ContextPtr startCancel_;
  std::string connectDetail_;
  std::optional<Clock::time_point> started_;
  int64_t up_total_ = 0;
  int64_t down_total_ = 0;
  int64_t upRate_ = 0;
  int64_t downRate_ = 0;
  std::optional<Clock::time_point> lastTick_;

  // The change callback's own task: a pending flag and one thread that runs it.
  std::mutex notify_mu_;
  std::condition_variable notify_cv_;
  std::function<void()> onChange_;
  bool notify_pending_ = false;
  bool notify_stop_ = false;
  std::thread notifier_;
};

}  // namespace app
