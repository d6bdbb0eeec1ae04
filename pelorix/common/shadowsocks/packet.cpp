// The AEAD and 2022 datagrams.
#include <cstring>

#include "kit/base/bytes.h"
#include "kit/crypto/blake3.h"
#include "pelorix/common/shadowsocks/internal.h"
#include "pelorix/common/socks/socks.h"

namespace pelorix::common::shadowsocks::internal {

namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Packet;
using kit::net::TimePoint;

// Parses the address in front of a datagram's payload and copies the payload out.
Result<Packet> TakePayload(ByteView plain, std::span<std::byte> buf) {
  // A parse result of 0 means the address is incomplete, which is final here since a datagram gets
  // no more bytes. A payload larger than buf is cut without an error: with 107 plain bytes, a
  // 7-byte address and a 50-byte buf, the packet reports 50 and the other 50 are dropped.
  Socksaddr from;
  auto n = socks::ParseAddress(std::as_bytes(plain), from);
  if (!n) return kit::Fail(n.error());
  if (*n == 0) return kit::Fail("shadowsocks: packet too short");
  const size_t size = std::min(buf.size(), plain.size() - *n);
  CopyBytes(buf.data(), plain.data() + *n, size);
  return Packet{size, std::move(from)};
}

// Shared by the datagram connections: the socket below and the close and deadline calls.
class PacketBase : public kit::net::PacketConn {
 public:
  explicit PacketBase(ConnPtr inner) : inner_(std::move(inner)), rbuf_(kMaxPacketSize + 64) {}
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 protected:
  // One datagram from the server.
  Task<Result<ByteView>> Receive() {
    // The returned view points into rbuf_, so it holds only until the next Receive, and the
    // readers decrypt over it in place. Two reads must therefore not overlap on one connection.
    auto n = co_await inner_->Read(std::as_writable_bytes(std::span(rbuf_)));
    if (!n) co_return kit::Fail(n.error());
    co_return ByteView(rbuf_.data(), *n);
  }
  ConnPtr inner_;
  Bytes rbuf_;
};

// Each datagram stands alone: a salt, then the sealed address and payload with the tag. No cipher
// state is kept between calls.
class AeadPacketConn final : public PacketBase {
 public:
  AeadPacketConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner)
      : PacketBase(std::move(inner)), config_(std::move(config)) {}

  Task<Result<Packet>> ReadFrom(std::span<std::byte> buf) override {
    KIT_CO_ASSIGN_OR_RETURN(ByteView data, co_await Receive());
    const size_t salt = config_->key.size();
    // The salt is as long as the key. This check also keeps the length passed to TakePayload from
    // wrapping below zero.
    if (data.size() < salt + kTagSize) co_return kit::Fail("shadowsocks: packet too short");
    auto aead = *Aead::New(config_->kind, AeadSubkey(config_->key, data.first(salt)));
    // An all-zero nonce does for every datagram because the random salt gives each one its own
    // subkey. The array has room for the longest nonce, the 24 bytes of XChaCha20-Poly1305.
    uint8_t nonce[24] = {};
    auto* plain = const_cast<uint8_t*>(data.data()) + salt;
    if (!aead->Open({nonce, aead->NonceSize()}, data.subspan(salt), plain)) {
      co_return kit::Fail("shadowsocks: message authentication failed");
    }
    co_return TakePayload({plain, data.size() - salt - kTagSize}, buf);
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    const size_t salt = config_->key.size();
    const std::string address = EncodeAddress(to);
    Bytes out(salt + address.size() + buf.size() + kTagSize);
    // The salt has to be filled in before the subkey is derived from it, and it travels in the
    // clear so that the receiver can derive the same subkey.
    RandomBytes({out.data(), salt});
    std::memcpy(out.data() + salt, address.data(), address.size());
    CopyBytes(out.data() + salt + address.size(), buf.data(), buf.size());
    auto aead = *Aead::New(config_->kind, AeadSubkey(config_->key, {out.data(), salt}));
    uint8_t nonce[24] = {};
    aead->Seal({nonce, aead->NonceSize()}, {out.data() + salt, address.size() + buf.size()},
               out.data() + salt);
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }

 private:
  std::shared_ptr<const AeadConfig> config_;
};

// 2022 datagrams. AES methods: a 16-byte session and packet id header sealed with AES, the
// identity headers, then the body sealed with the session's key. ChaCha20-Poly1305: a random
// 24-byte nonce, then everything sealed with XChaCha20-Poly1305 under the key itself.
class Packet2022Conn final : public PacketBase {
 public:
  Packet2022Conn(std::shared_ptr<const AeadConfig> config, ConnPtr inner)
      : PacketBase(std::move(inner)), config_(std::move(config)) {
    // The session id must be drawn first, since the AES subkey below is derived from it. It stays
    // the same for the connection's life, and ReadFrom refuses replies that do not echo it.
    RandomBytes({session_id_, 8});
    chacha_ = config_->kind == AeadKind::kChaCha20Poly1305;
    if (chacha_) {
      aead_ = *Aead::New(AeadKind::kXChaCha20Poly1305, config_->key);
    } else {
      aead_ = *Aead::New(config_->kind, Session2022Subkey(config_->key, {session_id_, 8}));
    }
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    const std::string address = EncodeAddress(to);
    const auto& ids = config_->identity_keys;
    uint8_t header[16];
    std::memcpy(header, session_id_, 8);
    // The counter goes up by one with each datagram. It is part of the AES nonce, so it must not
    // repeat within a session.
    kit::PutU64BE(header + 8, packet_id_++);
    // type, timestamp, padding length (no padding), address, payload
    Bytes body(1 + 8 + 2 + address.size() + buf.size());
    body[0] = kTypeClient;
    // Bytes 9 and 10, the padding length, are not written and rely on the buffer starting out
    // zeroed; the address follows at 11.
    kit::PutU64BE(body.data() + 1, static_cast<uint64_t>(UnixNow()));
    std::memcpy(body.data() + 11, address.data(), address.size());
    CopyBytes(body.data() + 11 + address.size(), buf.data(), buf.size());
    Bytes out;
    if (chacha_) {
      out.resize(24 + 16 + body.size() + kTagSize);
      RandomBytes({out.data(), 24});
      std::memcpy(out.data() + 24, header, 16);
      std::memcpy(out.data() + 40, body.data(), body.size());
      aead_->Seal({out.data(), 24}, {out.data() + 24, 16 + body.size()}, out.data() + 24);
    } else {
      const size_t front = 16 + 16 * ids.size();
      out.resize(front + body.size() + kTagSize);
      // The header is sealed with the first key of the chain. Each identity header is the next
      // key's BLAKE3 hash, cut to 16 bytes, XORed with the plain header and sealed with the
      // current key. With identity keys A, B and user key C, the header goes under A, the hash of
      // B under A and the hash of C under B, and the body starts at 16 + 32 = 48.
      AESBlock(ids.empty() ? ByteView(config_->key) : ByteView(ids[0]), header, out.data(), true);
      for (size_t i = 0; i < ids.size(); ++i) {
        const Bytes& next = i + 1 < ids.size() ? ids[i + 1] : config_->key;
        auto hash = kit::crypto::Blake3Hash(next);
        for (int k = 0; k < 16; ++k) hash[k] ^= header[k];
        AESBlock(ids[i], hash.data(), out.data() + 16 + 16 * i, true);
      }
      // The nonce is the last 4 bytes of the session id and the 8-byte packet id, taken from the
      // plain header and not from its encrypted copy in out.
      aead_->Seal({header + 4, 12}, body, out.data() + front);
    }
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }

  Task<Result<Packet>> ReadFrom(std::span<std::byte> buf) override {
    KIT_CO_ASSIGN_OR_RETURN(ByteView data, co_await Receive());
    auto* p = const_cast<uint8_t*>(data.data());
    ByteView plain;
    if (chacha_) {
      if (data.size() < 24 + 16 + kTagSize) co_return kit::Fail("shadowsocks: packet too short");
      if (!aead_->Open(data.first(24), data.subspan(24), p + 24)) {
        co_return kit::Fail("shadowsocks: message authentication failed");
      }
      plain = {p + 24 + 16, data.size() - 24 - 16 - kTagSize};
    } else {
      if (data.size() < 16 + kTagSize) co_return kit::Fail("shadowsocks: packet too short");
      uint8_t header[16];
      // Replies are read without identity headers, so the header opens with the user key and the
      // body follows at 16.
      AESBlock(config_->key, p, header, false);
      // The subkey depends on the server's session id, so the cipher is kept and rebuilt only when
      // that id changes. The null test covers the first datagram, whose id could equal the zeroed
      // initial value.
      if (!server_aead_ || std::memcmp(server_session_, header, 8) != 0) {
        std::memcpy(server_session_, header, 8);
        server_aead_ = *Aead::New(config_->kind, Session2022Subkey(config_->key, {header, 8}));
      }
      if (!server_aead_->Open({header + 4, 12}, data.subspan(16), p + 16)) {
        co_return kit::Fail("shadowsocks: message authentication failed");
      }
      plain = {p + 16, data.size() - 16 - kTagSize};
    }
    // type, timestamp, client session id, padding length, padding, address, payload
    if (plain.size() < 1 + 8 + 8 + 2) co_return kit::Fail("shadowsocks: packet too short");
    if (plain[0] != kTypeServer) co_return kit::Fail("shadowsocks: bad header type");
    const auto ts = static_cast<int64_t>(kit::GetU64BE(plain.data() + 1));
    // The limit works in both directions: a difference of 30 seconds passes, 31 fails.
    if (std::abs(ts - UnixNow()) > kMaxTimeDifference) {
      co_return kit::Fail("shadowsocks: invalid timestamp");
    }
    if (std::memcmp(plain.data() + 9, session_id_, 8) != 0) {
      co_return kit::Fail("shadowsocks: bad session id");
    }
    // The fixed fields take 1 + 8 + 8 + 2 = 19 bytes, so with a padding length of 5 the address
    // starts at 24. The size is tested first because subspan does no bounds check of its own.
    const size_t padding = kit::GetU16BE(plain.data() + 17);
    if (plain.size() < 19 + padding) co_return kit::Fail("shadowsocks: packet too short");
    co_return TakePayload(plain.subspan(19 + padding), buf);
  }

 private:
  std::shared_ptr<const AeadConfig> config_;
  bool chacha_ = false;
  uint8_t session_id_[8];
  uint64_t packet_id_ = 0;
  // Seals outgoing datagrams in both modes but opens replies only for ChaCha20; AES replies go
  // through server_aead_.
  std::unique_ptr<Aead> aead_;
  uint8_t server_session_[8] = {};
  std::unique_ptr<Aead> server_aead_;
};

}  // namespace

PacketConnPtr NewAeadPacketConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner) {
  return std::make_shared<AeadPacketConn>(std::move(config), std::move(inner));
}

PacketConnPtr New2022PacketConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner) {
  return std::make_shared<Packet2022Conn>(std::move(config), std::move(inner));
}

}  // namespace pelorix::common::shadowsocks::internal
