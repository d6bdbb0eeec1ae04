// The client's private key for public-key authentication: read from its text (the OpenSSH format,
// PKCS#1, SEC1 or PKCS#8, encrypted or not) and used to sign the authentication request.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace pelorix::protocol::ssh {

class UserKey {
 public:
  // Reads a key. Decrypting one protected by a passphrase runs its key derivation, which takes a
  // long while (by design): call it off the loops.
  static kit::Result<std::shared_ptr<const UserKey>> Load(std::string_view text,
                                                          std::string_view passphrase);
  ~UserKey();
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;

  // "ssh-ed25519", "ecdsa-sha2-nistp256" (384, 521) or "ssh-rsa".
  const std::string& Type() const { return type_; }
  // The public key's wire encoding.
  const std::string& PublicBlob() const { return blob_; }
  // The signature algorithm to use with a server that accepts `server_sig_algs` (its ext-info
  // list; empty when it sent none): RSA keys sign with SHA-2, SHA-512 unless only SHA-256 is
  // accepted.
  std::string Algorithm(std::string_view server_sig_algs) const;
  // A signature in its wire form (algorithm name, then the signature) over `data`.
  kit::Result<std::string> Sign(std::string_view algorithm, std::string_view data) const;

 private:
  UserKey() = default;
  EVP_PKEY* key_ = nullptr;
  std::string type_;
  std::string blob_;
  friend struct UserKeyMaker;
};

}  // namespace pelorix::protocol::ssh
