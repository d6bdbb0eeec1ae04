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
// A WireGuard endpoint object (the tunnel's own "address", peers with "address" and "port") is
// not an outbound: as a profile it would only fail at connect.
inline constexpr std::string_view kErrWireGuardEndpoint =
    "WireGuard: это объект endpoint (ключи «address», «peers[].address», «peers[].port»), а не "
    "исходящее подключение; нужен outbound WireGuard с ключами «local_address», «server», "
    "«server_port», «peer_public_key» (или «peers[].server», «peers[].server_port»)";

// True for the proxy types this program can connect with (own-protocol hosts included).
bool carriedType(std::string_view type);
// The error a connection to a profile of another type gives; nullopt for carried types.
std::optional<kit::Error> uncarriedTypeError(const Profile& p);
// Gives profiles of types this program cannot connect with a description saying so (when they
// have none), so that the list shows them as unusable rather than failing at connect time.
void markUncarried(std::vector<Profile>& profiles);

// The dispatcher; callers pass depth 0. At most four nested base64 layers are unwrapped.
kit::Result<std::vector<Profile>> parseRawDepth(std::string_view text, int depth);

// One JSON object per line; lines that fail are skipped. Error "ndjson".
kit::Result<std::vector<Profile>> parseNDJSON(std::string_view text);
// One JSON document. Errors: the decoder's, "в JSON нет узлов".
kit::Result<std::vector<Profile>> parseJSONDocument(std::string_view text);

std::vector<Profile> profilesFromJSON(const Json& value, std::string_view inheritedName);
std::vector<Profile> profilesFromJSONObject(const Json& obj, std::string_view inheritedName);
std::vector<Profile> profilesFromJSONObjectRaw(const Json& obj, std::string_view inheritedName);
std::string serverDescription(const Json& obj);

// "outbounds" holds at least one object with a non-empty "protocol".
bool looksLikeXrayRoot(const Json& obj);
// A sidecar document: one profile carrying the whole document when it has balancers, else one
// per proxy outbound. Its "qrvn" list is never imported.
std::vector<Profile> profilesFromXrayRoot(const Json& root, std::string_view name);
// Errors "outbounds" (neither a list nor an object) and "no proxy outbounds".
kit::Result<std::vector<Profile>> profilesFromOutbounds(const Json& value, std::string_view name);
// Gives every profile without a sidecar document the one converted from its outbound.
void attachSynthesizedXray(std::vector<Profile>& profiles);
// The decoded value, or null.
Json mustJSON(std::string_view text);

}  // namespace app
