// The client shape every QRVN version offers the core facade (connect once, open streams on
// demand, close), and the QRVN-V1 client that is its reference form.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kit/async/context.h"
#include "kit/async/semaphore.h"
#include "kit/net/conn.h"
#include "qrvn/config.h"
#include "qrvn/mux/mux.h"

namespace qrvn {

// Opens streams; what the local forwarder needs.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr ctx) = 0;
  // The loop the client's sessions and streams live on; the forwarder accepts onto it.
  virtual kit::async::Executor Loop() const = 0;
};

// Versions that take an accepted local connection over whole.
class ConnForwarder {
 public:
  virtual ~ConnForwarder() = default;
  virtual void ForwardConn(kit::net::ConnPtr conn) = 0;
};

class ProtocolClient : public StreamClient {
 public:
  virtual kit::Status Close() = 0;
  virtual kit::async::Task<kit::Status> Connect(kit::async::ContextPtr ctx) = 0;
  // Optional capabilities, asked at run time.
  virtual ConnForwarder* AsConnForwarder() { return nullptr; }
  virtual const std::string* TransportInfo() const { return nullptr; }
  // The error of the latest failed session set-up (empty once one succeeded).
  virtual kit::Error LastError() const = 0;
};
using ProtocolClientPtr = std::shared_ptr<ProtocolClient>;

// The QRVN-V1 client.
class Client final : public ProtocolClient, public std::enable_shared_from_this<Client> {
 public:
  static constexpr size_t kMaxOpens = 32;

  // Validates and fills defaults; no network activity. The client lives on `loop`, one of its
  // owner's loops.
  static kit::Result<std::shared_ptr<Client>> New(Config cfg, kit::async::Executor loop);
  ~Client() override;

  kit::async::Task<kit::Status> Connect(kit::async::ContextPtr ctx) override;
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr ctx) override;
  kit::Status Close() override;
  kit::Error LastError() const override;
  kit::async::Executor Loop() const override { return loop_; }

  // The live session, if any (for tests and diagnostics).
  mux::SessionPtr CurrentSession() const;
  // Session set-ups attempted so far.
  size_t Dials() const;

 private:
  Client(Config cfg, kit::async::Executor loop);
  kit::async::Task<kit::Result<mux::SessionPtr>> Session(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<mux::SessionPtr>> Build(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<kit::net::ConnPtr>> OpenOn(kit::async::ContextPtr ctx,
                                                          mux::SessionPtr sess);
  kit::async::Task<kit::Status> DoConnect(kit::async::ContextPtr ctx);
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DoOpenStream(kit::async::ContextPtr ctx);

  Config cfg_;
  const kit::async::Executor loop_;
  mutable std::mutex mu_;
  mux::SessionPtr sess_;
  bool closed_ = false;
  kit::Error last_error_;
  size_t dials_ = 0;
  kit::async::Semaphore gate_{1};
  kit::async::ContextPtr life_;
  kit::async::Semaphore opens_{kMaxOpens};
};

// Whether `err` says the server refused this device (the facade shows its own text for it).
bool IsRejected(const kit::Error& err);

}  // namespace qrvn
