// The settings shared by QRVN-V2 and the versions built on it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "kit/base/bytes.h"
#include "qrvn/internal/raknet/dialer.h"

namespace qrvn::v2 {

struct Config {
  std::string alpn;             // the QUIC-based versions' application protocol
  bool skip_discovery = false;  // the QUIC-based versions' discovery step
  bool reliable_dns = false;    // the QUIC-based versions' DNS over a stream
  // Receives RakNet's error lines; none: discarded.
  std::function<void(const std::string&)> logger;
  bool disable_window_upgrade = false;
  std::string server;               // "host:port"
  std::vector<uint8_t> server_key;  // the server's Ed25519 public key, 32 bytes (the TLS pin)
  std::array<uint8_t, 16> device_id{};
  // The device proof's key. Never formatted into an error or a log line.
  kit::SecureBuffer device_secret;
  raknet::UdpDialFunc dial;                       // none: a plain connected UDP socket
  std::chrono::nanoseconds handshake_timeout{0};  // 0: 15 s; negative is refused

  Config() = default;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;
  Config Clone() const {
    Config c;
    c.alpn = alpn;
    c.skip_discovery = skip_discovery;
    c.reliable_dns = reliable_dns;
    c.logger = logger;
    c.disable_window_upgrade = disable_window_upgrade;
    c.server = server;
    c.server_key = server_key;
    c.device_id = device_id;
    c.device_secret = device_secret.Clone();
    c.dial = dial;
    c.handshake_timeout = handshake_timeout;
    return c;
  }
};

}  // namespace qrvn::v2
