/*
 * Turns a cabinet sign-in, or the refresh token of an earlier one, into imported subscriptions and
 * a saved account. Login and SyncSaved both resolve the project id to a cabinet entry, get tokens
 * over the network and hand them to importAccount, which fetches the subscription URLs, subscribes
 * to them one by one and then records the account. What they share is the `cabinet` list of the
 * state: Logout removes from it, and SyncSaved needs an account that a sign-in left there.
 */
#include "app/account/cabinet_manager.h"

#include "app/account/cabinet_client.h"
#include "app/import/subscription_manager.h"
#include "kit/text/text.h"

namespace app {

CabinetManager::CabinetManager(StateStore& store, SubscriptionManager& subscriptions,
                               std::vector<CabinetEntry> cabinets)
    : store_(store), subscriptions_(subscriptions), cabinets_(std::move(cabinets)) {}

// The table lives at least as long as the manager, so the entry pointers that findCabinet takes
// from it stay valid across the network exchanges.
const std::vector<CabinetEntry>& CabinetManager::cabinets() const {
  return cabinets_.empty() ? builtinCabinets() : cabinets_;
}

HTTPTransportPtr CabinetManager::Transport() {
  return cabinetFallbackTransport(store_.EngineHandle());
}

kit::Result<int> CabinetManager::Login(const std::string& project, const std::string& emailIn,
                                       const std::string& password) {
  const CabinetEntry* entry = findCabinet(cabinets(), project);
  if (!entry) return kit::Fail(std::string(kErrCabinetChoose));
  const std::string email(kit::text::TrimSpace(emailIn));
  if (email.empty() || password.empty()) return kit::Fail(std::string(kErrCabinetCredentials));
  KIT_ASSIGN_OR_RETURN(cabinetTokens tokens, cabinetLogin({*entry, Transport()}, email, password));
  return importAccount(*entry, email, tokens.accessToken, tokens.refreshToken);
}

kit::Result<int> CabinetManager::SyncSaved(const std::string& project) {
  const CabinetEntry* entry = findCabinet(cabinets(), project);
  if (!entry) return kit::Fail(std::string(kErrCabinetNotChosen));
  // Copied out of the state, because the exchange below runs after Read has returned.
  std::string email, saved;
  store_.Read([&](const State& s) {
    for (const auto& acc : s.cabinet) {
      if (acc.project == project) {
        email = acc.email;
        saved = acc.refreshToken;
        break;
      }
    }
  });
  // Covers both no account for the project and one saved with an empty token.
  if (saved.empty()) return kit::Fail(std::string(kErrCabinetSignInFirst));
  KIT_ASSIGN_OR_RETURN(cabinetTokens tokens, cabinetRefresh({*entry, Transport()}, saved));
  auto imported = importAccount(*entry, email, tokens.accessToken, tokens.refreshToken);
  if (imported || tokens.refreshToken == saved) return imported;
  // The cabinet may have retired the saved token when it gave this one: the new token is kept
  // even though the subscriptions were not taken (a list refused, an exchange failed), or the
  // next resynchronisation would find the account signed out. Only the token this exchange
  // used is replaced: an account signed out or signed in again meanwhile stays as it is.
  const kit::Status st = store_.ChangeWriteAfter([&](State& s) {
    // If importAccount got as far as its own write, the state already holds the new token, nothing
    // matches `saved` and the callback returns false.
    for (auto& acc : s.cabinet) {
      if (acc.project == project && acc.refreshToken == saved) {
        acc.refreshToken = tokens.refreshToken;
        return true;
      }
    }
    return false;
  });
  // The error carries both failures: that of the write and the message of the import.
  if (!st) return kit::Fail(kit::Error::Wrap(st.error(), imported.error().Message()));
  return imported;
}

// Only the local state changes; no request goes to the cabinet. The project is not looked up in
// the table, so an account whose cabinet is no longer listed can still be removed.
kit::Status CabinetManager::Logout(const std::string& project) {
  return store_.ChangeWriteAfter([&](State& s) {
    std::erase_if(s.cabinet, [&](const CabinetAccount& c) { return c.project == project; });
    return true;
  });
}

kit::Result<int> CabinetManager::importAccount(const CabinetEntry& entry, const std::string& email,
                                               const std::string& access,
                                               const std::string& refresh) {
  KIT_ASSIGN_OR_RETURN(cabinetSubURLs subs, cabinetFetchSubURLs({entry, Transport()}, access));
  int imported = 0;
  std::optional<kit::Error> last;
  for (size_t i = 0; i < subs.urls.size(); ++i) {
    // Names pair with URLs by position; with three URLs and two names, the third subscription gets
    // the cabinet's title.
    const std::string& name = i < subs.names.size() ? subs.names[i] : entry.title;
    auto n = subscriptions_.SubscribeURL(subs.urls[i], name);
    if (n) {
      ++imported;
    } else {
      // One refused URL does not stop the others; only the latest error is kept.
      last = n.error();
    }
  }
  const kit::Status st = store_.ChangeWriteAfter([&](State& s) {
    CabinetAccount* acc = nullptr;
    for (auto& a : s.cabinet) {
      if (a.project == entry.id) {
        acc = &a;
        break;
      }
    }
    if (!acc) {
      // The pointer into the vector stays good because nothing else is added before the fields are
      // set.
      s.cabinet.push_back(CabinetAccount{.project = entry.id});
      acc = &s.cabinet.back();
    }
    acc->email = email;
    acc->refreshToken = refresh;
    acc->apiBase = entry.apiBase;
    acc->site = entry.site;
    return true;
  });
  // A partial import counts as success: two taken out of three gives 2. With none taken, the last
  // import error is the result; with no URL at all, it is the write's error or, if the write went
  // well, kErrCabinetNoLink.
  if (imported > 0) return imported;
  if (last) return kit::Fail(*last);
  return kit::Fail(st ? kit::Error(std::string(kErrCabinetNoLink)) : st.error());
}

}  // namespace app
