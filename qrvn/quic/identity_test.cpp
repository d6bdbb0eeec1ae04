// The server identity check: certificates made here (Ed25519 and, for contrast, an EC key),
// with validity windows around a fixed time.
#include "qrvn/quic/identity.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qrvn/v2/client.h"

namespace qrvn::quic {
namespace {

using Der = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Owns the key pair; `raw` stays empty for a key that is not Ed25519.
struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  std::vector<uint8_t> raw;  // Ed25519 public key
};

// Only the Ed25519 branch fills `raw`, since the table passes `pinned.raw` alone to the check; the
// EC key serves just to sign a certificate.
Key NewKey(int type) {
  Key k;
  k.pkey.reset(type == EVP_PKEY_ED25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (type == EVP_PKEY_ED25519) {
    size_t len = 32;
    k.raw.resize(32);
    EVP_PKEY_get_raw_public_key(k.pkey.get(), k.raw.data(), &len);
  }
  return k;
}

// A self-signed certificate valid from `from` to `to` (seconds around the Unix time `at`).
Der Cert(const Key& k, int64_t at, int64_t from, int64_t to) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  // The offsets are added to `at` and not to the current time, so the certificates come out with
  // the same dates whenever the test runs.
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, static_cast<long>(from), &at);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, static_cast<long>(to), &at);
  X509_set_pubkey(x.get(), k.pkey.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qrvn"), -1, -1, 0);
  // Issuer and subject are the same name, as in any self-signed certificate.
  X509_set_issuer_name(x.get(), name);
  const bool ed = EVP_PKEY_get_id(k.pkey.get()) == EVP_PKEY_ED25519;
  // Ed25519 does its own hashing and OpenSSL refuses a separate digest for it, hence the null; the
  // EC key needs one.
  X509_sign(x.get(), k.pkey.get(), ed ? nullptr : EVP_sha256());
  unsigned char* out = nullptr;
  // With `out` null, i2d_X509 allocates the buffer itself and leaves `out` at its start; the bytes
  // are copied into `der` before the buffer is freed.
  const int n = i2d_X509(x.get(), &out);
  Der der(out, out + n);
  OPENSSL_free(out);
  return der;
}

TEST(ServerIdentity, Table) {
  const Key pinned = NewKey(EVP_PKEY_ED25519), other = NewKey(EVP_PKEY_ED25519),
            ec = NewKey(EVP_PKEY_EC);
  // A fixed time, also passed to the check as `now`, so no row depends on the machine's clock.
  const int64_t at = 1'800'000'000;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(at));
  const std::vector<std::string> offered = {"qrvn-v2-quic/2", "qrvn-v2-quic/1"};
  const Der good = Cert(pinned, at, -3600, 86400);
  struct Case {
    const char* name;
    std::vector<Der> chain;
    std::string alpn;
    const char* reason;  // null: accepted
  };
  // Each refused row passes the checks that come before the one it is meant to fail, so the reason
  // shows which check stopped it. "Valid from this second" has its start equal to `now` and tests
  // the inclusive lower end. The row with two certificates holds the right key and still fails,
  // because the chain length is checked before any certificate is parsed.
  const std::vector<Case> cases = {
      {"pinned key", {good}, "qrvn-v2-quic/2", nullptr},
      {"legacy protocol", {good}, "qrvn-v2-quic/1", nullptr},
      {"valid from this second", {Cert(pinned, at, 0, 10)}, "qrvn-v2-quic/2", nullptr},
      {"protocol not offered", {good}, "h3", kReasonTlsProfile},
      {"no protocol", {good}, "", kReasonTlsProfile},
      {"two certificates, the first matching", {good, good}, "qrvn-v2-quic/2", kReasonTlsProfile},
      {"no certificate", {}, "qrvn-v2-quic/2", kReasonTlsProfile},
      {"another key", {Cert(other, at, -3600, 86400)}, "qrvn-v2-quic/2", kReasonKey},
      {"not Ed25519", {Cert(ec, at, -3600, 86400)}, "qrvn-v2-quic/2", kReasonKey},
      {"not a certificate", {Der{0x30, 0x03, 1, 2, 3}}, "qrvn-v2-quic/2", kReasonKey},
      {"valid from tomorrow",
       {Cert(pinned, at, 86400, 2 * 86400)},
       "qrvn-v2-quic/2",
       kReasonValidity},
      {"expired yesterday",
       {Cert(pinned, at, -2 * 86400, -86400)},
       "qrvn-v2-quic/2",
       kReasonValidity},
  };
  for (const auto& c : cases) {
    auto st = CheckServerIdentity(c.chain, c.alpn, offered, pinned.raw, now);
    if (!c.reason) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Message());
      continue;
    }
    // Stops the test here if the check passed, since the lines below read the error.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.reason) << c.name;
    // The reason must be in the payload as well as in the message: IsRejected finds a server
    // refusal by its payload type.
    const auto* e = kit::As<ServerIdentityError>(st.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_TRUE(IsRejected(st.error())) << c.name;
  }
}

TEST(ServerIdentity, BothKindsOfRejection) {
  EXPECT_TRUE(IsRejected(qrvn::v2::ErrAuthenticationRejected));
  // Wrapping adds context to the error and must not hide the rejection; a plain timeout, below,
  // must not count as one.
  EXPECT_TRUE(IsRejected(kit::Wrapf(qrvn::v2::ErrAuthenticationRejected, "session")));
  EXPECT_FALSE(IsRejected(kit::ErrTimeout));
}

}  // namespace
}  // namespace qrvn::quic
