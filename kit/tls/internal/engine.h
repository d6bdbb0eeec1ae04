// The TLS engine's connection: record layer, handshake state and the Conn it offers once the
// handshake is done. Internal to kit_tls; the handshakes live in client.cpp, handshake13.cpp,
// handshake12.cpp and handshake13_server.cpp.
//
// Each side's handshake is one sequence of typed steps, one per message received: Start makes
// the first flight, Advance runs each step the messages received so far complete and appends
// what the steps send. Messages come from records read over TCP, or from QUIC by level; what is
// sent goes out as records, or to QUIC by level. Nothing in the steps waits: over TCP,
// RunHandshake is the loop that writes what they made and reads until the next one can run.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/net/handover.h"
#include "kit/tls/client.h"
#include "kit/tls/internal/builder.h"
#include "kit/tls/internal/crypto.h"
#include "kit/tls/internal/record.h"
#include "kit/tls/quic.h"
#include "kit/tls/server.h"

namespace kit::tls::internal {

// Handshake message types.
enum : uint8_t {
  kHelloRequest = 0,
  kClientHelloMsg = 1,
  kServerHelloMsg = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificateMsg = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,  // stands for the first ClientHello after a HelloRetryRequest
};

// Where a ServerHello message holds its random: after the message header and the legacy version.
inline constexpr size_t kServerRandomAt = 4 + 2;

// SHA-256 of "HelloRetryRequest": the random of a HelloRetryRequest.
inline constexpr uint8_t kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

std::string AlertName(uint8_t description);
Error Malformed(std::string_view what);
// A handshake message: type, 24-bit length, body.
Bytes Msg(uint8_t type, ByteView body);
bool Contains(const std::vector<uint16_t>& v, uint16_t x);
// The 16-bit values of an extension holding one list with a `len_bytes` length prefix.
std::vector<uint16_t> DecodeU16List(const Extension* e, size_t len_bytes);
std::vector<std::string> DecodeAlpn(const Extension* e);

// The TLS 1.3 key schedule (RFC 8446 7.1) as both sides run it.
struct HandshakeSecrets {
  Secret handshake;  // the handshake secret
  Secret client;     // c hs traffic
  Secret server;     // s hs traffic
};
// From the (EC)DHE secret and the hash of the transcript through the ServerHello.
HandshakeSecrets DeriveHandshakeSecrets(const EVP_MD* md, const Secret& shared,
                                        ByteView transcript_hash);
// The application traffic secrets (client, server) from the handshake secret and the hash of
// the transcript through the server's Finished.
std::pair<Secret, Secret> DeriveApplicationSecrets(const EVP_MD* md, const Secret& handshake,
                                                   ByteView transcript_hash);
// The exporter master secret (RFC 8446 7.5), from the same inputs as the application secrets.
Secret DeriveExporterSecret(const EVP_MD* md, const Secret& handshake, ByteView transcript_hash);
// What the transcript holds in place of the first ClientHello once a HelloRetryRequest was sent
// (RFC 8446 4.4.1): a message_hash message carrying the hello's hash.
Bytes MessageHash(const EVP_MD* md, ByteView first_hello);
// The verify data of a Finished message under a handshake traffic secret.
Bytes FinishedMac(const EVP_MD* md, const Secret& traffic, ByteView transcript_hash);
// What a server's CertificateVerify signs: 64 spaces, the label, a zero byte and the hash.
Bytes ServerVerifyContent(ByteView transcript_hash);

// What a connection carried by QUIC uses instead of the record layer (RFC 9001): handshake
// messages go out and come in by encryption level, and each traffic secret is handed to QUIC
// rather than turned into record protection.
struct QuicBridge {
  QuicTls::Callbacks callbacks;
  Bytes local_parameters;
  Bytes peer_parameters;
  bool peer_parameters_seen = false;
  // The hello's random, which names the connection in key logs.
  Bytes client_random;
  // The levels the engine reads and writes at; each new secret moves one on.
  int read_level = 0;
  int write_level = 0;
  // Handshake bytes received per level and not yet taken by the engine.
  Bytes in[3];
};

class EngineConn final : public net::Conn,
                         public net::Handover,
                         public std::enable_shared_from_this<EngineConn> {
 public:
  EngineConn(net::ConnPtr raw, std::shared_ptr<const ClientConfig> config)
      : raw_(std::move(raw)), config_(std::move(config)) {
    caps_.upstream = raw_.get();
    in_.resize(2 * (kMaxPlaintext + 2048 + 5));
  }
  // The server side; `pending` holds bytes already read from `raw`.
  EngineConn(net::ConnPtr raw, std::shared_ptr<const ServerConfig> server, ByteView pending)
      : raw_(std::move(raw)), server_(std::move(server)) {
    caps_.upstream = raw_.get();
    in_.resize(std::max(2 * (kMaxPlaintext + 2048 + 5), pending.size()));
    std::copy(pending.begin(), pending.end(), in_.begin());
    in_end_ = pending.size();
  }
  ~EngineConn() override { raw_->Close(); }

  // The handshake over TCP, either side: sends what the steps make, reads records until the
  // handshake is complete. On the server, `hello` is a ClientHello message already read (empty:
  // it is read here).
  Task<Status> RunHandshake(Bytes hello = {});
  // After a completed handshake: when the server declined the encrypted inner hello, tells it
  // so with an ech_required alert and fails.
  Task<Status> EchOutcome();

  // Begins the handshake: the client's hello is appended to `out` (the server waits).
  Status Start(Bytes& out);
  // Runs each step that the messages received so far complete, until the handshake is complete
  // or a step needs a message not received yet; what the steps send is appended to `out` (over
  // QUIC it goes to QUIC instead and `out` stays empty).
  Status Advance(Bytes& out);

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> ReadDrainingAlert(std::span<std::byte> buf);
  Task<Status> Write(std::span<const std::byte> buf) override;
  Status CloseWrite() override;
  // Also wipes the keys, on the connection's loop.
  void Close() override;
  net::Socksaddr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { raw_->SetWriteDeadline(t); }
  const net::Capabilities& Caps() const override { return caps_; }
  std::vector<std::byte> TakeBuffered() override;

  ConnectionState state;
  // Where the handshake's random bytes come from (hello randoms, session ids, key shares).
  RandomSource random = crypto::SystemRandom;
  // Set before the handshake runs when the connection is carried by QUIC.
  std::unique_ptr<QuicBridge> quic;
  // The exporter master secret, once the application secrets are known (QUIC only).
  Secret exporter_secret;

 private:
  struct Record {
    uint8_t type;
    std::span<uint8_t> data;
  };
  // Reads more bytes from the connection below into the record buffer.
  Task<Status> ReadMore();
  // Drops the traffic keys and secrets (once closed).
  void WipeSecrets();
  // The next whole record held in the buffer, opened; none until it has all arrived.
  Result<std::optional<Record>> TakeRecord();
  Task<Result<Record>> ReadRecord();
  Status Seal(uint8_t type, ByteView data, Bytes& out);
  // Unprotected records; handshake messages go to QUIC at the current level instead.
  void Plain(uint8_t type, uint16_t version, ByteView data, Bytes& out);
  Task<Status> Send(Bytes data) {
    if (quic) co_return Ok();
    co_return co_await raw_->Write(std::as_bytes(std::span(data)));
  }
  Error AlertError(std::span<uint8_t> data);
  Status HandlePostHandshake(const Bytes& msg, Bytes& reply);

  // Middlebox compatibility (RFC 8446 D.4): where the client sent a session id, over TCP, one
  // ChangeCipherSpec record goes out before the first protected record; once per connection.
  void SendCompatibilityCcs(ByteView session_id, Bytes& out);

  // Adds a handshake message to the transcript and seals it into `out`.
  Status SealHandshake(const Bytes& msg, Bytes& out) {
    AddTranscript(msg);
    return Seal(kHandshake, msg, out);
  }

  // The server's handshake, one step per message (handshake13_server.cpp).
  struct ServerSide;
  Status OnClientHello(ServerSide& s, Bytes ch);
  Status ChooseSuite(ServerSide& s);
  // False when the client shared no key of a group the server takes.
  bool PickKeyShare(ServerSide& s);
  Status SendHelloRetryRequest(ServerSide& s, Bytes& out);
  Status OnSecondClientHello(ServerSide& s, Bytes ch2);
  // The certificate's signature scheme, the QUIC parameters, ALPN and the server name.
  Status CheckClientOffer(ServerSide& s);
  Status SendServerHello(ServerSide& s, Bytes& out);
  // EncryptedExtensions, Certificate, CertificateVerify and Finished.
  Status SendServerFlight(ServerSide& s, Bytes& out);
  Status OnClientFinished(ServerSide& s, const Bytes& cf);

  // The client's handshake up to the ServerHello, one step per message (client.cpp).
  struct ClientSide;
  struct ServerHelloFields;
  Status SendClientHello(ClientSide& c, Bytes& out);
  Result<ServerHelloFields> ParseServerHello(const ClientSide& c, const Bytes& sh);
  Status ReadServerHelloExtension(uint16_t type, ByteReader& e, const Bytes& sh,
                                  ServerHelloFields& f);
  // The server chose TLS 1.3: its version, session id and suite checked and taken.
  Status ChooseTls13(ClientSide& c, const ServerHelloFields& f);
  Status OnHelloRetryRequest(ClientSide& c, const Bytes& sh, const ServerHelloFields& f,
                             Bytes& out);
  Status CheckEchAccepted(const ClientSide& c, const Bytes& sh, const ServerHelloFields& f);
  // The (EC)DHE secret of a TLS 1.3 ServerHello.
  Result<Secret> OnServerHello13(ClientSide& c, const Bytes& sh, const ServerHelloFields& f);
  Status OnServerHello12(ClientSide& c, const Bytes& sh, ServerHelloFields& f);

  // Where each side's handshake is, and what it carries from one step to the next (client.cpp,
  // handshake13_server.cpp).
  struct ClientFlow;
  struct ServerFlow;
  std::shared_ptr<ClientFlow> client_flow_;
  std::shared_ptr<ServerFlow> server_flow_;
  // Whether the step that runs next takes a ChangeCipherSpec (TLS 1.2's before the Finished).
  bool StepTakesCcs() const;
  // The next whole handshake message received (from QUIC at the level being read, or from the
  // records held); none yet. A ChangeCipherSpec the next step takes is an empty message; in
  // TLS 1.3 one is skipped, elsewhere it fails.
  Result<std::optional<Bytes>> NextMessage();
  Status ServerStart();
  Status ClientStep(const Bytes& m, Bytes& out);
  Status ServerStep(const Bytes& m, Bytes& out);
  // The server's answer to a hello: a HelloRetryRequest, or its whole flight.
  Status ServerAnswer(Bytes& out);

  // The client's TLS 1.3 handshake after the ServerHello, one step per message
  // (handshake13.cpp).
  Status OnEncryptedExtensions(const Bytes& ee);
  Status ReadEncryptedExtension(uint16_t type, ByteReader& e);
  // The request's context.
  Result<Bytes> OnCertificateRequest(const Bytes& m);
  // The server's chain, checked.
  Result<std::vector<Bytes>> OnCertificate(const Bytes& m);
  // OCSP and SCTs of the leaf.
  void ReadLeafExtensions(ByteReader& exts);
  Status OnCertificateVerify(const Bytes& cv, const std::vector<Bytes>& chain);
  // Checks the server's Finished and derives the application secrets.
  Status OnServerFinished(const Bytes& fin, const HandshakeSecrets& hs);
  // An empty Certificate when one was requested, and the client's Finished.
  Status SendClientFinished(const HandshakeSecrets& hs, const std::optional<Bytes>& request_context,
                            Bytes& out);
  // The client's TLS 1.2 handshake after the ServerHello, one step per message
  // (handshake12.cpp).
  struct Flow12;
  Status ClientStep12(Flow12& f, const Bytes& m, Bytes& out);
  Status OnCertificate12(Flow12& f, const Bytes& m);
  Status OnCertificateStatus12(const Bytes& m);
  Status OnServerKeyExchange12(Flow12& f, const Bytes& m);
  // The ServerHelloDone: the client's flight (an empty Certificate when one was requested,
  // ClientKeyExchange, ChangeCipherSpec, Finished) and the connection's keys.
  Status OnServerHelloDone12(Flow12& f, const Bytes& m, Bytes& out);
  Status OnServerCcs12(Flow12& f);
  Status OnServerFinished12(Flow12& f, const Bytes& fin);
  Status CheckCertificates(const std::vector<Bytes>& chain);
  Status SetKeys13(const Secret& secret, bool write);
  Bytes TranscriptHash() const { return Hash(md_, transcript_); }
  void AddTranscript(ByteView m) { transcript_.insert(transcript_.end(), m.begin(), m.end()); }

  net::ConnPtr raw_;
  std::shared_ptr<const ClientConfig> config_;  // null on the server side
  std::shared_ptr<const ServerConfig> server_;  // null on the client side
  net::Capabilities caps_;
  boost::asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};

  BuiltHello built_;
  const SuiteInfo* suite_ = nullptr;
  const EVP_MD* md_ = nullptr;
  bool tls13_ = false;
  bool ech_rejected_ = false;
  Bytes ech_retry_configs_;
  Bytes transcript_;
  Bytes server_random_;
  std::unique_ptr<RecordProtection> reader_;
  std::unique_ptr<RecordProtection> writer_;
  Secret read_secret_;  // TLS 1.3 application traffic secrets, for key updates
  Secret write_secret_;
  bool sent_ccs_ = false;
  bool got_close_notify_ = false;
  // The largest plaintext of one record we send: the server's record_size_limit (RFC 8449).
  size_t max_plain_ = kMaxPlaintext;
  std::optional<Error> pending_;  // a read error to report on the next call
  bool write_closed_ = false;

  Bytes in_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  std::span<uint8_t> plain_;
  Bytes hs_buf_;
};

// What the client's TLS 1.2 handshake carries from one step to the next.
struct EngineConn::Flow12 {
  enum class Step { kCertificate, kServerKeyExchange, kServerHelloDone, kServerCcs, kFinished };
  Step step = Step::kCertificate;
  // What the ServerHello agreed: extended master secret, OCSP stapling, a session ticket.
  bool ems = false, ocsp = false, ticket = false;
  bool status_seen = false;
  bool cert_requested = false;
  std::vector<Bytes> chain;
  uint16_t group = 0;
  Bytes server_pub;
  Secret master;
  // The key block: the client's and the server's keys, then their IVs.
  Secret block;
};

// Makes a connection and runs `run` on it under `ctx`: the connection below is closed when
// `ctx` ends first; on failure the connection is closed and the context's error wins.
Task<Result<net::ConnPtr>> Shake(async::ContextPtr ctx, net::ConnPtr raw,
                                 const std::function<std::shared_ptr<EngineConn>()>& make,
                                 const std::function<Task<Status>(EngineConn&)>& run);

}  // namespace kit::tls::internal
