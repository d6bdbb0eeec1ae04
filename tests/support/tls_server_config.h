// The engine's TLS server configuration for a test's certificate and key in PEM.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/base/error.h"
#include "kit/tls/server.h"
#include "tests/support/temp_dir.h"

namespace qv::testing {

// Serves the certificates of `certificate_pem` (leaf first, the rest its chain) with the
// private key of `key_pem`; the rest of the configuration is left at its defaults. Fails when
// either holds no PEM block of its kind or the key is not the leaf's.
kit::Result<std::shared_ptr<kit::tls::ServerConfig>> TlsServerConfigFromPem(
    std::string_view certificate_pem, std::string_view key_pem);

// The same, read from the files at `certificate_path` and `key_path`.
kit::Result<std::shared_ptr<kit::tls::ServerConfig>> TlsServerConfigFromFiles(
    const std::string& certificate_path, const std::string& key_path);

// A test CA and a server certificate for `san` (see WriteTestCertificates) in a new temporary
// folder named after `prefix`, and the server configuration that serves them: what a TLS or QUIC
// test suite sets up once for its servers.
struct TestServerTls {
  TempDir dir;
  std::shared_ptr<kit::tls::ServerConfig> config;
};
kit::Result<TestServerTls> MakeTestServerTls(const std::string& prefix,
                                             const std::string& san = "DNS:server.test");

}  // namespace qv::testing
