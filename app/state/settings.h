// The user's settings as kept in "state.json", with their defaults.
#pragma once

#include <string>
#include <vector>

namespace app {

// Every value passes normalizeSettings (normalize.h) before it is stored or used.
struct Settings {
  std::string mode = "tun";  // "tun" or "mixed"
  int mixedPort = 2080;
  bool bypassLan = true;
  bool enableIPv6 = false;
  int mtu = 1500;
  bool strictRoute = false;
  std::string stack = "gvisor";  // "gvisor" or "system"
  bool allowLan = false;
  bool sniff = true;
  bool ignoreFakeDns = true;
  std::string remoteDns = "8.8.8.8";
  std::string directDns = "77.88.8.8";
  std::string logLevel = "warn";
  bool systemProxy = false;  // always false after normalisation
  bool autoConnect = false;
  bool autostart = false;
  bool startHidden = false;
  bool closeToTray = true;
  int subUpdateHours = 12;
  bool subTimeoutBypass = true;
  bool disableSubAutoUpdate = false;
  std::vector<std::string> bypassApps;
  std::vector<std::string> bypassDomains;
  bool ignoreSubRouting = false;
  bool reduceMotion = false;
  std::string userAgent;
  int uiScale = 0;  // per cent; 0 means automatic

  bool operator==(const Settings&) const = default;
};

// The default settings, normalised.
Settings defaultSettings();

}  // namespace app
