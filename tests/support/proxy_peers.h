// Proxy servers from Debian as test peers: a test CA with a certificate for "test.example",
// v2ray with one inbound and Debian's trojan server, each on a free loopback port.
#pragma once

#include <memory>
#include <string>

#include "kit/base/error.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace qv::testing {

// A CA ("ca.pem") and a server certificate for "test.example" ("srv.pem", "srv.key") made with
// openssl in a temporary folder.
class TestCertificates {
 public:
  static kit::Result<TestCertificates> Create();
  // The path of "ca.pem", "srv.pem" or "srv.key".
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  explicit TestCertificates(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
};

// v2ray with one inbound (`inbound`: its JSON object without "listen" and "port") on a free
// port and a freedom outbound.
kit::Result<std::unique_ptr<Peer>> StartV2Ray(const std::string& inbound);

// v2ray's "streamSettings" members for TLS with the server certificate of `certs`.
std::string V2RayTLSServerSettings(const TestCertificates& certs);

// Debian's trojan server with `password`, the server certificate of `certs`, forwarding what
// is not Trojan to 127.0.0.1:`fallback_port`.
kit::Result<std::unique_ptr<Peer>> StartTrojan(const TestCertificates& certs,
                                               const std::string& password,
                                               uint16_t fallback_port);

}  // namespace qv::testing
