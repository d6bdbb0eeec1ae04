// Server-side TLS of the platform: the configuration an inbound builds from its "tls" options,
// starts and closes with itself, and wraps each accepted connection with. The standard server
// is OpenSSL with a certificate and key given inline or as files (reloaded when the files
// change), or, when insecure and given none, a self-signed certificate per server name. With
// Encrypted Client Hello keys it shakes hands on the TLS engine instead (TLS 1.3 only), which
// opens ECH; the key file is reloaded like the certificate.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelorix/adapter/adapter.h"
#include "pelorix/log/log.h"
#include "pelorix/option/tls.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pelorix::common::tls {

using adapter::ContextPtr;
using kit::net::ConnPtr;

class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
  virtual std::string ServerName() const = 0;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual void SetServerName(std::string name) = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  // Starts watching the certificate files; never fails (a watcher that cannot run is logged).
  virtual kit::Status Start() = 0;
  virtual kit::Status Close() = 0;
  // Shakes hands over `conn` as the server with the newest settings. On failure `conn` is left
  // to the caller.
  virtual kit::async::Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) = 0;
};
using ServerConfigPtr = std::shared_ptr<ServerConfig>;

// Null (and no error) when "enabled" is false.
kit::Result<ServerConfigPtr> NewServer(const ContextPtr& ctx, log::ContextLoggerPtr logger,
                                       const option::InboundTLSOptions& options);
kit::Result<ServerConfigPtr> NewSTDServer(const ContextPtr& ctx, log::ContextLoggerPtr logger,
                                          const option::InboundTLSOptions& options);

// Handshake with a 15-second limit of its own; on failure `conn` is left to the caller.
kit::async::Task<kit::Result<ConnPtr>> ServerHandshake(ContextPtr ctx, ConnPtr conn,
                                                       ServerConfigPtr config);

// A certificate for `server_name` (subject common name and only DNS name; none when empty)
// valid from one hour before `now` to `expiry`, on a new 2048-bit RSA key, signed by the parent
// when one is given, else self-signed. PEM: "CERTIFICATE" and PKCS #8 "PRIVATE KEY".
struct GeneratedCertificate {
  std::string certificate_pem;
  std::string key_pem;
};
kit::Result<GeneratedCertificate> GenerateCertificate(const std::string& parent_certificate_pem,
                                                      const std::string& parent_key_pem,
                                                      std::chrono::system_clock::time_point now,
                                                      const std::string& server_name,
                                                      std::chrono::system_clock::time_point expiry);

}  // namespace pelorix::common::tls
