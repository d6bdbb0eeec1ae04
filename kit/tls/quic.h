// The TLS 1.3 engine as QUIC's handshake (RFC 9001): no records. Handshake messages leave and
// arrive by encryption level (QUIC carries them in CRYPTO frames), each traffic secret is handed
// to QUIC as soon as it is known, the quic_transport_parameters extension goes both ways, ALPN
// is required, and the keying-material exporter is offered once the handshake is done. The
// client's certificate checks (roots, name, `verify_peer_certificate`) are the TCP client's.
//
// The handshake runs inside the caller's calls, step by step: Start sends the client's hello,
// and each Provide runs the steps its bytes complete, the callbacks called from inside it. It
// never waits, reads a clock or needs a loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/crypto/random.h"
#include "kit/tls/client.h"
#include "kit/tls/server.h"

namespace kit::tls {

// The TLS extension that carries QUIC transport parameters.
inline constexpr uint16_t kQuicTransportParameters = 0x39;

// QUIC's encryption levels that carry handshake messages (0-RTT is not used).
enum class QuicLevel : uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2 };

namespace internal {
class EngineConn;
}

class QuicTls {
 public:
  struct Callbacks {
    // Handshake bytes to send at `level`, in order. Required.
    std::function<void(QuicLevel level, std::span<const uint8_t> data)> send;
    // A traffic secret for `level`: ours when `write`, else the peer's. `cipher_suite` names the
    // AEAD and the hash (TLS 1.3 suite ids). A failure ends the handshake. Required.
    std::function<Status(QuicLevel level, bool write, uint16_t cipher_suite,
                         std::span<const uint8_t> secret)>
        secret;
    // Where the handshake's random bytes come from (the hello's random, the key shares);
    // OpenSSL's generator when empty.
    crypto::RandomSource random;
  };

  // The client: `config` as for TCP (the hello is the profile's, offering TLS 1.3 only, with an
  // empty legacy session id and `transport_parameters` in extension 0x39). `config->alpn` must
  // not be empty.
  static Result<std::unique_ptr<QuicTls>> NewClient(std::shared_ptr<const ClientConfig> config,
                                                    std::vector<uint8_t> transport_parameters,
                                                    Callbacks callbacks);
  // The server: `config->alpn` must not be empty; a client that offers none of it fails.
  static Result<std::unique_ptr<QuicTls>> NewServer(std::shared_ptr<const ServerConfig> config,
                                                    std::vector<uint8_t> transport_parameters,
                                                    Callbacks callbacks);
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  // Begins the handshake: the client's hello goes out through `send` (the server waits for
  // the client's). Call once, before Provide.
  Status Start();
  // Handshake bytes received at `level`, in order (QUIC reassembles CRYPTO frames), and the
  // steps they complete. Fails only for bytes QUIC must refuse (beyond the bound buffered per
  // level, or at a level already left); a step that fails ends the handshake with its error
  // (Ended, Outcome). After the handshake, application-level messages are checked here:
  // NewSessionTicket is ignored, any other message fails (QUIC forbids KeyUpdate).
  Status Provide(QuicLevel level, std::span<const uint8_t> data);
  // Ends the handshake (kit::ErrClosed if it was under way) and wipes the secrets kept here.
  void Close();

  // Whether the handshake has ended: complete (this side has sent its last handshake message
  // and has every secret), failed, or closed.
  bool Ended() const { return ended_; }
  // How it ended: ok once complete.
  const Status& Outcome() const { return outcome_; }
  bool Complete() const;
  const ConnectionState& State() const;
  // The peer's transport parameters (raw extension content); empty until they arrive.
  const std::vector<uint8_t>& PeerTransportParameters() const;
  // The ClientHello's random (empty until the hello is built or read): what names the
  // connection's secrets in an NSS key log.
  const std::vector<uint8_t>& ClientRandom() const;
  // TLS-Exporter (RFC 8446 7.5) after the handshake.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) const;

  // Handshake bytes one level may hold before the engine reads them.
  static constexpr size_t kMaxBuffered = 256 * 1024;

 private:
  QuicTls() = default;
  void End(Status outcome);
  std::shared_ptr<internal::EngineConn> engine_;
  bool server_ = false;
  bool started_ = false;
  bool ended_ = false;
  Status outcome_;
  std::vector<uint8_t> post_;  // application-level handshake bytes after the handshake
};

}  // namespace kit::tls
