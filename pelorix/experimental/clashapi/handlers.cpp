// The routes that answer once: proxies and groups, delay tests, configuration and mode, rules,
// DNS query, fake-IP flush, and the fixed answers of what this platform lacks. One handler per
// route, found in a table; the streams are in streams.cpp.
#include <algorithm>
#include <set>

#include "kit/async/task_group.h"
#include "kit/dns/text.h"
#include "kit/dns/types.h"
#include "pelorix/common/urltest/urltest.h"
#include "pelorix/constant/constant.h"
#include "pelorix/experimental/clashapi/server.h"
#include "pelorix/experimental/clashapi/streams.h"
#include "pelorix/log/level.h"
#include "pelorix/protocol/group/selector.h"  // RealTag

namespace pelorix::experimental::clashapi {

namespace {

using kit::json::OrderedJson;
using trafficontrol::WriteJSON;

// Adds the content type and a closing line break. Handlers that build a kit::json::Json instead of
// an OrderedJson write the same form by hand.
Response JSON(const OrderedJson& j, int status = 200) {
  return Response{status, "application/json", WriteJSON(j) + "\n", {}};
}

const Response kNoContent{204, "", "", {}};

bool HasUDP(const adapter::Outbound& o) {
  auto n = o.Network();
  return std::find(n.begin(), n.end(), "udp") != n.end();
}

// Gives an array of at most one element, the stored result for the tag, or an empty array when
// there is none. The storage pointer is used unchecked and must not be null.
OrderedJson History(adapter::URLTestHistoryStorage* history, const std::string& tag) {
  OrderedJson list = OrderedJson::array();
  if (auto h = history->LoadURLTestHistory(tag)) {
    OrderedJson e = OrderedJson::object();
    e["time"] = trafficontrol::RFC3339Nano(h->time);
    e["delay"] = h->delay;
    list.push_back(std::move(e));
  }
  return list;
}

// History is read under OutboundTag(o), while the delay handlers store it under RealTag. The two
// must yield the same key for a measured delay to show up here. Groups are recognised by
// dynamic_cast and get two more fields, so a plain outbound has no "now" or "all".
OrderedJson ProxyInfo(const adapter::Outbound& o, adapter::URLTestHistoryStorage* history) {
  OrderedJson j = OrderedJson::object();
  j["type"] = o.Type() == "block" ? std::string("Reject")
                                  : std::string(constant::ProxyDisplayName(o.Type()));
  j["name"] = o.Tag();
  j["udp"] = HasUDP(o);
  j["history"] = History(history, adapter::OutboundTag(o));
  if (auto* g = dynamic_cast<const adapter::OutboundGroup*>(&o)) {
    j["now"] = g->Now();
    j["all"] = g->All();
  }
  return j;
}

// The probe address of a delay query: "http://" links and empty ones mean the default.
std::string ProbeURL(const kit::url::Values& q) {
  std::string url = q.Get("url");
  if (url.rfind("http://", 0) == 0) return "";
  return url;
}

}  // namespace

// One handler per route. A call carries the request, what the route matched and, for the routes
// that name an outbound, that outbound (always found: the table answers 404 otherwise).
struct Server::Handlers {
  // The first three members are references: ctx points into the frame of Handle, req and m to what
  // its caller passed. Work that may outlive the handler has to take copies.
  struct Call {
    const adapter::ContextPtr& ctx;  // ends with the client
    const Request& req;
    const Matched& m;
    // Null unless the table entry sets names_outbound.
    adapter::OutboundPtr named;
  };
  using Fn = adapter::Task<Response> (*)(Server&, const Call&);

  // With a dashboard folder set, callers are sent to /ui/ unless their content type is exactly
  // "application/json"; a value with a charset parameter does not match and is redirected too.
  static adapter::Task<Response> Hello(Server& s, const Call& c) {
    if (!s.external_ui_.empty() && c.req.Header("content-type") != "application/json") {
      co_return Response{307, "", "", {{"Location", "/ui/"}}};
    }
    co_return JSON(OrderedJson{{"hello", "clash"}});
  }

  static adapter::Task<Response> Version(Server&, const Call&) {
    co_return JSON(OrderedJson{{"meta", true},
                               {"premium", true},
                               {"version", "Pelorix " + std::string(constant::kVersion)}});
  }

  // Only the mode, the mode list and the log level reflect the running server; the other fields
  // are constants. Without a log source the level is reported as info.
  static adapter::Task<Response> GetConfigs(Server& s, const Call&) {
    const log::Level level = s.logs_ ? s.logs_->GetLevel() : log::kLevelInfo;
    // Trace has no name of its own here and becomes "debug", and levels at or below fatal become
    // "error". Whatever lies between keeps its FormatLevel name.
    std::string level_name = level == log::kLevelTrace   ? "debug"
                             : level <= log::kLevelFatal ? "error"
                                                         : std::string(log::FormatLevel(level));
    OrderedJson j = OrderedJson::object();
    j["port"] = 0;
    j["socks-port"] = 0;
    j["redir-port"] = 0;
    j["tproxy-port"] = 0;
    j["mixed-port"] = 0;
    j["allow-lan"] = false;
    j["bind-address"] = "*";
    j["mode"] = s.Mode();
    j["mode-list"] = s.mode_list_;
    j["log-level"] = level_name;
    j["ipv6"] = false;
    j["tun"] = nullptr;
    co_return JSON(j);
  }

  // Answers 204 without looking at the body, so a request to replace the configuration succeeds
  // and changes nothing.
  static adapter::Task<Response> NoContent(Server&, const Call&) { co_return kNoContent; }

  // Only the mode can be changed. A body that decodes but has a missing or empty mode leaves the
  // current one in place and still gets 204.
  static adapter::Task<Response> PatchConfigs(Server& s, const Call& c) {
    auto patch = DecodeConfigPatch(c.req.body);
    if (!patch) co_return JSONError(400, "Body invalid");
    if (patch->mode && !patch->mode->empty()) s.SetMode(*patch->mode);
    co_return kNoContent;
  }

  // Merges outbounds and endpoints into one listing, skipping those without a tag because tags are
  // the keys of the result. A manager that is already gone adds no entries instead of failing the
  // request.
  static adapter::Task<Response> GetProxies(Server& s, const Call&) {
    auto outbounds = s.services_.outbounds.lock();
    std::vector<adapter::OutboundPtr> listing;
    if (outbounds) {
      for (auto& o : outbounds->Outbounds()) {
        if (!o->Tag().empty()) listing.push_back(o);
      }
    }
    if (auto endpoints = s.services_.endpoints.lock()) {
      for (auto& e : endpoints->Endpoints()) {
        if (!e->Tag().empty()) listing.push_back(e);
      }
    }
    const std::string default_tag =
        outbounds && outbounds->Default() ? outbounds->Default()->Tag() : "";
    std::vector<std::string> all;
    // These types are left out of the GLOBAL choices only; they still get their own entry in the
    // proxies object.
    for (const auto& o : listing) {
      const auto t = o->Type();
      if (t != "dns" && t != "direct" && t != "block") all.push_back(o->Tag());
    }
    // Moves the default to the front and keeps the order of the rest: a, b, c with default b
    // becomes b, a, c. An empty default tag matches nothing, since tagless outbounds were dropped
    // above.
    std::stable_partition(all.begin(), all.end(),
                          [&](const std::string& t) { return t == default_tag; });
    OrderedJson proxies = OrderedJson::object();
    // GLOBAL is made up here and is no real outbound. Its "now" is the default tag even when the
    // type filter has kept that tag out of "all".
    proxies["GLOBAL"] = OrderedJson{{"all", all},         {"history", OrderedJson::array()},
                                    {"name", "GLOBAL"},   {"now", default_tag},
                                    {"type", "Fallback"}, {"udp", true}};
    for (const auto& o : listing) proxies[o->Tag()] = ProxyInfo(*o, s.history_.get());
    // Written as it is: no content type and no line break.
    co_return Response{200, "", WriteJSON(OrderedJson{{"proxies", proxies}}), {}};
  }

  static adapter::Task<Response> GetProxy(Server& s, const Call& c) {
    co_return Response{200, "", WriteJSON(ProxyInfo(*c.named, s.history_.get())), {}};
  }

  // The body is decoded before the type check, so a bad body sent to an outbound that is no
  // selector reports the body. A name the group does not accept gives 400, not 404.
  static adapter::Task<Response> UpdateProxy(Server&, const Call& c) {
    auto name = DecodeUpdateProxy(c.req.body);
    if (!name) co_return JSONError(400, "Body invalid");
    auto* group = dynamic_cast<adapter::SelectableGroup*>(c.named.get());
    if (!group) co_return JSONError(400, "Must be a Selector");
    if (!group->SelectOutbound(*name)) co_return JSONError(400, "Selector update error: not found");
    co_return kNoContent;
  }

  static adapter::Task<Response> GetProxyDelay(Server& s, const Call& c) {
    // The bounds are those of a signed 16-bit number of milliseconds: 5000 fits, 40000 is above
    // 32767 and gets 400.
    auto timeout = ParseInteger(c.m.query.Get("timeout"), INT16_MIN, INT16_MAX);
    if (!timeout) co_return JSONError(400, "Body invalid");
    // Built on the background context and not on c.ctx, so the probe is bounded by its timeout and
    // not by the client staying connected.
    auto tctx = kit::async::WithTimeout(kit::async::Context::Background(),
                                        std::chrono::milliseconds(*timeout));
    std::string link = ProbeURL(c.m.query);
    auto delay = co_await common::urltest::URLTest(tctx, link, *c.named);
    // Must be read before Cancel, which would itself leave an error on the context and make every
    // probe look expired.
    const bool expired = !tctx->Err().Empty();
    tctx->Cancel();
    // Filed under the real tag, not the requested name. A failed probe removes the earlier result,
    // so a delay that no longer holds is not listed.
    const std::string real = protocol::group::RealTag(*c.named);
    if (!delay) {
      s.history_->DeleteURLTestHistory(real);
    } else {
      s.history_->StoreURLTestHistory(real, {std::chrono::system_clock::now(), *delay});
    }
    // Expiry is checked first, so a probe that ran out of time answers 504 and not the general
    // 503.
    if (expired) co_return JSONError(504, "Timeout");
    if (!delay || *delay == 0) co_return JSONError(503, "An error occurred in the delay test");
    co_return JSON(OrderedJson{{"delay", *delay}});
  }

  static adapter::Task<Response> GetGroups(Server& s, const Call&) {
    OrderedJson list = OrderedJson::array();
    if (auto outbounds = s.services_.outbounds.lock()) {
      for (auto& o : outbounds->Outbounds()) {
        if (dynamic_cast<adapter::OutboundGroup*>(o.get())) {
          list.push_back(ProxyInfo(*o, s.history_.get()));
        }
      }
    }
    co_return JSON(OrderedJson{{"proxies", list}});
  }

  // A known outbound that is not a group gets the same 404 as an unknown name.
  static adapter::Task<Response> GetGroup(Server& s, const Call& c) {
    if (!dynamic_cast<adapter::OutboundGroup*>(c.named.get())) {
      co_return JSONError(404, "Resource not found");
    }
    co_return JSON(ProxyInfo(*c.named, s.history_.get()));
  }

  // Works in two ways. A URLTestGroup runs its own test and returns its delays; for other groups
  // the members are probed here, in parallel, and those that fail are left out of the answer.
  static adapter::Task<Response> GetGroupDelay(Server& s, const Call& c) {
    auto* group = dynamic_cast<adapter::OutboundGroup*>(c.named.get());
    if (!group) co_return JSONError(404, "Resource not found");
    // Wider bounds than in GetProxyDelay: 60000 is accepted here and refused there.
    auto timeout = ParseInteger(c.m.query.Get("timeout"), INT32_MIN, INT32_MAX);
    if (!timeout) co_return JSONError(400, "Body invalid");
    // Derived from the client's context, so the tests are cancelled when the client goes away.
    auto tctx = kit::async::WithTimeout(c.ctx, std::chrono::milliseconds(*timeout));
    kit::json::Json result = kit::json::Json::object();
    if (auto* urltest = dynamic_cast<adapter::URLTestGroup*>(group)) {
      auto r = co_await urltest->URLTest(tctx);
      tctx->Cancel();
      if (!r) co_return JSONError(504, r.error().Message());
      for (const auto& [tag, d] : *r) result[tag] = d;
      co_return Response{200, "application/json", WriteJSON(result) + "\n", {}};
    }
    auto outbounds = s.services_.outbounds.lock();
    // Shared pointers, because each spawned test keeps its own reference to the map and its mutex.
    auto delays = std::make_shared<std::map<std::string, uint16_t>>();
    auto mu = std::make_shared<std::mutex>();
    kit::async::TaskGroup tests(10);
    std::set<std::string> handled;
    const std::string link = ProbeURL(c.m.query);
    for (const auto& tag : group->All()) {
      auto [member, ok] = outbounds->Outbound(tag);
      if (!ok) continue;
      const std::string real = protocol::group::RealTag(*member);
      // Members with the same real tag are probed once. If x and y both resolve to z, only x is
      // tested: the answer has x but not y, and the history is stored under z.
      if (!handled.insert(real).second) continue;
      auto [target, found_real] = outbounds->Outbound(real);
      if (!found_real) continue;
      // Captures nothing and takes everything by value. Parameters are copied into the coroutine
      // frame, while captures would live in this lambda object, which is gone at the end of the
      // loop pass when the test may still be running.
      auto test = [](std::shared_ptr<Server> self, adapter::ContextPtr ctx,
                     adapter::OutboundPtr target, std::string tag, std::string real,
                     std::string link, std::shared_ptr<std::map<std::string, uint16_t>> delays,
                     std::shared_ptr<std::mutex> mu) -> adapter::Task<kit::Status> {
        auto d = co_await common::urltest::URLTest(ctx, link, *target);
        if (!d) {
          self->logger_->Debug("outbound ", tag, " unavailable: ", d.error().Message());
          self->history_->DeleteURLTestHistory(real);
          // An unreachable member is a normal outcome, not an error of the task; it shows only by
          // its absence from the map.
          co_return kit::Ok();
        }
        self->logger_->Debug("outbound ", tag, " available: ", *d, "ms");
        self->history_->StoreURLTestHistory(real, {std::chrono::system_clock::now(), *d});
        // Taken after the last co_await, so the mutex is not held while the coroutine is
        // suspended.
        std::lock_guard lock(*mu);
        (*delays)[tag] = *d;
        co_return kit::Ok();
      };
      // When no more tests can be started the loop stops, but those already running are still
      // waited for and reported.
      if (!co_await tests.Spawn(
              test(s.shared_from_this(), tctx, target, tag, real, link, delays, mu))) {
        break;
      }
    }
    (void)co_await tests.Wait();
    tctx->Cancel();
    // Read without the mutex, as Wait has returned and the tests are over.
    for (const auto& [tag, d] : *delays) result[tag] = d;
    co_return Response{200, "application/json", WriteJSON(result) + "\n", {}};
  }

  // A rule without an action is listed with an empty "proxy"; without a router the list is empty.
  static adapter::Task<Response> GetRules(Server& s, const Call&) {
    OrderedJson list = OrderedJson::array();
    if (auto router = s.services_.router.lock()) {
      for (const auto& r : router->Rules()) {
        list.push_back(OrderedJson{{"type", r->Type()},
                                   {"payload", r->String()},
                                   {"proxy", r->Action() ? r->Action()->String() : ""}});
      }
    }
    co_return JSON(OrderedJson{{"rules", list}});
  }

  // Walks a snapshot, so closing connections does not disturb the list being iterated. The router
  // is reset only after the listed connections were told to close.
  static adapter::Task<Response> CloseAllConnections(Server& s, const Call&) {
    for (const auto& t : s.traffic_->TakeSnapshot().connections) t->CloseListed();
    if (auto router = s.services_.router.lock()) router->ResetNetwork();
    co_return kNoContent;
  }

  // Answers 204 whether or not the id was found, so closing a connection that has already ended is
  // no error.
  static adapter::Task<Response> CloseConnection(Server& s, const Call& c) {
    const auto id = trafficontrol::ParseUUID(c.m.name);
    for (const auto& t : s.traffic_->TakeSnapshot().connections) {
      if (t->Record().id == id) {
        t->CloseListed();
        break;
      }
    }
    co_return kNoContent;
  }

  static adapter::Task<Response> GetProviders(Server&, const Call&) {
    co_return JSON(OrderedJson{{"providers", OrderedJson::object()}});
  }

  // The empty value is an array here, where GetProviders answers with an empty object.
  static adapter::Task<Response> GetRuleProviders(Server&, const Call&) {
    co_return JSON(OrderedJson{{"providers", OrderedJson::array()}});
  }

  static adapter::Task<Response> ResourceNotFound(Server&, const Call&) {
    co_return JSONError(404, "Resource not found");
  }

  static adapter::Task<Response> NotImplemented(Server&, const Call&) {
    co_return JSONError(400, "not implemented");
  }

  // Without a cache there is nothing to flush and the answer is 204; only a failed reset gives
  // 500.
  static adapter::Task<Response> FlushFakeIP(Server& s, const Call&) {
    if (auto cache = s.services_.cache.lock()) {
      if (auto st = cache->FakeIPReset(); !st) co_return JSONError(500, st.error().Message());
    }
    co_return kNoContent;
  }

  static adapter::Task<Response> QueryDNS(Server& s, const Call& c) {
    const std::string name = c.m.query.Get("name");
    std::string type_text = c.m.query.Get("type");
    if (type_text.empty()) type_text = "A";
    auto type = kit::dns::TypeFromName(type_text);
    // Only upper-case type names are accepted: "AAAA" passes, "aaaa" is refused, and so is the
    // numeric form such as "TYPE65", even if TypeFromName knows it.
    const bool upper = std::none_of(type_text.begin(), type_text.end(),
                                    [](unsigned char ch) { return std::islower(ch); });
    if (!type || !upper || type_text.rfind("TYPE", 0) == 0) {
      co_return JSONError(400, "invalid query type");
    }
    auto dns = s.services_.dns.lock();
    if (!dns) co_return JSONError(500, "missing DNS router");
    auto msg = std::make_shared<kit::dns::Msg>();
    // Takes one byte from each of two fresh UUIDs: 0x12 and 0x34 give the id 0x1234.
    msg->id = static_cast<uint16_t>(trafficontrol::NewUUID()[0] << 8 | trafficontrol::NewUUID()[1]);
    msg->recursion_desired = true;
    // The name is made absolute: "example.com" becomes "example.com.", a name with a final dot
    // stays as it is, and an empty name becomes ".", the root.
    msg->question.push_back(
        {name.empty() || name.back() != '.' ? name + "." : name, *type, kit::dns::kClassIN});
    // Independent of the client's context; the lookup ends by itself after ten seconds at the
    // latest.
    auto qctx =
        kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(10));
    auto reply = co_await dns->Exchange(qctx, msg, {});
    qctx->Cancel();
    if (!reply) co_return JSONError(500, reply.error().Message());
    const auto& r = **reply;
    kit::json::Json j = kit::json::Json::object();
    // A reply carrying a DNS error is still HTTP 200. The code is found here, for example 3 for a
    // name that does not exist.
    j["Status"] = r.rcode;
    j["Question"] = kit::json::Json::array();
    for (const auto& q : r.question) {
      j["Question"].push_back({{"Name", q.name}, {"Qtype", q.type}, {"Qclass", q.cls}});
    }
    j["Server"] = "internal";
    j["TC"] = r.truncated;
    j["RD"] = r.recursion_desired;
    j["RA"] = r.recursion_available;
    j["AD"] = r.authenticated_data;
    j["CD"] = r.checking_disabled;
    auto section = [](const std::vector<kit::dns::RR>& rrs) {
      kit::json::Json list = kit::json::Json::array();
      for (const auto& rr : rrs) {
        kit::json::Json e = kit::json::Json::object();
        e["TTL"] = rr.ttl;
        e["data"] = kit::dns::RdataToText(rr);
        e["name"] = rr.name;
        e["type"] = rr.type;
        list.push_back(std::move(e));
      }
      return list;
    };
    // Empty sections are left out altogether, unlike "Question", which is present even when empty.
    if (!r.answer.empty()) j["Answer"] = section(r.answer);
    if (!r.ns.empty()) j["Authority"] = section(r.ns);
    if (!r.extra.empty()) j["Additional"] = section(r.extra);
    co_return Response{200, "application/json", WriteJSON(j) + "\n", {}};
  }

  // The answer is held back until the download has finished, and a failure passes its message on
  // to the client with a 500.
  static adapter::Task<Response> UpgradeUI(Server& s, const Call&) {
    if (s.external_ui_.empty()) co_return JSONError(404, "external UI not enabled");
    s.logger_->Info("upgrading external UI");
    auto st = co_await s.DownloadExternalUI();
    if (!st) {
      s.logger_->Error("upgrade external ui: ", st.error().Message());
      co_return JSONError(500, st.error().Message());
    }
    s.logger_->Info("updated external UI");
    co_return JSON(OrderedJson{{"status", "ok"}});
  }

  // The final slash matters: relative links in the page would otherwise resolve against / and not
  // /ui/.
  static adapter::Task<Response> UIRedirect(Server&, const Call&) {
    co_return Response{301, "", "", {{"Location", "/ui/"}}};
  }

  static adapter::Task<Response> UIFile(Server& s, const Call& c) {
    co_return s.ServeUIFile(c.m.rest);
  }
};

namespace {

// The routes that answer once, and their handlers.
struct RouteHandler {
  Route route;
  Server::Handlers::Fn handler;
  bool names_outbound = false;  // {name} must be a known outbound, else 404
};
// Searched from the top by route. A new handler is unreachable until it has an entry here, and one
// that dereferences c.named needs the true flag, or it would get a null pointer.
constexpr RouteHandler kRouteHandlers[] = {
    {Route::kHello, &Server::Handlers::Hello},
    {Route::kVersion, &Server::Handlers::Version},
    {Route::kGetConfigs, &Server::Handlers::GetConfigs},
    {Route::kPutConfigs, &Server::Handlers::NoContent},
    {Route::kPatchConfigs, &Server::Handlers::PatchConfigs},
    {Route::kGetProxies, &Server::Handlers::GetProxies},
    {Route::kGetProxy, &Server::Handlers::GetProxy, true},
    {Route::kUpdateProxy, &Server::Handlers::UpdateProxy, true},
    {Route::kGetProxyDelay, &Server::Handlers::GetProxyDelay, true},
    {Route::kGetGroups, &Server::Handlers::GetGroups},
    {Route::kGetGroup, &Server::Handlers::GetGroup, true},
    {Route::kGetGroupDelay, &Server::Handlers::GetGroupDelay, true},
    {Route::kGetRules, &Server::Handlers::GetRules},
    {Route::kCloseAllConnections, &Server::Handlers::CloseAllConnections},
    {Route::kCloseConnection, &Server::Handlers::CloseConnection},
    {Route::kGetProviders, &Server::Handlers::GetProviders},
    {Route::kGetRuleProviders, &Server::Handlers::GetRuleProviders},
    {Route::kProviderByName, &Server::Handlers::ResourceNotFound},
    {Route::kRuleProviderByName, &Server::Handlers::ResourceNotFound},
    {Route::kTracing, &Server::Handlers::ResourceNotFound},
    {Route::kTestScript, &Server::Handlers::NotImplemented},
    {Route::kPatchScript, &Server::Handlers::NoContent},
    {Route::kFlushFakeIP, &Server::Handlers::FlushFakeIP},
    {Route::kQueryDNS, &Server::Handlers::QueryDNS},
    {Route::kUpgradeUI, &Server::Handlers::UpgradeUI},
    {Route::kUIRedirect, &Server::Handlers::UIRedirect},
    {Route::kUIFile, &Server::Handlers::UIFile},
};

}  // namespace

// Looks up the handler, resolves the named outbound if the entry asks for one, then runs the
// handler. The context is held by value in this frame; req and m are references and must stay
// alive until the task is done.
adapter::Task<Response> Server::Handle(adapter::ContextPtr rctx, const Request& req,
                                       const Matched& m) {
  const auto* entry = std::find_if(std::begin(kRouteHandlers), std::end(kRouteHandlers),
                                   [&](const RouteHandler& e) { return e.route == m.route; });
  // A route without an entry gets a plain-text 404, unlike the JSON one for an unknown outbound.
  if (entry == std::end(kRouteHandlers)) {
    co_return Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  }
  Handlers::Call call{rctx, req, m, nullptr};
  if (entry->names_outbound) {
    // If the outbound manager is gone, named stays null and the answer is the same 404 as for an
    // unknown name.
    if (auto outbounds = services_.outbounds.lock()) call.named = outbounds->Outbound(m.name).first;
    if (!call.named) co_return JSONError(404, "Resource not found");
  }
  // Awaited here and not handed back as a task, because the handler refers to call, which lives in
  // this frame.
  co_return co_await entry->handler(*this, call);
}

}  // namespace pelorix::experimental::clashapi
