// The account cabinet client: signs in with e-mail and password, renews the session with the
// saved refresh token, lists the account's subscriptions and finds each one's subscription URL.
// A small JSON API under the brand's API base; every exchange within 20 s, replies read up to
// their limit, the bearer token never sent to another host and never from https back to http.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/cabinet_sites.h"
#include "app/core/http_transport.h"
#include "app/core/loose.h"
#include "kit/base/error.h"
#include "kit/http/header.h"

namespace app {

inline constexpr std::string_view kErrCabinetChoose = "выберите Meridia или Zelta";
inline constexpr std::string_view kErrCabinetCredentials = "введите email и пароль";
inline constexpr std::string_view kErrLoginBadReply = "вход: неверный ответ сервера";
inline constexpr std::string_view kErrLoginNoAccess = "вход: нет access_token";
inline constexpr std::string_view kErrCabinetNotChosen = "кабинет не выбран";
inline constexpr std::string_view kErrCabinetSignInFirst = "сначала войдите в кабинет";
inline constexpr std::string_view kErrCabinetNoSavedLogin = "нет сохранённого входа";
inline constexpr std::string_view kErrSessionExpired = "сессия истекла";
inline constexpr std::string_view kErrCabinetNoLink = "в кабинете нет ссылки подписки";
inline constexpr std::string_view kErrCabinetDowngrade =
    "кабинет: переадресация с HTTPS на HTTP отклонена";
inline constexpr std::string_view kErrCabinetBodyElsewhere =
    "кабинет: переадресация запроса с данными на другой сайт отклонена";
// What a network failure on the way to the cabinet says after the step's prefix ("вход",
// "сессия", "подписки").
inline constexpr std::string_view kErrCabinetNoHost =
    "адрес кабинета не найден, проверьте подключение к интернету";
inline constexpr std::string_view kErrCabinetRefused = "сервер кабинета не принимает соединения";
inline constexpr std::string_view kErrCabinetTimeout = "сервер кабинета не ответил вовремя";
inline constexpr std::string_view kErrCabinetUntrusted =
    "сертификат сервера кабинета не прошёл проверку";
inline constexpr std::string_view kErrCabinetNoNetwork = "нет связи с сервером кабинета";

// A network failure of the cabinet step `step` ("вход", "сессия", "подписки") as "<step>: " and
// one of the texts above; the failure itself rides along as the error's payload (a kit::Error).
// Failures of another kind (redirect refusals among them) come back unchanged.
kit::Error cabinetNetError(std::string_view step, const kit::Error& err);

// How much of a reply is read: login, refresh and connection link; the subscription list.
inline constexpr size_t kMaxCabinetReply = 1 << 20;
inline constexpr size_t kMaxCabinetList = 2 << 20;

// The access and refresh tokens of a login or refresh reply: each from the top level, or from
// "data" when empty there; trimmed.
struct cabinetTokens {
  std::string accessToken;
  std::string refreshToken;
};
// The JSON decoder's error for a reply that is neither an object nor null.
kit::Result<cabinetTokens> decodeCabinetTokens(std::string_view body);

// One element of the subscription list: the id (0 when none), the name (the tariff's, else
// `title`) and the first http(s) URL among "subscription_url", "subscriptionUrl", "url" ("" when
// none).
struct cabinetSubscription {
  double id = 0;
  std::string name;
  std::string url;
};
// The JSON decoder's error for a reply that is not an object; CheckCabinetSubscriptionCount's
// for a list of more than kMaxCabinetSubscriptions objects.
kit::Result<std::vector<cabinetSubscription>> decodeCabinetSubscriptions(std::string_view body,
                                                                         std::string_view title);

// A JSON number; a number written as decimal text (0 when it is not one); anything else 0.
double jsonNum(const Json* v);

// The headers of every cabinet request: browser-like agent and language, and Origin and
// Referer from the site when it is not empty.
kit::http::Header cabinetHeaders(std::string_view site);

struct cabinetClient {
  CabinetEntry entry;
  HTTPTransportPtr transport;  // null: the default one
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

kit::Result<cabinetTokens> cabinetLogin(const cabinetClient& c, std::string_view email,
                                        std::string_view password);
// The new refresh token is the old one (trimmed) when the reply carries none.
kit::Result<cabinetTokens> cabinetRefresh(const cabinetClient& c, std::string_view saved);

struct cabinetSubURLs {
  std::vector<std::string> urls;
  std::vector<std::string> names;
};
kit::Result<cabinetSubURLs> cabinetFetchSubURLs(const cabinetClient& c, const std::string& access);
// The subscription URL the cabinet links to (for one subscription when `id` is above 0); ""
// when there is none or the exchange fails.
std::string cabinetConnectionLink(const cabinetClient& c, const std::string& access, int64_t id);

}  // namespace app
