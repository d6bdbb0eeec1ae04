/*
 * Builds the table of probe addresses once and hands out a reference to it. The built-in values
 * come first; where the build allows it, a text from the environment then replaces single entries.
 */
#include "app/probe/endpoints.h"

#include <cstdlib>

#include "app/core/app.h"
#include "app/update/update.h"

namespace app {

namespace {

Endpoints builtIn() {
  Endpoints e;
  e.connectivity = std::string(kConnectivityCheckURL);
  e.ipEcho = "https://api.ipify.org";
  // The service's site under its two host names; the file is this platform's manifest.
  e.manifest = {"https://quorvanta.app/" + std::string(kUpdateManifestFile),
                "https://www.quorvanta.app/" + std::string(kUpdateManifestFile)};
  return e;
}

}  // namespace

Endpoints applyEndpointOverride(Endpoints base, const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    if (key == "connectivity") base.connectivity = value;
    if (key == "ipecho") base.ipEcho = value;
    if (key == "manifest") {
      base.manifest.clear();
      size_t p = 0;
      // Empty parts are dropped: "a,,b" gives "a" and "b". The old list is already cleared, so an
      // empty value leaves no manifest address.
      while (p <= value.size()) {
        size_t c = value.find(',', p);
        if (c == std::string::npos) c = value.size();
        if (c > p) base.manifest.push_back(value.substr(p, c - p));
        p = c + 1;
      }
    }
  }
  return base;
}

const Endpoints& endpoints() {
  // Filled on the first call, so a change to the environment after that has no effect.
  static const Endpoints table = [] {
    Endpoints e = builtIn();
#ifndef NDEBUG
    if (const char* o = std::getenv("QUORVANTA_TEST_ENDPOINTS")) e = applyEndpointOverride(e, o);
#endif
    return e;
  }();
  return table;
}

}  // namespace app
