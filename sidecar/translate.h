// The sidecar document translated into a platform configuration: its inbounds, outbounds,
// routing rules, balancers and observatory become the platform's own inbounds, outbounds, route
// rules and a balancer outbound of this module. Features the platform does not run are refused
// here, with the feature named, before anything starts.
#pragma once

#include <cstdint>
#include <string>

#include "kit/base/error.h"
#include "kit/json/json.h"

namespace sidecar {

// The platform type of the balancer outbound (see balancer.h).
inline constexpr const char* kBalancerType = "sidecar-balancer";
// The platform type of the TCP transport's HTTP disguise (see tcp_header.h).
inline constexpr const char* kTCPHeaderType = "sidecar-tcp-http-header";
// The platform type of the mKCP transport (see kcp.h).
inline constexpr const char* kKCPType = "sidecar-kcp";
// The platform type of the QUIC transport (see quic.h).
inline constexpr const char* kQUICType = "sidecar-quic";
// The platform type of Mux.Cool over a proxy outbound (see muxcool.h).
inline constexpr const char* kMuxCoolType = "sidecar-muxcool";

struct Credentials {
  std::string username;
  std::string password;
  bool Empty() const { return username.empty(); }
};

struct TranslateOptions {
  // Given to every SOCKS or HTTP inbound on a loopback address that has no accounts of its own.
  Credentials local_credentials;
  // Where the country and site lists of rules are read; empty: the asset folder (AssetDir()).
  std::string asset_dir;
  // Bytes of process memory above which the engine closes its connections (the platform's
  // memory guard, checked every few seconds); 0: none.
  int64_t memory_limit = 0;
};

// The platform configuration (its JSON form) for the sidecar document `doc` (an object, comments
// already removed). Fails with "sidecar: " and what is not supported or malformed.
kit::Result<kit::json::Json> Translate(const kit::json::Json& doc,
                                       const TranslateOptions& options = {});

}  // namespace sidecar
