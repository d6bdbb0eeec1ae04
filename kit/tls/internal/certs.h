// Certificate handling of the TLS engine: chain and name checks through an X509_STORE, the
// leaf's public key, and decompression of compressed Certificate messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/tls/internal/crypto.h"

typedef struct x509_store_st X509_STORE;

namespace kit::tls::internal {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key of a DER certificate.
Result<PkeyPtr> LeafKey(ByteView der);

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool IsIpLiteral(const std::string& host);

// Verifies `chain` (DER, leaf first) up to a root of `roots` (the system's when null) at
// `now`, for a TLS server named `name` (a DNS name or an IP literal).
Status VerifyChain(const std::vector<Bytes>& chain, X509_STORE* roots, const std::string& name,
                   std::chrono::system_clock::time_point now);

// Decompresses a certificate message body (RFC 8879): 1 zlib, 2 brotli, 3 zstd.
Result<Bytes> Decompress(uint16_t algorithm, ByteView data, size_t expected_length);

}  // namespace kit::tls::internal
