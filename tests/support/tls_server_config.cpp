/*
 * Turns PEM certificates and a private key into a TLS server configuration, storing the
 * certificates as DER in the order found and checking the key against the first. Loading from
 * files reads both and passes their text to the same parser; the self-made variant first writes
 * new certificates to a temporary folder and loads them from there.
 */
#include "tests/support/tls_server_config.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

#include "tests/support/test_certs.h"

namespace qv::testing {

namespace {

kit::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

kit::Result<std::shared_ptr<kit::tls::ServerConfig>> TlsServerConfigFromPem(
    std::string_view certificate_pem, std::string_view key_pem) {
  auto c = std::make_shared<kit::tls::ServerConfig>();
  BIO* bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  if (!bio) return kit::Fail("cannot read the certificate PEM");
  X509* leaf = nullptr;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free after the copy.
    const int n = i2d_X509(cert, &der);
    if (n > 0) c->certificate_chain.emplace_back(der, der + n);
    OPENSSL_free(der);
    // The first certificate is kept for the key check below; the others are freed once encoded.
    if (!leaf) {
      leaf = cert;
    } else {
      X509_free(cert);
    }
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM data reads as an error
  if (!leaf || c->certificate_chain.empty()) {
    X509_free(leaf);
    return kit::Fail("no certificate in the certificate PEM");
  }
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  const bool matches = key && X509_check_private_key(leaf, key) == 1;
  X509_free(leaf);
  ERR_clear_error();
  if (!key) return kit::Fail("no private key in the key PEM");
  // The configuration takes ownership before the mismatch is reported, so that the early return
  // frees the key as well.
  c->private_key.reset(key, EVP_PKEY_free);
  if (!matches) return kit::Fail("the private key is not the certificate's");
  return c;
}

kit::Result<std::shared_ptr<kit::tls::ServerConfig>> TlsServerConfigFromFiles(
    const std::string& certificate_path, const std::string& key_path) {
  KIT_ASSIGN_OR_RETURN(const std::string certificate, ReadWhole(certificate_path));
  KIT_ASSIGN_OR_RETURN(const std::string key, ReadWhole(key_path));
  return TlsServerConfigFromPem(certificate, key);
}

kit::Result<TestServerTls> MakeTestServerTls(const std::string& prefix, const std::string& san) {
  KIT_ASSIGN_OR_RETURN(TempDir dir, TempDir::Create(prefix));
  if (auto st = WriteTestCertificates(dir / "", san); !st) return kit::Fail(st.error());
  KIT_ASSIGN_OR_RETURN(auto config, TlsServerConfigFromFiles(dir / "srv.pem", dir / "srv.key"));
  // The folder travels with the configuration, so the CA file stays on disk for clients for as
  // long as the result lives.
  return TestServerTls{std::move(dir), std::move(config)};
}

}  // namespace qv::testing
