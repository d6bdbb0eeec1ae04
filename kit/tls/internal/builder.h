// Turns a profile and a connection's settings into the concrete hello and its key shares.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kit/tls/client.h"
#include "kit/tls/ech.h"
#include "kit/tls/internal/crypto.h"

namespace kit::tls::internal {

struct BuiltHello {
  ClientHello hello;
  std::vector<std::unique_ptr<KeyShare>> shares;
  // Set when the hello is an outer hello carrying a sealed inner one.
  std::optional<EchOffer> ech;
};

// Builds the hello, runs edit_hello and the session-id generator; every random byte of the hello
// and its key shares comes from `random`.
Result<BuiltHello> BuildHello(const ClientConfig& config, const RandomSource& random);

// The hello after a HelloRetryRequest: one key share for `group` (generated into `built`) and
// the server's cookie, everything else unchanged.
Status RebuildForRetry(BuiltHello& built, uint16_t group, const Bytes& cookie,
                       const RandomSource& random);

}  // namespace kit::tls::internal
