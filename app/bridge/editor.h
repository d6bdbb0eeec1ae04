// The profile editor: a form with the common fields of the VLESS, VMess, Trojan, Hysteria2 and
// Shadowsocks types, or the whole outbound object (or sidecar document) as JSON text. Profiles
// of the own protocol are never edited.
#pragma once

#include <string>

#include "app/state/state.h"
#include "kit/base/error.h"
#include "kit/json/json.h"

namespace app {

inline constexpr std::string_view kErrEditName = "укажите имя";
inline constexpr std::string_view kErrEditServerPort = "укажите сервер и порт";
inline constexpr std::string_view kErrEditUUID = "нужен UUID";
inline constexpr std::string_view kErrEditPassword = "нужен пароль";
inline constexpr std::string_view kErrEditJSONType = "в JSON нужен type";

struct EditFields {
  std::string name;
  std::string type;
  std::string server;
  std::string port;
  std::string uuid;
  std::string password;
  std::string flow;
  std::string sni;
  bool insecure = false;
  bool reality = false;
  std::string pubkey;
  std::string shortid;
  std::string fp;
  std::string network;
  std::string path;
  std::string host;
  std::string json;

  bool operator==(const EditFields&) const = default;
};
kit::json::OrderedJson toJson(const EditFields& f);
// Reads the page's record: missing members stay empty, a member of the wrong type is an error.
kit::Result<EditFields> editFieldsFromJson(const kit::json::Json& v);

// The form of a new profile: type "vless", port "443", network "tcp".
EditFields newProfileFields();

struct EditorData {
  std::string id;
  EditFields fields;
  bool xray = false;
};
kit::json::OrderedJson toJson(const EditorData& d);

EditFields profileToEdit(const Profile& p);
// Changes `p` in place (also when it then reports an error).
kit::Status applyEditToProfile(Profile& p, const EditFields& f, bool jsonMode);
// A new profile in the group "manual" from the form.
std::pair<Profile, kit::Status> buildHostProfile(const EditFields& f);

// What the editor does with a stored profile, apart from storing it. GetEditor's record for a
// found profile (or the own-protocol refusal); an empty id gives the new-profile defaults.
kit::Result<EditorData> editorDataFor(const std::string& id, const Profile* found);
// The profile to store for SaveEditor: `found` is the stored one (nullptr for a new profile,
// when `id` is empty). The result is the profile to add (new) or to update.
kit::Result<Profile> editedProfile(const std::string& id, const Profile* found, const EditFields& f,
                                   bool jsonMode);

// The profile as the user exports it: its sidecar document when that parses, else its outbound
// object, indented by two blanks ("null" when it has neither).
std::string exportProfileText(const Profile& p);

}  // namespace app
