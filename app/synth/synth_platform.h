// The platform's configuration for one connection, built from a profile and the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/loose.h"
#include "app/state/settings.h"
#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

// Both documents of one connection. `sidecar` is empty when the profile needs no sidecar.
struct ClientConfig {
  std::string platform;
  std::string sidecar;
};

// The platform and sidecar documents for `profile`. `processPath` is this program's own
// executable (coreProcessPath), "" when unknown: in "tun" mode with a sidecar, its connections
// leave directly. Fails only with "у профиля нет outbound" when the profile has neither a sidecar
// document nor an outbound.
kit::Result<ClientConfig> buildClientConfig(const Profile& profile, const Settings& settings,
                                            std::string_view processPath);

// One DNS server object: "local", or a plain "host[:port]", or a URL whose scheme names the
// transport. `detour` and `resolver` are left out when empty.
Json dnsServer(std::string_view tag, std::string_view address, std::string_view detour,
               std::string_view resolver);

// The "dns" object without the panel rule; `hosts` resolve through "dns-direct". `s` must be
// normalised.
Json dnsBlock(const std::vector<std::string>& hosts, const Settings& s);
// The "route" object without the panel rules. `s` must be normalised.
Json routeBlock(bool sidecar, const Settings& s, std::string_view processPath);

// The server host names of a sidecar document (IP literals left out), in document order.
std::vector<std::string> xrayServerHosts(std::string_view text);

// The SOCKS port of the sidecar for a given local proxy port.
int sidecarPort(int mixedPort);

}  // namespace app
