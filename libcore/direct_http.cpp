/*
 * Runs one HTTP exchange described by a JSON text through the running instance's "direct" outbound
 * and returns the reply as JSON. The request is decoded and type-checked before the instance is
 * looked up, so a malformed text fails the same way whether or not the core runs. The HTTP client
 * gets a dial callback that goes straight to the outbound, and the exchange runs on one of the
 * instance's executors. The instance pointer must therefore stay held until the call returns.
 */
#include "libcore/direct_http.h"

#include <chrono>

#include "kit/async/runtime.h"
#include "kit/http/once.h"
#include "kit/json/json.h"
#include "kit/net/addr.h"
#include "kit/text/base64.h"
#include "libcore/desktop_runtime.h"
#include "pelorix/adapter/loop.h"

namespace libcore {

namespace {

using kit::async::Task;
using kit::json::Json;

struct DirectRequest {
  std::string method;
  std::string url;
  kit::http::Header header;
  std::string body;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member `name` of `obj`: the exact key first, then one equal without regard to case.
const Json* member(const Json& obj, std::string_view name) {
  // With both "url" and "URL" present, asking for "URL" takes the second. The returned pointer
  // leads into `obj` and is valid only as long as that document lives.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

kit::Error typeError(std::string_view field, const Json& v, std::string_view want) {
  return kit::Error(
      fmt::format("decode request: \"{}\" is {}, want {}", field, v.type_name(), want));
}

kit::Result<DirectRequest> decodeRequest(const std::string& text) {
  auto parsed = kit::json::ReadStrict(text);
  if (!parsed) return kit::Fail(kit::Wrapf(parsed.error(), "decode request"));
  const Json& v = *parsed;
  if (!v.is_object()) return kit::Fail(typeError("request", v, "an object"));
  DirectRequest r;
  for (auto [field, out] :
       {std::pair<std::string_view, std::string*>{"Method", &r.method}, {"URL", &r.url}}) {
    const Json* m = member(v, field);
    // A missing member and a null one both leave the empty string. An empty method later becomes
    // GET, while an empty URL is passed on to the HTTP client.
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return kit::Fail(typeError(field, *m, "a string"));
    *out = m->get<std::string>();
  }
  if (const Json* h = member(v, "Headers"); h && !h->is_null()) {
    if (!h->is_object()) return kit::Fail(typeError("Headers", *h, "an object"));
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (it->is_null()) continue;
      // A single value still has to be a list: {"X-Test": ["one"]} is accepted and {"X-Test":
      // "one"} is refused. A null in place of the list adds no field.
      if (!it->is_array()) return kit::Fail(typeError("Headers", *it, "a list of strings"));
      for (const auto& value : *it) {
        if (!value.is_string()) return kit::Fail(typeError("Headers", value, "a string"));
        r.header.Add(it.key(), value.get<std::string>());
      }
    }
  }
  if (const Json* b = member(v, "Body"); b && !b->is_null()) {
    if (!b->is_string()) return kit::Fail(typeError("Body", *b, "a base64 string"));
    auto body = kit::text::base64::Std.Decode(b->get<std::string>());
    if (!body) return kit::Fail(kit::Wrapf(body.error(), "decode request"));
    r.body = std::move(*body);
  }
  return r;
}

// The parameters are taken by value because this is a coroutine: its frame keeps its own copies,
// so they stay valid while the dial is suspended.
Task<kit::Result<kit::net::ConnPtr>> dialDirect(kit::async::ContextPtr ctx,
                                                pelorix::adapter::OutboundPtr direct,
                                                std::string host, uint16_t port) {
  const auto dest = kit::net::Socksaddr::FromHost(host, port);
  co_return co_await direct->DialContext(ctx, "tcp", dest);
}

std::string encodeResponse(const kit::http::Response& res) {
  kit::json::OrderedJson headers = kit::json::OrderedJson::object();
  // Fields with the same name collect in one array, so two Set-Cookie fields become one member
  // with two strings. Starting from an empty object makes a reply without fields give {} rather
  // than null.
  for (const auto& [name, value] : res.header.Fields()) headers[name].push_back(value);
  kit::json::OrderedJson out;
  out["Status"] = res.status;
  out["Headers"] = std::move(headers);
  out["Body"] = kit::text::base64::Std.Encode(res.body);
  return kit::json::Write(out);
}

}  // namespace

kit::Result<std::string> DesktopDirectHTTP(const std::string& request) {
  KIT_ASSIGN_OR_RETURN(DirectRequest r, decodeRequest(request));
  auto instance = DesktopInstance();
  if (!instance) return kit::Fail("VPN core is not running");
  auto [direct, found] = instance->Box()->Outbound()->Outbound("direct");
  if (!found || !direct) return kit::Fail("direct outbound is unavailable");

  kit::http::ClientOptions opts{};
  // The lambda is no coroutine itself; it passes its captured outbound on by value, so a dial in
  // progress does not depend on the lambda object.
  opts.dial = [direct = direct](kit::async::ContextPtr ctx, std::string host, uint16_t port) {
    return dialDirect(std::move(ctx), direct, std::move(host), port);
  };
  opts.redirect = kit::http::NoRedirects();
  opts.max_body = kDirectHTTPMaxBody;
  kit::http::Request req;
  req.method = r.method.empty() ? "GET" : r.method;
  req.url = r.url;
  req.header = std::move(r.header);
  req.body = std::move(r.body);
  // On the instance's loops, which the instance held here keeps running until the reply.
  auto res = kit::http::DoOnce(std::move(opts), std::move(req), std::chrono::seconds(15),
                               pelorix::adapter::RuntimeOf(instance->Box()->Ctx()).NextExecutor());
  if (!res) {
    // The size error is recognised by identity and replaced with a fixed text. A body of 8388608
    // bytes still passes, and one more byte ends here.
    if (kit::Is(res.error(), kit::http::ErrBodyTooLarge)) {
      return kit::Fail("response exceeds 8 MiB");
    }
    return kit::Fail(res.error());
  }
  return encodeResponse(*res);
}

}  // namespace libcore
