// One SSH client connection over any stream, on one event loop (its home): the protocol engine
// (engine.h) driven by coroutines that read the stream into it, write what it seals and run its
// timers. Forwarded channels are connections usable from any loop; their calls hop to the home
// loop and back, except a read from another loop that finds data already arrived.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"
#include "pelorix/protocol/ssh/keys.h"

namespace pelorix::protocol::ssh {

struct SessionConfig {
  std::string user;
  // Authentication methods, tried in this order: the password (when not empty), then the
  // private key (PEM text, when not empty).
  std::string password;
  std::string private_key;
  std::string passphrase;
  // The server must present one of these keys; with none, `accept_any_host_key` must be set.
  std::vector<PublicKey> host_keys;
  bool accept_any_host_key = false;
  // Comma-separated host key algorithms in preference order; empty: every one we know.
  // "ssh-rsa" stands for the RSA key type: it offers rsa-sha2-512 and rsa-sha2-256 before SHA-1.
  std::string host_key_algorithms;
  // The identification string sent ("SSH-2.0-...").
  std::string client_version;
};

class Session {
 public:
  virtual ~Session() = default;
  // Opens a "direct-tcpip" channel to host:port. Callable from any loop.
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenChannel(std::string host,
                                                                       uint16_t port) = 0;
  // False once the connection under the session has ended; such a session is never reused.
  virtual bool Alive() const = 0;
  // Ends the session and its channels. Any thread.
  virtual void Close() = 0;
  // The key the server presented.
  virtual const PublicKey& ServerKey() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Runs the SSH handshake, the host key check and authentication over `conn`, on the calling
// coroutine's loop, which becomes the session's home. Fails by `deadline` at the latest. Errors
// read "ssh: handshake failed: <reason>"; the connection is closed on failure.
kit::async::Task<kit::Result<SessionPtr>> Handshake(kit::net::ConnPtr conn, SessionConfig config,
                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace pelorix::protocol::ssh
