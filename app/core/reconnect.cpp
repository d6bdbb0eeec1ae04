/*
 * Tells whether a change touches the running connection by cutting both sides down to the part
 * that matters and comparing the rest.
 */
#include "app/core/reconnect.h"

#include "kit/json/json.h"

namespace app {

namespace {

// Works on a copy and gives the unrelated members fixed values. A member not reset here counts as
// a reason to reconnect.
Settings connectionPart(Settings s) {
  s.systemProxy = false;
  s.autoConnect = false;
  s.autostart = false;
  s.startHidden = false;
  s.closeToTray = false;
  s.subUpdateHours = 0;
  s.disableSubAutoUpdate = false;
  s.reduceMotion = false;
  s.userAgent.clear();
  s.uiScale = 0;
  return s;
}

// The profile's connection as one JSON text with object keys sorted.
std::string connectionKey(const Profile& p) {
  using kit::json::Json;
  Json sidecar;
  if (auto doc = kit::json::ReadStrict(p.xrayJson)) {
    sidecar = std::move(*doc);
  } else {
    // Text that does not parse is compared as written; parsed text is compared regardless of
    // spacing and key order.
    sidecar = p.xrayJson;
  }
  Json key = Json::array();
  key.push_back(p.type);
  key.push_back(p.server);
  key.push_back(p.port);
  key.push_back(p.outbound ? *p.outbound : Json());
  key.push_back(std::move(sidecar));
  key.push_back(p.qrvn ? Json(ToJson(*p.qrvn)) : Json());
  return kit::json::Write(key);
}

}  // namespace

bool needsReconnect(const Settings& oldSettings, const Settings& newSettings) {
  return !(connectionPart(oldSettings) == connectionPart(newSettings));
}

bool sameConnection(const Profile& a, const Profile& b) {
  return connectionKey(a) == connectionKey(b);
}

}  // namespace app
