/*
 * Turns the application's state into the text of state.json and back, brings older settings up to
 * date, and makes the identifiers kept in the state. Each record type has one table of rows, which
 * its DecodeJson and ToJson overloads hand to the record codec, so both directions share the same
 * key names. Reading goes through DecodeState, which bounds the nesting, parses, decodes into a
 * copy and replaces the caller's state only when all of that succeeded. Migration and the install
 * ID are separate steps that DecodeState does not run, so callers have to ask for them.
 */
#include "app/state/state.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "app/state/normalize.h"
#include "app/state/record_codec.h"
#include "kit/json/decode.h"
#include "kit/json/json.h"
#include "kit/text/hex.h"
#include "kit/text/text.h"

namespace app {

using nlohmann::json;
using nlohmann::ordered_json;
using record::Field;
using record::kOmitEmpty;
using record::Table;

namespace {

// No row here is marked kOmitEmpty, unlike the other tables. Several settings default to true or
// to a non-zero number, so a stored false or 0 has to be written out; if it were dropped, decoding
// over the defaults would bring the default back. The codec sees only these rows, so a new member
// of Settings needs one too.
const Table<Settings>& SettingsRows() {
  static const Table<Settings> rows = {
      Field<&Settings::mode>("mode"),
      Field<&Settings::mixedPort>("mixedPort"),
      Field<&Settings::bypassLan>("bypassLan"),
      Field<&Settings::enableIPv6>("enableIPv6"),
      Field<&Settings::mtu>("mtu"),
      Field<&Settings::strictRoute>("strictRoute"),
      Field<&Settings::stack>("stack"),
      Field<&Settings::allowLan>("allowLan"),
      Field<&Settings::sniff>("sniff"),
      Field<&Settings::ignoreFakeDns>("ignoreFakeDns"),
      Field<&Settings::remoteDns>("remoteDns"),
      Field<&Settings::directDns>("directDns"),
      Field<&Settings::logLevel>("logLevel"),
      Field<&Settings::systemProxy>("systemProxy"),
      Field<&Settings::autoConnect>("autoConnect"),
      Field<&Settings::autostart>("autostart"),
      Field<&Settings::startHidden>("startHidden"),
      Field<&Settings::closeToTray>("closeToTray"),
      Field<&Settings::subUpdateHours>("subUpdateHours"),
      Field<&Settings::subTimeoutBypass>("subTimeoutBypass"),
      Field<&Settings::disableSubAutoUpdate>("disableSubAutoUpdate"),
      Field<&Settings::bypassApps>("bypassApps"),
      Field<&Settings::bypassDomains>("bypassDomains"),
      Field<&Settings::ignoreSubRouting>("ignoreSubRouting"),
      Field<&Settings::reduceMotion>("reduceMotion"),
      Field<&Settings::userAgent>("userAgent"),
      Field<&Settings::uiScale>("uiScale"),
  };
  return rows;
}

const Table<QrvnParams>& QrvnParamsRows() {
  static const Table<QrvnParams> rows = {
      Field<&QrvnParams::transport>("transport", kOmitEmpty),
      Field<&QrvnParams::hostId>("hostId"),
      Field<&QrvnParams::handshakeHost>("handshakeHost", kOmitEmpty),
      Field<&QrvnParams::serverKey>("serverKey"),
      Field<&QrvnParams::protocol>("protocol"),
      Field<&QrvnParams::username>("username"),
      Field<&QrvnParams::deviceId>("deviceId"),
      Field<&QrvnParams::deviceSecret>("deviceSecret"),
      Field<&QrvnParams::vless>("vless"),
      Field<&QrvnParams::after>("after"),
      Field<&QrvnParams::afterIndex>("afterIndex"),
  };
  return rows;
}

const Table<Profile>& ProfileRows() {
  static const Table<Profile> rows = {
      Field<&Profile::id>("id"),
      Field<&Profile::name>("name"),
      Field<&Profile::type>("type"),
      Field<&Profile::server>("server"),
      Field<&Profile::port>("port"),
      Field<&Profile::group>("group", kOmitEmpty),
      Field<&Profile::latency>("latency", kOmitEmpty),
      Field<&Profile::description>("description", kOmitEmpty),
      Field<&Profile::outbound>("outbound", kOmitEmpty),
      Field<&Profile::xrayJson>("xrayJson", kOmitEmpty),
      Field<&Profile::qrvn>("qrvn", kOmitEmpty),
  };
  return rows;
}

const Table<Subscription>& SubscriptionRows() {
  static const Table<Subscription> rows = {
      Field<&Subscription::id>("id"),
      Field<&Subscription::name>("name"),
      Field<&Subscription::url>("url"),
      Field<&Subscription::expire>("expire", kOmitEmpty),
      Field<&Subscription::expireTs>("expireTs", kOmitEmpty),
      Field<&Subscription::upload>("upload", kOmitEmpty),
      Field<&Subscription::download>("download", kOmitEmpty),
      Field<&Subscription::total>("total", kOmitEmpty),
      Field<&Subscription::updatedAt>("updatedAt", kOmitEmpty),
      Field<&Subscription::updateIntervalSeconds>("updateIntervalSeconds", kOmitEmpty),
      Field<&Subscription::announce>("announce", kOmitEmpty),
      Field<&Subscription::supportUrl>("supportUrl", kOmitEmpty),
      Field<&Subscription::webPageUrl>("webPageUrl", kOmitEmpty),
  };
  return rows;
}

const Table<CabinetAccount>& CabinetAccountRows() {
  static const Table<CabinetAccount> rows = {
      Field<&CabinetAccount::project>("project"),
      Field<&CabinetAccount::email>("email", kOmitEmpty),
      Field<&CabinetAccount::refreshToken>("refreshToken", kOmitEmpty),
      Field<&CabinetAccount::apiBase>("apiBase", kOmitEmpty),
      Field<&CabinetAccount::site>("site", kOmitEmpty),
  };
  return rows;
}

const Table<UIPrefs>& UIPrefsRows() {
  static const Table<UIPrefs> rows = {
      Field<&UIPrefs::editUnlocked>("editUnlocked"),
      Field<&UIPrefs::showEditServer>("showEditServer"),
      Field<&UIPrefs::activeSubUrl>("activeSubUrl", kOmitEmpty),
      Field<&UIPrefs::width>("width", kOmitEmpty),
      Field<&UIPrefs::height>("height", kOmitEmpty),
  };
  return rows;
}

// Rows such as settings, profiles and ui hold records with tables of their own, so a key inside
// them is changed in that table and not here.
const Table<State>& StateRows() {
  static const Table<State> rows = {
      Field<&State::settings>("settings"),
      Field<&State::settingsRev>("settingsRev", kOmitEmpty),
      Field<&State::profiles>("profiles"),
      Field<&State::subscriptions>("subscriptions"),
      Field<&State::selectedId>("selectedId"),
      Field<&State::cabinet>("cabinet", kOmitEmpty),
      Field<&State::ui>("ui"),
      Field<&State::deviceId>("deviceId", kOmitEmpty),
  };
  return rows;
}

}  // namespace

// The path says where the value sits in the document; DecodeState passes an empty one for the
// root.
kit::Status DecodeJson(const json& v, Settings& s, std::string_view path) {
  return record::DecodeRecord(SettingsRows(), v, s, path);
}
kit::Status DecodeJson(const json& v, QrvnParams& q, std::string_view path) {
  return record::DecodeRecord(QrvnParamsRows(), v, q, path);
}
kit::Status DecodeJson(const json& v, Profile& p, std::string_view path) {
  return record::DecodeRecord(ProfileRows(), v, p, path);
}
kit::Status DecodeJson(const json& v, Subscription& s, std::string_view path) {
  return record::DecodeRecord(SubscriptionRows(), v, s, path);
}
kit::Status DecodeJson(const json& v, CabinetAccount& c, std::string_view path) {
  return record::DecodeRecord(CabinetAccountRows(), v, c, path);
}
kit::Status DecodeJson(const json& v, UIPrefs& u, std::string_view path) {
  return record::DecodeRecord(UIPrefsRows(), v, u, path);
}
kit::Status DecodeJson(const json& v, State& s, std::string_view path) {
  return record::DecodeRecord(StateRows(), v, s, path);
}

// ordered_json keeps keys in the order they were inserted, where plain json would sort them by
// name.
ordered_json ToJson(const Settings& s) { return record::EncodeRecord(SettingsRows(), s); }
ordered_json ToJson(const QrvnParams& q) { return record::EncodeRecord(QrvnParamsRows(), q); }
ordered_json ToJson(const Profile& p) { return record::EncodeRecord(ProfileRows(), p); }
ordered_json ToJson(const Subscription& s) { return record::EncodeRecord(SubscriptionRows(), s); }
ordered_json ToJson(const CabinetAccount& c) {
  return record::EncodeRecord(CabinetAccountRows(), c);
}
ordered_json ToJson(const UIPrefs& u) { return record::EncodeRecord(UIPrefsRows(), u); }
ordered_json ToJson(const State& s) { return record::EncodeRecord(StateRows(), s); }

Settings defaultSettings() { return normalizeSettings(Settings{}); }

// The settings carry the same revision stamp that migrateSettings leaves at its end, so new and
// migrated states are marked alike.
State FreshState() {
  State s;
  s.settings = defaultSettings();
  s.settingsRev = kSettingsRev;
  return s;
}

namespace {

// The nesting depth of a value, counted no further than `limit` + 1 (so the recursion stays
// shallow whatever the value holds).
int DepthOf(const json& v, int limit) {
  if (!v.is_structured()) return 0;
  // The budget is spent: a container here counts as one level without a look inside. With limit 2,
  // [[[1]]] gives 1 here, then 2, then 3, which is already over the limit, and anything deeper
  // gives 3 as well.
  if (limit <= 0) return 1;
  int deepest = 0;
  for (const auto& e : v) {
    deepest = std::max(deepest, DepthOf(e, limit - 1));
    // A child that uses up the whole limit already makes the result limit + 1, the highest there
    // is, so the remaining siblings cannot change it.
    if (deepest >= limit) break;
  }
  return deepest + 1;
}

}  // namespace

// Exactly kMaxProfileDepth levels still pass. The outbound is a parsed value and is walked, while
// xrayJson is text and is measured as text. Because xrayJson sits in the state as a string, the
// depth check on the whole document does not count the levels inside it.
kit::Status CheckProfileDepth(const Profile& p) {
  if (p.outbound && DepthOf(*p.outbound, kMaxProfileDepth) > kMaxProfileDepth) {
    return kit::Fail(kit::Errorf("outbound: nested deeper than {} levels", kMaxProfileDepth));
  }
  if (kit::json::NestingDepth(p.xrayJson) > kMaxProfileDepth) {
    return kit::Fail(kit::Errorf("xrayJson: nested deeper than {} levels", kMaxProfileDepth));
  }
  return kit::Ok();
}

std::string EncodeState(const State& s) { return kit::json::WriteIndented(ToJson(s)); }

kit::Status DecodeState(std::string_view text, State& into) {
  // Measured on the raw text before parsing, so a document nested too deeply is refused before a
  // value is built from it.
  if (kit::json::NestingDepth(text) > kMaxStateDepth) {
    return kit::Fail(kit::Errorf("state.json: nested deeper than {} levels", kMaxStateDepth));
  }
  KIT_ASSIGN_OR_RETURN(json doc, kit::json::ReadStrict(text));
  if (!doc.is_object()) return kit::Fail("state.json: the document is not a JSON object");
  // Decoding works on a copy, so a failure in a later step leaves the caller's state as it was.
  State s = into;
  KIT_TRY(DecodeJson(doc, s, ""));
  for (size_t i = 0; i < s.profiles.size(); ++i) {
    // The index put in the error counts from 0, so the third profile is reported as profiles.2.
    if (auto st = CheckProfileDepth(s.profiles[i]); !st) {
      return kit::Fail(kit::Wrapf(st.error(), "state.json: profiles.{}", i));
    }
  }
  into = std::move(s);
  return kit::Ok();
}

// Applies each step newer than the stored revision, oldest first. The order matters where steps
// touch the same field: at revision 1 an interval of 0 becomes 12 and automatic updates stay as
// they were, while at revision 3 the same 0 also turns them off.
void migrateSettings(State& s) {
  const int64_t rev = s.settingsRev;
  // Revisions from 6 up return with their stamp untouched, so a higher number is never lowered.
  if (rev > 5) return;
  Settings& st = s.settings;
  if (rev < 2) {
    st.sniff = true;
    st.closeToTray = true;
    if (st.subUpdateHours == 0) st.subUpdateHours = 12;
  }
  // An empty resolver, or "local" in any letter case, becomes the default address; any other
  // choice is kept.
  if (rev < 3) {
    if (st.directDns.empty() || kit::text::EqualFold(st.directDns, "local")) {
      st.directDns = "77.88.8.8";
    }
  }
  if (rev < 4) {
    for (auto& sub : s.subscriptions) sub.updatedAt = 0;
  }
  // Here an interval below 1 is read as updates switched off. That meaning moves to its own flag,
  // and the interval gets a usable value again.
  if (rev < 5) {
    if (st.subUpdateHours < 1) {
      st.disableSubAutoUpdate = true;
      st.subUpdateHours = 12;
    }
  }
  if (rev < 6) st.ignoreFakeDns = true;
  // Stamped last, so that the next call does not repeat the steps and overwrite what the user has
  // chosen since.
  s.settingsRev = kSettingsRev;
}

// The clock in nanoseconds followed by a three-digit counter: at 1700000000000000000 with counter
// 7 the ID is 1700000000000000000007. The counter tells apart calls that read the same clock
// value; it runs from 001 to 999, then 000.
std::string newID() {
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough, since the increment itself is atomic and no other data depends on it.
  const uint64_t n = (counter.fetch_add(1, std::memory_order_relaxed) + 1) % 1000;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{}{:03d}", ns, n);
}

std::string generateInstallID() {
  std::array<unsigned char, 16> buf{};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues behind what it already has until 16 bytes are filled.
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
  return "install-" + kit::text::hex::Encode(
                          std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string normalizeHWID(std::string_view id) { return std::string(kit::text::TrimSpace(id)); }

// Trims the stored ID and makes a new one only when nothing is left, so " abc " becomes "abc" and
// a blank one is replaced. The result is written back to the state in memory only; the state must
// be saved afterwards for a new ID to survive a restart.
std::string EnsureHWID(State& s) {
  std::string id = normalizeHWID(s.deviceId);
  if (id.empty()) id = generateInstallID();
  s.deviceId = id;
  return id;
}

}  // namespace app
