#include "tests/qrvn-server/v2_front.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "kit/http/tls_client.h"
#include "kit/net/io.h"
#include "qrvn/crypto.h"
#include "qrvn/v2/client.h"
#include "qrvn/v2/message_conn.h"
#include "tests/qrvn-server/v1_front.h"

namespace qv::qrvnserver {

namespace asio = boost::asio;
using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;

namespace {

int SelectWindow(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) ==
        qrvn::v2::kWindowProtocol) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> NewV2Tls(bool window, std::array<uint8_t, 32>& public_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return Fail("ed25519 key generation failed");
  size_t len = public_key.size();
  EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qrvn-test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return Fail("certificate signing failed");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return Fail("certificate not accepted");
  }
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (window) SSL_CTX_set_alpn_select_cb(ctx.get(), SelectWindow, nullptr);
  return ctx;
}

Task<void> ServeV2(std::shared_ptr<const Options> o, std::shared_ptr<Stats> stats,
                   std::shared_ptr<SSL_CTX> tls, qrvn::raknet::ConnPtr rc,
                   std::function<void(qrvn::mux::SessionPtr)> on_session,
                   std::function<void(kit::net::ConnPtr)> on_conn) {
  stats->connections.fetch_add(1);
  auto mc = qrvn::v2::MessageConn::Adapt(rc);
  on_conn(mc);
  mc->SetDeadline(kit::net::Clock::now() + std::chrono::seconds(15));
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(15));
  auto conn = co_await kit::http::TlsServerHandshake(ctx, tls, mc);
  if (!conn) {
    stats->rejected.fetch_add(1);
    mc->Close();
    co_return;
  }
  mc->SetUpgradeAllowed(kit::http::TlsNegotiatedProtocol(**conn) == qrvn::v2::kWindowProtocol);
  auto refuse = [&] {
    stats->rejected.fetch_add(1);
    (*conn)->Close();
  };
  std::array<uint8_t, 32> challenge{};
  (void)qrvn::RandomBytes(challenge);
  if (!co_await (*conn)->Write(std::as_bytes(std::span(challenge)))) co_return refuse();
  std::array<uint8_t, 48> answer{};
  if (!co_await kit::net::ReadFull(**conn, std::as_writable_bytes(std::span(answer)))) {
    co_return refuse();
  }
  const Device* dev = nullptr;
  for (const auto& d : o->devices) {
    if (std::memcmp(d.id.data(), answer.data(), 16) == 0) dev = &d;
  }
  bool ok = false;
  if (dev) {
    const auto want = qrvn::v2::Proof(qrvn::Span(dev->secret), challenge, dev->id);
    ok = qrvn::ConstantTimeEqual(want, std::span<const uint8_t>(answer).subspan(16));
  }
  const uint8_t verdict = ok ? 1 : 0;
  if (!co_await (*conn)->Write(std::as_bytes(std::span(&verdict, 1))) || !ok) {
    co_return refuse();
  }
  if (!mc->GrantLargeWindow()) co_return refuse();
  mc->SetDeadline(kit::net::kNoDeadline);
  auto loop = co_await asio::this_coro::executor;
  auto sess = qrvn::mux::Session::Server(*conn, o->mux, loop);
  stats->sessions.fetch_add(1);
  on_session(sess);
  for (;;) {
    auto st = co_await sess->Accept();
    if (!st) break;
    stats->streams.fetch_add(1);
    asio::co_spawn(loop, HandleStream(*st, o->backend), asio::detached);
  }
}

}  // namespace qv::qrvnserver
