// The standard TLS client over any kit::net::Conn: OpenSSL drives the handshake and records
// through memory BIOs, and the bytes travel over the wrapped connection. Verifies the server's
// certificate chain against the system roots (plus any extra CA given) and the host name;
// TLS 1.2 at least.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace kit::http {

using async::Task;

struct TlsClientOptions {
  // PEM certificates trusted in addition to the system roots.
  std::string extra_ca_pem;
  // Skips the system roots: only `extra_ca_pem` is trusted.
  bool no_system_roots = false;
  // Protocols offered with ALPN, e.g. {"http/1.1"}; none when empty.
  std::vector<std::string> alpn;
  // Roots trusted instead of the system's (shared, never changed); not together with
  // `extra_ca_pem`.
  std::shared_ptr<X509_STORE> roots;
  // Accepts any server certificate.
  bool insecure = false;
  // Protocol versions as wire numbers (0x0303 is TLS 1.2); 0: TLS 1.2 at least, the library's
  // highest at most.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // Cipher suites by IANA name, in order (see TlsSecureCipherSuites); empty: the library's.
  std::vector<std::string> cipher_suites;
  // The time certificates are checked at (a clock corrected by NTP); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> time;
  // PEM: the certificate (then its chain) and private key shown to a server that asks for one;
  // none when empty.
  std::string client_certificate_pem;
  std::string client_key_pem;
};

// The IANA names of the cipher suites this build offers.
std::vector<std::string> TlsSecureCipherSuites();

// A shared root pool from PEM text; fails when the text holds no certificate.
Result<std::shared_ptr<X509_STORE>> TlsRootsFromPem(std::string_view pem);
// Holds one more reference to `store`.
std::shared_ptr<X509_STORE> TlsShareRoots(X509_STORE* store);

// A configured OpenSSL client context, shared by many connections (thread-safe).
class TlsClientContext {
 public:
  static Result<std::shared_ptr<TlsClientContext>> New(const TlsClientOptions& options);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* Native() const { return ctx_; }
  const std::function<std::chrono::system_clock::time_point()>& Time() const { return time_; }

 private:
  explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
  std::function<std::chrono::system_clock::time_point()> time_;
};
using TlsClientContextPtr = std::shared_ptr<TlsClientContext>;

// Runs the client handshake over `raw` for `server_name` (a DNS name: sent as SNI and matched
// against the certificate; an IP literal: matched against the certificate's IP addresses, no
// SNI). Returns the encrypted connection, which owns `raw`. On failure `raw` is closed.
// The handshake ends with the context's error when `ctx` ends first.
Task<Result<net::ConnPtr>> TlsClientHandshake(async::ContextPtr ctx, TlsClientContextPtr tls,
                                              net::ConnPtr raw, std::string server_name);

struct TlsHandshakeOptions {
  // Sent as SNI; none when empty or an IP literal.
  std::string server_name;
  // Matched against the certificate (a DNS name or an IP literal); nothing is matched when empty,
  // which only an insecure context allows.
  std::string verify_name;
  // Receives the server's certificate chain (DER, leaf first) once the handshake is done, also
  // when insecure; its failure fails the handshake.
  std::function<Status(const std::vector<std::vector<uint8_t>>& chain)> verify_peer_certificate;
};
Task<Result<net::ConnPtr>> TlsClientHandshake(async::ContextPtr ctx, TlsClientContextPtr tls,
                                              net::ConnPtr raw, TlsHandshakeOptions options);

// Runs the server handshake over `raw` with a server context the connection keeps alive.
// Returns the encrypted connection, which owns `raw`. On failure `raw` is left open to the
// caller (unless `ctx` ended first, which closes it).
Task<Result<net::ConnPtr>> TlsServerHandshake(async::ContextPtr ctx, std::shared_ptr<SSL_CTX> tls,
                                              net::ConnPtr raw);

// The protocol chosen by ALPN on a connection made by TlsClientHandshake or TlsServerHandshake ("" when none).
std::string TlsNegotiatedProtocol(const net::Conn& conn);

}  // namespace kit::http
