#include "pelorix/protocol/ssh/keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

#include "kit/text/base64.h"

namespace pelorix::protocol::ssh {

namespace {

constexpr std::array<std::string_view, 9> kKeyTypes = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "ssh-dss",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ssh-ed448",
};

bool IsKeyType(std::string_view s) {
  for (auto t : kKeyTypes) {
    if (s == t) return true;
  }
  return false;
}

// The next blank-separated field of `s`; an options field may hold quoted blanks.
std::string_view NextField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t start = i;
  bool quoted = false;
  while (i < s.size()) {
    if (s[i] == '"' && (i == start || s[i - 1] != '\\')) quoted = !quoted;
    if (!quoted && (s[i] == ' ' || s[i] == '\t')) break;
    ++i;
  }
  std::string_view field = s.substr(start, i - start);
  s.remove_prefix(i);
  return field;
}

// The first length-prefixed string of an SSH wire encoding.
bool ReadString(std::string_view& in, std::string_view& out) {
  if (in.size() < 4) return false;
  const uint32_t n = (uint32_t(uint8_t(in[0])) << 24) | (uint32_t(uint8_t(in[1])) << 16) |
                     (uint32_t(uint8_t(in[2])) << 8) | uint32_t(uint8_t(in[3]));
  if (in.size() - 4 < n) return false;
  out = in.substr(4, n);
  in.remove_prefix(4 + n);
  return true;
}

kit::Result<PublicKey> FromFields(std::string_view type, std::string_view b64) {
  auto blob = kit::text::base64::Std.Decode(b64);
  if (!blob) return kit::Fail(kit::Error("ssh: " + blob.error().Message()));
  std::string_view rest(*blob);
  std::string_view inner;
  if (!ReadString(rest, inner)) return kit::Fail("ssh: short read");
  if (inner != type) return kit::Fail(kit::Error("ssh: key type mismatch: " + std::string(type)));
  return PublicKey{std::string(type), std::move(*blob)};
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

kit::Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string_view rest = line;
  // "type base64 ..." or "options type base64 ...".
  for (int field = 0; field < 2; ++field) {
    std::string_view f = NextField(rest);
    if (f.empty()) break;
    if (IsKeyType(f)) {
      std::string_view b64 = NextField(rest);
      if (b64.empty()) break;
      return FromFields(f, b64);
    }
  }
  return kit::Fail("ssh: no key found");
}

std::string Describe(const PublicKey& key) {
  return key.type + " " + kit::text::base64::Std.Encode(key.blob);
}

kit::Status CheckPrivateKey(std::string_view pem, std::string_view passphrase) {
  const size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return kit::Fail("ssh: no key found");
  const size_t label_end = pem.find("-----", begin + 11);
  if (label_end == std::string_view::npos) return kit::Fail("ssh: no key found");
  const std::string_view label = pem.substr(begin + 11, label_end - begin - 11);
  if (label == "OPENSSH PRIVATE KEY") {
    const size_t body = pem.find('\n', label_end);
    const size_t end = pem.find("-----END", label_end);
    if (body == std::string_view::npos || end == std::string_view::npos || end < body) {
      return kit::Fail("ssh: no key found");
    }
    std::string b64;
    for (char c : pem.substr(body, end - body)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
    }
    auto raw = kit::text::base64::Std.Decode(b64);
    if (!raw) return kit::Fail(kit::Error("ssh: " + raw.error().Message()));
    static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    std::string_view in(*raw);
    if (!in.starts_with(kMagic)) return kit::Fail("ssh: invalid openssh private key format");
    in.remove_prefix(kMagic.size());
    std::string_view cipher;
    if (!ReadString(in, cipher)) return kit::Fail("ssh: invalid openssh private key format");
    if (cipher != "none" && passphrase.empty()) {
      return kit::Fail("ssh: this private key is passphrase protected");
    }
    return kit::Ok();
  }
  if (!label.ends_with("PRIVATE KEY")) return kit::Fail("ssh: no key found");
  const bool encrypted = label == "ENCRYPTED PRIVATE KEY" ||
                         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
  if (encrypted && passphrase.empty()) {
    return kit::Fail("ssh: this private key is passphrase protected");
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::string pass(passphrase);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass.empty() ? nullptr : pass.data()));
  if (!key) {
    return kit::Fail(encrypted ? "x509: decryption password incorrect"
                               : "ssh: unsupported or malformed private key");
  }
  return kit::Ok();
}

std::string RandomClientVersion(std::mt19937_64& random) {
  if (std::uniform_int_distribution<int>(0, 1)(random) == 0) {
    return "SSH-2.0-OpenSSH_7." + std::to_string(std::uniform_int_distribution<int>(0, 9)(random));
  }
  return "SSH-2.0-OpenSSH_8." + std::to_string(std::uniform_int_distribution<int>(0, 8)(random));
}

}  // namespace pelorix::protocol::ssh
