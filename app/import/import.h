// The import dispatcher: every text that may hold servers (a subscription body, pasted or
// dropped text, a file) is recognised here and made into profiles. JSON documents of several
// layouts, newline-delimited JSON, share-link lists, Clash YAML and base64 layers of them.
// Everything here is pure: nothing is stored; the caller sets the group and saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/loose.h"
#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

// The only texts an import shows to the user.
inline constexpr std::string_view kErrEmptyBody = "пустое тело подписки";
inline constexpr std::string_view kErrHTMLPage = "сервер вернул HTML-страницу вместо подписки";
inline constexpr std::string_view kErrUnparsable = "не удалось разобрать подписку или ссылку";
// Followed by the number of entries skipped, when a text names servers but none of them imports.
inline constexpr std::string_view kErrAllSkipped = "ни один сервер не добавлен, пропущено: ";
// A WireGuard endpoint object (the tunnel's own "address", peers with "address" and "port") is
// not an outbound: as a profile it would only fail at connect.
inline constexpr std::string_view kErrWireGuardEndpoint =
    "WireGuard: это объект endpoint (ключи «address», «peers[].address», «peers[].port»), а не "
    "исходящее подключение; нужен outbound WireGuard с ключами «local_address», «server», "
    "«server_port», «peer_public_key» (или «peers[].server», «peers[].server_port»)";

// What an importer made of a text: the profiles in order, and how many entries naming a server
// (a share link, a Clash item with a server, a proxy outbound) it found but could not make into
// a profile (an unknown scheme or type, a link or item it cannot read). Repeats of one link are
// one entry.
struct Imported {
  std::vector<Profile> profiles;
  int skipped = 0;

  void append(Imported&& more);
  bool empty() const { return profiles.empty() && skipped == 0; }
};

// What an import or a refresh brought into the list: the profiles added, and the server entries
// skipped on the way (as Imported counts them).
struct ImportCount {
  int added = 0;
  int skipped = 0;

  bool operator==(const ImportCount&) const = default;
};

// True for the proxy types this program can connect with (own-protocol hosts included).
bool carriedType(std::string_view type);
// The error a connection to a profile of another type gives; nullopt for carried types.
std::optional<kit::Error> uncarriedTypeError(const Profile& p);
// Gives profiles of types this program cannot connect with a description saying so (when they
// have none), so that the list shows them as unusable rather than failing at connect time.
void markUncarried(std::vector<Profile>& profiles);

// The dispatcher; callers pass depth 0. At most four nested base64 layers are unwrapped. At depth
// 0 the result holds at least one profile: a text whose every server entry was skipped gives
// kErrAllSkipped with their number.
kit::Result<Imported> parseRawDepth(std::string_view text, int depth);

// One JSON object per line; lines that are no JSON are passed over. Error "ndjson" when no line
// gives a profile or a skipped entry.
kit::Result<Imported> parseNDJSON(std::string_view text);
// One JSON document. Errors: the decoder's, "в JSON нет узлов".
kit::Result<Imported> parseJSONDocument(std::string_view text);

Imported profilesFromJSON(const Json& value, std::string_view inheritedName);
Imported profilesFromJSONObject(const Json& obj, std::string_view inheritedName);
Imported profilesFromJSONObjectRaw(const Json& obj, std::string_view inheritedName);
std::string serverDescription(const Json& obj);

// "outbounds" holds at least one object with a non-empty "protocol".
bool looksLikeXrayRoot(const Json& obj);
// A sidecar document: one profile carrying the whole document when it has balancers, else one
// per proxy outbound. Its "qrvn" list is never imported.
Imported profilesFromXrayRoot(const Json& root, std::string_view name);
// Errors "outbounds" (neither a list nor an object) and "no proxy outbounds".
kit::Result<Imported> profilesFromOutbounds(const Json& value, std::string_view name);
// Gives every profile without a sidecar document the one converted from its outbound.
void attachSynthesizedXray(std::vector<Profile>& profiles);
// The decoded value, or null.
Json mustJSON(std::string_view text);

}  // namespace app
