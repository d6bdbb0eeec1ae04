// The outside addresses the program probes: one build-time table. Builds other than release
// let tests point them at loopback servers through QUORVANTA_TEST_ENDPOINTS
// ("connectivity=URL;ipecho=URL;manifest=URL,URL").
#pragma once

#include <string>
#include <vector>

namespace app {

struct Endpoints {
  // Answers 204 with an empty body.
  std::string connectivity;
  // Answers with the caller's public IP address as plain text.
  std::string ipEcho;
  // The update manifest, in the order to try.
  std::vector<std::string> manifest;
};

// The table of this build (with the test override applied where the build allows it).
const Endpoints& endpoints();

// Applies an override text to a table (exposed for tests).
Endpoints applyEndpointOverride(Endpoints base, const std::string& text);

}  // namespace app
