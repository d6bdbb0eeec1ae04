/*
 * Converts the application state to and from its JSON text, upgrades settings saved by earlier
 * revisions, and creates identifiers. Reading goes through decodeState, which fills a State by way
 * of the DecodeJson overloads; writing goes through encodeState and the toJson overloads, so a key
 * must be spelled the same on both sides. Upgrading is a separate step: migrateSettings relies on
 * the settingsRev that decoding left in the state, so it belongs after decodeState. The functions
 * work on the State passed in and touch no file themselves.
 */
#include "app/state.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "app/normalize.h"
#include "kit/json/decode.h"
#include "kit/json/json.h"
#include "kit/text/hex.h"
#include "kit/text/text.h"

namespace app {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- encoding ----

void putString(ordered_json& o, const char* key, const std::string& v, bool omitEmpty = false) {
  // An omitted key leaves the decoder's target as it was, so omission only round-trips when the
  // target starts out empty.
  if (omitEmpty && v.empty()) return;
  o[key] = v;
}

void putInt(ordered_json& o, const char* key, int64_t v, bool omitZero = false) {
  // The same rule for numbers: with omitZero, a stored 0 and a missing key look alike in the file.
  if (omitZero && v == 0) return;
  o[key] = v;
}

ordered_json stringList(const std::vector<std::string>& list) {
  // Starts as an explicit array because a default-constructed value is null, and an empty list
  // would then be written as null instead of [].
  ordered_json a = ordered_json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// ---- decoding ----
// kit::json's record rules: keys matched without regard to case (exact match first), unknown
// keys ignored, null keeps the current value, a value of the wrong kind is an error.

using kit::json::RecordReader;

// Keeps the object as it is, without interpreting its members, so options this program knows
// nothing about survive a load and save. Null clears the outbound, in contrast to the record rule
// above; an array or a scalar is an error that names the path.
kit::Status decodeOutbound(const json& v, std::optional<json>& out, std::string_view path) {
  if (v.is_null()) {
    out.reset();
    return kit::Ok();
  }
  if (!v.is_object()) return kit::Fail(kit::Errorf("{}: expected an object", path));
  out = v;
  return kit::Ok();
}

}  // namespace

// Every field is optional to the chain, and Finish turns the outcome into one status. A new member
// needs a line here and one in toJson, or it is lost on the next save.
kit::Status DecodeJson(const json& v, QrvnParams& q, std::string_view path) {
  return RecordReader(v, path)
      .Field("transport", q.transport)
      .Field("hostId", q.hostId)
      .Field("handshakeHost", q.handshakeHost)
      .Field("serverKey", q.serverKey)
      .Field("protocol", q.protocol)
      .Field("username", q.username)
      .Field("deviceId", q.deviceId)
      .Field("deviceSecret", q.deviceSecret)
      .Field("vless", q.vless)
      .Field("after", q.after)
      .Field("afterIndex", q.afterIndex)
      .Finish();
}

// The outbound goes through Custom because it is free-form and has its own meaning for null; the
// remaining members follow the common record rules.
kit::Status DecodeJson(const json& v, Profile& p, std::string_view path) {
  return RecordReader(v, path)
      .Field("id", p.id)
      .Field("name", p.name)
      .Field("type", p.type)
      .Field("server", p.server)
      .Field("port", p.port)
      .Field("group", p.group)
      .Field("latency", p.latency)
      .Field("description", p.description)
      .Custom("outbound",
              [&](const json& o, std::string_view at) { return decodeOutbound(o, p.outbound, at); })
      .Field("xrayJson", p.xrayJson)
      .Field("qrvn", p.qrvn)
      .Finish();
}

kit::Status DecodeJson(const json& v, Subscription& s, std::string_view path) {
  return RecordReader(v, path)
      .Field("id", s.id)
      .Field("name", s.name)
      .Field("url", s.url)
      .Field("expire", s.expire)
      .Field("expireTs", s.expireTs)
      .Field("upload", s.upload)
      .Field("download", s.download)
      .Field("total", s.total)
      .Field("updatedAt", s.updatedAt)
      .Field("updateIntervalSeconds", s.updateIntervalSeconds)
      .Field("announce", s.announce)
      .Field("supportUrl", s.supportUrl)
      .Field("webPageUrl", s.webPageUrl)
      .Finish();
}

kit::Status DecodeJson(const json& v, CabinetAccount& c, std::string_view path) {
  return RecordReader(v, path)
      .Field("project", c.project)
      .Field("email", c.email)
      .Field("refreshToken", c.refreshToken)
      .Field("apiBase", c.apiBase)
      .Field("site", c.site)
      .Finish();
}

kit::Status DecodeJson(const json& v, UIPrefs& u, std::string_view path) {
  return RecordReader(v, path)
      .Field("editUnlocked", u.editUnlocked)
      .Field("showEditServer", u.showEditServer)
      .Field("activeSubUrl", u.activeSubUrl)
      .Field("width", u.width)
      .Field("height", u.height)
      .Finish();
}

// Fields that the document lacks keep what s already holds, so the defaults come from the caller's
// object and not from this function.
kit::Status DecodeJson(const json& v, Settings& s, std::string_view path) {
  return RecordReader(v, path)
      .Field("mode", s.mode)
      .Field("mixedPort", s.mixedPort)
      .Field("bypassLan", s.bypassLan)
      .Field("enableIPv6", s.enableIPv6)
      .Field("mtu", s.mtu)
      .Field("strictRoute", s.strictRoute)
      .Field("stack", s.stack)
      .Field("allowLan", s.allowLan)
      .Field("sniff", s.sniff)
      .Field("ignoreFakeDns", s.ignoreFakeDns)
      .Field("remoteDns", s.remoteDns)
      .Field("directDns", s.directDns)
      .Field("logLevel", s.logLevel)
      .Field("systemProxy", s.systemProxy)
      .Field("autoConnect", s.autoConnect)
      .Field("autostart", s.autostart)
      .Field("startHidden", s.startHidden)
      .Field("closeToTray", s.closeToTray)
      .Field("subUpdateHours", s.subUpdateHours)
      .Field("subTimeoutBypass", s.subTimeoutBypass)
      .Field("disableSubAutoUpdate", s.disableSubAutoUpdate)
      .Field("bypassApps", s.bypassApps)
      .Field("bypassDomains", s.bypassDomains)
      .Field("ignoreSubRouting", s.ignoreSubRouting)
      .Field("reduceMotion", s.reduceMotion)
      .Field("userAgent", s.userAgent)
      .Field("uiScale", s.uiScale)
      .Finish();
}

// Nested records and lists of records are read by the overloads above, each with its own path for
// error messages.
kit::Status DecodeJson(const json& v, State& s, std::string_view path) {
  return RecordReader(v, path)
      .Field("settings", s.settings)
      .Field("settingsRev", s.settingsRev)
      .Field("profiles", s.profiles)
      .Field("subscriptions", s.subscriptions)
      .Field("selectedId", s.selectedId)
      .Field("cabinet", s.cabinet)
      .Field("ui", s.ui)
      .Field("deviceId", s.deviceId)
      .Finish();
}

// Passes the built-in values through the normalizer, so defaults obey the same rules as settings
// that were normalized after a change.
Settings defaultSettings() { return normalizeSettings(Settings{}); }

State freshState() {
  State s;
  s.settings = defaultSettings();
  // Stamps the same revision that migrateSettings writes when it is done, marking these settings
  // as already up to date.
  s.settingsRev = kSettingsRev;
  return s;
}

ordered_json toJson(const Settings& s) {
  // ordered_json keeps insertion order, so the order of the assignments is the order of the keys
  // in the file.
  ordered_json o = ordered_json::object();
  o["mode"] = s.mode;
  // Settings are written in full, including false and 0. If such a value were left out, reading
  // the file over defaults would bring back the default: an unset "sniff" could return as true.
  o["mixedPort"] = s.mixedPort;
  o["bypassLan"] = s.bypassLan;
  o["enableIPv6"] = s.enableIPv6;
  o["mtu"] = s.mtu;
  o["strictRoute"] = s.strictRoute;
  o["stack"] = s.stack;
  o["allowLan"] = s.allowLan;
  o["sniff"] = s.sniff;
  o["ignoreFakeDns"] = s.ignoreFakeDns;
  o["remoteDns"] = s.remoteDns;
  o["directDns"] = s.directDns;
  o["logLevel"] = s.logLevel;
  o["systemProxy"] = s.systemProxy;
  o["autoConnect"] = s.autoConnect;
  o["autostart"] = s.autostart;
  o["startHidden"] = s.startHidden;
  o["closeToTray"] = s.closeToTray;
  o["subUpdateHours"] = s.subUpdateHours;
  o["subTimeoutBypass"] = s.subTimeoutBypass;
  o["disableSubAutoUpdate"] = s.disableSubAutoUpdate;
  o["bypassApps"] = stringList(s.bypassApps);
  o["bypassDomains"] = stringList(s.bypassDomains);
  o["ignoreSubRouting"] = s.ignoreSubRouting;
  o["reduceMotion"] = s.reduceMotion;
  o["userAgent"] = s.userAgent;
  o["uiScale"] = s.uiScale;
  return o;
}

ordered_json toJson(const QrvnParams& q) {
  ordered_json o = ordered_json::object();
  // The optional members drop out when empty, while the rest are written even when empty or 0,
  // which keeps the shape of the record stable.
  putString(o, "transport", q.transport, true);
  putString(o, "hostId", q.hostId);
  putString(o, "handshakeHost", q.handshakeHost, true);
  putString(o, "serverKey", q.serverKey);
  putInt(o, "protocol", q.protocol);
  putString(o, "username", q.username);
  putString(o, "deviceId", q.deviceId);
  putString(o, "deviceSecret", q.deviceSecret);
  putString(o, "vless", q.vless);
  putString(o, "after", q.after);
  putInt(o, "afterIndex", q.afterIndex);
  return o;
}

ordered_json toJson(const Profile& p) {
  ordered_json o = ordered_json::object();
  putString(o, "id", p.id);
  putString(o, "name", p.name);
  putString(o, "type", p.type);
  putString(o, "server", p.server);
  putInt(o, "port", p.port);
  putString(o, "group", p.group, true);
  putInt(o, "latency", p.latency, true);
  putString(o, "description", p.description, true);
  // A free-form object: its keys come out sorted, as nlohmann::json keeps them.
  if (p.outbound && !p.outbound->is_null()) o["outbound"] = ordered_json(*p.outbound);
  // Stored as one JSON string and not as a nested object, so the text comes back exactly as it
  // was, spacing and key order included.
  putString(o, "xrayJson", p.xrayJson, true);
  if (p.qrvn) o["qrvn"] = toJson(*p.qrvn);
  return o;
}

ordered_json toJson(const Subscription& s) {
  ordered_json o = ordered_json::object();
  putString(o, "id", s.id);
  putString(o, "name", s.name);
  putString(o, "url", s.url);
  putString(o, "expire", s.expire, true);
  // For the counters and times here 0 stands for "not set": a subscription with total 0 gets no
  // "total" key at all.
  putInt(o, "expireTs", s.expireTs, true);
  putInt(o, "upload", s.upload, true);
  putInt(o, "download", s.download, true);
  putInt(o, "total", s.total, true);
  putInt(o, "updatedAt", s.updatedAt, true);
  putInt(o, "updateIntervalSeconds", s.updateIntervalSeconds, true);
  putString(o, "announce", s.announce, true);
  putString(o, "supportUrl", s.supportUrl, true);
  putString(o, "webPageUrl", s.webPageUrl, true);
  return o;
}

ordered_json toJson(const CabinetAccount& c) {
  ordered_json o = ordered_json::object();
  putString(o, "project", c.project);
  putString(o, "email", c.email, true);
  putString(o, "refreshToken", c.refreshToken, true);
  putString(o, "apiBase", c.apiBase, true);
  putString(o, "site", c.site, true);
  return o;
}

ordered_json toJson(const UIPrefs& u) {
  ordered_json o = ordered_json::object();
  // Booleans are written even when false; only the address and the window sizes are left out when
  // unset.
  o["editUnlocked"] = u.editUnlocked;
  o["showEditServer"] = u.showEditServer;
  putString(o, "activeSubUrl", u.activeSubUrl, true);
  putInt(o, "width", u.width, true);
  putInt(o, "height", u.height, true);
  return o;
}

ordered_json toJson(const State& s) {
  ordered_json o = ordered_json::object();
  o["settings"] = toJson(s.settings);
  putInt(o, "settingsRev", s.settingsRev, true);
  // Built as an array up front, so a state without profiles still writes [] and not null.
  ordered_json profiles = ordered_json::array();
  for (const auto& p : s.profiles) profiles.push_back(toJson(p));
  o["profiles"] = std::move(profiles);
  ordered_json subs = ordered_json::array();
  for (const auto& sub : s.subscriptions) subs.push_back(toJson(sub));
  o["subscriptions"] = std::move(subs);
  o["selectedId"] = s.selectedId;
  // Unlike profiles and subscriptions, an empty account list leaves no key behind.
  if (!s.cabinet.empty()) {
    ordered_json cab = ordered_json::array();
    for (const auto& c : s.cabinet) cab.push_back(toJson(c));
    o["cabinet"] = std::move(cab);
  }
  o["ui"] = toJson(s.ui);
  putString(o, "deviceId", s.deviceId, true);
  return o;
}

std::string encodeState(const State& s) { return kit::json::WriteIndented(toJson(s)); }

kit::Status decodeState(std::string_view text, State& into) {
  // A syntax error returns here, before anything has been changed.
  KIT_ASSIGN_OR_RETURN(json doc, kit::json::ReadStrict(text));
  if (!doc.is_object()) return kit::Fail("state.json: the document is not a JSON object");
  // Decodes over a copy, so a document that fails halfway leaves into untouched. The copy also
  // supplies the values for absent keys, settingsRev among them, so the starting state decides how
  // a file without a revision is treated by migrateSettings.
  State s = into;
  KIT_TRY(DecodeJson(doc, s, ""));
  into = std::move(s);
  return kit::Ok();
}

// Applies each step newer than the stored revision, in ascending order, so later steps see the
// results of earlier ones. Revision 5 gets only the ignoreFakeDns step, and revision 0 gets them
// all. Above 5 nothing is changed, so choices the user made since then are not overwritten on the
// next load.
void migrateSettings(State& s) {
  const int64_t rev = s.settingsRev;
  if (rev > 5) return;
  Settings& st = s.settings;
  if (rev < 2) {
    st.sniff = true;
    st.closeToTray = true;
    // This must come before the rev < 5 step. A revision 1 file with 0 hours becomes 12 here and
    // keeps automatic updates on, whereas a revision 3 file with 0 hours skips this step and has
    // them turned off below.
    if (st.subUpdateHours == 0) st.subUpdateHours = 12;
  }
  if (rev < 3) {
    // Only an empty value or "local" in any letter case is replaced; a resolver the user typed in
    // stays.
    if (st.directDns.empty() || kit::text::EqualFold(st.directDns, "local")) {
      st.directDns = "77.88.8.8";
    }
  }
  if (rev < 4) {
    // Returns each subscription to the unset time, the same value it has when the file holds no
    // "updatedAt".
    for (auto& sub : s.subscriptions) sub.updatedAt = 0;
  }
  if (rev < 5) {
    // In these revisions an interval below one hour is read as "do not update". The intent moves
    // to the separate flag, and the interval gets a usable 12 in case the flag is cleared later.
    if (st.subUpdateHours < 1) {
      st.disableSubAutoUpdate = true;
      st.subUpdateHours = 12;
    }
  }
  if (rev < 6) st.ignoreFakeDns = true;
  s.settingsRev = kSettingsRev;
}

// Joins the clock in nanoseconds with a three-digit counter, so calls that read the same clock
// value still differ unless they are a multiple of 1000 calls apart. The first call ends in 001,
// the 999th in 999 and the 1000th in 000. Relaxed ordering is enough because only the uniqueness
// of the increment matters.
std::string newID() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = (counter.fetch_add(1, std::memory_order_relaxed) + 1) % 1000;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{}{:03d}", ns, n);
}

std::string generateInstallID() {
  std::array<unsigned char, 16> buf{};
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked for. A signal repeats the call,
  // and a short read continues at the offset: after 10 bytes the next call asks for the remaining
  // 6.
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < buf.size()) {
    return "install-" + kit::text::hex::Encode(std::string_view("quorvanta-fallback-id"));
  }
  // The length is passed explicitly because random bytes may include zeros, which would cut a C
  // string short. 16 bytes give 32 hex digits after the prefix.
  return "install-" + kit::text::hex::Encode(
                          std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string normalizeHWID(std::string_view id) { return std::string(kit::text::TrimSpace(id)); }

// Keeps an existing identifier, trimmed, and generates one only when nothing but white space is
// left. The result is written back into s, so repeated calls on the same state agree; for it to
// last beyond this run, the caller has to save the state.
std::string ensureHWID(State& s) {
  std::string id = normalizeHWID(s.deviceId);
  if (id.empty()) id = generateInstallID();
  s.deviceId = id;
  return id;
}

}  // namespace app
