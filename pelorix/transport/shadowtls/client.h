// The ShadowTLS client, versions 1 to 3. A dial opens a TCP connection to the ShadowTLS server,
// lets the caller's TLS handshake run over it (the server relays it to the web site whose
// handshake is shown) and then carries data on the same TCP connection:
// - version 1: raw bytes straight after a TLS 1.2 handshake;
// - version 2: application-data records; the first one starts with 8 bytes of the password's
//   HMAC over everything the server sent during the handshake;
// - version 3: the session id of the hello carries a password HMAC of the hello; the server
//   scrambles the site's application data during the handshake so that only a client with the
//   password can finish it; data frames carry a running HMAC tag seeded with the server random.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/log/log.h"

namespace pelorix::transport::shadowtls {

using adapter::ContextPtr;
using kit::net::ConnPtr;

// Fills the 32-byte session id of a ClientHello, given the hello handshake message with an
// all-zero session id.
using SessionIDGenerator =
    std::function<kit::Status(std::span<const uint8_t> hello, std::span<uint8_t> session_id)>;
// Runs the TLS client handshake over `conn`; only its error counts. The generator is set in
// version 3 only. The connection is the client's own: it is used afterwards for data.
using HandshakeFunc =
    std::function<kit::async::Task<kit::Status>(ContextPtr ctx, ConnPtr conn,
                                                SessionIDGenerator generator)>;

struct ClientConfig {
  int version = 0;
  std::string password;
  adapter::Socksaddr server;
  adapter::DialerPtr dialer;
  // Version 3: also refuse a server whose handshake is TLS 1.2 (it cannot prove itself then).
  bool strict_mode = false;
  HandshakeFunc tls_handshake;
  log::ContextLoggerPtr logger;
};

// The version 3 generator for `password`.
SessionIDGenerator NewSessionIDGenerator(std::string password);

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  // The data connection to the server; on failure the TCP connection is closed.
  kit::async::Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx);

 private:
  ClientConfig config_;
};

// Fails "unknown protocol version: " and the number for a version outside 1 to 3.
kit::Result<std::shared_ptr<Client>> NewClient(ClientConfig config);

// The stream a dial's handshake runs over (exposed for tests and fuzzing): it reads whole
// records only as the TLS client asks for them and, in version 3, unscrambles the site's
// application data; what it learnt; and the data connection that follows on the same stream.
struct HandshakeResult {
  bool have_server_random = false;
  bool tls13 = false;
  bool authorized = false;
};
class HandshakeStream : public kit::net::Conn {
 public:
  virtual HandshakeResult Outcome() const = 0;
  // From now on this stream passes nothing on and its Close leaves the TCP connection open.
  // The raw stream itself in version 1; null in version 3 without a ServerHello.
  virtual ConnPtr TakeDataConn() = 0;
};
std::shared_ptr<HandshakeStream> NewHandshakeStream(ConnPtr raw, int version,
                                                    std::string password);

}  // namespace pelorix::transport::shadowtls
