// The QRVN-V2-QUIC client: the forwarder's connections to one server over a single QUIC
// connection. A session is the framed datagram socket (discovery ping first unless skipped),
// QUIC with TLS 1.3 pinned to the server's Ed25519 key, the device proof on the first stream,
// and the congestion controller of the negotiated protocol. Then every forwarded TCP
// connection is one stream; in datagram mode ("qrvn-v2-quic/2" or a configured protocol) data
// streams begin with 0x00 and the sidecar's UDP requests travel as QUIC datagrams through the
// packet router, while the legacy protocol ("qrvn-v2-quic/1") carries everything on plain
// streams.
//
// One session at a time, set up under a gate of one: a caller that finds a set-up in progress
// waits for it and then uses its result. A dead session is replaced on the next use, and the
// reconnect watcher started with each session makes a new one as soon as it dies.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kit/async/context.h"
#include "kit/async/semaphore.h"
#include "qrvn/client.h"
#include "qrvn/v2/config.h"

namespace qrvn::quic {

// "qrvn-quic: missing datagram capability": datagram mode with a peer that takes none.
extern const kit::Error& ErrMissingDatagrams;

class Session;

class Client final : public ProtocolClient,
                     public ConnForwarder,
                     public std::enable_shared_from_this<Client> {
 public:
  // Per forwarded connection: the session and the stream within this, the VLESS request
  // within kRequestWait.
  static constexpr auto kForwardWait = std::chrono::seconds(20);
  static constexpr auto kRequestWait = std::chrono::seconds(10);

  // Checks the settings ("qrvn-quic: invalid pin or secret", the server's host:port split
  // error, "qrvn-quic: invalid timeout") and fills defaults; no network activity. Lives on
  // `loop`.
  static kit::Result<std::shared_ptr<Client>> New(v2::Config cfg, kit::async::Executor loop);
  ~Client() override;

  kit::async::Task<kit::Status> Connect(kit::async::ContextPtr ctx) override;
  // A data stream (after 0x00 in datagram mode); a second try only when the first failed with
  // the caller's context alive and the kept session dead.
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr ctx) override;
  // Takes over one accepted local connection (the sidecar's VLESS outbound) and closes it when
  // done.
  void ForwardConn(kit::net::ConnPtr conn) override;
  // Final: later set-ups fail with kit::ErrClosed.
  kit::Status Close() override;
  kit::Error LastError() const override;
  kit::async::Executor Loop() const override { return loop_; }
  ConnForwarder* AsConnForwarder() override { return this; }
  // "QRVN-V2-QUIC (disconnected)" with no session kept, else the kept session's mode.
  const std::string* TransportInfo() const override;

  // Session set-ups attempted so far (tests).
  size_t Dials() const;

 private:
  Client(v2::Config cfg, kit::async::Executor loop);
  kit::async::Task<kit::Result<std::shared_ptr<Session>>> GetSession(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<std::shared_ptr<Session>>> Build(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenOnce(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(kit::async::ContextPtr ctx);
  static kit::async::Task<void> Forward(std::shared_ptr<Client> self, kit::net::ConnPtr local);

  const v2::Config cfg_;
  const std::vector<std::string> offered_;  // the ALPN list
  const kit::async::Executor loop_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> sess_;
  bool closed_ = false;
  kit::async::ContextPtr setup_;  // the set-up in progress
  kit::Error last_error_;
  size_t dials_ = 0;
  kit::async::Semaphore gate_{1};
  kit::async::ContextPtr life_;
};

}  // namespace qrvn::quic
