/*
 * Turns inbound TLS options into a server configuration that performs handshakes and can be
 * changed while in use. Option text or files become Settings, from which an OpenSSL context is
 * built and, when there are ECH keys, an engine configuration too. A handshake takes a snapshot of
 * both and runs on the engine if there is one. File changes and new protocol lists rebuild from a
 * changed copy of the settings and swap the results in together under one lock. Without a
 * certificate, insecure servers get self-signed ones, generated per requested name and cached.
 */
#include "pelorix/common/tls/server.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "kit/http/tls_client.h"
#include "kit/tls/server.h"
#include "pelorix/common/badtls/read_wait.h"
#include "pelorix/common/certificate/watcher.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/common/tls/ech.h"
#include "pelorix/common/tls/internal.h"
#include "pelorix/common/tls/reality.h"

namespace pelorix::common::tls {

namespace {

using kit::async::Task;
using Clock = std::chrono::system_clock;

// Drains the calling thread's OpenSSL queue, oldest error first, so a second call in a row gives
// "unknown error". Functions that report through it clear the queue on entry; otherwise errors
// left by earlier work on the thread would appear in their message.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

kit::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Fail(kit::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return kit::Fail(kit::Errorf("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate chain (leaf first) and its private key, parsed.
struct KeyPair {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// The PEM readers skip blocks of other types, so one combined text can be passed as both
// arguments. Certificates must come leaf first, because only the first is compared with the key.
kit::Result<KeyPair> ParseKeyPair(const std::string& certificate_pem, const std::string& key_pem) {
  ERR_clear_error();
  KeyPair out;
  BIO* bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.chain.emplace_back(cert, X509_free);
  }
  BIO_free(bio);
  // The loop above ends on a null return, which leaves an error queued even at a normal end of
  // input. Clearing it keeps it out of later messages.
  ERR_clear_error();
  if (out.chain.empty()) return kit::Fail("tls: failed to find any PEM data in certificate input");
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) {
    ERR_clear_error();
    return kit::Fail("tls: failed to find any PEM data in key input");
  }
  // Ownership moves to the result before the match check, so a mismatch frees the key on return.
  out.key.reset(key, EVP_PKEY_free);
  if (X509_check_private_key(out.chain[0].get(), key) != 1) {
    ERR_clear_error();
    return kit::Fail("tls: private key does not match public key");
  }
  return out;
}

// Certificates made for insecure servers without one: one per server name, remade when it
// nears its end. Bounded: the whole cache is dropped when it fills.
class GeneratedCache {
 public:
  // Holds the lock while generating, so simultaneous handshakes for one name make a single
  // certificate and the later ones reuse it; handshakes for other names wait too. An entry made at
  // 12:00 expires at 13:00 but is handed out only before 12:30, which leaves a client about half
  // an hour of validity at least.
  kit::Result<std::pair<std::shared_ptr<X509>, std::shared_ptr<EVP_PKEY>>> Get(
      const std::string& name) {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.made + std::chrono::minutes(30) > now) {
      return std::make_pair(it->second.cert, it->second.key);
    }
    KIT_ASSIGN_OR_RETURN(auto made,
                         GenerateCertificate("", "", now, name, now + std::chrono::hours(1)));
    KIT_ASSIGN_OR_RETURN(auto pair, ParseKeyPair(made.certificate_pem, made.key_pem));
    // Pairs handed out earlier survive the clearing, since callers hold their own shared
    // references.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[name] = Entry{now, pair.chain[0], pair.key};
    return std::make_pair(pair.chain[0], pair.key);
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  struct Entry {
    Clock::time_point made;
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// OpenSSL calls this during each handshake of a context without a fixed certificate; returning 0
// aborts the handshake. A client that sends no server name shares the entry for the empty name.
// The SSL object takes its own references, so the local pair may go away on return.
int GeneratedCertCallback(SSL* ssl, void* arg) {
  auto* cache = static_cast<GeneratedCache*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto got = cache->Get(sni ? sni : "");
  if (!got) return 0;
  if (SSL_use_certificate(ssl, got->first.get()) != 1 ||
      SSL_use_PrivateKey(ssl, got->second.get()) != 1) {
    return 0;
  }
  return 1;
}

// Runs only when the client offers ALPN; a client without it connects with no protocol chosen.
// With "h2, http/1.1" configured and "http/1.1, h2" offered, h2 is selected. No common protocol
// ends the handshake with an alert. The selected bytes point into the configured wire string,
// which must therefore outlive the call.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  // The server's order wins.
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Everything a published server context is built from.
struct Settings {
  std::string server_name;
  std::vector<std::string> alpn;
  // Zero in either version means unset: the minimum then becomes TLS 1.2 and the maximum stays at
  // OpenSSL's default.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  std::vector<std::string> cipher_suites;
  KeyPair pair;  // empty: certificates are generated
  // Copies of the settings share this cache, so certificates already generated survive a rebuild
  // of the context.
  std::shared_ptr<GeneratedCache> generated;
  // Encrypted Client Hello keys: when there are any, handshakes run on the TLS engine, which
  // opens ECH (OpenSSL cannot as a server).
  std::vector<ECHKey> ech_keys;
};

// What a published context keeps alive besides itself.
struct ContextExtras {
  std::string alpn_wire;
  std::shared_ptr<GeneratedCache> generated;
};

// Builds a complete context or returns an error, without touching anything already published. It
// is used both at creation and for each later change, so the checks on suites and protocols apply
// to both.
kit::Result<std::shared_ptr<SSL_CTX>> BuildContext(const Settings& s) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return kit::Fail(kit::Error("tls: cannot create context: " + OpenSslErrors()));
  auto extras = std::make_shared<ContextExtras>();
  // The deleter owns the extras because OpenSSL stores only raw pointers to the ALPN string and
  // the certificate cache. Whoever runs handshakes must hold this shared pointer while the
  // callbacks can still be called.
  std::shared_ptr<SSL_CTX> ctx(raw, [extras](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_min_proto_version(raw, s.min_version ? s.min_version : TLS1_2_VERSION);
  if (s.max_version) SSL_CTX_set_max_proto_version(raw, s.max_version);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!s.cipher_suites.empty()) {
    // OpenSSL configures TLS 1.3 suites through a separate call, and both calls take its own names
    // rather than the standard ones. TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 goes to the second
    // string as ECDHE-RSA-AES128-GCM-SHA256, while TLS_AES_128_GCM_SHA256 goes to the first
    // unchanged.
    std::string tls13, tls12;
    // This is the context's own default list, borrowed and not freed here. A suite that OpenSSL
    // does not enable by default is therefore reported as unknown. The lookups must finish before
    // the setters below replace the list.
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(raw);
    for (const auto& name : s.cipher_suites) {
      const SSL_CIPHER* found = nullptr;
      for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        const char* standard = SSL_CIPHER_standard_name(c);
        if (standard && name == standard) found = c;
      }
      if (!found) return kit::Fail(kit::Error("unknown cipher_suite: " + name));
      std::string& out =
          std::string_view(SSL_CIPHER_get_version(found)) == "TLSv1.3" ? tls13 : tls12;
      if (!out.empty()) out += ':';
      out += SSL_CIPHER_get_name(found);
    }
    // An empty TLS 1.3 string is accepted and switches those suites off, which is right when only
    // older ones were named. An empty TLS 1.2 list would be an error, so that call is skipped.
    if (SSL_CTX_set_ciphersuites(raw, tls13.c_str()) != 1 ||
        (!tls12.empty() && SSL_CTX_set_cipher_list(raw, tls12.c_str()) != 1)) {
      return kit::Fail(kit::Error("tls: cannot set the cipher suites: " + OpenSslErrors()));
    }
    // With only TLS 1.3 suites named, the default TLS 1.2 suites are still in the context, so the
    // minimum is raised to keep them from being negotiated. This overrides a lower configured
    // minimum.
    if (tls12.empty() && !s.max_version) SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
  }
  if (!s.alpn.empty()) {
    for (const auto& p : s.alpn) {
      // The wire form gives each name a one-byte length, which limits it to 1 to 255 bytes. The
      // list h2, http/1.1 becomes byte 2, "h2", byte 8, "http/1.1".
      if (p.empty() || p.size() > 255)
        return kit::Fail(kit::Errorf("tls: bad ALPN protocol {:?}", p));
      extras->alpn_wire += static_cast<char>(p.size());
      extras->alpn_wire += p;
    }
    SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, &extras->alpn_wire);
  }
  if (!s.pair.chain.empty()) {
    if (SSL_CTX_use_certificate(raw, s.pair.chain[0].get()) != 1 ||
        SSL_CTX_use_PrivateKey(raw, s.pair.key.get()) != 1) {
      return kit::Fail(kit::Error("tls: cannot use the key pair: " + OpenSslErrors()));
    }
    // Starts at 1 because the leaf was installed above. The add1 call takes a reference of its
    // own, so the settings keep theirs and can be used for the next rebuild.
    for (size_t i = 1; i < s.pair.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(raw, s.pair.chain[i].get()) != 1) {
        return kit::Fail(kit::Error("tls: cannot use the chain: " + OpenSslErrors()));
      }
    }
  } else if (s.generated) {
    extras->generated = s.generated;
    SSL_CTX_set_cert_cb(raw, GeneratedCertCallback, s.generated.get());
  }
  return ctx;
}

// The engine's configuration for a server with ECH keys: TLS 1.3 only, the certificate chain
// and key, the protocols and TLS 1.3 suites of the settings; clients sealed to another
// configuration are told the current ones.
kit::Result<std::shared_ptr<const kit::tls::ServerConfig>> BuildEngineConfig(const Settings& s) {
  // A null pointer here is success, and it is what makes Handshake choose OpenSSL.
  if (s.ech_keys.empty()) return std::shared_ptr<const kit::tls::ServerConfig>();
  if (s.max_version && s.max_version < TLS1_3_VERSION) {
    return kit::Fail("ECH server keys need TLS 1.3");
  }
  if (s.pair.chain.empty()) return kit::Fail("ECH server keys need a certificate");
  auto c = std::make_shared<kit::tls::ServerConfig>();
  for (const auto& cert : s.pair.chain) {
    // A null pointer makes i2d_X509 allocate the buffer, which is copied into the chain and then
    // freed with OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    if (n <= 0)
      return kit::Fail(kit::Error("tls: cannot encode the certificate: " + OpenSslErrors()));
    c->certificate_chain.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  c->private_key = s.pair.key;
  c->alpn = s.alpn;
  static const std::pair<const char*, uint16_t> kSuites13[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
  };
  // Keeps the configured order and passes over TLS 1.2 names without an error, since BuildContext
  // has already rejected unknown ones. Only a list with no TLS 1.3 suite at all is refused below.
  for (const auto& name : s.cipher_suites) {
    for (const auto& [known, id] : kSuites13) {
      if (name == known) c->cipher_suites.push_back(id);
    }
  }
  if (!s.cipher_suites.empty() && c->cipher_suites.empty()) {
    return kit::Fail("ECH server keys need a TLS 1.3 cipher suite");
  }
  std::vector<uint8_t> configs;
  for (const auto& k : s.ech_keys) {
    c->ech_keys.push_back(kit::tls::EchServerKey{k.config, k.private_key});
    configs.insert(configs.end(), k.config.begin(), k.config.end());
  }
  if (configs.size() > 0xffff) return kit::Fail("ECH server keys: too many configurations");
  // The configurations are joined behind a two-byte big-endian length, hence the 65535 limit
  // above. For 300 bytes of configurations the prefix is 0x01 0x2c and the whole value is 302
  // bytes.
  c->ech_retry_configs = {static_cast<uint8_t>(configs.size() >> 8),
                          static_cast<uint8_t>(configs.size())};
  c->ech_retry_configs.insert(c->ech_retry_configs.end(), configs.begin(), configs.end());
  return std::shared_ptr<const kit::tls::ServerConfig>(std::move(c));
}

// Must be owned by a shared_ptr, because Start takes a weak reference to itself. Handshakes,
// setters and file reloads may overlap; separate mutexes cover the published state, the reload
// texts and the watcher.
class STDServerConfig final : public ServerConfig,
                              public std::enable_shared_from_this<STDServerConfig> {
 public:
  STDServerConfig(log::ContextLoggerPtr logger, Settings settings, std::shared_ptr<SSL_CTX> ctx,
                  std::shared_ptr<const kit::tls::ServerConfig> engine)
      : logger_(std::move(logger)),
        settings_(std::move(settings)),
        ctx_(std::move(ctx)),
        engine_(std::move(engine)) {}
  ~STDServerConfig() override { (void)Close(); }

  // Filled in by NewSTDServer before the object is handed out. Afterwards the two texts are
  // changed only in CertificateUpdated, under reload_mu_. An empty path means that part is not
  // watched.
  std::string certificate, key, certificate_path, key_path, ech_key_path;

  std::string ServerName() const override {
    std::shared_lock lock(access_);
    return settings_.server_name;
  }
  std::vector<std::string> NextProtos() const override {
    std::shared_lock lock(access_);
    return settings_.alpn;
  }
  void SetServerName(std::string name) override {
    std::unique_lock lock(access_);
    settings_.server_name = std::move(name);  // it selects nothing in the context
  }
  // The protocols are baked into the context, so unlike the server name they need a rebuild. A
  // list that cannot be built, such as one with an empty name, leaves the previous list in force,
  // and NextProtos keeps returning that one.
  void SetNextProtos(std::vector<std::string> protos) override {
    (void)Publish([&](Settings& s) {
      s.alpn = std::move(protos);
      return kit::Ok();
    });
  }

  // Watches whichever source files are known. A watcher that cannot be created or started is only
  // logged: the server still works with what it has loaded, but does not pick up file changes.
  kit::Status Start() override {
    std::vector<std::string> paths;
    for (const auto* p : {&certificate_path, &key_path, &ech_key_path}) {
      if (!p->empty()) paths.push_back(*p);
    }
    if (paths.empty()) return kit::Ok();
    // The configuration owns the watcher, so a strong reference in the callback would form a cycle
    // and neither would be destroyed. Locking it keeps the configuration alive for the length of
    // one reload.
    std::weak_ptr<STDServerConfig> weak = weak_from_this();
    auto watcher = certificate::Watcher::New(paths, [weak](const std::string& path) {
      if (auto self = weak.lock()) {
        auto st = self->CertificateUpdated(path);
        if (!st) self->logger_->Error("reload certificate: ", st.error().Message());
      }
    });
    if (!watcher) {
      logger_->Warn("create fsnotify watcher: ", watcher.error().Message());
      return kit::Ok();
    }
    if (auto st = (*watcher)->Start(); !st) {
      logger_->Warn("start fsnotify watcher: ", st.error().Message());
      return kit::Ok();
    }
    std::lock_guard lock(watcher_mu_);
    watcher_ = std::move(*watcher);
    return kit::Ok();
  }

  // Takes the watcher out under the mutex and closes it after releasing it. A repeated call, such
  // as the one from the destructor, finds nothing and succeeds.
  kit::Status Close() override {
    std::unique_ptr<certificate::Watcher> w;
    {
      std::lock_guard lock(watcher_mu_);
      w = std::move(watcher_);
    }
    if (w) w->Close();
    return kit::Ok();
  }

  Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) override {
    std::shared_ptr<SSL_CTX> current;
    std::shared_ptr<const kit::tls::ServerConfig> engine;
    {
      std::shared_lock lock(access_);
      current = ctx_;
      engine = engine_;
    }
    if (engine) {
      co_return co_await kit::tls::ServerHandshake(std::move(ctx), std::move(conn), {}, {},
                                                   std::move(engine));
    }
    co_return co_await kit::http::TlsServerHandshake(std::move(ctx), std::move(current),
                                                     std::move(conn));
  }

  // Reloads what the changed path supplies; one path may supply ECH keys, certificate and key at
  // once. Reloads run one at a time, and the lock order is reload_mu_ first, then access_ inside
  // Publish.
  kit::Status CertificateUpdated(const std::string& path) {
    std::lock_guard reload(reload_mu_);
    if (path == ech_key_path) {
      auto text = ReadFile(path);
      if (!text) return kit::Fail(kit::Wrapf(text.error(), "reload ECH keys from {}", path));
      auto keys = ParseECHKeys(*text);
      // The text contains private keys, so it is wiped as soon as it is parsed, whether or not
      // parsing succeeded.
      OPENSSL_cleanse(text->data(), text->size());
      if (!keys) return kit::Fail(keys.error());
      KIT_TRY(Publish([&](Settings& s) {
        s.ech_keys = std::move(*keys);
        return kit::Ok();
      }));
      logger_->Info("reloaded ECH keys");
      if (path != certificate_path && path != key_path) return kit::Ok();
    }
    if (path == certificate_path) {
      auto text = ReadFile(path);
      if (!text) return kit::Fail(kit::Wrapf(text.error(), "reload certificate from {}", path));
      // A combined file holds both parts.
      if (path == key_path) key = *text;
      // The new text is stored before the pair is checked, and this matters when two files are
      // replaced in turn. After the certificate changes, it does not match the old key, so the
      // reload fails and the old pair stays published. When the key file follows, both stored
      // texts are new and the pair is accepted.
      certificate = std::move(*text);
    } else if (path == key_path) {
      auto text = ReadFile(path);
      if (!text) return kit::Fail(kit::Wrapf(text.error(), "reload key from {}", path));
      key = std::move(*text);
    } else {
      return kit::Ok();
    }
    auto pair = ParseKeyPair(certificate, key);
    if (!pair) return kit::Fail(kit::Wrapf(pair.error(), "reload key pair"));
    KIT_TRY(Publish([&](Settings& s) {
      s.pair = std::move(*pair);
      return kit::Ok();
    }));
    logger_->Info("reloaded TLS certificate");
    return kit::Ok();
  }

 private:
  // Builds a context from a changed copy of the settings and publishes both; a failure keeps
  // the published ones.
  template <typename F>
  kit::Status Publish(F change) {
    // The exclusive lock is held through the whole build so that two changes cannot start from the
    // same settings and lose one of them. New handshakes wait for it meanwhile. The change
    // function must not call the getters or setters, which take this same non-recursive lock.
    std::unique_lock lock(access_);
    Settings copy = settings_;
    KIT_TRY(change(copy));
    KIT_ASSIGN_OR_RETURN(auto ctx, BuildContext(copy));
    KIT_ASSIGN_OR_RETURN(auto engine, BuildEngineConfig(copy));
    // Nothing is assigned until both builds have succeeded, so the settings, context and engine
    // always describe the same state.
    settings_ = std::move(copy);
    ctx_ = std::move(ctx);
    engine_ = std::move(engine);
    return kit::Ok();
  }

  log::ContextLoggerPtr logger_;
  // Guards settings_, ctx_ and engine_, which are read and replaced as a group.
  mutable std::shared_mutex access_;
  Settings settings_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<const kit::tls::ServerConfig> engine_;  // set while there are ECH keys
  std::mutex reload_mu_;
  std::mutex watcher_mu_;
  std::unique_ptr<certificate::Watcher> watcher_;
};

}  // namespace

// Makes a new RSA key and a server certificate for it, signed by the parent if one is given and by
// its own key otherwise. An empty server name gives a certificate with neither a common name nor
// an alternative name.
kit::Result<GeneratedCertificate> GenerateCertificate(const std::string& parent_certificate_pem,
                                                      const std::string& parent_key_pem,
                                                      Clock::time_point now,
                                                      const std::string& server_name,
                                                      Clock::time_point expiry) {
  ERR_clear_error();
  auto fail = [](const char* what) {
    return kit::Fail(kit::Errorf("generate certificate: {}: {}", what, OpenSslErrors()));
  };
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return fail("generate key");
  X509Ptr cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3, which the extensions below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("new certificate");
  {
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> serial(BN_new(), BN_free);
    if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
      return fail("serial number");
    }
  }
  // Starting an hour back lets clients with slightly slow clocks accept it. A certificate made at
  // 12:00 with expiry 13:00 is valid from 11:00 to 13:00.
  const time_t not_before = Clock::to_time_t(now - std::chrono::hours(1));
  const time_t not_after = Clock::to_time_t(expiry);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after)) {
    return fail("validity");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!server_name.empty() &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(server_name.c_str()), -1,
                                 -1, 0) != 1) {
    return fail("subject");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("public key");

  X509Ptr parent;
  PkeyPtr parent_key;
  if (!parent_certificate_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(parent_certificate_pem.data(),
                               static_cast<int>(parent_certificate_pem.size()));
    parent.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    bio = BIO_new_mem_buf(parent_key_pem.data(), static_cast<int>(parent_key_pem.size()));
    parent_key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!parent || !parent_key) return fail("parse parent");
  }
  // When self-signed, the issuer is the certificate itself, so its subject has to be filled in
  // before the name is copied here.
  X509* issuer = parent ? parent.get() : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) return fail("issuer");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:FALSE"},
  };
  // Clients check the host against the alternative names, so the common name alone would not be
  // enough.
  if (!server_name.empty()) exts.emplace_back(NID_subject_alt_name, "DNS:" + server_name);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return fail("extension");
    int ok = X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext inserts a copy, so the extension is freed before the outcome is examined, on
    // both paths.
    X509_EXTENSION_free(ext);
    if (ok != 1) return fail("extension");
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's size, so zero or less is failure.
  if (X509_sign(cert.get(), parent ? parent_key.get() : key.get(), EVP_sha256()) <= 0) {
    return fail("sign");
  }
  GeneratedCertificate out;
  // Gives an empty string when writing fails, which the check below turns into an error. The data
  // pointer belongs to the BIO, so the text is copied before the BIO is freed.
  auto to_pem = [](auto write) -> std::string {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (write(bio) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return text;
  };
  out.certificate_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = to_pem([&](BIO* b) {
    // No cipher or passphrase is given, so the key is written unencrypted and ParseKeyPair can
    // read it back without a prompt.
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (out.certificate_pem.empty() || out.key_pem.empty()) return fail("encode");
  return out;
}

// Disabled TLS is a success with a null pointer, so callers must test the pointer as well as the
// result.
kit::Result<ServerConfigPtr> NewServer(const ContextPtr& ctx, log::ContextLoggerPtr logger,
                                       const option::InboundTLSOptions& options) {
  if (!options.enabled) return ServerConfigPtr();
  if (options.reality && options.reality->enabled) {
    return NewRealityServer(ctx, std::move(logger), options);
  }
  return NewSTDServer(ctx, std::move(logger), options);
}

kit::Result<ServerConfigPtr> NewSTDServer(const ContextPtr& ctx, log::ContextLoggerPtr logger,
                                          const option::InboundTLSOptions& options) {
  if (!options.enabled) return ServerConfigPtr();
  if (!logger) logger = log::NopFactory()->Logger();
  if (options.acme && !options.acme->domain.empty()) {
    return kit::Fail("ACME is not included in this build");
  }
  Settings s;
  s.server_name = options.server_name;
  s.alpn.assign(options.alpn.begin(), options.alpn.end());
  if (!options.min_version.empty()) {
    auto v = ParseTLSVersion(options.min_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse min_version"));
    s.min_version = *v;
  }
  if (!options.max_version.empty()) {
    auto v = ParseTLSVersion(options.max_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse max_version"));
    s.max_version = *v;
  }
  s.cipher_suites.assign(options.cipher_suites.begin(), options.cipher_suites.end());
  // Kept apart from the parsed pair because a reload of one file needs the current text of the
  // other. Inline text takes precedence, and a path is read only when there is none.
  std::string certificate, key;
  if (!options.certificate.empty()) {
    certificate = Join({options.certificate.begin(), options.certificate.end()});
  } else if (!options.certificate_path.empty()) {
    auto text = ReadFile(options.certificate_path);
    if (!text) return kit::Fail(kit::Wrapf(text.error(), "read certificate"));
    certificate = std::move(*text);
  }
  if (!options.key.empty()) {
    key = Join({options.key.begin(), options.key.end()});
  } else if (!options.key_path.empty()) {
    auto text = ReadFile(options.key_path);
    if (!text) return kit::Fail(kit::Wrapf(text.error(), "read key"));
    key = std::move(*text);
  }
  // Generation needs the insecure option and no key either; a key without a certificate is refused
  // even then.
  if (certificate.empty()) {
    if (!key.empty() || !options.insecure) return kit::Fail("missing certificate");
    s.generated = std::make_shared<GeneratedCache>();
  } else if (key.empty()) {
    return kit::Fail("missing key");
  } else {
    auto pair = ParseKeyPair(certificate, key);
    if (!pair) return kit::Fail(kit::Wrapf(pair.error(), "parse x509 key pair"));
    s.pair = std::move(*pair);
  }
  std::string ech_key_path;
  if (options.ech && options.ech->enabled) {
    KIT_ASSIGN_OR_RETURN(ech_key_path, LoadECHServerKeys(ctx, *options.ech, s.ech_keys));
  }
  // Both are built while the settings are still here, since the constructor below takes them by
  // move. Bad suites, protocols or ECH combinations thus fail at creation.
  KIT_ASSIGN_OR_RETURN(auto ssl_ctx, BuildContext(s));
  KIT_ASSIGN_OR_RETURN(auto engine, BuildEngineConfig(s));
  auto config = std::make_shared<STDServerConfig>(std::move(logger), std::move(s),
                                                  std::move(ssl_ctx), std::move(engine));
  config->ech_key_path = std::move(ech_key_path);
  config->certificate = std::move(certificate);
  config->key = std::move(key);
  // A path is remembered only when its file was the source in use. Otherwise a file change would
  // replace inline text.
  config->certificate_path = options.certificate.empty() ? options.certificate_path : "";
  config->key_path = options.key.empty() ? options.key_path : "";
  return ServerConfigPtr(config);
}

// Needs a non-null configuration. The handshake as a whole gets 15 seconds, and the derived
// context is cancelled afterwards on success and failure alike.
Task<kit::Result<ConnPtr>> ServerHandshake(ContextPtr ctx, ConnPtr conn, ServerConfigPtr config) {
  auto limited = kit::async::WithTimeout(ctx, std::chrono::seconds(15));
  auto result = co_await config->Handshake(limited, std::move(conn));
  limited->Cancel();
  if (!result) co_return result;
  // The wrapper is optional: if it cannot be made for this connection, the plain TLS connection is
  // returned, not an error.
  auto waiter = badtls::NewReadWaitConn(*result);
  if (waiter) co_return ConnPtr(*waiter);
  co_return result;
}

}  // namespace pelorix::common::tls
