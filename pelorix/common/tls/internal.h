// Pieces the files of the TLS clients and server share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/tls/client.h"
#include "pelorix/common/tls/client.h"

typedef struct x509_store_st X509_STORE;

namespace pelorix::common::tls {

// The pool of the configured certificates ("certificate", else "certificate_path"); null when
// none is configured.
kit::Result<std::shared_ptr<X509_STORE>> LoadCertificatePool(
    const option::OutboundTLSOptions& options);

using PeerCertificateCheck =
    std::function<kit::Status(const std::vector<std::vector<uint8_t>>& chain)>;
// The check of "pinned_chain_sha256" and "pinned_certificate_sha256" over the server's chain
// (DER, leaf first); an empty function when no pin is set. Fails on a pin that is no SHA-256.
kit::Result<PeerCertificateCheck> PinCheck(const option::OutboundTLSOptions& options);

// The client certificate and its key as PEM ("client_certificate" and "client_key", else their
// files); both empty when none is set.
kit::Result<std::pair<std::string, std::string>> LoadClientCertificate(
    const option::OutboundTLSOptions& options);

struct FragmentOptions {
  bool fragment = false;
  bool record_fragment = false;
  std::chrono::nanoseconds fallback_delay{0};
};
// `conn` wrapped by the ClientHello fragmenter when the options ask for it.
ConnPtr WrapFragment(ConnPtr conn, const ContextPtr& ctx, const FragmentOptions& f);

// The numbers of cipher suites named as the standard library names its secure ones; fails
// "unknown cipher_suite: " and the name for any other name.
kit::Result<std::vector<uint16_t>> CipherSuiteIds(const std::vector<std::string>& names);

// The engine configuration of a fingerprinted client; null for any other configuration.
const kit::tls::ClientConfig* UTLSEngineConfig(const Config& config);

// The lines joined with "\n" (a PEM text given as a list of lines).
inline std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace pelorix::common::tls
