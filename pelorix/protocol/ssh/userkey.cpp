#include "pelorix/protocol/ssh/userkey.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <mutex>
#include <optional>

#include "kit/text/base64.h"
#include "pelorix/protocol/ssh/wire.h"

namespace pelorix::protocol::ssh {

using kit::Fail;

namespace {

const uint8_t* KeyBytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

BnPtr ToBn(std::string_view magnitude) {
  return BnPtr(BN_bin2bn(KeyBytes(magnitude), static_cast<int>(magnitude.size()), nullptr));
}

std::string FromBn(const BIGNUM* bn) {
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
    (void)EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return key;
}

const char* GroupOfCurve(std::string_view curve) {
  if (curve == "nistp256") return "P-256";
  if (curve == "nistp384") return "P-384";
  if (curve == "nistp521") return "P-521";
  return nullptr;
}

std::string_view CurveOfGroup(std::string_view group) {
  if (group == "prime256v1" || group == "P-256") return "nistp256";
  if (group == "secp384r1" || group == "P-384") return "nistp384";
  if (group == "secp521r1" || group == "P-521") return "nistp521";
  return {};
}

// The private section of an unencrypted OpenSSH key: one key after the two check words.
EVP_PKEY* FromOpensshSection(std::string_view section) {
  WireReader r(section);
  const uint32_t check1 = r.U32();
  const uint32_t check2 = r.U32();
  const std::string_view type = r.String();
  if (!r.ok() || check1 != check2) return nullptr;
  if (type == "ssh-ed25519") {
    (void)r.String();
    const std::string_view priv = r.String();
    if (!r.ok() || priv.size() != 64) return nullptr;
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, KeyBytes(priv), 32);
  }
  if (type.starts_with("ecdsa-sha2-")) {
    const std::string_view curve = r.String();
    const std::string_view point = r.String();
    BnPtr d = ToBn(r.Mpint());
    const char* group = GroupOfCurve(curve);
    if (!r.ok() || !group || !d) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
      OSSL_PARAM_BLD_free(bld);
      return nullptr;
    }
    return FromParams("EC", bld);
  }
  if (type == "ssh-rsa") {
    BnPtr n = ToBn(r.Mpint()), e = ToBn(r.Mpint()), d = ToBn(r.Mpint());
    BnPtr iqmp = ToBn(r.Mpint()), p = ToBn(r.Mpint()), q = ToBn(r.Mpint());
    if (!r.ok() || !n || !e || !d || !iqmp || !p || !q) return nullptr;
    // The CRT exponents, which the format leaves out: d mod (p-1), d mod (q-1).
    BnPtr dmp1(BN_new()), dmq1(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    BN_CTX* bnctx = BN_CTX_new();
    const bool ok = dmp1 && dmq1 && p1 && q1 && bnctx && BN_sub_word(p1.get(), 1) &&
                    BN_sub_word(q1.get(), 1) && BN_mod(dmp1.get(), d.get(), p1.get(), bnctx) &&
                    BN_mod(dmq1.get(), d.get(), q1.get(), bnctx);
    BN_CTX_free(bnctx);
    if (!ok) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
      OSSL_PARAM_BLD_free(bld);
      return nullptr;
    }
    return FromParams("RSA", bld);
  }
  return nullptr;
}

// Copies of its parts: views into the decoded text would not survive the move out of the
// reader (a moved string need not keep its buffer).
struct OpensshKey {
  std::string cipher;
  std::string section;
};

// The armour and header of the OpenSSH format; nothing when the text is not one.
std::optional<OpensshKey> ReadOpenssh(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t end = text.find("-----END", begin + kBegin.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  auto raw = kit::text::base64::Std.Decode(b64);
  if (!raw) return std::nullopt;
  OpensshKey out;
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  std::string_view in(*raw);
  if (!in.starts_with(kMagic)) return std::nullopt;
  WireReader r(in.substr(kMagic.size()));
  out.cipher = std::string(r.String());
  (void)r.String();  // the key derivation
  (void)r.String();  // its options
  const uint32_t keys = r.U32();
  (void)r.String();  // the public key
  out.section = std::string(r.String());
  if (!r.ok() || keys != 1) return std::nullopt;
  return out;
}

// An encrypted OpenSSH key through the SSH library, which knows its bcrypt key derivation:
// decrypted, then written out again without a passphrase.
kit::Result<std::string> DecryptWithLibrary(std::string_view text, std::string_view passphrase) {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  const std::string pem(text);
  const std::string pass(passphrase);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), pass.c_str(), nullptr, nullptr, &key) != SSH_OK ||
      !key) {
    if (key) ssh_key_free(key);
    return Fail("x509: decryption password incorrect");
  }
  char* plain = nullptr;
  const int rc = ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &plain);
  ssh_key_free(key);
  if (rc != SSH_OK || !plain) return Fail("ssh: cannot use the private key");
  std::string out(plain);
  ssh_string_free_char(plain);
  return out;
}

}  // namespace

struct UserKeyMaker {
  static kit::Result<std::shared_ptr<const UserKey>> Make(EVP_PKEY* pkey) {
    std::shared_ptr<UserKey> k(new UserKey);
    k->key_ = pkey;
    std::string& blob = k->blob_;
    WireWriter w(blob);
    switch (EVP_PKEY_get_base_id(pkey)) {
      case EVP_PKEY_ED25519: {
        uint8_t pub[32];
        size_t len = sizeof pub;
        if (EVP_PKEY_get_raw_public_key(pkey, pub, &len) != 1) break;
        k->type_ = "ssh-ed25519";
        w.String(k->type_).String(std::string_view(reinterpret_cast<char*>(pub), len));
        return k;
      }
      case EVP_PKEY_EC: {
        char group[64];
        uint8_t point[133];
        size_t glen = 0, plen = 0;
        if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           &glen) != 1 ||
            EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                            sizeof point, &plen) != 1) {
          break;
        }
        const std::string_view curve = CurveOfGroup(std::string_view(group, glen));
        if (curve.empty()) break;
        k->type_ = "ecdsa-sha2-" + std::string(curve);
        w.String(k->type_).String(curve).String(
            std::string_view(reinterpret_cast<char*>(point), plen));
        return k;
      }
      case EVP_PKEY_RSA: {
        BIGNUM *n = nullptr, *e = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
          BN_free(n);
          BN_free(e);
          break;
        }
        k->type_ = "ssh-rsa";
        w.String(k->type_).Mpint(FromBn(e)).Mpint(FromBn(n));
        BN_free(n);
        BN_free(e);
        return k;
      }
      default:
        break;
    }
    return Fail("ssh: unsupported or malformed private key");
  }
};

UserKey::~UserKey() { EVP_PKEY_free(key_); }

kit::Result<std::shared_ptr<const UserKey>> UserKey::Load(std::string_view text,
                                                          std::string_view passphrase) {
  if (auto openssh = ReadOpenssh(text)) {
    if (openssh->cipher != "none") {
      if (passphrase.empty()) return Fail("ssh: this private key is passphrase protected");
      KIT_ASSIGN_OR_RETURN(std::string plain, DecryptWithLibrary(text, passphrase));
      if (auto again = ReadOpenssh(plain); again && again->cipher != "none") {
        return Fail("ssh: cannot use the private key");
      }
      return Load(plain, "");
    }
    EVP_PKEY* key = FromOpensshSection(openssh->section);
    if (!key) return Fail("ssh: unsupported or malformed private key");
    return UserKeyMaker::Make(key);
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  std::string pass(passphrase);
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass.empty() ? nullptr : pass.data())
          : nullptr;
  BIO_free(bio);
  if (!key) return Fail("ssh: unsupported or malformed private key");
  return UserKeyMaker::Make(key);
}

std::string UserKey::Algorithm(std::string_view server_sig_algs) const {
  if (type_ != "ssh-rsa") return type_;
  if (!server_sig_algs.empty() && !NameListHas(server_sig_algs, "rsa-sha2-512") &&
      NameListHas(server_sig_algs, "rsa-sha2-256")) {
    return "rsa-sha2-256";
  }
  return "rsa-sha2-512";
}

kit::Result<std::string> UserKey::Sign(std::string_view algorithm, std::string_view data) const {
  const EVP_MD* md = nullptr;
  if (type_ == "ssh-rsa") {
    md = algorithm == "rsa-sha2-256" ? EVP_sha256() : EVP_sha512();
  } else if (type_ == "ecdsa-sha2-nistp256") {
    md = EVP_sha256();
  } else if (type_ == "ecdsa-sha2-nistp384") {
    md = EVP_sha384();
  } else if (type_ == "ecdsa-sha2-nistp521") {
    md = EVP_sha512();
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, KeyBytes(data), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, KeyBytes(data),
                        data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail("ssh: cannot sign with the private key");
  std::string out;
  WireWriter w(out);
  w.String(algorithm);
  if (type_.starts_with("ecdsa-")) {
    const unsigned char* p = KeyBytes(sig);
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) return Fail("ssh: cannot sign with the private key");
    std::string rs;
    WireWriter(rs).Mpint(FromBn(ECDSA_SIG_get0_r(es))).Mpint(FromBn(ECDSA_SIG_get0_s(es)));
    ECDSA_SIG_free(es);
    w.String(rs);
  } else {
    w.String(sig);
  }
  return out;
}

}  // namespace pelorix::protocol::ssh
