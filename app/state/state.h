// The application's persisted state: the records of "state.json", their JSON form (members in
// the order the records define, two-blank indent) and the settings-revision migration.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/settings.h"
#include "kit/base/error.h"

namespace app {

// The revision of the settings layout this program writes.
inline constexpr int kSettingsRev = 6;

// Own-protocol host parameters, written by the panel client.
struct QrvnParams {
  std::string transport;  // "QRVN-V1", "QRVN-V2", "QRVN-V2-QUIC" or "QRVN-V3"
  std::string hostId;
  std::string handshakeHost;
  std::string serverKey;
  int64_t protocol = 0;
  std::string username;
  std::string deviceId;
  std::string deviceSecret;  // a credential: never written to the file
  std::string vless;
  std::string after;
  int64_t afterIndex = 0;

  bool operator==(const QrvnParams&) const = default;
};

// One server entry.
struct Profile {
  std::string id;
  std::string name;
  std::string type;  // protocol type in lower case
  std::string server;
  int64_t port = 0;
  std::string group;    // subscription URL, or "manual"
  int64_t latency = 0;  // ms; -1 when the last test failed; 0 when never measured
  std::string description;
  std::optional<nlohmann::json> outbound;  // platform outbound object
  std::string xrayJson;                    // a whole sidecar configuration
  std::optional<QrvnParams> qrvn;

  bool operator==(const Profile&) const = default;
};

struct Subscription {
  std::string id;
  std::string name;
  std::string url;
  std::string expire;  // "dd.mm.yyyy", local time
  int64_t expireTs = 0;
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t updatedAt = 0;
  int64_t updateIntervalSeconds = 0;
  std::string announce;
  std::string supportUrl;
  std::string webPageUrl;

  bool operator==(const Subscription&) const = default;
};

// A saved account-cabinet session.
struct CabinetAccount {
  std::string project;
  std::string email;
  std::string refreshToken;  // a credential: never written to the file
  std::string apiBase;
  std::string site;

  bool operator==(const CabinetAccount&) const = default;
};

struct UIPrefs {
  bool editUnlocked = false;
  bool showEditServer = false;
  std::string activeSubUrl;
  int64_t width = 0;
  int64_t height = 0;

  bool operator==(const UIPrefs&) const = default;
};

struct State {
  Settings settings;
  int64_t settingsRev = kSettingsRev;
  std::vector<Profile> profiles;
  std::vector<Subscription> subscriptions;
  std::string selectedId;
  std::vector<CabinetAccount> cabinet;
  UIPrefs ui;
  std::string deviceId;  // the install identifier

  bool operator==(const State&) const = default;
};

// A fresh state: default settings, the current revision, empty lists.
State FreshState();

// JSON forms of the records, members in the order above, optional members omitted when empty.
// The credentials are written as they are held: callers strip them first (state_file.h).
nlohmann::ordered_json ToJson(const Settings& s);
nlohmann::ordered_json ToJson(const Profile& p);
nlohmann::ordered_json ToJson(const Subscription& s);
nlohmann::ordered_json ToJson(const QrvnParams& q);
nlohmann::ordered_json ToJson(const CabinetAccount& c);
nlohmann::ordered_json ToJson(const UIPrefs& u);
nlohmann::ordered_json ToJson(const State& s);

// The text of "state.json": indented by two blanks.
std::string EncodeState(const State& s);

// How deep "state.json" may nest, and a profile's outbound object and sidecar document within
// it. Real documents stay far below; deeper ones could exhaust the stack of the steps that copy
// and write them.
inline constexpr int kMaxStateDepth = 64;
inline constexpr int kMaxProfileDepth = 48;

// A profile whose outbound object or sidecar document nests deeper than kMaxProfileDepth is
// refused: a state holding it could not be read back. Callers that add or change profiles
// check with this.
kit::Status CheckProfileDepth(const Profile& p);

// Decodes `text` into `into` member by member: what the text holds replaces the current value,
// what it lacks keeps it, unknown keys are ignored, keys match without regard to case. A text
// that is not a JSON object, nests deeper than kMaxStateDepth, holds a profile that fails
// CheckProfileDepth, or has a member of the wrong type, is an error; `into` is then left
// unchanged. A pure function of the text: no files, no credential store.
kit::Status DecodeState(std::string_view text, State& into);

// Decoding of single records from a JSON value with kit::json's record rules (found by
// kit::json::Decode through argument-dependent lookup).
kit::Status DecodeJson(const nlohmann::json& v, Settings& s, std::string_view path);
kit::Status DecodeJson(const nlohmann::json& v, QrvnParams& q, std::string_view path);
kit::Status DecodeJson(const nlohmann::json& v, Profile& p, std::string_view path);
kit::Status DecodeJson(const nlohmann::json& v, Subscription& s, std::string_view path);
kit::Status DecodeJson(const nlohmann::json& v, CabinetAccount& c, std::string_view path);
kit::Status DecodeJson(const nlohmann::json& v, UIPrefs& u, std::string_view path);
kit::Status DecodeJson(const nlohmann::json& v, State& s, std::string_view path);

// Brings the settings up to kSettingsRev (does nothing above revision 5).
void migrateSettings(State& s);

// A new identifier for a profile or subscription: Unix time in nanoseconds followed by three
// digits of a process-wide counter. Safe from several threads.
std::string newID();

// "install-" and 32 lower-case hexadecimal digits from the system's secure random source.
std::string generateInstallID();
// The install identifier trimmed of blanks.
std::string normalizeHWID(std::string_view id);
// Trims the stored install identifier, makes a new one when it is empty, and returns it.
std::string EnsureHWID(State& s);

}  // namespace app
