/*
 * Brings a RakNet link up to a multiplexed session: message stream, TLS 1.3, device challenge,
 * then streams piped to the backend. NewV2Tls prepares the TLS context that ServeV2 uses for its
 * connections, and SelectWindow decides during the TLS handshake whether the large window may be
 * granted. ServeV2 runs the steps strictly in order, since each relies on the one before, and a
 * failure closes the connection and counts it as rejected. The silent modes stop before TLS or
 * before the challenge.
 */
#include "tests/qrvn-server/v2_front.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "kit/http/tls_client.h"
#include "kit/net/io.h"
#include "tests/qrvn-server/stream_pipe.h"
#include "tests/qrvn-server/v2_stream.h"

namespace qv::qrvnserver {

namespace asio = boost::asio;
using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;

namespace {

// The label in front of the device proof: 20 characters, then a zero byte.
constexpr std::string_view kProofLabel = "qrvn-v2 device proof";

// Walks the client's list of names, each preceded by a length byte. With "h2" offered first, i
// goes from 0 to 3, where the 16-byte window name is found.
int SelectWindow(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned len = in[i];
    // A length that runs past the end of the list stops the search before anything is read there.
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kWindowProtocol) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // No match is not an error: the TLS handshake goes on without an application protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

qrvn::mux::Config V2MuxConfig() {
  qrvn::mux::Config c;
  c.accept_backlog = 32;
  c.enable_keepalive = true;
  c.keepalive_interval = std::chrono::seconds(10);
  c.connection_write_timeout = std::chrono::seconds(10);
  c.max_stream_window = 2u << 20;
  c.stream_open_timeout = std::chrono::seconds(30);
  c.stream_close_timeout = std::chrono::minutes(5);
  return c;
}

std::array<uint8_t, 32> V2DeviceProof(std::string_view secret,
                                      std::span<const uint8_t, 32> challenge,
                                      std::span<const uint8_t, 16> device_id) {
  // The message has 20 + 1 + 32 + 16 = 69 bytes. The client must build it in the same order or the
  // codes differ.
  std::vector<uint8_t> msg(kProofLabel.begin(), kProofLabel.end());
  msg.push_back(0);
  msg.insert(msg.end(), challenge.begin(), challenge.end());
  msg.insert(msg.end(), device_id.begin(), device_id.end());
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(),
       out.data(), &len);
  return out;
}

Result<std::shared_ptr<SSL_CTX>> NewV2Tls(bool window, std::array<uint8_t, 32>& public_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return Fail("ed25519 key generation failed");
  size_t len = public_key.size();
  EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago, which tolerates a client clock that is slightly behind, until a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qrvn-test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 hashes internally, so no digest may be named here.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return Fail("certificate signing failed");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return Fail("certificate not accepted");
  }
  // Without tickets a client cannot resume, so every connection goes through the full handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // Without the callback no protocol is negotiated, and ServeV2 then leaves the upgrade
  // disallowed.
  if (window) SSL_CTX_set_alpn_select_cb(ctx.get(), SelectWindow, nullptr);
  return ctx;
}

Task<void> ServeV2(std::shared_ptr<const Options> o, std::shared_ptr<Stats> stats,
                   std::shared_ptr<SSL_CTX> tls, std::shared_ptr<rak::Link> link,
                   std::function<void(qrvn::mux::SessionPtr)> on_session,
                   std::function<void(kit::net::ConnPtr)> on_conn) {
  stats->connections.fetch_add(1);
  auto mc = MessageStream::Start(std::move(link));
  // Handed over before TLS, so the caller can reach the stream even when a mode stalls it.
  on_conn(mc);
  if (o->mode == Mode::kSilentInHandshake) {
    co_await HoldSilent(mc);
    co_return;
  }
  // The stream's deadline also covers the challenge exchange below, whereas ctx bounds just the
  // TLS handshake.
  mc->SetDeadline(kit::net::Clock::now() + std::chrono::seconds(15));
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(15));
  auto conn = co_await kit::http::TlsServerHandshake(ctx, tls, mc);
  if (!conn) {
    stats->rejected.fetch_add(1);
    mc->Close();
    co_return;
  }
  // Settled before the challenge goes out, because MessageStream fails on a grant from the peer
  // while upgrades are disallowed.
  mc->SetUpgradeAllowed(kit::http::TlsNegotiatedProtocol(**conn) == kWindowProtocol);
  auto refuse = [&] {
    stats->rejected.fetch_add(1);
    (*conn)->Close();
  };
  if (o->mode == Mode::kSilentAtProof) {
    co_await HoldSilent(*conn);
    co_return;
  }
  // Random for each connection, so an answer recorded earlier does not fit.
  std::array<uint8_t, 32> challenge{};
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) co_return refuse();
  if (!co_await (*conn)->Write(std::as_bytes(std::span(challenge)))) co_return refuse();
  // The device identifier, then its proof.
  std::array<uint8_t, 48> answer{};
  if (!co_await kit::net::ReadFull(**conn, std::as_writable_bytes(std::span(answer)))) {
    co_return refuse();
  }
  const Device* dev = nullptr;
  for (const auto& d : o->devices) {
    if (std::memcmp(d.id.data(), answer.data(), 16) == 0) dev = &d;
  }
  // An unknown device leaves ok false and gets the same zero verdict as a wrong proof.
  bool ok = false;
  if (dev) {
    const auto want = V2DeviceProof(dev->secret, challenge, std::span(dev->id));
    ok = CRYPTO_memcmp(want.data(), answer.data() + 16, want.size()) == 0;
  }
  const uint8_t verdict = ok ? 1 : 0;
  // The verdict is sent in both cases, so a refused client reads a 0 before the close.
  if (!co_await (*conn)->Write(std::as_bytes(std::span(&verdict, 1))) || !ok) {
    co_return refuse();
  }
  // Succeeds without sending anything if the window was not negotiated; a failed send is what
  // leads to refusal.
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
