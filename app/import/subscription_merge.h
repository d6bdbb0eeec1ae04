// Subscriptions in the state: telling a subscription URL apart from pasted servers, merging a
// fetched subscription into the profile list (identifiers, latencies and the selection kept
// where the server is the same), choosing what to refresh, deleting and renaming. These change
// the state only; the caller holds the state lock, writes the file and reconnects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/subscription_fetch.h"
#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

inline constexpr std::string_view kErrClipboardEmpty =
    "буфер пуст - скопируйте ссылку подписки и попробуйте ещё раз";
inline constexpr std::string_view kErrNothingToRefresh = "нет подписок для обновления";
inline constexpr std::string_view kErrEmptyName = "пустое имя";
inline constexpr std::string_view kErrSubscriptionNotFound = "подписка не найдена";
inline constexpr std::string_view kDefaultSubscriptionName = "Подписка";

// Pasted text without quote characters at its ends, then without blanks.
std::string cleanPasted(std::string_view text);

// The subscription URL a pasted text stands for: the "url=" value of a "clash://install-config"
// link, else the first line's leading http(s) word, unless the text holds share links. "" when
// there is none.
std::string subscriptionURLFromText(std::string_view text);

// The identity of a server across refreshes: "qrvn:" and the host identifier for own-protocol
// hosts, else type, name, server and port joined by NUL characters.
std::string subscriptionProfileKey(const Profile& p);

// Appends imported profiles (an empty group becomes "manual") and selects the first
// selectable one when nothing is selected.
void appendImported(State& s, std::vector<Profile> profiles);

// Merges a fetched subscription: the subscription record made or updated (at `now`, Unix
// seconds), its old profiles replaced by the new ones at the end of the list, identifiers kept
// by profile key and latencies by name, the selection kept or moved. True when a running
// connection must be made again.
bool applySubscription(State& s, const std::string& url, const std::string& name,
                       std::vector<Profile> profiles, const subscriptionMeta& meta, int64_t now);

// URLs of the subscriptions matching `key` (all for an empty key; else by URL or identifier).
std::vector<std::string> subscriptionURLsFor(const State& s, std::string_view key);

// The subscriptions due for a background refresh at `now` (Unix seconds).
std::vector<std::string> subscriptionsToRefresh(const State& s, int64_t now, bool force);

// Removes the subscriptions matching `key` (URL or identifier) and their profiles ("manual"
// also removes profiles without a group), clears the active-subscription preference, and
// selects the first remaining selectable profile when the selection went. True when the
// selected profile was removed.
bool deleteSubscription(State& s, std::string_view key);

// Errors "пустое имя" and "подписка не найдена".
kit::Status renameSubscription(State& s, std::string_view key, std::string_view name);

}  // namespace app
