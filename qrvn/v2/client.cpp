/*
 * Builds one authenticated, multiplexed session over UDP and opens the user's streams on it.
 * BuildMux stacks the layers in a fixed order: RakNet, messages, TLS with the pinned key, the
 * device proof, then the multiplexer. Each layer runs over the one before, and the proof is sent
 * only after the pin has been checked. The steps share one set-up context; when it ends, hooks
 * close the socket and fail the message connection, so a stalled step cannot wait for ever. Those
 * hooks and the deadline must be gone before the session is handed over.
 */
#include "qrvn/v2/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "kit/base/bytes.h"
#include "kit/net/io.h"
#include "kit/tls/client.h"
#include "kit/url/url.h"
#include "qrvn/crypto.h"
#include "qrvn/v2/message_conn.h"
#include "qrvn/v2/udp.h"

namespace qrvn::v2 {

using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::ContextPtr;
using kit::async::Task;
using kit::net::ConnPtr;

// Allocated and never freed, so the reference stays valid during static destruction.
const Error& ErrAuthenticationRejected = *new Error("qrvn-v2: authentication rejected");

bool IsRejected(const Error& err) { return kit::Is(err, ErrAuthenticationRejected); }

namespace {

constexpr auto kDefaultHandshakeTimeout = std::chrono::seconds(15);
// The set-up's steps after the RakNet dial (whose errors name their own), as a stalled one is
// reported.
constexpr std::string_view kStageTls = "qrvn-v2: TLS handshake";
constexpr std::string_view kStageProof = "qrvn-v2: device proof";
constexpr uint16_t kMaxMtu = 1200;
constexpr uint16_t kSchemeEd25519 = 0x0807;

// Offers Ed25519 among the hello's signature schemes (browser profiles leave it out), and
// drops the ALPN extension when no protocol is to be offered.
Status EditHello(kit::tls::ClientHello& hello, bool offer_alpn) {
  if (!offer_alpn) {
    std::erase_if(hello.extensions,
                  [](const kit::tls::Extension& e) { return e.type == kit::tls::ext::kAlpn; });
  }
  // Looked up only after the erase above, which moves the vector's elements and would leave an
  // earlier pointer stale.
  auto* sig = hello.Find(kit::tls::ext::kSignatureAlgorithms);
  if (!sig || sig->data.size() < 2) return Fail("qrvn-v2: hello without signature schemes");
  // Ed25519 goes first and any later copy is dropped: 0403, 0807, 0804 becomes 0807, 0403, 0804.
  // The loop starts at 2 to skip the list's own length, and an odd last byte is ignored.
  std::vector<uint16_t> schemes{kSchemeEd25519};
  for (size_t i = 2; i + 1 < sig->data.size(); i += 2) {
    const uint16_t s = kit::GetU16BE(sig->data.data() + i);
    if (s != kSchemeEd25519) schemes.push_back(s);
  }
  sig->data = kit::tls::EncodeU16List(schemes);
  return Ok();
}

}  // namespace

std::array<uint8_t, 32> Proof(std::span<const uint8_t> secret, std::span<const uint8_t> challenge,
                              std::span<const uint8_t> device_id) {
  // The label's zero byte is part of the input, so the MAC covers 21 + 32 + 16 = 69 bytes. The
  // server must hash the same parts in the same order.
  const std::span<const uint8_t> parts[] = {
      {reinterpret_cast<const uint8_t*>(kProofLabel.data()), kProofLabel.size()},
      challenge,
      device_id};
  return HmacSha256(secret, parts);
}

mux::Config MuxConfig() {
  mux::Config c;
  c.accept_backlog = 32;
  c.enable_keepalive = true;
  c.keepalive_interval = std::chrono::seconds(10);
  c.connection_write_timeout = std::chrono::seconds(10);
  // 2 MiB for each stream.
  c.max_stream_window = 2u << 20;
  c.stream_open_timeout = std::chrono::seconds(30);
  c.stream_close_timeout = std::chrono::minutes(5);
  return c;
}

// Stands in for chain validation. Every failure gives the same error, whether the certificate
// cannot be parsed, has another key type or holds a different key.
Status CheckPin(const std::vector<std::vector<uint8_t>>& chain, std::span<const uint8_t> key) {
  if (chain.size() != 1) return Fail(ErrAuthenticationRejected);
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = chain[0].data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())), X509_free);
  if (!cert) return Fail(ErrAuthenticationRejected);
  // Borrowed from `cert`: it must not be freed and is valid only while `cert` lives.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (!pub || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519) return Fail(ErrAuthenticationRejected);
  std::array<uint8_t, 32> raw{};
  size_t len = raw.size();
  // The size tests come before the comparison, which reads 32 bytes from both sides.
  if (EVP_PKEY_get_raw_public_key(pub, raw.data(), &len) != 1 || len != 32 || key.size() != 32 ||
      CRYPTO_memcmp(raw.data(), key.data(), 32) != 0) {
    return Fail(ErrAuthenticationRejected);
  }
  return Ok();
}

Result<std::shared_ptr<Client>> Client::New(Config cfg, kit::async::Executor loop) {
  if (cfg.server_key.size() != 32 || cfg.device_secret.empty()) {
    return Fail("qrvn-v2: invalid key or secret");
  }
  if (!loop) return Fail("qrvn-v2: no loop to run on");
  if (auto hp = kit::url::SplitHostPort(cfg.server); !hp) return Fail(hp.error());
  if (cfg.handshake_timeout.count() < 0) return Fail("qrvn-v2: invalid timeout");
  // Zero means the default of 15 s; negative values were refused above.
  if (cfg.handshake_timeout.count() == 0) cfg.handshake_timeout = kDefaultHandshakeTimeout;
  if (!cfg.dial) cfg.dial = raknet::PlainUdpDial;
  // The constructor is private, so make_shared cannot be used here.
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(loop)));
}

Client::Client(Config cfg, kit::async::Executor loop)
    : MuxSessionClient(std::move(loop), IsRejected), cfg_(std::move(cfg)) {}

Task<Result<mux::SessionPtr>> Client::BuildMux(ContextPtr ctx) {
  // The handshake context: the caller's, bounded by the time-out, ended by Close.
  Link life_link;
  auto setup = Setup(ctx, cfg_.handshake_timeout, life_link);
  // Ends the set-up context on every way out, success included. It is declared before `socket` and
  // so destroyed after it: Socket's destructor has to stop the close hook first, or this cancel
  // would close the new session's socket.
  struct CancelSetup {
    ContextPtr c;
    ~CancelSetup() { c->Cancel(); }
  } cancel_setup{setup};

  // The UDP socket closes as soon as the set-up context ends, until the set-up returns.
  struct Socket {
    kit::net::PacketConnPtr conn;
    kit::async::AfterFuncHandle close;
    ~Socket() { close.Stop(); }
  };
  // Shared because the dial function below is copied into the dialer, and every copy must record
  // the socket in the same place.
  auto socket = std::make_shared<Socket>();
  auto dial = cfg_.dial;
  raknet::UdpDialFunc remembering =
      [dial, socket, setup](ContextPtr c, std::string network,
                            std::string address) -> Task<Result<kit::net::PacketConnPtr>> {
    auto r = co_await dial(std::move(c), std::move(network), std::move(address));
    if (r) {
      socket->conn = *r;
      socket->close = setup->AfterFunc([conn = *r] { conn->Close(); });
    }
    co_return r;
  };
  raknet::Dialer dialer;
  dialer.error_log = cfg_.logger;
  dialer.upstream = PingDialer(remembering);
  dialer.max_mtu = kMaxMtu;
  auto rc = co_await dialer.DialContext(setup, cfg_.server);
  if (!rc) {
    // Must be explicit, since the hook is stopped before the set-up context is cancelled. `conn`
    // is null when the UDP dial itself failed.
    if (socket->conn) socket->conn->Close();
    co_return Fail(rc.error());
  }

  auto mc = MessageConn::Adapt(*rc);
  Link fail_link;
  // Holds the connection weakly, so a pending hook does not keep it alive.
  fail_link.h = setup->AfterFunc([weak = std::weak_ptr<MessageConn>(mc)] {
    if (auto m = weak.lock()) m->FailWith(kit::ErrClosed);
  });
  if (auto d = setup->Deadline()) mc->SetDeadline(*d);
  // Every later failure goes through here, so the message connection is shut down while the caller
  // still gets the original error.
  auto fail = [&](const Error& e) {
    mc->FailWith(kit::ErrClosed);
    return Fail(e);
  };

  auto tc = std::make_shared<kit::tls::ClientConfig>();
  tc->insecure = true;  // the pin check below replaces the chain
  // 0x0304 is TLS 1.3; with both bounds set to it, no older version is accepted.
  tc->min_version = tc->max_version = 0x0304;
  const bool offer = !cfg_.disable_window_upgrade;
  if (offer) tc->alpn = {kWindowProtocol};
  // A resumed TLS 1.3 handshake carries no certificate, which would leave CheckPin nothing to
  // check.
  tc->disable_session_tickets = true;
  tc->extra_signature_schemes = {kSchemeEd25519};
  tc->edit_hello = [offer](kit::tls::ClientHello& h, std::span<const uint8_t>) {
    return EditHello(h, offer);
  };
  tc->verify_peer_certificate = [key =
                                     cfg_.server_key](const std::vector<std::vector<uint8_t>>& c) {
    return CheckPin(c, key);
  };
  auto tls = co_await kit::tls::Handshake(setup, mc, tc);
  if (!tls) co_return fail(StageError(kStageTls, setup, tls.error()));
  const auto* state = kit::tls::StateOf(**tls);
  // The upgrade needs the server's consent: it is allowed only if the server picked the offered
  // protocol.
  mc->SetUpgradeAllowed(state && state->negotiated_protocol == kWindowProtocol);

  std::array<uint8_t, 32> challenge{};
  if (auto st = co_await kit::net::ReadFull(**tls, std::as_writable_bytes(std::span(challenge)));
      !st) {
    co_return fail(StageError(kStageProof, setup, st.error()));
  }
  // 48 bytes: the 16-byte device id, then the 32-byte proof.
  std::array<uint8_t, 48> answer{};
  std::copy(cfg_.device_id.begin(), cfg_.device_id.end(), answer.begin());
  const auto proof = Proof(cfg_.device_secret.span(), challenge, cfg_.device_id);
  std::copy(proof.begin(), proof.end(), answer.begin() + 16);
  if (auto st = co_await (*tls)->Write(std::as_bytes(std::span(answer))); !st) {
    co_return fail(StageError(kStageProof, setup, st.error()));
  }
  std::array<uint8_t, 1> reply{};
  if (auto st = co_await kit::net::ReadFull(**tls, std::as_writable_bytes(std::span(reply))); !st) {
    co_return fail(StageError(kStageProof, setup, st.error()));
  }
  // Any value but 1 is a refusal. A connection that ends without a reply is reported above as a
  // failed proof stage instead.
  if (reply[0] != 1) co_return fail(ErrAuthenticationRejected);
  if (auto st = mc->GrantLargeWindow(); !st) co_return fail(st.error());
  fail_link.h.Stop();
  mc->SetDeadline(kit::net::kNoDeadline);
  // Checked after the hook is stopped: if the context ended just before that, the hook may already
  // have failed the connection, which must not become a session.
  if (setup->Done()) co_return fail(StageError(kStageProof, setup, setup->Err()));
  co_return mux::Session::Client(*tls, MuxConfig(), loop_);
}

Task<Result<ConnPtr>> Client::DoOpenStream(ContextPtr ctx) {
  KIT_CO_TRY(co_await AcquireOpen(ctx));
  auto sess = co_await Session(ctx);
  if (!sess) {
    // The slot was taken before the session, so it has to be given back here or the cap would
    // shrink with each failed attempt. A failed AcquireOpen returns earlier, with no slot to
    // release.
    ReleaseOpen();
    co_return Fail(sess.error());
  }
  co_return co_await OpenHolding(ctx, *sess);
}

}  // namespace qrvn::v2
