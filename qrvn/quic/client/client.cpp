#include "qrvn/quic/client/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/io.h"
#include "kit/quic/connection.h"
#include "kit/tls/hello.h"
#include "kit/url/url.h"
#include "qrvn/forward.h"
#include "qrvn/quic/congestion/install.h"
#include "qrvn/quic/identity.h"
#include "qrvn/quic/proof.h"
#include "qrvn/quic/socket.h"
#include "qrvn/quic/udp/relay.h"
#include "qrvn/quic/udp/router.h"
#include "qrvn/quic/udp/vless.h"
#include "qrvn/v2/client.h"

namespace qrvn::quic {

namespace asio = boost::asio;
using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::ContextPtr;
using kit::async::Task;
using kit::net::ConnPtr;

const Error& ErrMissingDatagrams = *new Error("qrvn-quic: missing datagram capability");

namespace {

constexpr auto kDefaultHandshakeTimeout = std::chrono::seconds(15);
// Before the QUIC handshake is done, the connection ends after this long without a packet
// from the server: a silent server fails the set-up here, before the set-up's own limit.
constexpr auto kHandshakeIdleTimeout = std::chrono::seconds(10);
// The set-up's steps, as a stalled one is reported.
constexpr std::string_view kStageDial = "qrvn-quic: dial";
constexpr std::string_view kStageQuic = "qrvn-quic: QUIC handshake";
constexpr std::string_view kStageProof = "qrvn-quic: device proof";
constexpr uint16_t kSchemeEd25519 = 0x0807;
// The application error code of a refused device, on its stream or on the whole connection.
constexpr uint64_t kRejectCode = 257;
constexpr uint8_t kAuthOpen = 0x01;
constexpr uint8_t kDataStream = 0x00;

const std::string kInfoDisconnected = "QRVN-V2-QUIC (disconnected)";
const std::string kInfoDatagram = "QRVN-V2-QUIC/2 + UDP DATAGRAM + BBR";
const std::string kInfoLegacy = "QRVN-V2-QUIC/1 (legacy reliable UDP)";

// A context's deadline as a connection deadline (the context may run on another clock).
kit::net::TimePoint ConnDeadline(const ContextPtr& ctx) {
  const auto d = ctx->Deadline();
  if (!d) return kit::net::kNoDeadline;
  return kit::net::Clock::now() + (*d - ctx->GetClock()->Now());
}

// Offers Ed25519 first among the hello's signature schemes: the server's certificate key is
// one, and the browser profiles leave it out.
Status OfferEd25519(kit::tls::ClientHello& hello) {
  auto* sig = hello.Find(kit::tls::ext::kSignatureAlgorithms);
  if (!sig || sig->data.size() < 2) return Fail("qrvn-quic: hello without signature schemes");
  std::vector<uint16_t> schemes{kSchemeEd25519};
  for (size_t i = 2; i + 1 < sig->data.size(); i += 2) {
    const uint16_t s = kit::GetU16BE(sig->data.data() + i);
    if (s != kSchemeEd25519) schemes.push_back(s);
  }
  sig->data = kit::tls::EncodeU16List(schemes);
  return Ok();
}

// One QUIC stream as the connection the forwarder and the UDP relay use. Close ends the
// sending side in order (FIN) and stops the peer's; kit/quic has no stop of the reading side
// alone, and every caller here cancels reading together with closing the sending side, so
// CancelRead does both.
class StreamConn final : public QuicStream {
 public:
  explicit StreamConn(kit::quic::StreamPtr s) : s_(std::move(s)) {}
  // Abandoned without Close (any thread): the stream is reset both ways.
  ~StreamConn() override {
    if (!closed_) s_->Close();
  }
  uint64_t StreamID() const override { return s_->id(); }
  void CancelRead(uint64_t /*code*/) override { Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return s_->Read(buf); }
  Task<Status> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  Status CloseWrite() override {
    if (write_closed_) return Ok();
    write_closed_ = true;
    return s_->CloseWrite();
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    (void)CloseWrite();
    s_->Close();
  }
  kit::net::Socksaddr LocalAddr() const override { return s_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { s_->SetWriteDeadline(t); }

 private:
  kit::quic::StreamPtr s_;
  bool write_closed_ = false;
  bool closed_ = false;
};

// The local connection with what a request reader buffered in front of it.
class BufferedConn final : public kit::net::Conn {
 public:
  BufferedConn(ConnPtr conn, std::shared_ptr<kit::net::BufferedReader> reader)
      : conn_(std::move(conn)), reader_(std::move(reader)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (reader_ && reader_->Buffered() > 0) return reader_->Read(buf);
    return conn_->Read(buf);
  }
  Task<Status> Write(std::span<const std::byte> buf) override { return conn_->Write(buf); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  kit::net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { conn_->SetWriteDeadline(t); }

 private:
  ConnPtr conn_;
  std::shared_ptr<kit::net::BufferedReader> reader_;
};

// The connection's datagrams, as the packet router takes them.
class Datagrams final : public DatagramConn {
 public:
  explicit Datagrams(kit::quic::ConnectionPtr conn) : conn_(std::move(conn)) {}
  Task<Status> SendDatagram(std::span<const uint8_t> d) override {
    co_return conn_->SendDatagram(d);
  }
  // Waits for as long as the connection lives; its end ends the router's reader.
  Task<Result<Bytes>> ReceiveDatagram() override { return conn_->ReceiveDatagram(nullptr); }

 private:
  kit::quic::ConnectionPtr conn_;
};

// What InstallCongestion asks of a connection.
struct Installer {
  kit::quic::Connection& conn;
  std::string NegotiatedALPN() const { return conn.TlsState().negotiated_protocol; }
  void SetCongestionController(std::unique_ptr<kit::quic::CongestionController> c) {
    conn.SetCongestionController(std::move(c));
  }
};

// Whether a failed read of the authentication stream is the server refusing the device: the
// stream ended by the peer, or the connection closed by its application, with code 257.
bool RefusedDevice(const Error& err, const kit::quic::Connection& conn) {
  const auto refused = [](const kit::quic::CloseInfo& info) {
    return info.closed && info.remote && info.application && info.code == kRejectCode;
  };
  if (refused(conn.Closed())) return true;
  if (const auto* ended = kit::As<kit::quic::ConnectionError>(err); ended && refused(ended->info)) {
    return true;
  }
  const auto* stream = kit::As<kit::quic::StreamError>(err);
  return stream && stream->kind != kit::quic::StreamError::Kind::kLocalReset &&
         stream->code == kRejectCode;
}

// One session: the QUIC connection, the framed socket under it and, in datagram mode, the
// packet router. Everything here lives on the client's loop except Close, which any thread
// may call.
class QuicSession final : public KeptSession {
 public:
  QuicSession(kit::async::Executor loop, FramedSocket socket, kit::quic::ConnectionPtr conn)
      : loop_(std::move(loop)),
        socket_(std::move(socket)),
        conn_(std::move(conn)),
        alive_(kit::async::WithCancel(kit::async::Context::Background())) {}
  ~QuicSession() override { Close(); }

  bool IsClosed() const override { return conn_->Closed().closed || alive_->Done(); }
  bool Datagram() const { return packets_ != nullptr; }
  const kit::quic::ConnectionPtr& Conn() const { return conn_; }
  const std::shared_ptr<PacketRouter>& Packets() const { return packets_; }
  void SetPackets(std::shared_ptr<PacketRouter> p) { packets_ = std::move(p); }
  // Ends when the connection does.
  const ContextPtr& AliveContext() const { return alive_; }
  // Set once Close has closed the sockets.
  std::shared_ptr<kit::async::Event> ClosedSignal() const override { return lost_; }

  // Closes the connection (application code 0), then the framed socket, then the dialled one;
  // once.
  void Close() override {
    std::call_once(once_, [this] {
      conn_->Close(0, "");
      alive_->Cancel();
      asio::post(loop_, [wire = socket_.wire, dialled = socket_.dialled, lost = lost_] {
        if (wire) wire->Close();
        if (dialled) dialled->Close();
        lost->Set();
      });
    });
  }

 private:
  const kit::async::Executor loop_;
  FramedSocket socket_;
  kit::quic::ConnectionPtr conn_;
  std::shared_ptr<PacketRouter> packets_;
  ContextPtr alive_;
  std::shared_ptr<kit::async::Event> lost_ = std::make_shared<kit::async::Event>();
  std::once_flag once_;
};

// Every session of the client comes from its Build.
std::shared_ptr<QuicSession> Quic(const KeptSessionPtr& kept) {
  return std::static_pointer_cast<QuicSession>(kept);
}

std::vector<std::string> Offered(const v2::Config& cfg) {
  if (!cfg.alpn.empty()) return {cfg.alpn};
  return {std::string(kAlpnDatagram), std::string(kAlpnLegacy)};
}

// Waits for the end of the connection, then closes the session.
Task<void> WatchEnd(std::shared_ptr<QuicSession> sess) {
  (void)co_await sess->Conn()->Wait(nullptr);
  sess->Close();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(v2::Config cfg, kit::async::Executor loop) {
  if (cfg.server_key.size() != 32 || cfg.device_secret.size() < 16) {
    return Fail("qrvn-quic: invalid pin or secret");
  }
  if (auto hp = kit::url::SplitHostPort(cfg.server); !hp) return Fail(hp.error());
  if (cfg.handshake_timeout.count() < 0) return Fail("qrvn-quic: invalid timeout");
  if (cfg.handshake_timeout.count() == 0) cfg.handshake_timeout = kDefaultHandshakeTimeout;
  if (!loop) return Fail("qrvn-quic: no loop to run on");
  if (!cfg.dial) cfg.dial = raknet::PlainUdpDial;
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(loop)));
}

Client::Client(v2::Config cfg, kit::async::Executor loop)
    : SessionClient(std::move(loop), IsRejected), cfg_(std::move(cfg)), offered_(Offered(cfg_)) {}

const std::string* Client::TransportInfo() const {
  auto sess = CurrentSession();
  if (!sess) return &kInfoDisconnected;
  return Quic(sess)->Datagram() ? &kInfoDatagram : &kInfoLegacy;
}

Task<Result<KeptSessionPtr>> Client::Build(ContextPtr ctx) {
  // The handshake context: the caller's, bounded by the time-out, ended by Close.
  Link life_link;
  auto setup = Setup(ctx, cfg_.handshake_timeout, life_link);
  struct CancelSetup {
    ContextPtr c;
    ~CancelSetup() { c->Cancel(); }
  } cancel_setup{setup};

  auto dialled_framed = co_await DialFramed(setup, cfg_);
  if (!dialled_framed) co_return Fail(StageError(kStageDial, setup, dialled_framed.error()));
  FramedSocket framed = std::move(*dialled_framed);
  // Until the set-up returns, its end closes the socket (which ends whatever step waits on
  // it); on a failure everything made so far is closed.
  Link close_link;
  close_link.h = setup->AfterFunc([dialled = framed.dialled] { dialled->Close(); });
  kit::quic::ConnectionPtr conn;
  struct Cleanup {
    FramedSocket* framed;
    kit::quic::ConnectionPtr* conn;
    bool done = false;
    ~Cleanup() {
      if (done) return;
      if (*conn) (*conn)->Close(0, "");
      framed->wire->Close();
      framed->dialled->Close();
    }
  } cleanup{&framed, &conn};

  auto tc = std::make_shared<kit::tls::ClientConfig>();
  tc->insecure = true;  // the identity check below is the whole trust decision
  tc->min_version = tc->max_version = 0x0304;
  tc->alpn = offered_;
  tc->disable_session_tickets = true;
  tc->extra_signature_schemes = {kSchemeEd25519};
  tc->edit_hello = [](kit::tls::ClientHello& h, std::span<const uint8_t>) {
    return OfferEd25519(h);
  };
  // The hook sees the chain before the protocol is known to it; the protocol is checked once
  // the handshake is done. Its refusal is kept: the handshake reports its own words for it.
  auto refused = std::make_shared<Error>();
  tc->verify_peer_certificate = [key = cfg_.server_key, offered = offered_,
                                 refused](const std::vector<std::vector<uint8_t>>& chain) {
    auto st =
        CheckServerIdentity(chain, offered.front(), offered, key, std::chrono::system_clock::now());
    if (!st) *refused = st.error();
    return st;
  };

  kit::quic::Config qc;
  qc.tls_client = tc;
  qc.handshake_idle_timeout = kHandshakeIdleTimeout;
  qc.idle_timeout = std::chrono::seconds(45);
  qc.keep_alive = std::chrono::seconds(10);
  qc.max_udp_payload = static_cast<size_t>(kInitialPacketSize);
  qc.max_incoming_bidi_streams = 129;
  qc.max_incoming_uni_streams = 0;
  qc.initial_stream_window = 1 << 20;
  qc.max_stream_window = 8 << 20;
  qc.initial_connection_window = 4 << 20;
  qc.max_connection_window = 32 << 20;

  auto dialled = co_await kit::quic::Connection::Dial(setup, framed.wire, framed.peer, qc);
  if (!dialled) {
    if (!refused->Empty()) co_return Fail(*refused);
    co_return Fail(StageError(kStageQuic, setup, dialled.error()));
  }
  conn = *dialled;
  const std::string alpn = conn->TlsState().negotiated_protocol;
  KIT_CO_TRY(CheckServerIdentity(conn->TlsState().peer_certificates, alpn, offered_,
                                 cfg_.server_key, std::chrono::system_clock::now()));

  // The device proof on the first stream.
  {
    auto opened = co_await conn->OpenStream(setup);
    if (!opened) co_return Fail(StageError(kStageProof, setup, opened.error()));
    StreamConn auth(*opened);
    const auto deadline = ConnDeadline(setup);
    auth.SetReadDeadline(deadline);
    auth.SetWriteDeadline(deadline);
    const std::byte open[1] = {std::byte{kAuthOpen}};
    if (auto st = co_await auth.Write(open); !st) {
      co_return Fail(StageError(kStageProof, setup, st.error()));
    }
    std::array<uint8_t, kChallengeLength> challenge{};
    if (auto st = co_await kit::net::ReadFull(auth, std::as_writable_bytes(std::span(challenge)));
        !st) {
      if (RefusedDevice(st.error(), *conn)) co_return Fail(v2::ErrAuthenticationRejected);
      co_return Fail(StageError(kStageProof, setup, st.error()));
    }
    KIT_CO_ASSIGN_OR_RETURN(auto exported,
                            conn->ExportKeyingMaterial(kExporterLabel, {}, kExportedLength));
    if (exported.size() != kExportedLength) co_return Fail("qrvn-quic: short exported key");
    std::array<uint8_t, 48> answer{};
    std::copy(cfg_.device_id.begin(), cfg_.device_id.end(), answer.begin());
    const auto proof =
        DeviceProof(cfg_.device_secret.span(),
                    std::span<const uint8_t, kExportedLength>(exported.data(), kExportedLength),
                    challenge, cfg_.device_id);
    std::copy(proof.begin(), proof.end(), answer.begin() + 16);
    if (auto st = co_await auth.Write(std::as_bytes(std::span(answer))); !st) {
      co_return Fail(StageError(kStageProof, setup, st.error()));
    }
    std::array<uint8_t, 1> reply{};
    if (auto st = co_await kit::net::ReadFull(auth, std::as_writable_bytes(std::span(reply)));
        !st) {
      if (RefusedDevice(st.error(), *conn)) co_return Fail(v2::ErrAuthenticationRejected);
      co_return Fail(StageError(kStageProof, setup, st.error()));
    }
    auth.Close();
    if (reply[0] != 1) co_return Fail(v2::ErrAuthenticationRejected);
  }

  Installer installer{*conn};
  InstallCongestion(installer);
  const bool datagram = cfg_.alpn.empty() ? alpn == kAlpnDatagram : alpn == cfg_.alpn;
  auto sess = std::make_shared<QuicSession>(loop_, framed, conn);
  if (datagram) {
    if (conn->MaxDatagramSize() == 0) co_return Fail(ErrMissingDatagrams);
    sess->SetPackets(PacketRouter::New(std::make_shared<Datagrams>(conn), loop_));
  }
  if (setup->Done()) co_return Fail(kit::ErrClosed);
  close_link.h.Stop();
  cleanup.done = true;
  asio::co_spawn(loop_, WatchEnd(sess), asio::detached);
  co_return KeptSessionPtr(std::move(sess));
}

Task<Result<ConnPtr>> Client::OpenOnce(ContextPtr ctx) {
  KIT_CO_ASSIGN_OR_RETURN(auto kept, co_await Session(ctx));
  auto sess = Quic(kept);
  auto opened = co_await sess->Conn()->OpenStream(ctx);
  if (!opened) co_return Fail(opened.error());
  auto stream = std::make_shared<StreamConn>(*opened);
  if (sess->Datagram()) {
    const std::byte lead[1] = {std::byte{kDataStream}};
    if (auto st = co_await stream->Write(lead); !st) {
      stream->Close();
      co_return Fail(st.error());
    }
  }
  co_return ConnPtr(stream);
}

Task<Result<ConnPtr>> Client::DoOpenStream(ContextPtr ctx) {
  auto first = co_await OpenOnce(ctx);
  if (first || ctx->Done()) co_return first;
  if (Ended()) co_return first;
  if (auto kept = CurrentSession(); !kept || !kept->IsClosed()) co_return first;
  co_return co_await OpenOnce(ctx);
}

void Client::ForwardConn(ConnPtr conn) {
  asio::co_spawn(loop_,
                 Forward(std::static_pointer_cast<Client>(shared_from_this()), std::move(conn)),
                 asio::detached);
}

Task<void> Client::Forward(std::shared_ptr<Client> self, ConnPtr local) {
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), kForwardWait);
  struct CancelOnExit {
    ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } cancel{ctx};
  auto kept = co_await self->Session(ctx);
  if (!kept) {
    local->Close();
    co_return;
  }
  auto sess = Quic(*kept);
  if (!sess->Datagram()) {
    auto stream = co_await self->DoOpenStream(ctx);
    ctx->Cancel();
    if (!stream) {
      local->Close();
      co_return;
    }
    co_await Pipe(std::move(local), std::move(*stream));
    co_return;
  }

  local->SetReadDeadline(kit::net::Clock::now() + kRequestWait);
  auto reader = std::make_shared<kit::net::BufferedReader>(*local, 4096);
  auto request = co_await ReadLocalRequest(*reader, self->cfg_.reliable_dns);
  if (!request) {
    local->Close();
    co_return;
  }
  local->SetReadDeadline(kit::net::kNoDeadline);
  if (request->road == LocalRequest::Road::kUdpFlow) {
    auto conn = sess->Conn();
    UdpRelay relay;
    relay.router = sess->Packets();
    relay.connection = sess->AliveContext();
    relay.open_stream = [conn](ContextPtr c) -> Task<Result<QuicStreamPtr>> {
      auto opened = co_await conn->OpenStream(std::move(c));
      if (!opened) co_return Fail(opened.error());
      co_return QuicStreamPtr(std::make_shared<StreamConn>(*opened));
    };
    co_await relay.Run(ctx, local, reader, std::move(request->request),
                       std::move(request->first_record));
    co_return;
  }
  auto stream = co_await self->DoOpenStream(ctx);
  if (!stream) {
    local->Close();
    co_return;
  }
  if (auto st = co_await (*stream)->Write(std::as_bytes(std::span(request->prefix))); !st) {
    (*stream)->Close();
    local->Close();
    co_return;
  }
  ctx->Cancel();
  co_await Pipe(std::make_shared<BufferedConn>(local, reader), std::move(*stream));
}

}  // namespace qrvn::quic
