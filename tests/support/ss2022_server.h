// A small Shadowsocks 2022 server for tests, written from the 2022 edition's definition (no
// Debian package serves it): TCP streams with the request and response headers and sealed
// chunks, UDP with session and packet ids (AES methods: the AES-sealed id header; ChaCha20:
// XChaCha20-Poly1305 under the key), and one identity header (a relay's key) when configured.
// Streams to the UDP-over-TCP name carry datagrams in the connect form. Everything is relayed to
// the requested address on loopback, or to the address a redirect names for it.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/crypto/blake3.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/common/shadowsocks/cipher.h"
#include "pelorix/common/socks/socks.h"

namespace qv::testing {

// Start binds both sockets and spawns Accept and ServeUDP on the caller's executor. Each TCP
// stream gets a Serve coroutine that opens the client's chunks and passes them on, while Down, or
// UoTBack for the UDP-over-TCP name, seals the other direction through one Reply. ServeUDP keeps a
// Session per client session id, and SessionBack carries that session's answers.
class SS2022Server {
 public:
  using Bytes = std::vector<uint8_t>;
  using AeadKind = pelorix::common::shadowsocks::AeadKind;

  // `identity_key` (may be empty): the relay key whose identity header precedes the user key.
  SS2022Server(AeadKind kind, Bytes user_key, Bytes identity_key = {})
      : s_(std::make_shared<State>()) {
    s_->kind = kind;
    s_->key = std::move(user_key);
    s_->identity = std::move(identity_key);
  }
  ~SS2022Server() { Stop(); }

  // TCP and UDP on one free loopback port.
  kit::Status Start(boost::asio::any_io_executor ex) {
    // The kernel picks the TCP port, and that number may already be taken for UDP. In that case
    // the listener is closed and another port is tried, up to 20 times; a failing TCP listen ends
    // the attempts at once.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto ln = kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
      if (!ln) return kit::Fail(ln.error());
      auto udp = kit::net::ListenUdp(ex, (*ln)->Addr());
      if (!udp) {
        (*ln)->Close();
        continue;
      }
      ln_ = *ln;
      udp_ = *udp;
      kit::async::Spawn(ex, Accept(ln_, s_));
      kit::async::Spawn(ex, ServeUDP(udp_, s_));
      return kit::Ok();
    }
    return kit::Fail("no free port for TCP and UDP");
  }
  void Stop() {
    // Closing makes the pending Accept and ReadFrom fail, which is how those two loops end. The
    // null checks cover a server that was never started.
    if (ln_) ln_->Close();
    if (udp_) udp_->Close();
  }
  // Needs a successful Start, since `ln_` is null until then.
  uint16_t Port() const { return ln_->Addr().Port(); }
  // Streams to `from` go to `to` instead (e.g. a reserved name to a test server). Before Start.
  void Redirect(const kit::net::Socksaddr& from, const kit::net::Socksaddr& to) {
    s_->redirects[from.ToString()] = to;
  }
  // Requests accepted (TCP streams and UDP sessions).
  int Accepted() const { return s_->accepted; }

 private:
  // Held by shared_ptr in the coroutines, so they can still use the keys and redirects when they
  // finish after the server object is gone.
  struct State {
    AeadKind kind{};
    Bytes key, identity;
    int accepted = 0;
    std::map<std::string, kit::net::Socksaddr> redirects;
  };
  using StatePtr = std::shared_ptr<State>;
  using Aead = pelorix::common::shadowsocks::Aead;

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Resizes `b` to exactly `n` bytes and returns a view for ReadFull to fill. The view points into
  // `b`, so it holds only until the next resize.
  static std::span<std::byte> W(Bytes& b, size_t n) {
    b.resize(n);
    return std::as_writable_bytes(std::span(b));
  }

  // One direction of a stream: the cipher and its nonce, which starts at zero and advances once
  // per sealed piece. Both ends must therefore handle the pieces in the same order, and the two
  // directions need a Chunker each.
  struct Chunker {
    std::unique_ptr<Aead> aead;
    uint8_t nonce[12] = {};
    // Decrypts in place and cuts off the 16-byte tag, so 18 bytes read for a length leave 2. The
    // nonce moves only after a success; callers give up the stream on false.
    bool Open(Bytes& b) {
      if (!aead->Open({nonce, 12}, b, b.data())) return false;
      pelorix::common::shadowsocks::IncrementNonce(nonce);
      b.resize(b.size() - 16);
      return true;
    }
    // Appends to `out` instead of replacing it, so several pieces can be gathered into one write.
    void Seal(const Bytes& in, Bytes& out) {
      const size_t at = out.size();
      out.resize(at + in.size() + 16);
      aead->Seal({nonce, 12}, in, out.data() + at);
      pelorix::common::shadowsocks::IncrementNonce(nonce);
    }
  };

  static kit::async::Task<void> Accept(kit::net::TcpListenerPtr ln, StatePtr s) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      kit::async::Spawn(co_await boost::asio::this_coro::executor, Serve(*c, s));
    }
  }

  static kit::async::Task<void> Serve(kit::net::ConnPtr conn, StatePtr s) {
    namespace ss = pelorix::common::shadowsocks;
    kit::net::BufferedReader r(*conn);
    const size_t n = s->key.size();
    Bytes salt, b;
    // The salt is as long as the user key, and it arrives in the clear because the session subkey
    // is derived from it.
    if (!co_await r.ReadFull(W(salt, n))) co_return conn->Close();
    if (!s->identity.empty()) {
      if (!co_await r.ReadFull(W(b, 16))) co_return conn->Close();
      uint8_t plain[16];
      // With an identity key, the 16 bytes after the salt decrypt to the start of the BLAKE3 hash
      // of the user key. The subkey for this block comes from the identity key; the stream itself
      // is sealed under the user key.
      ss::AESBlock(ss::Identity2022Subkey(s->identity, salt), b.data(), plain, false);
      if (std::memcmp(plain, kit::crypto::Blake3Hash(s->key).data(), 16) != 0) {
        co_return conn->Close();
      }
    }
    Chunker in{*Aead::New(s->kind, ss::Session2022Subkey(s->key, salt))};
    // The fixed header is 11 bytes: type, 8-byte time and 2-byte length of the next piece. Type 0
    // is a request, and a time exactly 30 seconds off still passes while 31 does not.
    if (!co_await r.ReadFull(W(b, 11 + 16)) || !in.Open(b) || b[0] != 0 ||
        std::abs(static_cast<int64_t>(kit::GetU64BE(b.data() + 1)) - Now()) > 30) {
      co_return conn->Close();
    }
    const size_t var_len = kit::GetU16BE(b.data() + 9);
    if (!co_await r.ReadFull(W(b, var_len + 16)) || !in.Open(b)) co_return conn->Close();
    kit::net::Socksaddr dest;
    auto used = pelorix::common::socks::ParseAddress(std::as_bytes(std::span(b)), dest);
    // ParseAddress reports 0 bytes used for an address that is not complete yet. The whole header
    // is already here, so nothing more can arrive to complete it and the stream is refused.
    if (!used || *used == 0 || b.size() < *used + 2) co_return conn->Close();
    const size_t padding = kit::GetU16BE(b.data() + *used);
    if (b.size() < *used + 2 + padding) co_return conn->Close();
    // What follows the padding is the client's first data. With a 7-byte address and 10 bytes of
    // padding it starts at 7 + 2 + 10 = 19.
    Bytes first(b.begin() + static_cast<long>(*used + 2 + padding), b.end());
    ++s->accepted;
    // The response header goes out before any data: a salt, then type, time, request salt and
    // the length of the first chunk (empty).
    Bytes resp_salt(n);
    ss::RandomBytes(resp_salt);
    Chunker out{*Aead::New(s->kind, ss::Session2022Subkey(s->key, resp_salt))};
    // `fixed` is zero-filled and its last two bytes stay that way: they are the length of the
    // empty first chunk. With a 32-byte key it has 43 bytes, and `head` grows to 32 + 59 + 16 =
    // 107 once both pieces are sealed.
    Bytes head = resp_salt, fixed(1 + 8 + n + 2);
    fixed[0] = 1;
    kit::PutU64BE(fixed.data() + 1, static_cast<uint64_t>(Now()));
    std::memcpy(fixed.data() + 9, salt.data(), n);
    out.Seal(fixed, head);
    // An empty chunk still adds its 16-byte tag and uses up a nonce, so the next sealed piece
    // lines up with what the client expects.
    out.Seal({}, head);
    // Shared with the coroutine that sends answers, so the connection and the sealing state last
    // until both directions are done.
    auto reply = std::make_shared<Reply>(Reply{conn, std::move(out), std::move(head)});
    const auto ex = co_await boost::asio::this_coro::executor;
    // Branches off before the redirect lookup, so redirects apply to plain TCP streams and not to
    // the targets of datagrams.
    if (dest.IsFqdn() && dest.Fqdn() == "sp.v2.udp-over-tcp.arpa") {
      co_return co_await ServeUoT(r, std::move(in), reply, std::move(first), ex);
    }
    if (auto it = s->redirects.find(dest.ToString()); it != s->redirects.end()) dest = it->second;
    auto up = co_await kit::net::DialTcp(kit::async::Context::Background(), dest);
    if (!up) co_return conn->Close();
    // Spawned before the first write, so answers can flow back while this coroutine is still
    // sending.
    kit::async::Spawn(ex, Down(*up, reply));
    if (!first.empty() && !co_await (*up)->Write(std::as_bytes(std::span(first)))) {
      co_return conn->Close();
    }
    for (;;) {
      // A chunk is two sealed pieces, a 2-byte length and then that many bytes, each with its own
      // tag. When the client's side ends, only the write half of `up` is closed below, so Down can
      // still deliver the rest of the answer.
      if (!co_await r.ReadFull(W(b, 2 + 16)) || !in.Open(b)) break;
      // The length is read from `b` before W resizes it for the payload.
      if (!co_await r.ReadFull(W(b, kit::GetU16BE(b.data()) + 16u)) || !in.Open(b)) break;
      if (!co_await (*up)->Write(std::as_bytes(std::span(b)))) break;
    }
    (void)(*up)->CloseWrite();
  }

  // The server's direction: sealed chunks, the response header in front of the first.
  struct Reply {
    kit::net::ConnPtr conn;
    Chunker out;
    Bytes head;
    kit::async::Task<kit::Status> Send(std::span<const uint8_t> data) {
      // Only the first message takes the response header. The clear is needed because a moved-from
      // vector has no guaranteed content, and leftovers would be sent again.
      Bytes msg = std::move(head);
      head.clear();
      Bytes len(2), payload(data.begin(), data.end());
      // The length has 16 bits, so `data` must not exceed 65535 bytes.
      kit::PutU16BE(len.data(), static_cast<uint16_t>(data.size()));
      // The length must be sealed before the payload, since each takes the next nonce and the
      // client opens them in that order.
      out.Seal(len, msg);
      out.Seal(payload, msg);
      co_return co_await conn->Write(std::as_bytes(std::span(msg)));
    }
  };

  static kit::async::Task<void> Down(kit::net::ConnPtr up, std::shared_ptr<Reply> reply) {
    // 0xffff bytes is the most one chunk's 16-bit length can describe, so each read fits in a
    // single Send.
    Bytes buf(0xffff);
    for (;;) {
      auto got = co_await up->Read(std::as_writable_bytes(std::span(buf)));
      if (!got || !co_await reply->Send(std::span(buf).first(*got))) break;
    }
    up->Close();
    reply->conn->Close();
  }

  // UDP over TCP, version 2: the connect flag and target, then length-prefixed datagrams.
  static kit::async::Task<void> ServeUoT(kit::net::BufferedReader& r, Chunker in,
                                         std::shared_ptr<Reply> reply, Bytes data,
                                         boost::asio::any_io_executor ex) {
    auto udp = kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    if (!udp) co_return reply->conn->Close();
    // Answers are read from the same socket the datagrams leave by, and closing it at the end of
    // this method stops UoTBack.
    kit::async::Spawn(ex, UoTBack(*udp, reply));
    kit::net::Socksaddr target;
    bool have_target = false;
    Bytes b;
    for (;;) {
      // Reassemble the plaintext stream from chunks.
      while (true) {
        // Runs until the target is known. A result of 0 leaves `data` alone, to be parsed again
        // when the next chunk has been added.
        if (!have_target && data.size() >= 2) {
          auto used = pelorix::common::socks::ParseAddress(
              std::as_bytes(std::span(data)).subspan(1), target);
          if (!used || data[0] != 1) co_return reply->conn->Close();
          if (*used > 0) {
            // Drops the connect flag and the address, so that `data` starts at a datagram length
            // from here on; a 7-byte address removes 8 bytes.
            data.erase(data.begin(), data.begin() + static_cast<long>(1 + *used));
            have_target = true;
          }
        }
        // Datagrams need not line up with chunks: one chunk may hold several, or one may span
        // several chunks. A datagram of 5 bytes is sent once 7 are there, and a partial one waits
        // for more.
        if (have_target && data.size() >= 2 && data.size() >= 2u + kit::GetU16BE(data.data())) {
          const size_t len = kit::GetU16BE(data.data());
          (void)co_await (*udp)->WriteTo(std::as_bytes(std::span(data)).subspan(2, len), target);
          data.erase(data.begin(), data.begin() + static_cast<long>(2 + len));
          continue;
        }
        break;
      }
      if (!co_await r.ReadFull(W(b, 2 + 16)) || !in.Open(b)) break;
      if (!co_await r.ReadFull(W(b, kit::GetU16BE(b.data()) + 16u)) || !in.Open(b)) break;
      data.insert(data.end(), b.begin(), b.end());
    }
    (*udp)->Close();
  }

  static kit::async::Task<void> UoTBack(kit::net::PacketConnPtr udp, std::shared_ptr<Reply> reply) {
    Bytes buf(0xffff);
    for (;;) {
      auto p = co_await udp->ReadFrom(std::as_writable_bytes(std::span(buf)));
      if (!p) break;
      // In the connect form the target is fixed for the stream, so an answer carries its length
      // but no source address.
      Bytes msg(2 + p->size);
      kit::PutU16BE(msg.data(), static_cast<uint16_t>(p->size));
      std::memcpy(msg.data() + 2, buf.data(), p->size);
      if (!co_await reply->Send(msg)) break;
    }
    reply->conn->Close();
  }

  // One client session: where it sends from, and the socket towards its targets.
  struct Session {
    kit::net::Socksaddr client;
    uint8_t client_id[8];
    uint8_t server_id[8];
    // Numbers the server's own packets from 0; the client's packet ids are not stored here.
    uint64_t packet_id = 0;
    kit::net::PacketConnPtr up;
  };

  static kit::async::Task<void> ServeUDP(kit::net::PacketConnPtr udp, StatePtr s) {
    namespace ss = pelorix::common::shadowsocks;
    const bool chacha = s->kind == AeadKind::kChaCha20Poly1305;
    std::map<uint64_t, std::shared_ptr<Session>> sessions;
    const auto ex = co_await boost::asio::this_coro::executor;
    Bytes buf(0x10000);
    for (;;) {
      auto p = co_await udp->ReadFrom(std::as_writable_bytes(std::span(buf)));
      if (!p) co_return;
      uint8_t* d = buf.data();
      size_t len = p->size;
      Bytes plain;
      uint8_t header[16];
      if (chacha) {
        // The least a packet can hold is a 24-byte nonce, the 16-byte ids and a 16-byte tag.
        if (len < 24 + 16 + 16) continue;
        auto aead = *Aead::New(AeadKind::kXChaCha20Poly1305, s->key);
        plain.resize(len - 24 - 16);
        if (!aead->Open({d, 24}, {d + 24, len - 24}, plain.data())) continue;
        // Here the ids travel inside the sealed part. Moving them to `header` leaves `plain` in
        // the same layout as in the AES branch, so the parsing below serves both.
        std::memcpy(header, plain.data(), 16);
        plain.erase(plain.begin(), plain.begin() + 16);
      } else {
        if (len < 16 + 16) continue;
        // The outermost key seals the id header: the identity key when there is one, otherwise the
        // user key.
        ss::AESBlock(s->identity.empty() ? s->key : s->identity, d, header, false);
        size_t front = 16;
        if (!s->identity.empty()) {
          uint8_t eih[16];
          ss::AESBlock(s->identity, d + 16, eih, false);
          const auto hash = kit::crypto::Blake3Hash(s->key);
          // The identity block is the key hash XORed with the plain id header, so the header must
          // be decrypted first.
          for (int i = 0; i < 16; ++i) eih[i] ^= header[i];
          if (std::memcmp(eih, hash.data(), 16) != 0) continue;
          front = 32;
        }
        auto aead = *Aead::New(s->kind, ss::Session2022Subkey(s->key, {header, 8}));
        // The nonce is the last 4 bytes of the session id followed by the packet id, and the
        // subkey comes from the session id. Both are therefore known only after the header is
        // open.
        plain.resize(len - front - 16);
        if (!aead->Open({header + 4, 12}, {d + front, len - front}, plain.data())) continue;
      }
      // type, timestamp, padding length, padding, address, payload
      if (plain.size() < 11 || plain[0] != 0) continue;
      // The padding length sits at offset 9, after the type and the time, so the address starts at
      // 11 plus the padding.
      const size_t padding = kit::GetU16BE(plain.data() + 9);
      if (plain.size() < 11 + padding) continue;
      kit::net::Socksaddr dest;
      auto used = pelorix::common::socks::ParseAddress(
          std::as_bytes(std::span(plain)).subspan(11 + padding), dest);
      if (!used || *used == 0) continue;
      const uint64_t id = kit::GetU64BE(header);
      auto& session = sessions[id];
      if (!session) {
        // The first packet of a session id opens its upstream socket and starts its one
        // SessionBack; later packets with that id reuse both.
        session = std::make_shared<Session>();
        std::memcpy(session->client_id, header, 8);
        ss::RandomBytes(session->server_id);
        auto up = kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
        if (!up) continue;
        session->up = *up;
        ++s->accepted;
        kit::async::Spawn(ex, SessionBack(udp, session, s));
      }
      // Updated on each packet, so answers follow a client whose address changes during the
      // session.
      session->client = p->from;
      (void)co_await session->up->WriteTo(
          std::as_bytes(std::span(plain)).subspan(11 + padding + *used), dest);
    }
  }

  static kit::async::Task<void> SessionBack(kit::net::PacketConnPtr udp,
                                            std::shared_ptr<Session> session, StatePtr s) {
    namespace ss = pelorix::common::shadowsocks;
    const bool chacha = s->kind == AeadKind::kChaCha20Poly1305;
    Bytes buf(0xffff);
    for (;;) {
      auto p = co_await session->up->ReadFrom(std::as_writable_bytes(std::span(buf)));
      if (!p) co_return;
      std::string address;
      // The datagram's sender goes in front of the payload, which tells the client which target
      // answered.
      pelorix::common::socks::AppendAddress(address, p->from);
      uint8_t header[16];
      // Answers run under the server's own session id; the client's id goes into the body so that
      // the client can match them.
      std::memcpy(header, session->server_id, 8);
      kit::PutU64BE(header + 8, session->packet_id++);
      // Type 1, time, the client's session id and a padding length left at zero: 19 bytes before
      // the address.
      Bytes body(1 + 8 + 8 + 2);
      body[0] = 1;
      kit::PutU64BE(body.data() + 1, static_cast<uint64_t>(Now()));
      std::memcpy(body.data() + 9, session->client_id, 8);
      body.insert(body.end(), address.begin(), address.end());
      body.insert(body.end(), buf.begin(), buf.begin() + static_cast<long>(p->size));
      Bytes out;
      if (chacha) {
        Bytes plain(header, header + 16);
        plain.insert(plain.end(), body.begin(), body.end());
        out.resize(24 + plain.size() + 16);
        // This method uses the key directly rather than a per-session subkey, so each packet gets
        // a fresh random nonce, sent in front.
        ss::RandomBytes({out.data(), 24});
        auto aead = *Aead::New(AeadKind::kXChaCha20Poly1305, s->key);
        aead->Seal({out.data(), 24}, plain, out.data() + 24);
      } else {
        out.resize(16 + body.size() + 16);
        // Sealed under the user key even when an identity key is configured, as the identity layer
        // applies only to packets from the client.
        ss::AESBlock(s->key, header, out.data(), true);
        auto aead = *Aead::New(s->kind, ss::Session2022Subkey(s->key, {header, 8}));
        aead->Seal({header + 4, 12}, body, out.data() + 16);
      }
      (void)co_await udp->WriteTo(std::as_bytes(std::span(out)), session->client);
    }
  }

  StatePtr s_;
  kit::net::TcpListenerPtr ln_;
  kit::net::PacketConnPtr udp_;
};

}  // namespace qv::testing
