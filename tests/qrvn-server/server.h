// A QRVN test server on loopback. Front ends speak a protocol version's handshake, records and
// multiplexer and turn the client's streams over to one handler, which pipes each stream to
// the backend (in the end-to-end tests a VLESS server). Runs on a private loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/net/conn.h"
#include "kit/net/tcp.h"
#include "qrvn/mux/mux.h"

namespace qv::qrvnserver {

namespace rak {
class Listener;
}

struct Device {
  std::array<uint8_t, 16> id{};
  std::string secret;
};

// Ways a test makes the server misbehave.
enum class Mode {
  kNormal,
  kRejectLogin,         // answers the login with a disconnect packet (identifier 0)
  kCloseAfterResponse,  // closes the connection after reading the encryption response
  kGoAwayAfterHello,    // sends go-away right after the hello: every stream open fails
  // Stalls: the server reads whatever comes and never answers from that step on, holding the
  // connection until the client ends it.
  kSilentInHandshake,  // V1: after the encryption response; V2: in the TLS handshake
  kSilentAtProof,      // V1: after the server key (no hello); V2: after TLS (no challenge)
};

enum class Transport { kV1, kV2 };

struct Options {
  Transport transport = Transport::kV1;
  std::array<uint8_t, 32> private_key{};  // V1: the static X25519 key
  std::vector<Device> devices;
  kit::net::Socksaddr backend;  // every stream is piped to a TCP connection there
  std::string node = "test-node";
  // The first record: its type and payload (default: a hello naming `node`).
  uint8_t hello_type = 2;
  std::string hello;
  Mode mode = Mode::kNormal;
  uint16_t port = 0;                              // 0: a free port, bound by the server itself
  qrvn::mux::Config mux = qrvn::mux::V1Config();  // V2 uses its own settings
  // V2: accept the window protocol when the client offers it.
  bool window_upgrade = true;
  // V2: which MTU sizes are answered (a test of the discovery) and the like.
  uint16_t answer_max_mtu = 1492;
};

// Counters a test can read.
struct Stats {
  std::atomic<size_t> connections{0}, sessions{0}, rejected{0}, streams{0};
};

// One protocol version's server half.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Serves one accepted connection until it ends; calls `on_session` with each multiplexer
  // session it starts.
  virtual kit::async::Task<void> Serve(kit::net::ConnPtr conn,
                                       std::function<void(qrvn::mux::SessionPtr)> on_session) = 0;
};

class Server {
 public:
  // Listens on 127.0.0.1 (`options.port`, or a free port): TCP with the V1 front end, or UDP
  // with the V2 one.
  static kit::Result<std::unique_ptr<Server>> Start(Options options);
  // RakNet handshakes completed (V2).
  size_t Handshakes() const;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // The key a client pins: V1's X25519 key, or V2's Ed25519 certificate key.
  std::array<uint8_t, 32> PublicKey() const { return public_key_; }
  const Stats& GetStats() const { return *stats_; }
  // Stops listening and ends every session (the clients see their connections drop).
  void Stop();
  // Ends every session and closes new connections at once until Resume: a server that went
  // down and came back, on a port nobody else can take meanwhile.
  void Pause();
  void Resume();

 private:
  Server() = default;
  static kit::async::Task<void> AcceptLoop(kit::net::TcpListenerPtr ln,
                                           std::shared_ptr<FrontEnd> front,
                                           std::shared_ptr<struct Live> live);

  std::unique_ptr<kit::async::Runtime> rt_;
  kit::net::TcpListenerPtr ln_;
  std::shared_ptr<rak::Listener> rk_;
  std::shared_ptr<struct Live> live_;
  std::shared_ptr<Stats> stats_;
  uint16_t port_ = 0;
  std::array<uint8_t, 32> public_key_{};
};

// A fresh static key pair for a test server: the private key and the public key.
std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> NewServerKey();

}  // namespace qv::qrvnserver
