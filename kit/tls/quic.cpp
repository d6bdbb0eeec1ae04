#include "kit/tls/quic.h"

#include <algorithm>

#include "kit/tls/internal/engine.h"

namespace kit::tls {

namespace {

using internal::Bytes;
using internal::ByteView;

// The connection under an engine run by QUIC: nothing is ever read from or written to it.
class NoConn final : public net::Conn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrClosed); }
  Task<Status> Write(std::span<const std::byte>) override { co_return Fail(ErrClosed); }
  void Close() override {}
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
};

Status CheckCallbacks(const QuicTls::Callbacks& cb) {
  if (!cb.send || !cb.secret) return Fail(Error("tls: QUIC callbacks missing"));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<QuicTls>> QuicTls::NewClient(std::shared_ptr<const ClientConfig> config,
                                                    std::vector<uint8_t> transport_parameters,
                                                    Callbacks callbacks) {
  KIT_TRY(CheckCallbacks(callbacks));
  if (!config) return Fail(Error("tls: no configuration"));
  if (config->alpn.empty()) return Fail(Error("tls: QUIC needs an application protocol"));
  if (!config->ech_config_list.empty()) {
    return Fail(Error("tls: encrypted client hello is not offered over QUIC"));
  }
  auto c = std::make_shared<ClientConfig>(*config);
  c->min_version = 0x0304;
  c->max_version = 0x0304;
  c->session_id_generator = nullptr;
  c->disable_session_tickets = true;
  c->edit_hello = [user = config->edit_hello, tp = transport_parameters](
                      ClientHello& h, std::span<const uint8_t> x25519) -> Status {
    if (user) KIT_TRY(user(h, x25519));
    // No middlebox compatibility mode, no early data, no record sizes (RFC 9001 8).
    h.session_id.clear();
    std::erase_if(h.extensions, [](const Extension& e) {
      return e.type == ext::kEarlyData || e.type == ext::kRecordSizeLimit ||
             e.type == kQuicTransportParameters;
    });
    h.extensions.push_back(Extension{kQuicTransportParameters, tp});
    return Ok();
  };
  std::unique_ptr<QuicTls> q(new QuicTls());
  q->engine_ = std::make_shared<internal::EngineConn>(std::make_shared<NoConn>(), std::move(c));
  q->engine_->quic = std::make_unique<internal::QuicBridge>();
  if (callbacks.random) q->engine_->random = callbacks.random;
  q->engine_->quic->callbacks = std::move(callbacks);
  q->engine_->quic->local_parameters = std::move(transport_parameters);
  return q;
}

Result<std::unique_ptr<QuicTls>> QuicTls::NewServer(std::shared_ptr<const ServerConfig> config,
                                                    std::vector<uint8_t> transport_parameters,
                                                    Callbacks callbacks) {
  KIT_TRY(CheckCallbacks(callbacks));
  if (!config) return Fail(Error("tls: no configuration"));
  if (config->alpn.empty()) return Fail(Error("tls: QUIC needs an application protocol"));
  std::unique_ptr<QuicTls> q(new QuicTls());
  q->server_ = true;
  q->engine_ = std::make_shared<internal::EngineConn>(std::make_shared<NoConn>(), std::move(config),
                                                      ByteView{});
  q->engine_->quic = std::make_unique<internal::QuicBridge>();
  if (callbacks.random) q->engine_->random = callbacks.random;
  q->engine_->quic->callbacks = std::move(callbacks);
  q->engine_->quic->local_parameters = std::move(transport_parameters);
  return q;
}

QuicTls::~QuicTls() {
  if (engine_) engine_->Close();
}

Status QuicTls::Start() {
  if (started_) return Fail(Error("tls: the QUIC handshake starts once"));
  started_ = true;
  Bytes out;  // stays empty: what the handshake sends goes through `send`
  Status st = engine_->Start(out);
  if (!st) End(st);
  return st;
}

void QuicTls::End(Status outcome) {
  if (ended_) return;
  ended_ = true;
  outcome_ = std::move(outcome);
}

Status QuicTls::Provide(QuicLevel level, std::span<const uint8_t> data) {
  auto& bridge = *engine_->quic;
  const int l = static_cast<int>(level);
  if (data.empty()) return Ok();
  if (level == QuicLevel::kApplication) {
    if (!Complete()) return Fail(Error("tls: handshake data at the application level too early"));
    if (post_.size() + data.size() > kMaxBuffered) {
      return Fail(Error("tls: too much handshake data buffered"));
    }
    post_.insert(post_.end(), data.begin(), data.end());
    while (post_.size() >= 4) {
      size_t len = static_cast<size_t>(post_[1] << 16 | post_[2] << 8 | post_[3]);
      if (len > kMaxBuffered) return Fail(Error("tls: handshake message too large"));
      if (post_.size() < 4 + len) break;
      // Resumption is not used, so tickets are dropped; QUIC forbids KeyUpdate.
      if (post_[0] != internal::kNewSessionTicket) {
        return Fail(Error("tls: unexpected handshake message after the handshake"));
      }
      post_.erase(post_.begin(), post_.begin() + static_cast<long>(4 + len));
    }
    return Ok();
  }
  if (l < bridge.read_level) return Fail(Error("tls: handshake data across a key change"));
  if (bridge.in[l].size() + data.size() > kMaxBuffered) {
    return Fail(Error("tls: too much handshake data buffered"));
  }
  if (!started_ || ended_) return Ok();
  bridge.in[l].insert(bridge.in[l].end(), data.begin(), data.end());
  Bytes out;  // stays empty, as above
  if (Status st = engine_->Advance(out); !st) {
    End(std::move(st));
  } else if (Complete()) {
    End(Ok());
  }
  return Ok();
}

void QuicTls::Close() {
  if (!engine_) return;
  engine_->Close();
  End(Fail(ErrClosed));
}

bool QuicTls::Complete() const { return engine_->state.handshake_complete; }

const ConnectionState& QuicTls::State() const { return engine_->state; }

const std::vector<uint8_t>& QuicTls::PeerTransportParameters() const {
  return engine_->quic->peer_parameters;
}

const std::vector<uint8_t>& QuicTls::ClientRandom() const { return engine_->quic->client_random; }

Result<std::vector<uint8_t>> QuicTls::ExportKeyingMaterial(std::string_view label,
                                                           std::span<const uint8_t> context,
                                                           size_t length) const {
  if (!Complete() || engine_->exporter_secret.empty()) {
    return Fail(Error("tls: keying material is exported after the handshake"));
  }
  const EVP_MD* md = internal::HashForSuite(engine_->state.cipher_suite);
  const size_t hl = internal::HashSize(md);
  if (length > 255 * hl) return Fail(Error("tls: exported keying material too long"));
  internal::Secret secret = internal::HkdfExpandLabel(md, engine_->exporter_secret.view(), label,
                                                      internal::Hash(md, {}), hl);
  internal::Secret out =
      internal::HkdfExpandLabel(md, secret.view(), "exporter", internal::Hash(md, context), length);
  return out.bytes();
}

}  // namespace kit::tls
