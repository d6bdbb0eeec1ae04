// The application core's account cabinet operations. Network exchanges hold no lock; the state
// lock is taken only to read the saved account and to change it; the file is written after.
#include "app/account/cabinet_client.h"
#include "app/core/app.h"
#include "kit/text/text.h"

namespace app {

const std::vector<CabinetEntry>& App::cabinets() const {
  return opts_.cabinets.empty() ? builtinCabinets() : opts_.cabinets;
}

kit::Result<int> App::CabinetLogin(const std::string& project, const std::string& emailIn,
                                   const std::string& password) {
  const CabinetEntry* entry = findCabinet(cabinets(), project);
  if (!entry) return kit::Fail(std::string(kErrCabinetChoose));
  const std::string email(kit::text::TrimSpace(emailIn));
  if (email.empty() || password.empty()) return kit::Fail(std::string(kErrCabinetCredentials));
  KIT_ASSIGN_OR_RETURN(cabinetTokens tokens,
                       cabinetLogin({*entry, CabinetTransport()}, email, password));
  return cabinetImport(*entry, email, tokens.accessToken, tokens.refreshToken);
}

kit::Result<int> App::CabinetSyncSaved(const std::string& project) {
  const CabinetEntry* entry = findCabinet(cabinets(), project);
  if (!entry) return kit::Fail(std::string(kErrCabinetNotChosen));
  std::string email, saved;
  {
    std::lock_guard lock(mu_);
    for (const auto& acc : state_.cabinet) {
      if (acc.project == project) {
        email = acc.email;
        saved = acc.refreshToken;
        break;
      }
    }
  }
  if (saved.empty()) return kit::Fail(std::string(kErrCabinetSignInFirst));
  KIT_ASSIGN_OR_RETURN(cabinetTokens tokens, cabinetRefresh({*entry, CabinetTransport()}, saved));
  auto imported = cabinetImport(*entry, email, tokens.accessToken, tokens.refreshToken);
  if (imported || tokens.refreshToken == saved) return imported;
  // The cabinet may have retired the saved token when it gave this one: the new token is kept
  // even though the subscriptions were not taken (a list refused, an exchange failed), or the
  // next resynchronisation would find the account signed out. Only the token this exchange
  // used is replaced: an account signed out or signed in again meanwhile stays as it is.
  kit::Status st = kit::Ok();
  pendingSave pending;
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    for (auto& acc : state_.cabinet) {
      if (acc.project == project && acc.refreshToken == saved) {
        acc.refreshToken = tokens.refreshToken;
        pending = takeSaveLocked();
        kept = true;
        break;
      }
    }
  }
  if (kept) {
    st = writeSave(pending);
    changed();
  }
  if (!st) return kit::Fail(kit::Error::Wrap(st.error(), imported.error().Message()));
  return imported;
}

kit::Result<int> App::cabinetImport(const CabinetEntry& entry, const std::string& email,
                                    const std::string& access, const std::string& refresh) {
  KIT_ASSIGN_OR_RETURN(cabinetSubURLs subs,
                       cabinetFetchSubURLs({entry, CabinetTransport()}, access));
  int imported = 0;
  std::optional<kit::Error> last;
  for (size_t i = 0; i < subs.urls.size(); ++i) {
    const std::string& name = i < subs.names.size() ? subs.names[i] : entry.title;
    auto n = SubscribeURL(subs.urls[i], name);
    if (n) {
      ++imported;
    } else {
      last = n.error();
    }
  }
  pendingSave pending;
  {
    std::lock_guard lock(mu_);
    CabinetAccount* acc = nullptr;
    for (auto& a : state_.cabinet) {
      if (a.project == entry.id) {
        acc = &a;
        break;
      }
    }
    if (!acc) {
      state_.cabinet.push_back(CabinetAccount{.project = entry.id});
      acc = &state_.cabinet.back();
    }
    acc->email = email;
    acc->refreshToken = refresh;
    acc->apiBase = entry.apiBase;
    acc->site = entry.site;
    pending = takeSaveLocked();
  }
  const kit::Status st = writeSave(pending);
  changed();
  if (imported > 0) return imported;
  if (last) return kit::Fail(*last);
  return kit::Fail(st ? kit::Error(std::string(kErrCabinetNoLink)) : st.error());
}

}  // namespace app
