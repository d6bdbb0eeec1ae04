/*
 * Downloads a subscription and turns the answer into profiles plus the metadata its headers carry.
 * fetchSubscription supplies the HTTP client, and fetchSubscriptionClient then tries the
 * identities from clientHints one after another, since a server may answer differently to each.
 * For each one, doSubRequestContext sends the request, fillSubMeta reads the headers and
 * parseRawDepth reads the body. An HTML or Xray JSON body that parses ends the search at once;
 * otherwise the first answer that parsed is held back while the remaining identities are tried.
 */
#include "app/import/subscription_fetch.h"

#include <ctime>

#include "app/core/app.h"
#include "app/core/device.h"
#include "app/core/loose.h"
#include "app/import/import.h"
#include "app/import/import_text.h"
#include "kit/text/number.h"
#include "kit/text/text.h"
#include "kit/url/url.h"

namespace app {

namespace {

using kit::text::TrimSpace;

// The weights state a preference: JSON counts as 1, plain text as 0.9 and anything else as 0.8.
constexpr std::string_view kAccept = "application/json, text/plain;q=0.9, */*;q=0.8";

// For the input a\"b"; x=1 the result is a"b. Without a closing quote, everything up to the end is
// taken.
std::string parseQuoted(std::string_view s) {
  // s starts after the opening quote; ends at the closing one, backslash escapes honoured.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The length check keeps a lone backslash at the very end as an ordinary character instead of
    // reading past the view.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else if (s[i] == '"') {
      break;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The parameter `name` of a header value made of "; "-separated parameters.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  size_t i = 0;
  while (i < value.size()) {
    size_t semi = i;
    // Find the end of this parameter, skipping quoted text.
    bool quoted = false;
    for (; semi < value.size(); ++semi) {
      // An escaped quote does not switch the state, so a semicolon inside filename="a;b.txt" stays
      // part of the value.
      if (value[semi] == '"' && (semi == 0 || value[semi - 1] != '\\')) quoted = !quoted;
      if (value[semi] == ';' && !quoted) break;
    }
    std::string_view part = TrimSpace(value.substr(i, semi - i));
    size_t eq = part.find('=');
    // Parts without "=", such as the leading "attachment", are passed over. Names match in any
    // letter case.
    if (eq != std::string_view::npos &&
        kit::text::EqualFoldAscii(TrimSpace(part.substr(0, eq)), name)) {
      std::string_view v = TrimSpace(part.substr(eq + 1));
      if (v.starts_with('"')) return parseQuoted(v.substr(1));
      return std::string(v);
    }
    // After the last parameter semi equals the size, so i moves past the end and the loop stops.
    i = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

// The order is the order of attempts, and the caller's own user agent goes first. A blank one is
// left out, giving four hints instead of five, so the list is never empty.
std::vector<clientHint> clientHints(std::string_view userAgent) {
  std::vector<clientHint> hints;
  const std::string own(TrimSpace(userAgent));
  if (!own.empty()) hints.push_back({own, "quorvanta"});
  const std::string ours = "Quorvanta/" + std::string(kVersion);
  hints.push_back({ours, "quorvanta"});
  hints.push_back({ours + " Happ/1.0.0", "happ"});
  hints.push_back({"Happ/1.0.0", "happ"});
  hints.push_back({"v2rayNG/1.8.5", "v2rayng"});
  return hints;
}

// Sends one GET under one identity. An HTTP error status still counts as a result here; the caller
// judges it.
kit::Result<subResponse> doSubRequestContext(const kit::async::ContextPtr& ctx,
                                             const HTTPClient& client, const std::string& url,
                                             const std::string& ua, const std::string& app,
                                             const std::string& hwid) {
  auto parsed = kit::url::Parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return kit::Fail("неверная ссылка подписки");
  }
  kit::http::Request req;
  req.method = "GET";
  req.url = url;
  req.header.Set("User-Agent", ua);
  req.header.Set("Accept", std::string(kAccept));
  // The install id and the device details identify the user's machine, so they are added only when
  // secureOrLoopback accepts the address.
  if (secureOrLoopback(url)) {
    const Device& d = currentDevice();
    req.header.Set("x-hwid", hwid);
    req.header.Set("x-device-os", d.OS);
    req.header.Set("x-ver-os", d.Version);
    req.header.Set("x-device-model", d.Name);
  }
  if (!app.empty()) {
    req.header.Set("x-client-app", app);
    req.header.Set("x-client-type", app);
  }
  KIT_ASSIGN_OR_RETURN(auto res, client.Do(ctx, std::move(req)));
  subResponse out;
  out.status = res.status;
  out.header = std::move(res.header);
  out.body = std::move(res.body);
  // A longer body is cut to the limit, not refused.
  if (out.body.size() > kMaxResponseBody) out.body.resize(kMaxResponseBody);
  return out;
}

// Day, month and year in the local time zone, so the same timestamp can give different dates on
// two machines. A time that cannot be converted gives an empty string.
std::string localDate(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[32];
  // tm_mon counts from 0 and tm_year from 1900, so 0 and 125 print as 01 and 2025.
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

// "upload=1; download=2; total=10; expire=0" sets the three counters and clears the expiry. Keys
// that do not occur leave their fields alone, and a repeated key overwrites the earlier value.
void parseUserinfo(std::string_view value, subscriptionMeta& meta) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    std::string_view part =
        TrimSpace(value.substr(start, semi == std::string_view::npos ? value.npos : semi - start));
    // Going one past the size ends the loop, whose condition still admits start == size for an
    // empty last part.
    start = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq);
    // A value that is no integer counts as 0, which for "expire" means no expiry date.
    const int64_t n = kit::text::ParseInt(part.substr(eq + 1)).value_or(0);
    if (key == "upload") {
      meta.upload = n;
    } else if (key == "download") {
      meta.download = n;
    } else if (key == "total") {
      meta.total = n;
    } else if (key == "expire") {
      if (n > 0) {
        meta.expireTs = n;
        meta.expire = localDate(n);
      } else {
        meta.expireTs = 0;
        meta.expire.clear();
      }
    }
  }
}

// Prefers the encoded form: UTF-8''My%20List has its quotes at 5 and 6, and the rest decodes to
// "My List". If that form is malformed or decodes to nothing, the plain filename is used.
std::string contentDispositionFilename(std::string_view value) {
  if (auto ext = headerParam(value, "filename*")) {
    // charset'language'percent-encoded
    std::string_view v = *ext;
    const size_t q1 = v.find('\'');
    const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 != std::string_view::npos) {
      if (auto dec = kit::url::PathUnescape(v.substr(q2 + 1)); dec && !dec->empty()) return *dec;
    }
  }
  if (auto plain = headerParam(value, "filename")) {
    std::string_view v = *plain;
    while (!v.empty() && (v.front() == '\'' || v.front() == ' ')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\'' || v.back() == ' ')) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

void fillSubMeta(const kit::http::Header& h, subscriptionMeta& meta) {
  if (h.Has("subscription-userinfo")) parseUserinfo(h.Get("subscription-userinfo"), meta);
  const std::string interval(TrimSpace(h.Get("profile-update-interval")));
  if (!interval.empty()) {
    auto hours = kit::text::ParseFloat(interval);
    // Fractions are allowed, so 0.5 hours becomes 1800 seconds. Zero, negative values and anything
    // above 8760 hours, which is 365 days, leave the interval as it was.
    if (hours && *hours > 0 && *hours <= 8760) {
      meta.updateIntervalSeconds = static_cast<int64_t>(*hours * 3600);
    }
  }
  meta.announce = decodeLabel(h.Get("announce"));
  meta.supportUrl = httpsURL(h.Get("support-url"));
  meta.webPageUrl = httpsURL(h.Get("profile-web-page-url"));
  meta.panelUrl = std::string(TrimSpace(h.Get("qrvn-panel")));
  if (const std::string title(TrimSpace(h.Get("profile-title"))); !title.empty()) {
    meta.title = decodeLabel(title);
  }
  // Also reached when a title header was present but decoded to nothing.
  if (meta.title.empty()) {
    meta.title = std::string(TrimSpace(contentDispositionFilename(h.Get("content-disposition"))));
  }
}

bool looksLikeXrayJSON(std::string_view body) {
  std::string_view t = TrimSpace(body);
  std::string decoded;
  if (looksLikeBase64(t)) {
    if (auto d = decodeMaybeBase64(t)) {
      decoded = std::move(*d);
      // The view now points into decoded, which is therefore declared outside the if and must
      // outlive t.
      t = decoded;
    }
  }
  // Searches for quoted key names without parsing the JSON: "protocol" must occur together with at
  // least one of the three keys below.
  if (t.find("\"protocol\"") == std::string_view::npos) return false;
  return t.find("\"outbounds\"") != std::string_view::npos ||
         t.find("\"vnext\"") != std::string_view::npos ||
         t.find("\"streamSettings\"") != std::string_view::npos;
}

kit::Result<fetchResult> fetchSubscriptionClient(const kit::async::ContextPtr& ctx,
                                                 const HTTPClient& client, const std::string& url,
                                                 const std::string& hwidIn,
                                                 const std::string& userAgent) {
  std::string hwid(TrimSpace(hwidIn));
  // Generated once before the loop, so every attempt presents the same id.
  if (hwid.empty()) hwid = generateInstallID();
  std::optional<fetchResult> kept;
  kit::Error last("не удалось получить подписку");
  for (const auto& hint : clientHints(userAgent)) {
    auto res = doSubRequestContext(ctx, client, url, hint.ua, hint.app, hwid);
    if (!res) {
      // A finished context ends the search, as further attempts would run under the same context;
      // other request errors only move on to the next identity.
      if (ctx && ctx->Done()) return kit::Fail(ctx->Err());
      last = res.error();
      continue;
    }
    if (res->status >= 400) {
      last = kit::Error("HTTP " + std::to_string(res->status));
      continue;
    }
    subscriptionMeta meta;
    fillSubMeta(res->header, meta);
    auto imported = parseRawDepth(res->body, 0);
    if (!imported) {
      last = imported.error();
      continue;
    }
    fetchResult got{std::move(imported->profiles), std::move(meta), imported->skipped};
    if (looksLikeHTML(res->body) || looksLikeXrayJSON(res->body)) return got;
    // Only the first such answer is held, so earlier identities win. If the first gets a 403 and
    // the second and third both parse, the second is returned unless a later one ends the search.
    if (!kept) kept = std::move(got);
  }
  if (kept) return std::move(*kept);
  // Reports the error of the most recent failed attempt.
  return kit::Fail(last);
}

kit::Result<fetchResult> fetchSubscription(const std::string& url, const std::string& hwid,
                                           const std::string& userAgent) {
  // The background context carries no cancellation from the caller, so the 30 second timeout is
  // the only limit set here.
  HTTPClient client{defaultTransport(), std::chrono::seconds(30)};
  return fetchSubscriptionClient(kit::async::Context::Background(), client, url, hwid, userAgent);
}

}  // namespace app
