/*
 * Carries HTTP exchanges through a kit client, through the engine as JSON text, or through the
 * first with the second in reserve. HTTPClient::Do sits on top: it sends through the transport it
 * was given, turns each redirect into a new request and ends with a final response or an error.
 * Redirects have to reach Do unfollowed, because it strips headers and consults checkRedirect at
 * each hop. For a timed attempt, roundTripWithFallback decides from the deadline, the method and a
 * flag set by the request's trace whether to repeat the request.
 */
#include "app/core/http_transport.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "kit/async/runtime.h"
#include "kit/json/json.h"
#include "kit/text/base64.h"
#include "kit/text/text.h"
#include "kit/url/ip.h"
#include "kit/url/url.h"

namespace app {

namespace {

using kit::http::Request;
using kit::http::Response;

class defaultHTTPTransport : public HTTPTransport {
 public:
  explicit defaultHTTPTransport(std::shared_ptr<kit::http::Client> client)
      : client_(std::move(client)) {}

  kit::Result<Response> RoundTrip(const kit::async::ContextPtr& ctx, const Request& req) override {
    auto client = client_;
    // The lambda borrows client, ctx and req by reference, so this frame has to stay alive until
    // the task ends.
    return kit::async::RunSync(
        ctx, [&]() -> kit::async::Task<kit::Result<Response>> { return client->Do(ctx, req); });
  }

 private:
  std::shared_ptr<kit::http::Client> client_;
};

class directTransport : public HTTPTransport {
 public:
  explicit directTransport(std::shared_ptr<engine> eng) : eng_(std::move(eng)) {}

  kit::Result<Response> RoundTrip(const kit::async::ContextPtr&, const Request& req) override {
    auto* direct = dynamic_cast<directHTTPEngine*>(eng_.get());
    if (!direct) return kit::Fail("direct HTTP is unavailable in this core");
    // Measured before base64, which adds a third: exactly 1,048,576 bytes pass and travel as about
    // 1.4 million characters.
    if (req.body.size() > kMaxDirectRequestBody) return kit::Fail("request exceeds 1 MiB");
    kit::json::OrderedJson headers = kit::json::OrderedJson::object();
    for (const auto& [name, value] : req.header.Fields()) headers[name].push_back(value);
    kit::json::OrderedJson out;
    out["Method"] = req.method.empty() ? "GET" : req.method;
    out["URL"] = req.url;
    out["Headers"] = std::move(headers);
    out["Body"] = req.body.empty()
                      ? kit::json::OrderedJson()
                      : kit::json::OrderedJson(kit::text::base64::Std.Encode(req.body));
    KIT_ASSIGN_OR_RETURN(std::string text, direct->DirectHTTP(kit::json::Write(out)));
    auto parsed = kit::json::Read(text, {.strict = true});
    if (!parsed) return kit::Fail(kit::Wrapf(parsed.error(), "decode direct response"));
    const kit::json::Json& v = *parsed;
    if (!v.is_object()) return kit::Fail("decode direct response: not an object");
    Response res;
    // A missing or mistyped Status, Headers or Body leaves the Response's default, but a Body
    // string that is not valid base64 fails the exchange.
    if (auto it = v.find("Status"); it != v.end() && it->is_number()) {
      res.status = it->get<int>();
    }
    if (auto it = v.find("Headers"); it != v.end() && it->is_object()) {
      for (auto h = it->begin(); h != it->end(); ++h) {
        if (!h->is_array()) continue;
        for (const auto& value : *h) {
          if (value.is_string()) res.header.Add(h.key(), value.get<std::string>());
        }
      }
    }
    if (auto it = v.find("Body"); it != v.end() && it->is_string()) {
      auto body = kit::text::base64::Std.Decode(it->get<std::string>());
      if (!body) return kit::Fail(kit::Wrapf(body.error(), "decode direct response"));
      res.body = std::move(*body);
    }
    res.url = req.url;
    return res;
  }

 private:
  std::shared_ptr<engine> eng_;
};

class fallbackTransport : public HTTPTransport {
 public:
  fallbackTransport(std::shared_ptr<engine> eng, std::chrono::milliseconds timeout)
      : eng_(std::move(eng)), timeout_(timeout) {}

  kit::Result<Response> RoundTrip(const kit::async::ContextPtr& ctx, const Request& req) override {
    auto primary = defaultTransport();
    // Asked on each call, so a transport made before the engine starts gains the fallback once it
    // runs. On this path timeout_ is not applied.
    if (!eng_ || !eng_->Running()) return primary->RoundTrip(ctx, req);
    auto direct = directHTTPTransport(eng_);
    return roundTripWithFallback(ctx, req, timeout_, *primary, *direct);
  }

 private:
  std::shared_ptr<engine> eng_;
  std::chrono::milliseconds timeout_;
};

// Methods that may be sent twice with the effect of one request. Empty counts as GET, as in
// directTransport; the comparison is case-sensitive, so "get" is refused.
bool idempotent(std::string_view method) {
  return method.empty() || method == "GET" || method == "HEAD" || method == "OPTIONS" ||
         method == "TRACE" || method == "PUT" || method == "DELETE";
}

bool loopbackHost(std::string_view host) {
  if (kit::text::EqualFoldAscii(host, "localhost")) return true;
  auto ip = kit::url::ParseAddr(host);
  return ip && ip->IsLoopback();
}

}  // namespace

HTTPTransportPtr defaultTransport() {
  static const HTTPTransportPtr t = [] {
    kit::http::ClientOptions opts;
    // If the client followed redirects itself, device headers would travel on without passing the
    // checks in Do.
    opts.redirect = kit::http::NoRedirects();
    // Callers cut or refuse what exceeds their own limits; this only bounds memory.
    opts.max_body = 4 * kMaxResponseBody;
    auto client = kit::http::Client::New(std::move(opts));
    return std::make_shared<defaultHTTPTransport>(std::move(*client));
  }();
  return t;
}

HTTPTransportPtr clientTransport(std::shared_ptr<kit::http::Client> client) {
  return std::make_shared<defaultHTTPTransport>(std::move(client));
}

HTTPTransportPtr directHTTPTransport(std::shared_ptr<engine> eng) {
  return std::make_shared<directTransport>(std::move(eng));
}

HTTPTransportPtr cabinetFallbackTransport(std::shared_ptr<engine> eng) {
  return std::make_shared<fallbackTransport>(std::move(eng), std::chrono::seconds(5));
}

HTTPTransportPtr subscriptionTimeoutTransport(std::shared_ptr<engine> eng) {
  return std::make_shared<fallbackTransport>(std::move(eng), std::chrono::seconds(10));
}

kit::Result<Response> roundTripWithFallback(const kit::async::ContextPtr& ctxIn, const Request& req,
                                            std::chrono::milliseconds timeout,
                                            HTTPTransport& primary, HTTPTransport& fallback) {
  const auto ctx = ctxIn ? ctxIn : kit::async::Context::Background();
  auto timed = kit::async::WithTimeout(ctx, timeout);
  // The callback holds its own share of the flag, so the flag lives as long as any copy of the
  // request that carries it.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  Request first = req;
  first.trace.wrote_headers = [sent, inner = req.trace.wrote_headers] {
    sent->store(true);
    if (inner) inner();
  };
  auto res = primary.RoundTrip(timed, first);
  if (res && res->body.size() > kMaxResponseBody) res = kit::Fail("response exceeds 8 MiB");
  // Read before Cancel, which also ends the context: afterwards a failure of another kind could
  // not be told from a passed deadline.
  const bool timedOut = timed->Done() && kit::Is(timed->Err(), kit::ErrDeadlineExceeded);
  timed->Cancel();
  if (res) return res;
  // timed derives from ctx, so the caller's own deadline can also look like a timeout here;
  // ctx->Done() catches that and keeps the first result.
  if (!timedOut || ctx->Done()) return res;
  // A POST that timed out while connecting is repeated; one whose headers were written is not,
  // since the server may already have acted on it.
  if (!idempotent(req.method) && sent->load()) return res;
  return fallback.RoundTrip(ctx, req);
}

bool isDeviceHeader(std::string_view name) {
  for (std::string_view h :
       {"x-hwid", "x-device-os", "x-ver-os", "x-device-model", "authorization", "cookie"}) {
    if (kit::text::EqualFoldAscii(name, h)) return true;
  }
  return false;
}

bool secureOrLoopback(std::string_view url) {
  auto u = kit::url::Parse(url);
  if (!u) return false;
  return u->scheme == "https" || loopbackHost(u->Hostname());
}

std::string redactURL(std::string_view url) {
  auto u = kit::url::Parse(url);
  if (!u || u->host.empty()) return "<url>";
  return u->scheme + "://" + u->host;
}

std::string redactURLsIn(std::string_view text) {
  // Lower-casing ASCII keeps every byte's position, so offsets found in lower also fit text.
  const std::string lower = kit::text::ToLowerAscii(text);
  std::string out;
  size_t at = 0;
  for (;;) {
    // npos is the largest size_t, so min picks the nearer match, or the only one, and gives npos
    // just when neither scheme is left.
    const size_t start = std::min(lower.find("http://", at), lower.find("https://", at));
    if (start == std::string::npos) break;
    size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
           std::string_view("\"'<>(){},;").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    out.append(text.substr(at, start - at));
    out += redactURL(text.substr(start, end - start));
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

// Goes from the most complete form of location to the least. With the base path /a/b/c, "d" gives
// /a/b/d, "/d" gives /d and "?x=1" gives /a/b/c?x=1.
std::string resolveURL(std::string_view base, std::string_view location) {
  location = kit::text::TrimSpace(location);
  auto loc = kit::url::Parse(location);
  if (loc && !loc->scheme.empty()) return std::string(location);
  auto b = kit::url::Parse(base);
  if (!b) return std::string(location);
  // Must precede the single-slash test, which would also match and turn the new host into a path
  // on the old one.
  if (location.starts_with("//")) return b->scheme + ":" + std::string(location);
  const std::string origin = b->scheme + "://" + b->host;
  if (location.starts_with('/')) return origin + std::string(location);
  std::string dir = b->EscapedPath();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, leaving dir empty for the next line
  // to fill.
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  if (location.starts_with('?')) return origin + b->EscapedPath() + std::string(location);
  return origin + dir + std::string(location);
}

// req is a private copy rewritten from hop to hop, so headers dropped at one redirect stay dropped
// even if a later one leads back to the first host.
kit::Result<Response> HTTPClient::Do(const kit::async::ContextPtr& ctxIn, Request req) const {
  auto ctx = ctxIn ? ctxIn : kit::async::Context::Background();
  if (timeout.count() > 0) ctx = kit::async::WithTimeout(ctx, timeout);
  std::vector<std::string> requested;
  for (int via = 0;; ++via) {
    requested.push_back(req.url);
    auto res = transport->RoundTrip(ctx, req);
    if (!res) return res;
    const int st = res->status;
    const std::string location = res->header.Get("Location");
    if ((st != 301 && st != 302 && st != 303 && st != 307 && st != 308) || location.empty()) {
      if (res->url.empty()) res->url = req.url;
      return res;
    }
    const std::string next = resolveURL(req.url, location);
    auto from = kit::url::Parse(req.url);
    auto to = kit::url::Parse(next);
    const bool sameHost = from && to && kit::text::EqualFoldAscii(from->host, to->host);
    // A URL that does not parse makes sameHost false, so the headers are dropped in doubt as well.
    if (!sameHost || !secureOrLoopback(next)) {
      std::vector<std::string> drop;
      for (const auto& [name, value] : req.header.Fields()) {
        if (isDeviceHeader(name)) drop.push_back(name);
      }
      for (const auto& name : drop) req.header.Del(name);
    }
    // A POST answered with 302 goes on as a GET without body, so the headers describing the body
    // go too. 303 does this to every method, while 307 and 308 resend method and body unchanged.
    if (st == 303 || ((st == 301 || st == 302) && req.method != "GET" && req.method != "HEAD" &&
                      !req.method.empty())) {
      req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
      req.header.Del("Content-Length");
    }
    req.url = next;
    if (checkRedirect) {
      if (auto ok = checkRedirect(req, requested); !ok) return kit::Fail(ok.error());
    }
    if (!to || (to->scheme != "http" && to->scheme != "https")) {
      return kit::Fail("redirect to an unusable location");
    }
    // via is 0 for the first request, so ten redirects are followed and a redirect in the eleventh
    // response ends here.
    if (via >= 10) return kit::Fail("stopped after 10 redirects");
  }
}

}  // namespace app
