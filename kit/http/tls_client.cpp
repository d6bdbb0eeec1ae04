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

class TlsClientConn final : public net::Conn {
 public:
  TlsClientConn(TlsClientContextPtr tls, net::ConnPtr raw, SSL* ssl)
      : tls_(std::move(tls)), raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL object owns both
    caps_.upstream = raw_.get();
  }
  ~TlsClientConn() override {
    raw_->Close();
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
      if (closed_) co_return Fail(ErrClosed);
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

  TlsClientContextPtr tls_;
  net::ConnPtr raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::array<std::byte, 16 * 1024> in_{};
  std::atomic<bool> closed_{false};
  net::Capabilities caps_;
};

}  // namespace

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::New(const TlsClientOptions& options) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail(TlsError("cannot create context"));
  std::shared_ptr<TlsClientContext> out(new TlsClientContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!options.no_system_roots && SSL_CTX_set_default_verify_paths(ctx) != 1) {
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
  if (server_name.empty()) co_return Fail(Error("tls: no server name to verify"));
  if (IsIpLiteral(server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
      co_return Fail(TlsError("bad server address"));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
      co_return Fail(TlsError("bad server name"));
    }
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
  co_return net::ConnPtr(conn);
}

std::string TlsNegotiatedProtocol(const net::Conn& conn) {
  auto* tls = dynamic_cast<const TlsClientConn*>(&conn);
  return tls ? tls->Alpn() : std::string();
}

}  // namespace kit::http
