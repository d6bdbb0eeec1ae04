// The routes that answer once: proxies and groups, delay tests, configuration and mode, rules,
// DNS query, fake-IP flush, and the fixed answers of what this platform lacks.
#include <algorithm>
#include <set>

#include "kit/async/task_group.h"
#include "kit/dns/text.h"
#include "kit/dns/types.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/urltest/urltest.h"
#include "pelorix/constant/constant.h"
#include "pelorix/experimental/clashapi/server.h"
#include "pelorix/experimental/clashapi/streams.h"
#include "pelorix/log/level.h"
#include "pelorix/protocol/group/selector.h"

namespace pelorix::experimental::clashapi {

namespace {

using kit::json::OrderedJson;
using trafficontrol::WriteJSON;

Response JSON(const OrderedJson& j, int status = 200) {
  return Response{status, "application/json", WriteJSON(j) + "\n", {}};
}

const Response kNoContent{204, "", "", {}};

bool HasUDP(const adapter::Outbound& o) {
  auto n = o.Network();
  return std::find(n.begin(), n.end(), "udp") != n.end();
}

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

adapter::Task<Response> Server::Handle(adapter::ContextPtr rctx, const Request& req,
                                       const Matched& m) {
  auto* outbounds = adapter::FindService<adapter::OutboundManager>(ctx_);
  adapter::OutboundPtr found;
  if (m.route == Route::kGetProxy || m.route == Route::kGetProxyDelay ||
      m.route == Route::kUpdateProxy || m.route == Route::kGetGroup ||
      m.route == Route::kGetGroupDelay) {
    if (outbounds) found = outbounds->Outbound(m.name).first;
    if (!found) co_return JSONError(404, "Resource not found");
  }

  switch (m.route) {
    case Route::kHello:
      if (!external_ui_.empty() && req.Header("content-type") != "application/json") {
        co_return Response{307, "", "", {{"Location", "/ui/"}}};
      }
      co_return JSON(OrderedJson{{"hello", "clash"}});
    case Route::kVersion:
      co_return JSON(OrderedJson{{"meta", true},
                                 {"premium", true},
                                 {"version", "Pelorix " + std::string(constant::kVersion)}});
    case Route::kGetConfigs: {
      const log::Level level = logs_ ? logs_->GetLevel() : log::kLevelInfo;
      std::string level_name = level == log::kLevelTrace  ? "debug"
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
      j["mode"] = Mode();
      j["mode-list"] = mode_list_;
      j["log-level"] = level_name;
      j["ipv6"] = false;
      j["tun"] = nullptr;
      co_return JSON(j);
    }
    case Route::kPutConfigs:
      co_return kNoContent;
    case Route::kPatchConfigs: {
      auto patch = DecodeConfigPatch(req.body);
      if (!patch) co_return JSONError(400, "Body invalid");
      if (patch->mode && !patch->mode->empty()) SetMode(*patch->mode);
      co_return kNoContent;
    }
    case Route::kGetProxies: {
      std::vector<adapter::OutboundPtr> listing;
      if (outbounds) {
        for (auto& o : outbounds->Outbounds()) {
          if (!o->Tag().empty()) listing.push_back(o);
        }
      }
      if (auto* endpoints = adapter::FindService<adapter::EndpointManager>(ctx_)) {
        for (auto& e : endpoints->Endpoints()) {
          if (!e->Tag().empty()) listing.push_back(e);
        }
      }
      const std::string default_tag =
          outbounds && outbounds->Default() ? outbounds->Default()->Tag() : "";
      std::vector<std::string> all;
      for (const auto& o : listing) {
        const auto t = o->Type();
        if (t != "dns" && t != "direct" && t != "block") all.push_back(o->Tag());
      }
      std::stable_partition(all.begin(), all.end(),
                            [&](const std::string& t) { return t == default_tag; });
      OrderedJson proxies = OrderedJson::object();
      proxies["GLOBAL"] = OrderedJson{{"all", all},
                                      {"history", OrderedJson::array()},
                                      {"name", "GLOBAL"},
                                      {"now", default_tag},
                                      {"type", "Fallback"},
                                      {"udp", true}};
      for (const auto& o : listing) proxies[o->Tag()] = ProxyInfo(*o, history_.get());
      // Written as it is: no content type and no line break.
      co_return Response{200, "", WriteJSON(OrderedJson{{"proxies", proxies}}), {}};
    }
    case Route::kGetProxy:
      co_return Response{200, "", WriteJSON(ProxyInfo(*found, history_.get())), {}};
    case Route::kUpdateProxy: {
      auto name = DecodeUpdateProxy(req.body);
      if (!name) co_return JSONError(400, "Body invalid");
      auto* selector = dynamic_cast<protocol::group::Selector*>(found.get());
      if (!selector) co_return JSONError(400, "Must be a Selector");
      if (!selector->SelectOutbound(*name)) {
        co_return JSONError(400, "Selector update error: not found");
      }
      co_return kNoContent;
    }
    case Route::kGetProxyDelay: {
      auto timeout = ParseInteger(m.query.Get("timeout"), INT16_MIN, INT16_MAX);
      if (!timeout) co_return JSONError(400, "Body invalid");
      auto tctx = kit::async::WithTimeout(kit::async::Context::Background(),
                                          std::chrono::milliseconds(*timeout));
      std::string link = ProbeURL(m.query);
      auto delay = co_await common::urltest::URLTest(tctx, link, *found);
      const bool expired = !tctx->Err().Empty();
      tctx->Cancel();
      const std::string real = protocol::group::RealTag(*found);
      if (!delay) {
        history_->DeleteURLTestHistory(real);
      } else {
        history_->StoreURLTestHistory(real, {std::chrono::system_clock::now(), *delay});
      }
      if (expired) co_return JSONError(504, "Timeout");
      if (!delay || *delay == 0) co_return JSONError(503, "An error occurred in the delay test");
      co_return JSON(OrderedJson{{"delay", *delay}});
    }
    case Route::kGetGroups: {
      OrderedJson list = OrderedJson::array();
      if (outbounds) {
        for (auto& o : outbounds->Outbounds()) {
          if (dynamic_cast<adapter::OutboundGroup*>(o.get())) list.push_back(ProxyInfo(*o, history_.get()));
        }
      }
      co_return JSON(OrderedJson{{"proxies", list}});
    }
    case Route::kGetGroup:
      if (!dynamic_cast<adapter::OutboundGroup*>(found.get())) {
        co_return JSONError(404, "Resource not found");
      }
      co_return JSON(ProxyInfo(*found, history_.get()));
    case Route::kGetGroupDelay: {
      auto* group = dynamic_cast<adapter::OutboundGroup*>(found.get());
      if (!group) co_return JSONError(404, "Resource not found");
      auto timeout = ParseInteger(m.query.Get("timeout"), INT32_MIN, INT32_MAX);
      if (!timeout) co_return JSONError(400, "Body invalid");
      auto tctx = kit::async::WithTimeout(rctx, std::chrono::milliseconds(*timeout));
      kit::json::Json result = kit::json::Json::object();
      if (auto* urltest = dynamic_cast<adapter::URLTestGroup*>(group)) {
        auto r = co_await urltest->URLTest(tctx);
        tctx->Cancel();
        if (!r) co_return JSONError(504, r.error().Message());
        for (const auto& [tag, d] : *r) result[tag] = d;
        co_return Response{200, "application/json", WriteJSON(result) + "\n", {}};
      }
      auto delays = std::make_shared<std::map<std::string, uint16_t>>();
      auto mu = std::make_shared<std::mutex>();
      kit::async::TaskGroup tests(10);
      std::set<std::string> handled;
      const std::string link = ProbeURL(m.query);
      for (const auto& tag : group->All()) {
        auto [member, ok] = outbounds->Outbound(tag);
        if (!ok) continue;
        const std::string real = protocol::group::RealTag(*member);
        if (!handled.insert(real).second) continue;
        auto [target, found_real] = outbounds->Outbound(real);
        if (!found_real) continue;
        auto test = [](std::shared_ptr<Server> self, adapter::ContextPtr ctx,
                       adapter::OutboundPtr target, std::string tag, std::string real,
                       std::string link, std::shared_ptr<std::map<std::string, uint16_t>> delays,
                       std::shared_ptr<std::mutex> mu) -> adapter::Task<kit::Status> {
          auto d = co_await common::urltest::URLTest(ctx, link, *target);
          if (!d) {
            self->logger_->Debug("outbound ", tag, " unavailable: ", d.error().Message());
            self->history_->DeleteURLTestHistory(real);
            co_return kit::Ok();
          }
          self->logger_->Debug("outbound ", tag, " available: ", *d, "ms");
          self->history_->StoreURLTestHistory(real, {std::chrono::system_clock::now(), *d});
          std::lock_guard lock(*mu);
          (*delays)[tag] = *d;
          co_return kit::Ok();
        };
        if (!co_await tests.Spawn(
                test(shared_from_this(), tctx, target, tag, real, link, delays, mu))) {
          break;
        }
      }
      (void)co_await tests.Wait();
      tctx->Cancel();
      for (const auto& [tag, d] : *delays) result[tag] = d;
      co_return Response{200, "application/json", WriteJSON(result) + "\n", {}};
    }
    case Route::kGetRules: {
      OrderedJson list = OrderedJson::array();
      if (auto* router = adapter::FindService<adapter::Router>(ctx_)) {
        for (const auto& r : router->Rules()) {
          list.push_back(OrderedJson{{"type", r->Type()},
                                     {"payload", r->String()},
                                     {"proxy", r->Action() ? r->Action()->String() : ""}});
        }
      }
      co_return JSON(OrderedJson{{"rules", list}});
    }
    case Route::kCloseAllConnections: {
      for (const auto& t : traffic_->TakeSnapshot().connections) t->CloseTracked();
      if (auto* router = adapter::FindService<adapter::Router>(ctx_)) router->ResetNetwork();
      co_return kNoContent;
    }
    case Route::kCloseConnection: {
      const auto id = trafficontrol::ParseUUID(m.name);
      for (const auto& t : traffic_->TakeSnapshot().connections) {
        if (t->Metadata().id == id) {
          t->CloseTracked();
          break;
        }
      }
      co_return kNoContent;
    }
    case Route::kGetProviders:
      co_return JSON(OrderedJson{{"providers", OrderedJson::object()}});
    case Route::kGetRuleProviders:
      co_return JSON(OrderedJson{{"providers", OrderedJson::array()}});
    case Route::kProviderByName:
    case Route::kRuleProviderByName:
    case Route::kTracing:
      co_return JSONError(404, "Resource not found");
    case Route::kTestScript:
      co_return JSONError(400, "not implemented");
    case Route::kPatchScript:
      co_return kNoContent;
    case Route::kFlushFakeIP:
      if (auto* cache = adapter::FindService<adapter::CacheFile>(ctx_)) {
        if (auto st = cache->FakeIPReset(); !st) co_return JSONError(500, st.error().Message());
      }
      co_return kNoContent;
    case Route::kQueryDNS: {
      const std::string name = m.query.Get("name");
      std::string type_text = m.query.Get("type");
      if (type_text.empty()) type_text = "A";
      auto type = kit::dns::TypeFromName(type_text);
      const bool upper = std::none_of(type_text.begin(), type_text.end(),
                                      [](unsigned char c) { return std::islower(c); });
      if (!type || !upper || type_text.rfind("TYPE", 0) == 0) {
        co_return JSONError(400, "invalid query type");
      }
      auto* dns = adapter::FindService<adapter::DNSRouter>(ctx_);
      if (!dns) co_return JSONError(500, "missing DNS router");
      auto msg = std::make_shared<kit::dns::Msg>();
      msg->id = static_cast<uint16_t>(trafficontrol::NewUUID()[0] << 8 |
                                      trafficontrol::NewUUID()[1]);
      msg->recursion_desired = true;
      msg->question.push_back(
          {name.empty() || name.back() != '.' ? name + "." : name, *type, kit::dns::kClassIN});
      auto qctx = kit::async::WithTimeout(kit::async::Context::Background(),
                                          std::chrono::seconds(10));
      auto reply = co_await dns->Exchange(qctx, msg, {});
      qctx->Cancel();
      if (!reply) co_return JSONError(500, reply.error().Message());
      const auto& r = **reply;
      kit::json::Json j = kit::json::Json::object();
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
      if (!r.answer.empty()) j["Answer"] = section(r.answer);
      if (!r.ns.empty()) j["Authority"] = section(r.ns);
      if (!r.extra.empty()) j["Additional"] = section(r.extra);
      co_return Response{200, "application/json", WriteJSON(j) + "\n", {}};
    }
    case Route::kUpgradeUI: {
      if (external_ui_.empty()) co_return JSONError(404, "external UI not enabled");
      logger_->Info("upgrading external UI");
      auto st = co_await DownloadExternalUI();
      if (!st) {
        logger_->Error("upgrade external ui: ", st.error().Message());
        co_return JSONError(500, st.error().Message());
      }
      logger_->Info("updated external UI");
      co_return JSON(OrderedJson{{"status", "ok"}});
    }
    case Route::kUIRedirect:
      co_return Response{301, "", "", {{"Location", "/ui/"}}};
    case Route::kUIFile:
      co_return ServeUIFile(m.rest);
    default:
      co_return Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  }
}

}  // namespace pelorix::experimental::clashapi
