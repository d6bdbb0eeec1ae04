#include "app/proftest/proftest.h"

#include "kit/async/context.h"
#include "kit/async/runtime.h"
#include "kit/json/json.h"
#include "kit/net/tcp.h"
#include "kit/text/text.h"
#include "libcore/box.h"
#include "libcore/urltest.h"
#include "sidecar/document.h"
#include "sidecar/engine.h"
#include "sidecar/qrvn.h"

namespace app::proftest {

namespace {

using kit::json::Json;

constexpr const char* kTestInbound = "test-in";

std::string stringOr(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

kit::Result<int32_t> URLTest(const std::string& platformConfig, const std::string& sidecarConfig,
                             const std::string& url, int32_t timeoutMs) {
  if (!kit::text::TrimSpace(sidecarConfig).empty()) {
    return xrayTest(sidecarConfig, url, timeoutMs);
  }
  KIT_ASSIGN_OR_RETURN(auto instance, libcore::NewPelorixInstance(platformConfig));
  // The limit holds for the start too: a tor outbound would otherwise wait for its bootstrap
  // for minutes, far past the time the test was given.
  auto limit = kit::async::WithTimeout(kit::async::Context::Background(),
                                       std::chrono::milliseconds(timeoutMs));
  auto abort = limit->AfterFunc([instance] { instance->Abort(); });
  auto started = instance->Start();
  abort.Stop();
  if (started && limit->Done()) started = kit::Fail(limit->Err());
  if (!started) {
    (void)instance->Close();
    if (limit->Done()) {
      return kit::Fail(kit::Error::Wrap(started.error(),
                                        "no start within " + std::to_string(timeoutMs) + " ms"));
    }
    return kit::Fail(started.error());
  }
  auto result = libcore::UrlTest(instance, url, timeoutMs);
  (void)instance->Close();
  return result;
}

kit::Result<int32_t> xrayTest(const std::string& sidecarConfig, const std::string& url,
                              int32_t timeoutMs) {
  // The forwarders are stopped last, after the engine that uses them (declared first).
  KIT_ASSIGN_OR_RETURN(sidecar::PreparedDocument prepared, sidecar::PrepareQrvn(sidecarConfig));
  // The engine binds the test inbound itself (port 0) and reports the port: a port picked in
  // advance could be taken by another program before the bind.
  KIT_ASSIGN_OR_RETURN(std::string doc, testXrayConfig(prepared.Config(), 0));
  KIT_ASSIGN_OR_RETURN(sidecar::Config config, sidecar::Load(doc));
  sidecar::InstanceOptions options;
  options.local_credentials = sidecar::RandomCredentials();
  KIT_ASSIGN_OR_RETURN(auto instance, sidecar::Instance::New(config, options));
  KIT_TRY(instance->Start());
  // The request goes straight into the outbound the test routes to, not through the test
  // inbound: a failure then carries the outbound's own reason (the refused dial, the untrusted
  // certificate) where a SOCKS reply would only give a code.
  auto result = libcore::OutboundUrlTest(instance->Box(), sidecar::ProxyTarget(config.document),
                                         url, timeoutMs);
  (void)instance->Close();
  prepared.Stop();
  return result;
}

kit::Result<uint16_t> freePort() {
  auto& rt = kit::async::Runtime::Global();
  auto listener =
      kit::net::ListenTcp(rt.NextExecutor(), kit::net::Socksaddr::FromHost("127.0.0.1", 0));
  if (!listener) return kit::Fail(listener.error());
  uint16_t port = (*listener)->Addr().Port();
  (*listener)->Close();
  return port;
}

kit::Result<std::string> testXrayConfig(std::string_view document, int port) {
  KIT_ASSIGN_OR_RETURN(Json doc, kit::json::ReadStrict(document));
  if (!doc.is_object())
    return kit::Fail("json: cannot decode " + std::string(doc.type_name()) + " into an object");
  Json* outbounds = nullptr;
  if (auto it = doc.find("outbounds"); it != doc.end() && it->is_array()) outbounds = &*it;
  const Json* routing = nullptr;
  if (auto it = doc.find("routing"); it != doc.end() && it->is_object()) routing = &*it;

  // The routing's first balancer, else the first outbound that leads to a server (tagged
  // "proxy" when it has no tag).
  std::string balancer;
  if (routing) {
    auto b = routing->find("balancers");
    if (b != routing->end() && b->is_array() && !b->empty()) balancer = stringOr((*b)[0], "tag");
  }
  std::string target;
  if (balancer.empty() && outbounds) {
    if (auto i = sidecar::FirstProxyOutbound(doc)) {
      Json& o = (*outbounds)[*i];
      target = stringOr(o, "tag");
      if (target.empty()) {
        o["tag"] = "proxy";
        target = "proxy";
      }
    }
  }
  if (balancer.empty() && target.empty()) return kit::Fail("в конфигурации нет прокси-сервера");

  Json rule = {{"type", "field"}, {"network", "tcp,udp"}};
  Json newRouting = {{"domainStrategy", "AsIs"}};
  if (!balancer.empty()) {
    rule["balancerTag"] = balancer;
    newRouting["balancers"] = routing->at("balancers");
  } else {
    rule["outboundTag"] = target;
  }
  newRouting["rules"] = Json::array({rule});
  doc["routing"] = std::move(newRouting);
  doc["inbounds"] = Json::array({{{"tag", kTestInbound},
                                  {"listen", "127.0.0.1"},
                                  {"port", port},
                                  {"protocol", "socks"},
                                  {"settings", {{"udp", false}}}}});
  doc["log"] = {{"loglevel", "none"}};
  for (const char* k : {"api", "stats", "policy", "dns"}) doc.erase(k);
  return kit::json::Write(doc);
}

}  // namespace app::proftest
