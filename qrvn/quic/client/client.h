// The QRVN-V2-QUIC client: the forwarder's connections to one server over a single QUIC
// connection. A session is the framed datagram socket (discovery ping first unless skipped),
// QUIC with TLS 1.3 pinned to the server's Ed25519 key, the device proof on the first stream,
// and the congestion controller of the negotiated protocol. Then every forwarded TCP
// connection is one stream; in datagram mode ("qrvn-v2-quic/2" or a configured protocol) data
// streams begin with 0x00 and the sidecar's UDP requests travel as QUIC datagrams through the
// packet router, while the legacy protocol ("qrvn-v2-quic/1") carries everything on plain
// streams.
//
// The sessions are kept by SessionClient: one at a time, replaced when it dies, rebuilt by the
// reconnect watcher.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qrvn/client.h"
#include "qrvn/v2/config.h"

namespace qrvn::quic {

// "qrvn-quic: missing datagram capability": datagram mode with a peer that takes none.
extern const kit::Error& ErrMissingDatagrams;

class Client final : public SessionClient, public ConnForwarder {
 public:
  // Per forwarded connection: the session and the stream within this, the VLESS request
  // within kRequestWait.
  static constexpr auto kForwardWait = std::chrono::seconds(20);
  static constexpr auto kRequestWait = std::chrono::seconds(10);

  // Checks the settings ("qrvn-quic: invalid pin or secret", the server's host:port split
  // error, "qrvn-quic: invalid timeout") and fills defaults; no network activity. Lives on
  // `loop`.
  static kit::Result<std::shared_ptr<Client>> New(v2::Config cfg, kit::async::Executor loop);

  // Takes over one accepted local connection (the sidecar's VLESS outbound) and closes it when
  // done.
  void ForwardConn(kit::net::ConnPtr conn) override;
  ConnForwarder* AsConnForwarder() override { return this; }
  // "QRVN-V2-QUIC (disconnected)" with no session kept, else the kept session's mode.
  const std::string* TransportInfo() const override;

 private:
  Client(v2::Config cfg, kit::async::Executor loop);
  kit::async::Task<kit::Result<KeptSessionPtr>> Build(kit::async::ContextPtr ctx) override;
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenOnce(kit::async::ContextPtr ctx);
  // A data stream (after 0x00 in datagram mode); a second try only when the first failed with
  // the caller's context alive and the kept session dead.
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(
      kit::async::ContextPtr ctx) override;
  static kit::async::Task<void> Forward(std::shared_ptr<Client> self, kit::net::ConnPtr local);

  const v2::Config cfg_;
  const std::vector<std::string> offered_;  // the ALPN list
};

}  // namespace qrvn::quic
