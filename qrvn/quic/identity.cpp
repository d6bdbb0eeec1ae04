/*
 * Refuses at the first check that fails, in the order protocol and chain length, key, dates, so an
 * expired certificate with the wrong key is reported as a key mismatch. Every refusal goes through
 * one helper that puts the reason both in the message and in a typed payload. The two predicates
 * at the end look for that payload, so callers tell refusals apart by type and not by text.
 */
#include "qrvn/quic/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "qrvn/v2/client.h"

namespace qrvn::quic {

namespace {

kit::Status Refuse(const char* reason) {
  return kit::Fail(kit::Error::WithPayload(reason, ServerIdentityError{reason}));
}

// The certificate time as seconds since the Unix epoch, or none when it does not parse.
std::optional<int64_t> Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm takes the fields as UTC, which is what ASN1_TIME_to_tm yields; mktime would shift the
  // dates by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

kit::Status CheckServerIdentity(const std::vector<std::vector<uint8_t>>& chain,
                                std::string_view negotiated_alpn,
                                const std::vector<std::string>& offered_alpn,
                                std::span<const uint8_t> server_key,
                                std::chrono::system_clock::time_point now) {
  if (std::find(offered_alpn.begin(), offered_alpn.end(), negotiated_alpn) == offered_alpn.end() ||
      chain.size() != 1) {
    return Refuse(kReasonTlsProfile);
  }
  const unsigned char* p = chain[0].data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())), X509_free);
  // Borrowed from `cert`, so it is not freed here. A certificate that does not parse leaves it
  // null and is refused below with the key reason.
  EVP_PKEY* pub = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  std::array<uint8_t, 32> raw{};
  size_t len = raw.size();
  // Both lengths are checked before CRYPTO_memcmp, which reads 32 bytes from each side whatever
  // the spans hold; a pinned key of another length is thus a refusal, not an out-of-bounds read.
  if (!pub || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(pub, raw.data(), &len) != 1 || len != 32 ||
      server_key.size() != 32 || CRYPTO_memcmp(raw.data(), server_key.data(), 32) != 0) {
    return Refuse(kReasonKey);
  }
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto not_before = Seconds(X509_get0_notBefore(cert.get()));
  const auto not_after = Seconds(X509_get0_notAfter(cert.get()));
  // Both ends are inclusive, in whole seconds: a certificate that starts in this very second
  // passes.
  if (!not_before || !not_after || t < *not_before || t > *not_after) {
    return Refuse(kReasonValidity);
  }
  return kit::Ok();
}

bool IsServerIdentityError(const kit::Error& err) {
  return kit::As<ServerIdentityError>(err) != nullptr;
}

bool IsRejected(const kit::Error& err) {
  return qrvn::v2::IsRejected(err) || kit::As<ServerIdentityError>(err) != nullptr;
}

}  // namespace qrvn::quic
