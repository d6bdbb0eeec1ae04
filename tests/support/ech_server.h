// A TLS 1.3 server for tests that accepts or rejects Encrypted Client Hello with a certificate
// of its own for the public name: it opens the outer hello with one of its keys (the engine's
// OpenEch) and shakes hands on the inner hello, confirming acceptance in its random; a hello it
// cannot open is answered on the outer hello for the public name, with its retry
// configurations. The handshakes are the TLS engine's server side.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/tls/server.h"

namespace qv::testing {

class EchServer {
 public:
  struct Key {
    std::vector<uint8_t> config;       // one ECHConfig (version, length, contents)
    std::vector<uint8_t> private_key;  // its X25519 HPKE private key
  };
  struct Options {
    std::vector<Key> keys;
    // The ECHConfigList sent when rejecting (none when empty).
    std::vector<uint8_t> retry_configs;
    // The certificate and key for the inner (real) names and for the public name.
    std::shared_ptr<const kit::tls::ServerConfig> inner;
    std::shared_ptr<const kit::tls::ServerConfig> outer;
  };

  // Listens on 127.0.0.1 (a free port) and serves on the global runtime. Each connection that
  // completes a handshake is answered with one line, "accepted <server name>" or "rejected",
  // and closed.
  static kit::Result<std::unique_ptr<EchServer>> Start(Options options);
  ~EchServer();
  uint16_t Port() const;
  // One entry per connection, in order of completion: "accepted <name>", "rejected", or the
  // error that ended it.
  std::vector<std::string> Outcomes() const;

  struct State;

 private:
  EchServer() = default;
  std::shared_ptr<State> state_;
};

// An ECHConfig for an X25519 public key with HKDF-SHA256 and AES-128-GCM, and a list of them.
std::vector<uint8_t> EchConfig(uint8_t config_id, const std::vector<uint8_t>& public_key,
                               const std::string& public_name);
std::vector<uint8_t> EchConfigList(const std::vector<std::vector<uint8_t>>& configs);

}  // namespace qv::testing
