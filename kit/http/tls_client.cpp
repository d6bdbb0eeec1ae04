#include "kit/http/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <utility>

#include "kit/net/handover.h"

namespace kit::http {
namespace {

// The queued OpenSSL errors as one text (the queue is emptied).
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Error TlsError(std::string_view what) {
  std::string detail = OpenSslErrors();
  if (detail.empty()) return Error(fmt::format("tls: {}", what));
  return Error(fmt::format("tls: {}: {}", what, detail));
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

class TlsClientConn final : public net::Conn, public net::Handover {
 public:
  TlsClientConn(std::shared_ptr<const void> tls, net::ConnPtr raw, SSL* ssl)
      : tls_(std::move(tls)), raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL object owns both
    caps_.upstream = raw_.get();
  }
  ~TlsClientConn() override {
    if (raw_) raw_->Close();
    SSL_free(ssl_);
  }

  Task<Status> Handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      KIT_CO_TRY(co_await Flush());
      if (r == 1) co_return Ok();
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        KIT_CO_TRY(co_await Fill());
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        OpenSslErrors();
        co_return Fail(
            Errorf("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
      }
      co_return Fail(TlsError("handshake failed"));
    }
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (closed_ || handed_over_) co_return Fail(ErrClosed);
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) co_return n;
      int err = SSL_get_error(ssl_, r);
      // Reading may produce records to send (key updates, alerts).
      KIT_CO_TRY(co_await Flush());
      if (err == SSL_ERROR_WANT_READ) {
        KIT_CO_TRY(co_await Fill());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF);
      co_return Fail(TlsError("read failed"));
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      if (closed_) co_return Fail(ErrClosed);
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
      if (r != 1) co_return Fail(TlsError("write failed"));
      buf = buf.subspan(n);
      KIT_CO_TRY(co_await Flush());
    }
    co_return Ok();
  }

  void Close() override {
    closed_ = true;
    raw_->Close();
  }
  net::Socksaddr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { raw_->SetWriteDeadline(t); }
  const net::Capabilities& Caps() const override { return caps_; }

  std::vector<std::byte> TakeBuffered() override {
    std::vector<std::byte> out;
    // Plaintext left of the record being read, then raw bytes OpenSSL has not taken (it reads
    // whole records only, as read-ahead is off).
    while (SSL_pending(ssl_) > 0) {
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(SSL_pending(ssl_)));
      size_t n = 0;
      if (SSL_read_ex(ssl_, out.data() + at, out.size() - at, &n) != 1) n = 0;
      out.resize(at + n);
      if (n == 0) break;
    }
    const int raw = BIO_pending(rbio_);
    if (raw > 0) {
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(raw));
      const int got = BIO_read(rbio_, out.data() + at, raw);
      out.resize(at + static_cast<size_t>(std::max(got, 0)));
    }
    handed_over_ = true;
    return out;
  }

  // Gives up the wrapped connection without closing it.
  void Release() {
    closed_ = true;
    raw_.reset();
  }

  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

 private:
  // Sends whatever OpenSSL has queued for the peer. Bytes are taken out synchronously, so
  // concurrent readers and writers keep the record order (the Conn serves writes in call order).
  Task<Status> Flush() {
    for (;;) {
      char* data = nullptr;
      long pending = BIO_get_mem_data(wbio_, &data);
      if (pending <= 0) co_return Ok();
      std::vector<std::byte> out(static_cast<size_t>(pending));
      int got = BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
      if (got <= 0) co_return Ok();
      out.resize(static_cast<size_t>(got));
      KIT_CO_TRY(co_await raw_->Write(out));
    }
  }

  // Reads more bytes from the wrapped connection into OpenSSL.
  Task<Status> Fill() {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await raw_->Read(in_));
    if (BIO_write(rbio_, in_.data(), static_cast<int>(n)) != static_cast<int>(n)) {
      co_return Fail(TlsError("buffering failed"));
    }
    co_return Ok();
  }

  std::shared_ptr<const void> tls_;  // keeps the SSL_CTX alive
  net::ConnPtr raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::array<std::byte, 16 * 1024> in_{};
  std::atomic<bool> closed_{false};
  // Reads were handed over to the wrapped connection.
  bool handed_over_ = false;
  net::Capabilities caps_;
};

}  // namespace

namespace {

// Every suite the library enables by default, read once (the cipher records are the library's
// static tables, valid for the life of the process).
const std::vector<const SSL_CIPHER*>& DefaultCiphers() {
  static const std::vector<const SSL_CIPHER*> ciphers = [] {
    std::vector<const SSL_CIPHER*> out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return out;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
      out.push_back(sk_SSL_CIPHER_value(list, i));
    }
    SSL_CTX_free(ctx);
    return out;
  }();
  return ciphers;
}

void FreeStore(X509_STORE* s) { X509_STORE_free(s); }

}  // namespace

std::vector<std::string> TlsSecureCipherSuites() {
  std::vector<std::string> out;
  for (const SSL_CIPHER* c : DefaultCiphers()) {
    if (const char* name = SSL_CIPHER_standard_name(c)) out.emplace_back(name);
  }
  return out;
}

std::shared_ptr<X509_STORE> TlsShareRoots(X509_STORE* store) {
  if (!store || X509_STORE_up_ref(store) != 1) return nullptr;
  return std::shared_ptr<X509_STORE>(store, FreeStore);
}

Result<std::shared_ptr<X509_STORE>> TlsRootsFromPem(std::string_view pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), FreeStore);
  if (!store) return Fail(TlsError("cannot create a root pool"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail(TlsError("cannot read the certificates"));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM data reads as an error
  if (added == 0) return Fail(Error("tls: no certificate in the PEM data"));
  return store;
}

namespace {

// The client certificate (the first certificate of `cert_pem`, the rest its chain) and its key.
Status UseClientCertificate(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  if (cert_pem.empty() || key_pem.empty()) {
    return Fail(Error("tls: a client certificate needs both the certificate and its key"));
  }
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  if (!bio) return Fail(TlsError("cannot read the client certificate"));
  int count = 0;
  Status st = Ok();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const int ok =
        count == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
    X509_free(cert);
    if (ok != 1) {
      st = Fail(TlsError("cannot use the client certificate"));
      break;
    }
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM data reads as an error
  if (!st) return st;
  if (count == 0) return Fail(Error("tls: no certificate in the client certificate data"));
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (!bio) return Fail(TlsError("cannot read the client key"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) {
    ERR_clear_error();
    return Fail(Error("tls: no private key in the client key data"));
  }
  const int ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: the client key does not match the client certificate"));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::New(const TlsClientOptions& options) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail(TlsError("cannot create context"));
  std::shared_ptr<TlsClientContext> out(new TlsClientContext(ctx));
  out->time_ = options.time;
  SSL_CTX_set_min_proto_version(ctx, options.min_version ? options.min_version : TLS1_2_VERSION);
  if (options.max_version) SSL_CTX_set_max_proto_version(ctx, options.max_version);
  SSL_CTX_set_verify(ctx, options.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (options.roots) {
    if (!options.extra_ca_pem.empty()) {
      return Fail(Error("tls: extra CA certificates cannot be added to a shared root pool"));
    }
    SSL_CTX_set1_cert_store(ctx, options.roots.get());
  } else if (!options.no_system_roots && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(TlsError("cannot load the system roots"));
  }
  if (!options.extra_ca_pem.empty()) {
    BIO* bio =
        BIO_new_mem_buf(options.extra_ca_pem.data(), static_cast<int>(options.extra_ca_pem.size()));
    if (!bio) return Fail(TlsError("cannot read the CA certificates"));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (ok != 1) {
        BIO_free(bio);
        return Fail(TlsError("cannot add a CA certificate"));
      }
      ++added;
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM data reads as an error
    if (added == 0) return Fail(Error("tls: no certificate in the CA data"));
  }
  if (!options.client_certificate_pem.empty() || !options.client_key_pem.empty()) {
    KIT_TRY(UseClientCertificate(ctx, options.client_certificate_pem, options.client_key_pem));
  }
  if (!options.cipher_suites.empty()) {
    std::string tls13, tls12;
    const auto& ciphers = DefaultCiphers();
    for (const auto& name : options.cipher_suites) {
      const SSL_CIPHER* found = nullptr;
      for (const SSL_CIPHER* c : ciphers) {
        const char* standard = SSL_CIPHER_standard_name(c);
        if (standard && name == standard) found = c;
      }
      if (!found) return Fail(Errorf("tls: unknown cipher suite {}", name));
      std::string& list = std::string_view(SSL_CIPHER_get_version(found)) == "TLSv1.3" ? tls13 : tls12;
      if (!list.empty()) list += ':';
      list += SSL_CIPHER_get_name(found);
    }
    // Only the families named are offered.
    if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1 ||
        (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1)) {
      return Fail(TlsError("cannot set the cipher suites"));
    }
    if (tls12.empty() && !options.max_version) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  }
  if (!options.alpn.empty()) {
    std::string wire;
    for (const auto& p : options.alpn) {
      if (p.empty() || p.size() > 255) return Fail(Errorf("tls: bad ALPN protocol {:?}", p));
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return Fail(TlsError("cannot set ALPN"));
    }
  }
  return out;
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

Task<Result<net::ConnPtr>> TlsClientHandshake(async::ContextPtr ctx, TlsClientContextPtr tls,
                                              net::ConnPtr raw, std::string server_name) {
  TlsHandshakeOptions options;
  options.server_name = server_name;
  options.verify_name = server_name;
  if (server_name.empty()) {
    raw->Close();
    co_return Fail(Error("tls: no server name to verify"));
  }
  co_return co_await TlsClientHandshake(std::move(ctx), std::move(tls), std::move(raw),
                                        std::move(options));
}

Task<Result<net::ConnPtr>> TlsClientHandshake(async::ContextPtr ctx, TlsClientContextPtr tls,
                                              net::ConnPtr raw, TlsHandshakeOptions options) {
  if (ctx->Done()) {
    raw->Close();
    co_return Fail(ctx->Err());
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(tls->Native());
  if (!ssl) {
    raw->Close();
    co_return Fail(TlsError("cannot create a session"));
  }
  auto conn = std::make_shared<TlsClientConn>(tls, raw, ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const bool verifying = SSL_CTX_get_verify_mode(tls->Native()) != SSL_VERIFY_NONE;
  if (verifying && options.verify_name.empty()) {
    conn->Close();
    co_return Fail(Error("tls: no server name to verify"));
  }
  if (!options.verify_name.empty() && verifying) {
    if (IsIpLiteral(options.verify_name)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, options.verify_name.c_str()) != 1) {
        conn->Close();
        co_return Fail(TlsError("bad server address"));
      }
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, options.verify_name.c_str(),
                                      options.verify_name.size()) != 1) {
        conn->Close();
        co_return Fail(TlsError("bad server name"));
      }
    }
  }
  if (verifying && tls->Time()) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(tls->Time()()));
  }
  if (!options.server_name.empty() && !IsIpLiteral(options.server_name) &&
      SSL_set_tlsext_host_name(ssl, options.server_name.c_str()) != 1) {
    conn->Close();
    co_return Fail(TlsError("bad server name"));
  }
  SSL_set_connect_state(ssl);
  auto stop = ctx->AfterFunc([raw] { raw->Close(); });
  Status st = co_await conn->Handshake();
  stop.Stop();
  if (!st) {
    conn->Close();
    if (ctx->Done()) co_return Fail(ctx->Err());
    co_return Fail(st.error());
  }
  if (options.verify_peer_certificate) {
    std::vector<std::vector<uint8_t>> chain;
    if (STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        const int n = i2d_X509(cert, nullptr);
        if (n <= 0) continue;
        std::vector<uint8_t> der(static_cast<size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
        chain.push_back(std::move(der));
      }
    }
    if (Status checked = options.verify_peer_certificate(chain); !checked) {
      conn->Close();
      co_return Fail(checked.error());
    }
  }
  co_return net::ConnPtr(conn);
}

Task<Result<net::ConnPtr>> TlsServerHandshake(async::ContextPtr ctx,
                                              std::shared_ptr<SSL_CTX> tls, net::ConnPtr raw) {
  if (ctx->Done()) co_return Fail(ctx->Err());
  ERR_clear_error();
  SSL* ssl = SSL_new(tls.get());
  if (!ssl) co_return Fail(TlsError("cannot create a session"));
  // The connection owns `raw` from here; a failed handshake hands it back unclosed.
  auto conn = std::make_shared<TlsClientConn>(tls, raw, ssl);
  SSL_set_accept_state(ssl);
  auto stop = ctx->AfterFunc([raw] { raw->Close(); });
  Status st = co_await conn->Handshake();
  stop.Stop();
  if (!st) {
    conn->Release();
    if (ctx->Done()) co_return Fail(ctx->Err());
    co_return Fail(st.error());
  }
  co_return net::ConnPtr(conn);
}

std::string TlsNegotiatedProtocol(const net::Conn& conn) {
  auto* tls = dynamic_cast<const TlsClientConn*>(&conn);
  return tls ? tls->Alpn() : std::string();
}

}  // namespace kit::http
