// The QRVN-V2 client: streams to one server over UDP. From the wire up: a discovery ping and
// the datagram guard, a RakNet connection, the message layer with credit flow control, TLS 1.3
// pinned to the server's Ed25519 key, the device authentication inside it (challenge, proof,
// one reply byte), the window upgrade, and the stream multiplexer whose streams are the user's
// connections.
#pragma once

#include <memory>
#include <mutex>

#include "kit/async/context.h"
#include "kit/async/semaphore.h"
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

class Client final : public ProtocolClient, public std::enable_shared_from_this<Client> {
 public:
  static constexpr size_t kMaxOpens = 32;

  static kit::Result<std::shared_ptr<Client>> New(Config cfg, kit::async::Executor loop);
  ~Client() override;

  kit::async::Task<kit::Status> Connect(kit::async::ContextPtr ctx) override;
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr ctx) override;
  kit::Status Close() override;
  kit::Error LastError() const override;
  kit::async::Executor Loop() const override { return loop_; }

  mux::SessionPtr CurrentSession() const;
  size_t Dials() const;

 private:
  Client(Config cfg, kit::async::Executor loop);
  kit::async::Task<kit::Status> DoConnect(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<mux::SessionPtr>> Session(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<mux::SessionPtr>> Build(kit::async::ContextPtr ctx);

  Config cfg_;
  const kit::async::Executor loop_;
  mutable std::mutex mu_;
  mux::SessionPtr sess_;
  bool closed_ = false;
  kit::async::ContextPtr setup_;  // the set-up in progress
  kit::Error last_error_;
  size_t dials_ = 0;
  kit::async::Semaphore gate_{1};
  kit::async::ContextPtr life_;
  kit::async::Semaphore opens_{kMaxOpens};
};

}  // namespace qrvn::v2
