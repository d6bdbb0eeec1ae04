#include "sidecar/quic.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/async/notify.h"
#include "kit/quic/connection.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/common/vmess/crypto.h"
#include "pelorix/transport/kcp/wire.h"

namespace pelorix::option {
PELORIX_OPTION_RECORD(sidecar::QUICOptions, FIELD("detour", detour, kAlways),
                      FIELD("security", security), FIELD("key", key), FIELD("header", header),
                      FIELD("tls", tls))
}  // namespace pelorix::option

namespace sidecar {

namespace adapter = pelorix::adapter;
namespace vmess = pelorix::common::vmess;
using adapter::Task;

namespace {

// The protocol QUIC servers of this transport expect when the document names none.
constexpr const char* kDefaultALPN = "h2";
// Appended to the key's text before hashing it into the packet key.
constexpr const char* kKeySalt = "v2ray-quic-salt";
// The largest datagram read from the socket: a UDP payload can be no larger.
constexpr size_t kMaxDatagram = 65535;

// The packet protection of the transport: how a datagram looks around one QUIC packet.
struct Protection {
  std::string header = "none";
  std::optional<vmess::Aead::Kind> cipher;
  std::array<uint8_t, 32> key{};
};

// The datagrams of a connection through `inner`, each QUIC packet behind the header disguise
// and, with a cipher, sealed. Packets that are too short or do not open are dropped, as a lost
// packet would be. Used by one connection on its loop.
class ProtectedPackets final : public kit::net::PacketConn {
 public:
  static kit::Result<std::shared_ptr<ProtectedPackets>> New(kit::net::PacketConnPtr inner,
                                                            const Protection& p) {
    KIT_ASSIGN_OR_RETURN(auto header, pelorix::transport::kcp::PacketHeader::New(p.header));
    std::unique_ptr<vmess::Aead> aead;
    if (p.cipher) {
      const size_t size = *p.cipher == vmess::Aead::Kind::kAES128GCM ? 16 : 32;
      KIT_ASSIGN_OR_RETURN(aead, vmess::Aead::New(*p.cipher, std::span(p.key).first(size)));
    }
    return std::make_shared<ProtectedPackets>(std::move(inner), header, std::move(aead));
  }

  ProtectedPackets(kit::net::PacketConnPtr inner, pelorix::transport::kcp::PacketHeader header,
                   std::unique_ptr<vmess::Aead> aead)
      : inner_(std::move(inner)),
        header_(header),
        aead_(std::move(aead)),
        read_(kMaxDatagram),
        write_(kMaxDatagram) {}

  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    const size_t h = header_.Size();
    const size_t overhead = h + (aead_ ? vmess::Aead::kNonceSize + vmess::Aead::kTagSize : 0);
    for (;;) {
      KIT_CO_ASSIGN_OR_RETURN(auto packet, co_await inner_->ReadFrom(read_));
      if (packet.size <= overhead) continue;
      uint8_t* p = reinterpret_cast<uint8_t*>(read_.data()) + h;
      size_t n = packet.size - h;
      if (aead_) {
        uint8_t* body = p + vmess::Aead::kNonceSize;
        const size_t len = n - vmess::Aead::kNonceSize;
        if (!aead_->Open(std::span(p, vmess::Aead::kNonceSize), {}, std::span(body, len), body)) {
          continue;
        }
        p = body;
        n = len - vmess::Aead::kTagSize;
      }
      n = std::min(n, buf.size());
      std::memcpy(buf.data(), p, n);
      packet.size = n;
      co_return packet;
    }
  }

  Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                            const kit::net::Socksaddr& to) override {
    const size_t h = header_.Size();
    const size_t overhead = h + (aead_ ? vmess::Aead::kNonceSize + vmess::Aead::kTagSize : 0);
    if (buf.size() + overhead > write_.size()) {
      co_return kit::Fail(kit::Error("quic: a packet too large for a datagram"));
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(write_.data());
    header_.Write(out);
    const auto* in = reinterpret_cast<const uint8_t*>(buf.data());
    if (aead_) {
      uint8_t* nonce = out + h;
      vmess::RandomBytes(std::span(nonce, vmess::Aead::kNonceSize));
      aead_->Seal(std::span(nonce, vmess::Aead::kNonceSize), {}, std::span(in, buf.size()),
                  nonce + vmess::Aead::kNonceSize);
    } else if (!buf.empty()) {
      std::memcpy(out + h, in, buf.size());
    }
    co_return co_await inner_->WriteTo(std::span(write_).first(buf.size() + overhead), to);
  }

  void Close() override { inner_->Close(); }
  kit::net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  kit::net::PacketConnPtr inner_;
  pelorix::transport::kcp::PacketHeader header_;
  std::unique_ptr<vmess::Aead> aead_;
  std::vector<std::byte> read_;
  std::vector<std::byte> write_;
};

// Streams one connection carries at once; beyond, the next stream gets a connection of its own.
// Kept below the stream limits servers of this transport announce, so that opening a stream
// never waits for the peer.
constexpr int kMaxStreamsPerConnection = 16;

// The connections of one outbound, shared by the streams dialed on the same loop towards the
// same server; streams dialed while a connection shakes hands wait for it. A connection ends
// with its last stream.
class Pool {
 public:
  struct Session {
    kit::async::Executor loop;
    kit::net::Socksaddr server;
    // Null while the handshake runs (and for good when it failed). Set on `loop`.
    kit::quic::ConnectionPtr conn;
    bool connecting = true;
    kit::async::Notify connected;  // woken on `loop` when `connecting` turns false
    int streams = 0;               // guarded by the pool's lock
    bool ended = false;            // likewise
  };
  using SessionPtr = std::shared_ptr<Session>;

  // A connection of `loop` to `server` with room for one more stream, counted as taken: one
  // alive or shaking hands, else a new one to connect (`fresh`). Runs on `loop`.
  std::pair<SessionPtr, bool> Take(const kit::async::Executor& loop,
                                   const kit::net::Socksaddr& server) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [](const SessionPtr& s) { return s->ended; });
    for (const auto& s : sessions_) {
      if (s->loop == loop && s->server == server && s->streams < kMaxStreamsPerConnection &&
          (s->connecting || (s->conn && !s->conn->Closed().closed))) {
        ++s->streams;
        return {s, false};
      }
    }
    auto s = std::make_shared<Session>();
    s->loop = loop;
    s->server = server;
    s->streams = 1;
    sessions_.push_back(s);
    return {s, true};
  }
  // The end of a fresh session's handshake: its connection, or null when it failed. On the
  // session's loop.
  void Connected(const SessionPtr& s, kit::quic::ConnectionPtr conn) {
    {
      std::lock_guard lock(mu_);
      s->conn = std::move(conn);
      s->connecting = false;
      if (!s->conn) s->ended = true;
    }
    s->connected.Wake();
  }
  // Gives a stream back; the last one closes the connection. Any thread.
  void Release(const SessionPtr& s) {
    std::lock_guard lock(mu_);
    if (--s->streams > 0 || s->ended) return;
    s->ended = true;
    if (s->conn) s->conn->Close(0);
  }

 private:
  std::mutex mu_;
  std::vector<SessionPtr> sessions_;
};
using PoolPtr = std::shared_ptr<Pool>;

// A stream holding its place on its connection until closed.
class StreamConn final : public kit::net::Conn {
 public:
  StreamConn(PoolPtr pool, Pool::SessionPtr session, kit::quic::StreamPtr stream)
      : pool_(std::move(pool)), session_(std::move(session)), stream_(std::move(stream)) {}
  ~StreamConn() override { Close(); }

  Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override { return stream_->Read(buf); }
  Task<kit::Status> Write(std::span<const std::byte> buf) override { return stream_->Write(buf); }
  kit::Status CloseWrite() override { return stream_->CloseWrite(); }
  void Close() override {
    if (closed_.exchange(true)) return;
    stream_->Close();
    pool_->Release(session_);
  }
  kit::net::Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return stream_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { stream_->SetWriteDeadline(t); }

 private:
  PoolPtr pool_;
  Pool::SessionPtr session_;
  kit::quic::StreamPtr stream_;
  std::atomic<bool> closed_{false};
};

class QUIC final : public adapter::outbound::Adapter {
 public:
  QUIC(adapter::ContextPtr ctx, std::string tag, std::string detour, Protection protection,
       pelorix::option::OutboundTLSOptions tls)
      : Adapter(kQUICType, tag, {"tcp"}, {detour}),
        ctx_(std::move(ctx)),
        detour_(std::move(detour)),
        protection_(std::move(protection)),
        tls_(std::move(tls)) {}

  Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string network,
                                                  adapter::Socksaddr destination) override {
    if (network != "tcp") co_return kit::Fail(kit::Error("quic: streams only"));
    auto loop = co_await boost::asio::this_coro::executor;
    // A connection shared with other streams first; when it is gone, one of this stream's own.
    for (bool shared : {true, false}) {
      auto [session, fresh] = pool_->Take(loop, destination);
      if (fresh) {
        auto conn = co_await Connect(ctx, destination);
        pool_->Connected(session, conn ? *conn : nullptr);
        if (!conn) {
          pool_->Release(session);
          co_return kit::Fail(conn.error());
        }
      }
      while (session->connecting) co_await session->connected.Wait();
      if (session->conn) {
        auto stream = co_await session->conn->OpenStream(ctx);
        if (stream) co_return std::make_shared<StreamConn>(pool_, session, std::move(*stream));
        if (!shared || fresh) {
          pool_->Release(session);
          co_return kit::Fail(stream.error());
        }
      }
      pool_->Release(session);
    }
    co_return kit::Fail(kit::Error("quic: no connection"));
  }

  Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                         adapter::Socksaddr) override {
    co_return kit::Fail(kit::Error("quic: no packets"));
  }

 private:
  // A new connection to `destination`, its handshake done.
  Task<kit::Result<kit::quic::ConnectionPtr>> Connect(adapter::ContextPtr ctx,
                                                      adapter::Socksaddr destination) {
    auto manager = adapter::ServicesOf(ctx_)->outbounds.lock();
    if (!manager) co_return kit::Fail(kit::Error("quic: no outbound manager"));
    auto [out, found] = manager->Outbound(detour_);
    if (!found || !out) co_return kit::Fail(kit::Error("quic: no outbound " + detour_));
    KIT_CO_ASSIGN_OR_RETURN(auto tls,
                            pelorix::common::tls::NewSTDClient(ctx_, destination.Host(), tls_));
    KIT_CO_ASSIGN_OR_RETURN(auto tls_config, tls->STDConfig());
    if (tls_config.alpn.empty()) tls_config.alpn = {kDefaultALPN};
    KIT_CO_ASSIGN_OR_RETURN(auto socket, co_await out->ListenPacket(ctx, destination));
    auto packets = ProtectedPackets::New(socket, protection_);
    if (!packets) {
      socket->Close();
      co_return kit::Fail(packets.error());
    }
    kit::quic::Config config;
    config.tls_client = std::make_shared<const kit::tls::ClientConfig>(std::move(tls_config));
    config.keep_alive = std::chrono::seconds(10);
    co_return co_await kit::quic::Connection::Dial(ctx, *packets, std::move(destination),
                                                   std::move(config));
  }

  adapter::ContextPtr ctx_;
  std::string detour_;
  Protection protection_;
  pelorix::option::OutboundTLSOptions tls_;
  PoolPtr pool_ = std::make_shared<Pool>();
};

}  // namespace

void RegisterQUIC(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<QUICOptions>(
      registry, kQUICType,
      [](adapter::ContextPtr ctx, adapter::Router*, pelorix::log::ContextLoggerPtr, std::string tag,
         QUICOptions o) -> kit::Result<std::shared_ptr<QUIC>> {
        if (o.detour.empty()) return kit::Fail(kit::Error("quic without detour"));
        if (!o.tls.enabled) return kit::Fail(kit::Error("quic without tls"));
        if ((o.tls.reality && o.tls.reality->enabled) || (o.tls.ech && o.tls.ech->enabled)) {
          return kit::Fail(kit::Error("quic: reality and ECH are not supported"));
        }
        Protection p;
        p.header = o.header.empty() ? "none" : o.header;
        KIT_TRY(pelorix::transport::kcp::PacketHeader::New(p.header));
        if (o.security == "aes-128-gcm") {
          p.cipher = vmess::Aead::Kind::kAES128GCM;
        } else if (o.security == "chacha20-poly1305") {
          p.cipher = vmess::Aead::Kind::kChaCha20Poly1305;
        } else if (!o.security.empty() && o.security != "none") {
          return kit::Fail(kit::Error("quic: unknown security \"" + o.security + "\""));
        }
        if (p.cipher) p.key = vmess::SHA256(vmess::Span(o.key + kKeySalt));
        return std::make_shared<QUIC>(std::move(ctx), std::move(tag), std::move(o.detour),
                                      std::move(p), std::move(o.tls));
      });
}

}  // namespace sidecar
