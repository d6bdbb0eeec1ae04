// The key and identification texts of the "ssh" outbound: host keys in the authorized-keys line
// form, private keys checked before the first connection, and the client's identification string.
#pragma once

#include <random>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace pelorix::protocol::ssh {

// A public key: its type name ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...) and its wire
// encoding (the bytes the server presents in its key exchange).
struct PublicKey {
  std::string type;
  std::string blob;
  bool operator==(const PublicKey&) const = default;
};

// Parses "[options] type base64 [comment]". Errors begin "ssh: ".
kit::Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// "<type> <base64 of the wire encoding>", as the log and the mismatch error show a key.
std::string Describe(const PublicKey& key);

// Checks a PEM private key (OpenSSH, PKCS#1, SEC1 or PKCS#8) far enough that a key the SSH
// library cannot use is refused at construction, not at the first dial: the armour, and for an
// encrypted key that a passphrase is given (and for PEM keys, that it decrypts the key).
kit::Status CheckPrivateKey(std::string_view pem, std::string_view passphrase);

// An identification string like the common OpenSSH releases send: "SSH-2.0-OpenSSH_7.N" (N from
// 0 to 9) or "SSH-2.0-OpenSSH_8.N" (N from 0 to 8), each family with even odds.
std::string RandomClientVersion(std::mt19937_64& random);

}  // namespace pelorix::protocol::ssh
