// The QRVN-V2 client: streams to one server over UDP. From the wire up: a discovery ping and
// the datagram guard, a RakNet connection, the message layer with credit flow control, TLS 1.3
// pinned to the server's Ed25519 key, the device authentication inside it (challenge, proof,
// one reply byte), the window upgrade, and the stream multiplexer whose streams are the user's
// connections.
#pragma once

#include <memory>

#include "qrvn/client.h"
#include "qrvn/mux/mux.h"
#include "qrvn/v2/config.h"

namespace qrvn::v2 {

// "qrvn-v2: authentication rejected": a pin mismatch or a refused device.
extern const kit::Error& ErrAuthenticationRejected;
bool IsRejected(const kit::Error& err);

// The 21-byte label of the device proof.
inline constexpr std::string_view kProofLabel{"qrvn-v2 device proof\0", 21};
// HMAC-SHA256 keyed with the secret over the label, the 32-byte challenge and the device id.
std::array<uint8_t, 32> Proof(std::span<const uint8_t> secret, std::span<const uint8_t> challenge,
                              std::span<const uint8_t> device_id);

// The multiplexer settings of V2.
mux::Config MuxConfig();

// The pin check: exactly one certificate, with an Ed25519 key equal to `key`.
kit::Status CheckPin(const std::vector<std::vector<uint8_t>>& chain, std::span<const uint8_t> key);

// The QRVN-V2 client: the layers above, rebuilt as one session when it ends.
class Client final : public MuxSessionClient {
 public:
  // Validates and fills defaults; no network activity.
  static kit::Result<std::shared_ptr<Client>> New(Config cfg, kit::async::Executor loop);

 private:
  Client(Config cfg, kit::async::Executor loop);
  kit::async::Task<kit::Result<mux::SessionPtr>> BuildMux(kit::async::ContextPtr ctx) override;
  // One try, with a slot of the open cap taken before the session.
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(
      kit::async::ContextPtr ctx) override;

  Config cfg_;
};

}  // namespace qrvn::v2
