// Encrypted Client Hello settings: the client's configuration list ("ECH CONFIGS" PEM, or the
// DNS HTTPS record of the server name), and the server's keys ("ECH KEYS" PEM).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/option/tls.h"

namespace pelorix::common::tls {

using adapter::ContextPtr;

// The body of the first PEM block of `text`, which must be of type "ECH CONFIGS" and followed
// by nothing; else "invalid ECH configs pem".
kit::Result<std::vector<uint8_t>> ParseECHConfigsPem(const std::string& text);

struct ECHKey {
  std::vector<uint8_t> private_key;
  std::vector<uint8_t> config;
};
// "ECH KEYS" PEM: the first block must be of that type (what follows is ignored).
kit::Result<std::vector<ECHKey>> ParseECHKeys(const std::string& text);
// The block's body: entries of a 2-byte-length private key and a 2-byte-length config.
kit::Result<std::vector<ECHKey>> UnmarshalECHKeys(std::span<const uint8_t> body);

// The server's keys from its "ech" options; returns the key file to watch ("" when inline).
kit::Result<std::string> LoadECHServerKeys(const ContextPtr& ctx,
                                           const option::InboundECHOptions& options,
                                           std::vector<ECHKey>& keys);

// A client's list: fixed from the options, or fetched from DNS and kept for the record's TTL.
// Retry configurations a server sends when it declines replace the list for later handshakes.
class ECHClientState {
 public:
  // Null when "ech" is not enabled.
  static kit::Result<std::shared_ptr<ECHClientState>> New(const ContextPtr& ctx,
                                                          const option::OutboundTLSOptions& options);
  // A copy with the same list and cache times.
  std::shared_ptr<ECHClientState> Clone() const;

  // The list to offer for `server_name`, fetched first when none is fresh.
  kit::async::Task<kit::Result<std::vector<uint8_t>>> List(ContextPtr ctx, std::string server_name);
  void SetRetryConfigs(std::span<const uint8_t> list);

  struct Cache {
    std::vector<uint8_t> list;
    std::chrono::seconds ttl{0};
    std::chrono::steady_clock::time_point updated;
    bool fixed = false;
  };

 private:
  std::weak_ptr<adapter::DNSRouter> dns_;  // the instance owns it
  mutable std::mutex mu_;  // guards cache_, never held across a wait
  Cache cache_;
};

}  // namespace pelorix::common::tls
