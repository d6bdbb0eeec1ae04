// The settings of a QRVN-V1 client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kit/async/context.h"
#include "kit/base/bytes.h"
#include "kit/net/conn.h"
#include "qrvn/crypto.h"

namespace qrvn {

// Opens the TCP connection (network "tcp", address "host:port").
using DialFunc = std::function<kit::async::Task<kit::Result<kit::net::ConnPtr>>(
    kit::async::ContextPtr ctx, std::string network, std::string address)>;

struct Config {
  std::string server;   // "host:port"
  std::string host;     // address written into the disguise; "" = host part of `server`
  int32_t protocol = 0;  // disguise protocol number; 0 = 769
  std::string username;  // disguise player name; "" = derived from the device identifier
  Bytes server_key;      // the server's static X25519 public key, 32 bytes
  std::array<uint8_t, 16> device_id{};
  // The device proof's key. Never formatted into an error or a log line.
  kit::SecureBuffer device_secret;
  DialFunc dial;  // none: plain TCP
  std::chrono::nanoseconds handshake_timeout{0};  // 0: 15 s
  bool disable_cover = false;
  std::chrono::nanoseconds idle_timeout{0};  // 0: 45 s

  Config() = default;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;
  // An explicit copy (the secret is not copied implicitly).
  Config Clone() const {
    Config c;
    c.server = server;
    c.host = host;
    c.protocol = protocol;
    c.username = username;
    c.server_key = server_key;
    c.device_id = device_id;
    c.device_secret = device_secret.Clone();
    c.dial = dial;
    c.handshake_timeout = handshake_timeout;
    c.disable_cover = disable_cover;
    c.idle_timeout = idle_timeout;
    return c;
  }
};

}  // namespace qrvn
