#include "app/bridge/bridge.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "app/bridge/editor.h"
#include "app/bridge/view.h"
#include "app/core/app.h"
#include "app/core/process.h"
#include "app/core/profile_ops.h"
#include "app/probe/endpoints.h"
#include "app/probe/httpfetch.h"
#include "kit/base/guard.h"
#include "kit/base/privileges.h"

namespace app {

namespace {

using kit::json::Json;
using kit::json::OrderedJson;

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
  o.openURL = openURL;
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
  o.isRoot = kit::CanConfigureNetwork;
  o.log = stderrLine;
  return o;
}

namespace {

// The options with the defaults of what a test may leave out.
BridgeOptions completed(BridgeOptions o) {
  if (!o.isRoot) o.isRoot = kit::CanConfigureNetwork;
  if (!o.log) o.log = stderrLine;
  if (!o.now) o.now = [] { return std::chrono::steady_clock::now(); };
  fillMissing(o.subs);
  return o;
}

}  // namespace

Bridge::Bridge(App& core, BridgeOptions options)
    : core_(core),
      opts_(completed(std::move(options))),
      calls_(core, opts_, events_),
      tests_(core, opts_, events_, tasks_, calls_),
      window_(core, opts_, events_, tasks_, calls_) {
  registerOps();
}

Bridge::~Bridge() {
  tasks_.Stop();
  tasks_.Finish(std::chrono::hours(1));
}

kit::webview::Callbacks Bridge::Callbacks() {
  kit::webview::Callbacks cb;
  cb.startup = [this](kit::webview::Window& w) { window_.startup(w); };
  cb.dom_ready = [this](kit::webview::Window&) { window_.domReady(); };
  cb.before_close = [this](kit::webview::Window& w) { return window_.beforeClose(w); };
  cb.shutdown = [this](kit::webview::Window&) { window_.shutdown(); };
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

void Bridge::registerOps() {
  auto viewWith = [this](const kit::Status& st) -> kit::Result<OrderedJson> {
    if (!st) return kit::Fail(st.error());
    return calls_.view();
  };
  auto none = [](const kit::Status& st) -> kit::Result<OrderedJson> {
    if (!st) return kit::Fail(st.error());
    return OrderedJson();
  };
  auto count = [](const kit::Result<int>& n) -> kit::Result<OrderedJson> {
    if (!n) return kit::Fail(n.error());
    return OrderedJson(*n);
  };
  // The page's toast names both numbers.
  auto imported = [](const kit::Result<ImportCount>& n) -> kit::Result<OrderedJson> {
    if (!n) return kit::Fail(n.error());
    OrderedJson out = OrderedJson::object();
    out["added"] = n->added;
    out["skipped"] = n->skipped;
    return out;
  };

  ops_["GetView"] = [this](const Json&) -> kit::Result<OrderedJson> { return calls_.view(); };
  ops_["GetStats"] = [this](const Json&) -> kit::Result<OrderedJson> { return calls_.stats(); };
  ops_["Toggle"] = [this, viewWith](const Json&) { return viewWith(calls_.Toggle()); };
  ops_["Connect"] = [this, viewWith](const Json&) { return viewWith(calls_.Connect()); };
  ops_["Disconnect"] = [this, viewWith](const Json&) { return viewWith(calls_.Disconnect()); };
  ops_["Select"] = [this, viewWith](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    return viewWith(calls_.Select(id));
  };
  ops_["SetActiveGroup"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto key, Args{a}.text(0));
    core_.SetUIPrefs([&](UIPrefs& u) { u.activeSubUrl = key; });
    return calls_.view();
  };
  ops_["TestConnection"] = [this](const Json&) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto ms, tests_.TestConnection());
    return OrderedJson(ms);
  };
  ops_["PingAll"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto key, Args{a}.text(0));
    return none(tests_.PingAll(key));
  };
  ops_["PingOne"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto id, Args{a}.text(0));
    KIT_ASSIGN_OR_RETURN(auto ms, tests_.PingOne(id));
    return OrderedJson(ms);
  };
  ops_["RefreshSubs"] = [this, imported](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto key, Args{a}.text(0));
    return imported(opts_.subs.refreshSubscriptions(key));
  };
  ops_["Import"] = [this, imported](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto text, Args{a}.text(0));
    return imported(opts_.subs.importPasted(text));
  };
  ops_["ImportClipboard"] = [this, imported](const Json&) {
    return imported(opts_.subs.importPasted(events_.ReadClipboard()));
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
    return none(events_.CopyText(text));
  };
  ops_["SaveSettings"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(Json rec, Args{a}.object(0));
    // Members the page left out keep their stored values.
    Settings s = core_.Snapshot().state.settings;
    KIT_TRY(DecodeJson(rec, s, "settings"));
    kit::Status st = core_.ApplySettings(std::move(s));
    if (!st) return kit::Fail(st.error());
    return calls_.view();
  };
  ops_["SetShowEdit"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(bool on, Args{a}.boolean(0));
    core_.SetUIPrefs([&](UIPrefs& u) { u.showEditServer = u.editUnlocked = on; });
    return calls_.view();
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
    (void)opts_.subs.cabinetLogout(id);
    return OrderedJson();
  };
  ops_["FixTun"] = [this](const Json&) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(bool restarting, calls_.FixTun());
    return OrderedJson(restarting);
  };
  ops_["ReadLog"] = [this](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto n, Args{a}.integer(0));
    return OrderedJson(calls_.ReadLog(n));
  };
  ops_["ClearLog"] = [this, none](const Json&) { return none(calls_.ClearLog()); };
  ops_["OpenDataDir"] = [this, none](const Json&) {
    return none(opts_.openPath ? opts_.openPath(core_.dataDir()) : kit::Fail("no opener"));
  };
  ops_["OpenURL"] = [this, none](const Json& a) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto url, Args{a}.text(0));
    return none(calls_.OpenURL(url));
  };
  ops_["GetAbout"] = [this](const Json&) -> kit::Result<OrderedJson> {
    AboutInputs in;
    in.versions = core_.Engine().Versions();
    in.userAgentSetting = core_.Snapshot().state.settings.userAgent;
    in.hwid = core_.HWID();
    return aboutInfo(in);
  };
  ops_["CheckUpdate"] = [this](const Json&) -> kit::Result<OrderedJson> {
    KIT_ASSIGN_OR_RETURN(auto offer, calls_.CheckUpdate());
    if (!offer) return OrderedJson();
    return toJson(*offer);
  };
  ops_["InstallUpdate"] = [this, none](const Json&) { return none(calls_.InstallUpdate()); };
  ops_["Show"] = [this](const Json&) -> kit::Result<OrderedJson> {
    window_.Show();
    return OrderedJson();
  };
  ops_["Hide"] = [this](const Json&) -> kit::Result<OrderedJson> {
    window_.Hide();
    return OrderedJson();
  };
  ops_["Quit"] = [this](const Json&) -> kit::Result<OrderedJson> {
    window_.Quit();
    return OrderedJson();
  };
  ops_["ReadClipboard"] = [this](const Json&) -> kit::Result<OrderedJson> {
    return OrderedJson(events_.ReadClipboard());
  };
}

}  // namespace app
