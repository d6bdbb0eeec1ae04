#include "app/proftest/proftest.h"

#include <algorithm>
#include <cctype>

#include "kit/async/runtime.h"
#include "kit/json/json.h"
#include "kit/net/tcp.h"
#include "kit/text/text.h"
#include "libcore/box.h"
#include "libcore/urltest.h"

namespace app::proftest {

namespace {

using kit::json::Json;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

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
  if (auto st = instance->Start(); !st) {
    (void)instance->Close();
    return kit::Fail(st.error());
  }
  auto result = libcore::UrlTest(instance, url, timeoutMs);
  (void)instance->Close();
  return result;
}

kit::Result<int32_t> xrayTest(const std::string& sidecarConfig, const std::string&, int32_t) {
  KIT_ASSIGN_OR_RETURN(uint16_t port, freePort());
  KIT_ASSIGN_OR_RETURN(std::string doc, testXrayConfig(sidecarConfig, port));
  (void)doc;
  // The sidecar engine is not part of this build: a profile it carries cannot be measured.
  return kit::Fail("sidecar engine is not available");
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

  std::string balancer;
  if (routing) {
    auto b = routing->find("balancers");
    if (b != routing->end() && b->is_array() && !b->empty()) balancer = stringOr((*b)[0], "tag");
  }
  std::string target;
  if (balancer.empty() && outbounds) {
    for (auto& o : *outbounds) {
      const std::string proto = lower(stringOr(o, "protocol"));
      if (proto.empty() || proto == "dns" || proto == "freedom" || proto == "loopback" ||
          proto == "blackhole") {
        continue;
      }
      target = stringOr(o, "tag");
      if (target.empty()) {
        o["tag"] = "proxy";
        target = "proxy";
      }
      break;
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
  doc["inbounds"] = Json::array({{{"tag", "test-in"},
                                  {"listen", "127.0.0.1"},
                                  {"port", port},
                                  {"protocol", "socks"},
                                  {"settings", {{"udp", false}}}}});
  doc["log"] = {{"loglevel", "none"}};
  for (const char* k : {"api", "stats", "policy", "dns"}) doc.erase(k);
  return kit::json::Write(doc);
}

}  // namespace app::proftest
