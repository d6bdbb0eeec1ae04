// Proxy servers from Debian as test peers: v2ray with one inbound and Debian's trojan server,
// each on a free loopback port.
#pragma once

#include <memory>
#include <string>

#include "kit/base/error.h"
#include "tests/support/peer.h"
#include "tests/support/test_certs.h"

namespace qv::testing {

// v2ray with one inbound (`inbound`: its JSON object without "listen" and "port") on a free
// port and a freedom outbound; `redirect` ("host:port"), when given, sends every connection of
// the freedom outbound there whatever its destination.
kit::Result<std::unique_ptr<Peer>> StartV2Ray(const std::string& inbound,
                                              const std::string& redirect = "");

// v2ray's VLESS inbound object for the user `uuid`, with `stream` as its "streamSettings" when
// given; for StartV2Ray.
std::string V2RayVlessInbound(const std::string& uuid, const std::string& stream = "");

// v2ray's "streamSettings" members for TLS with the server certificate of `certs`.
std::string V2RayTLSServerSettings(const TestCertificates& certs);

// Debian's trojan server with `password`, the server certificate of `certs`, forwarding what
// is not Trojan to 127.0.0.1:`fallback_port`.
kit::Result<std::unique_ptr<Peer>> StartTrojan(const TestCertificates& certs,
                                               const std::string& password, uint16_t fallback_port);

}  // namespace qv::testing
