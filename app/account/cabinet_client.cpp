/*
 * Every cabinet call goes through one exchange that builds the URL, headers and optional bearer
 * token, sends the request with redirects vetted, and cuts the reply to its limit. Login and
 * refresh put their credentials in a JSON body and yield tokens; the access token then authorises
 * the list and connection-link requests. An HTTP error status is not a failure of the exchange, so
 * callers test the status before decoding. Listing decodes the subscriptions first, then asks for
 * links only where the list gave no usable URL. No state is kept between calls: the caller carries
 * the tokens from one to the next.
 */
#include "app/account/cabinet_client.h"

#include "app/core/app.h"
#include "app/core/device.h"
#include "app/core/labels.h"
#include "app/state/state_file.h"
#include "kit/text/number.h"
#include "kit/text/text.h"
#include "kit/text/utf8.h"
#include "kit/url/url.h"

namespace app {

namespace {

using kit::text::TrimSpace;

// Each path here begins with a slash, so the trailing ones of the base are dropped: a base ending
// in "/api/" and one ending in "/api" give the same URL.
std::string cabinetEndpoint(const CabinetEntry& e, std::string_view path) {
  std::string base = e.apiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Never from https back to http; a request with a body (a password, a token) stays on its host.
kit::Status cabinetCheckRedirect(const kit::http::Request& next,
                                 const std::vector<std::string>& via) {
  auto to = kit::url::Parse(next.url);
  for (const auto& earlier : via) {
    auto from = kit::url::Parse(earlier);
    if (!from) continue;
    // A target that does not parse is treated like a wrong scheme or host: it is refused after an
    // https hop, and after any parsed hop when the request has a body.
    if (from->scheme == "https" && (!to || to->scheme != "https")) {
      return kit::Fail(std::string(kErrCabinetDowngrade));
    }
    if (!next.body.empty() && (!to || !kit::text::EqualFoldAscii(from->host, to->host))) {
      return kit::Fail(std::string(kErrCabinetBodyElsewhere));
    }
  }
  return kit::Ok();
}

struct cabinetReply {
  int status = 0;
  std::string body;  // cut at the limit
};

// Succeeds for any HTTP status; only a transport failure or a refused redirect is an error,
// returned without a step prefix so that the caller can add its own through cabinetNetError.
kit::Result<cabinetReply> cabinetExchange(const cabinetClient& c, std::string method,
                                          std::string_view path, std::string body,
                                          const std::string& access, size_t limit) {
  kit::http::Request req;
  req.method = std::move(method);
  req.url = cabinetEndpoint(c.entry, path);
  req.header = cabinetHeaders(c.entry.site);
  if (!body.empty()) {
    req.header.Set("Content-Type", "application/json; charset=utf-8");
    req.body = std::move(body);
  }
  if (!access.empty()) req.header.Set("Authorization", "Bearer " + access);
  HTTPClient client{c.transport ? c.transport : defaultTransport(), c.timeout};
  client.checkRedirect = cabinetCheckRedirect;
  KIT_ASSIGN_OR_RETURN(auto res, client.Do(kit::async::Context::Background(), std::move(req)));
  cabinetReply out{res.status, std::move(res.body)};
  // A cut reply is still returned as a success. JSON cut in the middle no longer parses, so an
  // oversized login reply ends as kErrLoginBadReply.
  if (out.body.size() > limit) out.body.resize(limit);
  return out;
}

kit::Result<Json> decodeCabinetObject(std::string_view body) {
  KIT_ASSIGN_OR_RETURN(Json v, kit::json::Read(body));
  if (!v.is_object() && !v.is_null()) return kit::Fail("json: the reply is not an object");
  return v;
}

// The first of `keys` whose string value passes httpsURL.
std::string firstCabinetURL(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = member(&obj, key);
    if (v && v->is_string()) {
      if (std::string u = httpsURL(v->get<std::string>()); !u.empty()) return u;
    }
  }
  return {};
}

}  // namespace

// The order of the tests decides the text: name lookup comes first, so a message starting with
// "lookup " reads as an unknown host even if its cause was a timeout. The category is searched
// through the chain of wrapped errors, stopping at the first match.
kit::Error cabinetNetError(std::string_view step, const kit::Error& err) {
  const std::string& m = err.Message();
  std::string_view what;
  bool netdb = false;
  err.Walk([&](const kit::Error& e) {
    const std::string_view cat = e.Code() ? e.Code().category().name() : "";
    netdb = netdb || cat == "asio.netdb" || cat == "asio.addrinfo";
    return netdb;
  });
  if (netdb || m.starts_with("lookup ") || m.find(": lookup ") != std::string::npos) {
    what = kErrCabinetNoHost;
  } else if (kit::IsCode(err, std::errc::connection_refused)) {
    what = kErrCabinetRefused;
  } else if (kit::Is(err, kit::ErrDeadlineExceeded) || kit::Is(err, kit::ErrTimeout) ||
             kit::IsCode(err, std::errc::timed_out)) {
    what = kErrCabinetTimeout;
  } else if (m.find("certificate verify failed") != std::string::npos) {
    what = kErrCabinetUntrusted;
  } else if (kit::IsCode(err, std::errc::network_unreachable) ||
             kit::IsCode(err, std::errc::host_unreachable) ||
             kit::IsCode(err, std::errc::connection_reset) || kit::Is(err, kit::ErrEOF)) {
    what = kErrCabinetNoNetwork;
  } else {
    return err;
  }
  // The original error stays reachable as the payload, so callers can still test for a deadline,
  // say, behind the translated text.
  return kit::Error::WithPayload(std::string(step) + ": " + std::string(what), err);
}

kit::Result<cabinetTokens> decodeCabinetTokens(std::string_view body) {
  KIT_ASSIGN_OR_RETURN(Json v, decodeCabinetObject(body));
  // The fallback is decided per key, so the two tokens may come from different levels:
  // {"access_token":"a","data":{"refresh_token":"r"}} gives both. A blank or non-string value at
  // the top level counts as missing.
  auto token = [&](std::string_view key) {
    const Json* t = member(&v, key);
    std::string s(t && t->is_string() ? TrimSpace(t->get_ref<const std::string&>()) : "");
    if (s.empty()) {
      const Json* d = asMap(member(&v, "data"));
      const Json* in = member(d, key);
      if (in && in->is_string()) s = std::string(TrimSpace(in->get_ref<const std::string&>()));
    }
    return s;
  };
  return cabinetTokens{token("access_token"), token("refresh_token")};
}

double jsonNum(const Json* v) {
  if (!v) return 0;
  if (kit::json::IsNumber(*v)) return kit::json::NumberValue(*v).value_or(0);
  if (v->is_string()) {
    return kit::text::ParseFloat(TrimSpace(v->get_ref<const std::string&>())).value_or(0);
  }
  return 0;
}

kit::Result<std::vector<cabinetSubscription>> decodeCabinetSubscriptions(std::string_view body,
                                                                         std::string_view title) {
  KIT_ASSIGN_OR_RETURN(Json v, kit::json::Read(body));
  if (!v.is_object()) return kit::Fail("json: the reply is not an object");
  std::vector<cabinetSubscription> out;
  // A missing list is an empty result, not an error, which lets cabinetFetchSubURLs go on to the
  // account-wide link.
  const Json* list = asSlice(member(&v, "subscriptions"));
  if (!list) return out;
  // Counted before anything is asked for any of them.
  size_t count = 0;
  // Counts just what the loop below keeps: [{}, 5, {}] counts as 2, so stray elements do not use
  // up the bound.
  for (const auto& item : *list) count += item.is_object() ? 1 : 0;
  KIT_TRY(CheckCabinetSubscriptionCount(count));
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    cabinetSubscription s;
    s.id = jsonNum(member(&item, "id"));
    s.name = asString(member(&item, "tariff_name"));
    if (s.name.empty()) s.name = std::string(title);
    s.url = firstCabinetURL(item, {"subscription_url", "subscriptionUrl", "url"});
    out.push_back(std::move(s));
  }
  return out;
}

kit::http::Header cabinetHeaders(std::string_view site) {
  kit::http::Header h;
  h.Set("User-Agent",
        "Mozilla/5.0 Quorvanta/" + std::string(kVersion) + " (" + currentDevice().OS + ")");
  h.Set("Accept", "application/json, text/plain, */*");
  h.Set("Accept-Language", "ru-RU,ru;q=0.9");
  h.Set("X-Requested-With", "XMLHttpRequest");
  // The origin is sent without a trailing slash and the referer with exactly one, however many the
  // configured site ends in.
  std::string origin(site);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!site.empty()) {
    h.Set("Origin", origin);
    h.Set("Referer", origin + "/");
  }
  return h;
}

kit::Result<cabinetTokens> cabinetLogin(const cabinetClient& c, std::string_view email,
                                        std::string_view password) {
  // Only the e-mail is trimmed; spaces can be part of a password, so it goes as typed.
  Json body = {{"email", std::string(TrimSpace(email))}, {"password", std::string(password)}};
  auto exchanged = cabinetExchange(c, "POST", "/cabinet/auth/email/login", kit::json::Write(body),
                                   "", kMaxCabinetReply);
  if (!exchanged) return kit::Fail(cabinetNetError("вход", exchanged.error()));
  auto& res = *exchanged;
  if (res.status >= 400) {
    // Quotes at most a short piece of the reply, since an error status may come with a whole HTML
    // page.
    return kit::Fail(kit::Errorf("вход: HTTP {} {}", res.status, clipStr(res.body, 80)));
  }
  auto tokens = decodeCabinetTokens(res.body);
  if (!tokens) return kit::Fail(std::string(kErrLoginBadReply));
  if (tokens->accessToken.empty()) return kit::Fail(std::string(kErrLoginNoAccess));
  return tokens;
}

kit::Result<cabinetTokens> cabinetRefresh(const cabinetClient& c, std::string_view saved) {
  std::string_view token = TrimSpace(saved);
  while (!token.empty() && token.front() == '"') token.remove_prefix(1);
  while (!token.empty() && token.back() == '"') token.remove_suffix(1);
  // Checked after the quotes are gone and before any request: "1234567" in quotes has 9 characters
  // but only 7 count, so it is refused.
  if (kit::text::CountRunes(token) < 8) return kit::Fail(std::string(kErrCabinetNoSavedLogin));
  Json body = {{"refresh_token", std::string(token)}};
  auto exchanged = cabinetExchange(c, "POST", "/cabinet/auth/refresh", kit::json::Write(body), "",
                                   kMaxCabinetReply);
  if (!exchanged) return kit::Fail(cabinetNetError("сессия", exchanged.error()));
  auto& res = *exchanged;
  if (res.status >= 400) return kit::Fail(kit::Errorf("сессия: HTTP {}", res.status));
  KIT_ASSIGN_OR_RETURN(cabinetTokens tokens, decodeCabinetTokens(res.body));
  if (tokens.accessToken.empty()) return kit::Fail(std::string(kErrSessionExpired));
  // Without this, a reply that does not renew the refresh token would leave the caller with an
  // empty one to save, losing the session.
  if (tokens.refreshToken.empty()) tokens.refreshToken = std::string(token);
  return tokens;
}

// Failures all collapse to an empty string, so one subscription's missing link does not abort the
// listing.
std::string cabinetConnectionLink(const cabinetClient& c, const std::string& access, int64_t id) {
  std::string path = "/cabinet/subscription/connection-link";
  if (id > 0) path += "?subscription_id=" + std::to_string(id);
  auto res = cabinetExchange(c, "GET", path, "", access, kMaxCabinetReply);
  if (!res || res->status >= 400) return {};
  auto v = kit::json::Read(res->body);
  if (!v || !v->is_object()) return {};
  return firstCabinetURL(*v, {"subscription_url", "display_link", "url"});
}

kit::Result<cabinetSubURLs> cabinetFetchSubURLs(const cabinetClient& c, const std::string& access) {
  auto exchanged = cabinetExchange(c, "GET", "/cabinet/subscriptions", "", access, kMaxCabinetList);
  if (!exchanged) return kit::Fail(cabinetNetError("подписки", exchanged.error()));
  auto& res = *exchanged;
  if (res.status >= 400) return kit::Fail(kit::Errorf("подписки: HTTP {}", res.status));
  KIT_ASSIGN_OR_RETURN(auto subs, decodeCabinetSubscriptions(res.body, c.entry.title));
  cabinetSubURLs out;
  for (const auto& s : subs) {
    std::string url = s.url;
    if (url.empty() && s.id > 0) {
      // Converting a double outside the int64_t range is undefined, so ids from 9e18 up, just
      // below 2^63, are capped. A fraction is truncated: 0.5 passes the test above, becomes 0 and
      // asks for the account-wide link.
      const int64_t id = s.id < 9e18 ? static_cast<int64_t>(s.id) : INT64_MAX;
      url = cabinetConnectionLink(c, access, id);
    }
    // Skipped before either push, because urls and names are parallel: the same index must mean
    // the same subscription.
    if (url.empty()) continue;
    out.urls.push_back(std::move(url));
    out.names.push_back(s.name);
  }
  if (out.urls.empty()) {
    // Last resort when no listed subscription produced a URL, an empty list included. The id 0
    // leaves the query off, and the brand's title stands in for the tariff name.
    if (std::string url = cabinetConnectionLink(c, access, 0); !url.empty()) {
      out.urls.push_back(std::move(url));
      out.names.push_back(c.entry.title);
    }
  }
  if (out.urls.empty()) return kit::Fail(std::string(kErrCabinetNoLink));
  return out;
}

}  // namespace app
