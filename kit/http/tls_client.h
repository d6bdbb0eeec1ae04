// The standard TLS client over any kit::net::Conn: OpenSSL drives the handshake and records
// through memory BIOs, and the bytes travel over the wrapped connection. Verifies the server's
// certificate chain against the system roots (plus any extra CA given) and the host name;
// TLS 1.2 at least.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kit::http {

using async::Task;

struct TlsClientOptions {
  // PEM certificates trusted in addition to the system roots.
  std::string extra_ca_pem;
  // Skips the system roots: only `extra_ca_pem` is trusted.
  bool no_system_roots = false;
  // Protocols offered with ALPN, e.g. {"http/1.1"}; none when empty.
  std::vector<std::string> alpn;
};

// A configured OpenSSL client context, shared by many connections (thread-safe).
class TlsClientContext {
 public:
  static Result<std::shared_ptr<TlsClientContext>> New(const TlsClientOptions& options);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* Native() const { return ctx_; }

 private:
  explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};
using TlsClientContextPtr = std::shared_ptr<TlsClientContext>;

// Runs the client handshake over `raw` for `server_name` (a DNS name: sent as SNI and matched
// against the certificate; an IP literal: matched against the certificate's IP addresses, no
// SNI). Returns the encrypted connection, which owns `raw`. On failure `raw` is closed.
// The handshake ends with the context's error when `ctx` ends first.
Task<Result<net::ConnPtr>> TlsClientHandshake(async::ContextPtr ctx, TlsClientContextPtr tls,
                                              net::ConnPtr raw, std::string server_name);

// The protocol chosen by ALPN on a connection made by TlsClientHandshake ("" when none).
std::string TlsNegotiatedProtocol(const net::Conn& conn);

}  // namespace kit::http
