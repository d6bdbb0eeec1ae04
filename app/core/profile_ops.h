// Operations on the profile list of a State: add, update, delete, select, look up, record a
// latency. They change the state only; the caller holds the state lock, writes the file and
// starts, restarts or stops the connection as each result says.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

inline constexpr std::string_view kErrOwnProtocol =
    "сервер QRVN выдаётся подпиской и не редактируется";
inline constexpr std::string_view kErrProfileNotFound = "профиль не найден";
inline constexpr std::string_view kErrSeparator = "это разделитель списка, а не сервер";
inline constexpr std::string_view kErrNoneSelected = "сервер не выбран";

// The placeholder host names that subscription panels give to list separators.
inline constexpr std::array<std::string_view, 4> kPointerHosts = {
    "separator.invalid", "separator.local", "divider.invalid", "divider.local"};

// A list separator: the server (or, when that is empty, the outbound's "server"), trimmed of
// blanks, "[", "]" and ".", in lower case, is one of kPointerHosts. Separators are never
// selected, connected or tested.
bool isPointer(const Profile& p);

// A profile of the own protocol: type "qrvn" or carrying QrvnParams. Only its panel issues one.
bool isOwnProtocol(const Profile& p);

// The profile named by selectedId; nullptr when that is empty or names no profile.
const Profile* selectedProfile(const State& s);

// The first profile that is not a separator; nullptr when there is none.
const Profile* firstSelectable(const State& s);

// Appends a profile: an empty identifier gets newID(), an empty group "manual"; it becomes
// the selected one when none is selected (unless it is a separator). Own-protocol profiles are
// refused. Returns the identifier given to it.
kit::Result<std::string> addProfile(State& s, Profile p);

// Replaces the first profile with the same identifier, every member included. Refused when
// the identifier is unknown or either the stored or the given profile is own-protocol. The
// result is true when the updated profile is the selected one (a running connection is then
// made again).
kit::Result<bool> updateProfile(State& s, const Profile& p);

struct DeleteOutcome {
  bool wasSelected = false;  // the deleted identifier was the selected one
  std::string newSelection;  // the profile selected instead ("" when none)
};
// Removes every profile with the identifier (an unknown one removes nothing). When it was the
// selected one, the first non-separator profile becomes selected. When `wasSelected` and a
// connection runs, the caller stops it and connects `newSelection` when there is one.
DeleteOutcome deleteProfile(State& s, std::string_view id);

// Selects a profile; refuses an unknown identifier and a separator, leaving the state as it is.
// A running connection is then made again by the caller.
kit::Status selectProfile(State& s, std::string_view id);

// A copy of the first profile with the identifier.
std::optional<Profile> profileByID(const State& s, std::string_view id);

// Records the latency of the first profile with the identifier (-1 for a failed test).
void setLatency(State& s, std::string_view id, int64_t ms);

}  // namespace app
