// The AEAD and 2022 stream connections: a salt, then sealed length and payload chunks, with the
// 2022 request and response headers in front.
#include <algorithm>
#include <cstring>

#include "kit/base/bytes.h"
#include "kit/crypto/blake3.h"
#include "kit/net/buffer.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"
#include "pelorix/common/shadowsocks/internal.h"

namespace pelorix::common::shadowsocks::internal {

namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;

// Largest payload of a chunk outside 2022. ReadChunk refuses a longer one.
constexpr size_t kAeadMaxChunk = 0x3fff;
// The largest value the 2-byte length can hold, so a 2022 length needs no check on reading.
constexpr size_t k2022MaxChunk = 0xffff;
// 34 bytes per chunk: the 2-byte length with its tag, and the payload's tag.
constexpr size_t kChunkOverhead = 2 + kTagSize + kTagSize;
constexpr size_t kMaxPadding = 900;
// Plaintext sealed per write to the connection below.
constexpr size_t kWriteGroup = 64 * 1024;
// Room for one group of chunks behind a request header.
constexpr size_t kGroupRoom = kWriteGroup + (kWriteGroup / kAeadMaxChunk + 2) * kChunkOverhead;

kit::Error ErrAuth() { return kit::Error("shadowsocks: message authentication failed"); }

// One direction's AEAD with its counter nonce.
struct Sealer {
  // Null until this direction's salt is known; AeadConn uses that to tell whether the header is
  // still to come.
  std::unique_ptr<Aead> aead;
  // Sized for the longest nonce; just the first NonceSize() bytes are used. It starts at zero,
  // which is sound because each connection direction has a key made from its own salt.
  uint8_t nonce[24] = {};
  void Seal(ByteView in, uint8_t* out) {
    aead->Seal({nonce, aead->NonceSize()}, in, out);
    IncrementNonce({nonce, aead->NonceSize()});
  }
  // The nonce advances only after a message verifies, so both ends count the same messages. A
  // chunk uses two nonces, one for the length and one for the payload.
  bool Open(ByteView in, uint8_t* out) {
    if (!aead->Open({nonce, aead->NonceSize()}, in, out)) return false;
    IncrementNonce({nonce, aead->NonceSize()});
    return true;
  }
};

// Both directions are keyed lazily: the first Write creates the salt and enc_, and the first Read
// takes the server's salt and creates dec_. Decrypted bytes wait in pending_ from pending_pos_ on.
class AeadConn final : public kit::net::WrapperConn {
 public:
  AeadConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner, Socksaddr destination)
      : WrapperConn(std::move(inner)),
        config_(std::move(config)),
        destination_(std::move(destination)),
        reader_(*inner_, 32 * 1024) {
    // The destination travels with the first Write, and a 2022 response must echo the salt made
    // there. The flag is cleared once RequestHeader has keyed enc_.
    caps_.needs_client_first_write = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    // Loops because a step may yield no bytes: outside 2022 ReadHeader only sets the key, and a
    // chunk may be empty. What does not fit in `buf` stays for the next call.
    while (pending_pos_ == pending_.size()) {
      if (dec_.aead) {
        KIT_CO_TRY(co_await ReadChunk());
      } else {
        KIT_CO_TRY(co_await ReadHeader());
      }
    }
    const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
    std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    co_return n;
  }

  // Seals up to 64 KiB per write to the inner connection. A later write of 40000 bytes outside
  // 2022 makes chunks of 16383, 16383 and 7234 bytes in a buffer of 40102. The body runs at least
  // once, so an empty first write still sends the header.
  Task<Status> Write(std::span<const std::byte> buf) override {
    auto data = ByteView(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    const size_t max_chunk = config_->v2022 ? k2022MaxChunk : kAeadMaxChunk;
    bool first = !enc_.aead;
    do {
      kit::net::Buffer out;
      if (first) {
        // RequestHeader moves `data` past what it took and leaves room for one more group, so the
        // header and the first chunks go out in a single write.
        KIT_CO_ASSIGN_OR_RETURN(out, RequestHeader(data));
        first = false;
      }
      const size_t group = std::min(data.size(), kWriteGroup);
      const size_t chunks = (group + max_chunk - 1) / max_chunk;
      if (!out) out = kit::net::Buffer::Get(group + chunks * kChunkOverhead);
      for (size_t done = 0; done < group;) {
        const size_t n = std::min(max_chunk, group - done);
        uint8_t len[2];
        kit::PutU16BE(len, static_cast<uint16_t>(n));
        auto room = out.FreeSpace();
        auto* dst = reinterpret_cast<uint8_t*>(room.data());
        // Length and payload are sealed separately and in this order, since the reader must open
        // the length before it knows how much to read.
        enc_.Seal({len, 2}, dst);
        enc_.Seal(data.subspan(done, n), dst + 2 + kTagSize);
        out.Commit(n + kChunkOverhead);
        done += n;
      }
      data = data.subspan(group);
      auto st = co_await inner_->Write(out.Bytes());
      if (!st) co_return st;
    } while (!data.empty());
    co_return kit::Ok();
  }


 private:
  // The salt (and for 2022 the identity headers and request headers) with as much of `data`
  // as the 2022 variable header takes; `data` is advanced past what went in.
  Result<kit::net::Buffer> RequestHeader(ByteView& data) {
    // The salt is as long as the key in both protocol forms; ReadHeader relies on the same rule.
    const size_t salt_size = config_->key.size();
    request_salt_.resize(salt_size);
    RandomBytes(request_salt_);
    const std::string address = EncodeAddress(destination_);
    if (!config_->v2022) {
      enc_.aead = *Aead::New(config_->kind, AeadSubkey(config_->key, request_salt_));
      caps_.needs_client_first_write = false;
      // The address travels as the first bytes of the payload.
      auto out = kit::net::Buffer::Get(salt_size + kChunkOverhead + kAeadMaxChunk + kGroupRoom);
      out.Append(std::as_bytes(std::span(request_salt_)));
      std::string first = address;
      // Address and data share one chunk, so the data gets what the address leaves of 16383 bytes.
      const size_t take = std::min(kAeadMaxChunk - address.size(), data.size());
      first.append(reinterpret_cast<const char*>(data.data()), take);
      data = data.subspan(take);
      SealChunk(out, ByteView(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
      return out;
    }
    const auto& ids = config_->identity_keys;
    // A request without data gets 1 to 900 random bytes of padding; one with data gets none. With
    // a 7-byte address and 300 bytes of padding, var_len is 7 + 2 + 300 = 309.
    const size_t padding = data.empty() ? 1 + RandomBelow(kMaxPadding) : 0;
    const size_t room = k2022MaxChunk - address.size() - 2 - padding;
    const size_t take = std::min(room, data.size());
    const size_t var_len = address.size() + 2 + padding + take;
    auto out = kit::net::Buffer::Get(salt_size + 16 * ids.size() + 11 + var_len + 2 * kTagSize +
                                     kGroupRoom);
    out.Append(std::as_bytes(std::span(request_salt_)));
    for (size_t i = 0; i < ids.size(); ++i) {
      // Each header names the key after its own: for identity keys A and B and the connection key
      // K, the first carries the hash of B under A, the second the hash of K under B. AESBlock
      // takes just the hash's first 16 bytes.
      const Bytes& next = i + 1 < ids.size() ? ids[i + 1] : config_->key;
      const auto hash = kit::crypto::Blake3Hash(next);
      const Bytes subkey = Identity2022Subkey(ids[i], request_salt_);
      uint8_t header[16];
      AESBlock(subkey, hash.data(), header, true);
      out.Append(std::as_bytes(std::span(header)));
    }
    enc_.aead = *Aead::New(config_->kind, Session2022Subkey(config_->key, request_salt_));
    caps_.needs_client_first_write = false;
    uint8_t fixed[11];
    // Type, 8-byte time and the length of the variable header, which the receiver needs before it
    // can read that header. It takes nonce 0 and the variable header nonce 1, so the next chunk
    // starts at nonce 2.
    fixed[0] = kTypeClient;
    kit::PutU64BE(fixed + 1, static_cast<uint64_t>(UnixNow()));
    kit::PutU16BE(fixed + 9, static_cast<uint16_t>(var_len));
    auto* dst = reinterpret_cast<uint8_t*>(out.FreeSpace().data());
    enc_.Seal({fixed, 11}, dst);
    out.Commit(11 + kTagSize);
    Bytes var(var_len);
    std::memcpy(var.data(), address.data(), address.size());
    kit::PutU16BE(var.data() + address.size(), static_cast<uint16_t>(padding));
    RandomBytes({var.data() + address.size() + 2, padding});
    CopyBytes(var.data() + address.size() + 2 + padding, data.data(), take);
    data = data.subspan(take);
    dst = reinterpret_cast<uint8_t*>(out.FreeSpace().data());
    enc_.Seal(var, dst);
    out.Commit(var_len + kTagSize);
    return out;
  }

  void SealChunk(kit::net::Buffer& out, ByteView chunk) {
    uint8_t len[2];
    kit::PutU16BE(len, static_cast<uint16_t>(chunk.size()));
    auto* dst = reinterpret_cast<uint8_t*>(out.FreeSpace().data());
    enc_.Seal({len, 2}, dst);
    enc_.Seal(chunk, dst + 2 + kTagSize);
    out.Commit(chunk.size() + kChunkOverhead);
  }

  // Gives 0 to n - 1, so n must not be zero; the caller adds 1 to have at least one byte of
  // padding.
  static size_t RandomBelow(size_t n) {
    uint32_t r = 0;
    RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
    return r % n;
  }

  // The server's salt, and for 2022 its fixed header and first chunk.
  Task<Status> ReadHeader() {
    const size_t salt_size = config_->key.size();
    // Room for the longest salt; config_->key must not exceed 32 bytes.
    uint8_t salt[32];
    KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(salt, salt_size))));
    if (!config_->v2022) {
      dec_.aead = *Aead::New(config_->kind, AeadSubkey(config_->key, {salt, salt_size}));
      co_return kit::Ok();
    }
    dec_.aead = *Aead::New(config_->kind, Session2022Subkey(config_->key, {salt, salt_size}));
    // Type, time, the request's salt and the first payload's length. With a 16-byte salt that is
    // 27 bytes, 43 with the tag, and the length sits at offset 25.
    const size_t fixed_len = 1 + 8 + salt_size + 2;
    uint8_t fixed[1 + 8 + 32 + 2 + kTagSize];
    KIT_CO_TRY(co_await reader_.ReadFull(
        std::as_writable_bytes(std::span(fixed, fixed_len + kTagSize))));
    if (!dec_.Open({fixed, fixed_len + kTagSize}, fixed)) co_return kit::Fail(ErrAuth());
    if (fixed[0] != kTypeServer) co_return kit::Fail("shadowsocks: bad header type");
    const auto ts = static_cast<int64_t>(kit::GetU64BE(fixed + 1));
    if (std::abs(ts - UnixNow()) > kMaxTimeDifference) {
      co_return kit::Fail("shadowsocks: invalid timestamp");
    }
    // The echoed salt ties the response to this connection's request. Before the first Write
    // request_salt_ is empty, so the size test fails first and memcmp is not reached.
    if (request_salt_.size() != salt_size ||
        std::memcmp(fixed + 9, request_salt_.data(), salt_size) != 0) {
      co_return kit::Fail("shadowsocks: bad request salt");
    }
    // The fixed header already gave the length, so the first payload follows without a length
    // chunk of its own.
    co_return co_await ReadPayload(kit::GetU16BE(fixed + 9 + salt_size));
  }

  Task<Status> ReadChunk() {
    uint8_t len[2 + kTagSize];
    KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(len))));
    if (!dec_.Open({len, sizeof len}, len)) co_return kit::Fail(ErrAuth());
    const size_t n = kit::GetU16BE(len);
    if (!config_->v2022 && n > kAeadMaxChunk) co_return kit::Fail("shadowsocks: bad chunk length");
    co_return co_await ReadPayload(n);
  }

  // Reads payload and tag into pending_, opens them in place and then cuts off the tag. The old
  // contents are overwritten, so Read calls this only once they are used up.
  Task<Status> ReadPayload(size_t n) {
    pending_.resize(n + kTagSize);
    KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(pending_))));
    if (!dec_.Open(pending_, pending_.data())) co_return kit::Fail(ErrAuth());
    pending_.resize(n);
    pending_pos_ = 0;
    co_return kit::Ok();
  }

  std::shared_ptr<const AeadConfig> config_;
  Socksaddr destination_;
  kit::net::BufferedReader reader_;
  Sealer enc_, dec_;
  Bytes request_salt_;
  Bytes pending_;
  size_t pending_pos_ = 0;
};

}  // namespace

ConnPtr NewAeadConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner,
                    Socksaddr destination) {
  return std::make_shared<AeadConn>(std::move(config), std::move(inner), std::move(destination));
}

}  // namespace pelorix::common::shadowsocks::internal
