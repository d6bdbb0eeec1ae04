/*
 * Client side of VMess: it seals the request header in an AEAD or a legacy form, checks the
 * response header, and carries the payload in encrypted chunks. A Session draws fresh keys for one
 * connection and derives the response keys from them. The stream and datagram wrappers take the
 * request and the writing cipher from it on the first write, and the reading cipher once the
 * response has been checked on the first read. Ciphers keep counters and running streams, so
 * chunks must be sealed and opened in wire order, each once.
 */
#include "pelorix/common/vmess/vmess.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"

namespace pelorix::common::vmess {

using kit::AsBytes;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Capabilities;
using kit::net::TimePoint;

namespace {

// Payload and tag together stay within 16 KiB, so the two-byte length still has room for the
// checksum or for up to 63 bytes of padding.
constexpr size_t kMaxChunkPayload = 16 * 1024 - Aead::kTagSize;
// Servers send small chunks (2 KiB is common): one read takes many of them.
constexpr size_t kReadBuffer = 64 * 1024;

void AppendBytes(std::string& out, std::span<const uint8_t> b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// The nonce of chunk `count`: the count big-endian, then bytes 2 to 11 of the IV.
std::array<uint8_t, 12> ChunkNonce(uint16_t count, const Bytes16& iv) {
  std::array<uint8_t, 12> n;
  // Count 258 makes the nonce begin with 01 02.
  kit::PutU16BE(n.data(), count);
  std::memcpy(n.data() + 2, iv.data() + 2, 10);
  return n;
}

// One direction of the payload: chunks of a 2-byte length and a sealed body, or plain bytes.
class ChunkCipher {
 public:
  // A placeholder until the result of New is assigned; without a cipher it counts as unframed.
  ChunkCipher() = default;
  // `cfb`: the stream that already decrypted a legacy response header goes on into the body.
  // `auth_length`: lengths are sealed too; `padding`: lengths are masked and chunks padded with
  // lengths drawn from SHAKE128 of the IV (both for the AEAD securities only).
  static Result<ChunkCipher> New(Security security, const Bytes16& key, const Bytes16& iv,
                                 bool encrypt, bool auth_length, bool padding,
                                 std::unique_ptr<CFBStream> cfb = nullptr) {
    ChunkCipher c;
    c.security_ = security;
    c.iv_ = iv;
    // Seeded with the IV that both ends know, so sealing and opening draw the same numbers as long
    // as they draw in the same order.
    if (padding && IsAead(security)) c.shake_ = std::make_unique<Shake128Stream>(iv);
    // AES-128-GCM takes the 16 bytes as they are; ChaCha20-Poly1305 needs 32, so the key is
    // stretched.
    const auto aead_key = [&](const Bytes16& k) {
      std::vector<uint8_t> out(k.begin(), k.end());
      if (security == Security::kChaCha20Poly1305) {
        // The 32-byte key: MD5 of the key, then MD5 of that.
        auto k1 = MD5(k);
        auto k2 = MD5(k1);
        out.assign(k1.begin(), k1.end());
        out.insert(out.end(), k2.begin(), k2.end());
      }
      return out;
    };
    const auto kind = security == Security::kChaCha20Poly1305 ? Aead::Kind::kChaCha20Poly1305
                                                               : Aead::Kind::kAES128GCM;
    if (auth_length && (security == Security::kAES128GCM ||
                        security == Security::kChaCha20Poly1305)) {
      // Lengths get a key of their own. The length and the body of a chunk use the same count and
      // IV, hence the same nonce, and one shared key would use that nonce twice.
      KIT_ASSIGN_OR_RETURN(c.length_aead_, Aead::New(kind, aead_key(KDF16(key, {Span("auth_len")}))));
    }
    // kNone matches neither branch, which leaves both ciphers unset and the body unframed.
    if (security == Security::kAES128CFB) {
      if (cfb) {
        c.cfb_ = std::move(cfb);
      } else {
        KIT_ASSIGN_OR_RETURN(c.cfb_, CFBStream::New(key, iv, encrypt));
      }
    } else if (security == Security::kAES128GCM || security == Security::kChaCha20Poly1305) {
      KIT_ASSIGN_OR_RETURN(c.aead_, Aead::New(kind, aead_key(key)));
    }
    return c;
  }
  // Open may be called only when this is true, since it uses `aead_` whenever there is no `cfb_`.
  bool Framed() const { return aead_ != nullptr || cfb_ != nullptr; }
  static bool IsAead(Security s) {
    return s == Security::kAES128GCM || s == Security::kChaCha20Poly1305;
  }

  // Appends `payload` as chunks (an empty payload is the end-of-stream chunk).
  void Seal(std::string& out, std::span<const uint8_t> payload) {
    if (cfb_) {
      // Length (checksum and payload), FNV-1a checksum, payload; all through the stream.
      do {
        const size_t n = std::min(payload.size(), kMaxChunkPayload);
        const size_t at = out.size();
        out.resize(at + 6 + n);
        auto* p = reinterpret_cast<uint8_t*>(out.data()) + at;
        // The length counts the 4-byte checksum but not itself: 5 payload bytes give length 9 and
        // 11 bytes on the wire.
        kit::PutU16BE(p, static_cast<uint16_t>(n + 4));
        kit::PutU32BE(p + 2, FNV1a32(payload.first(n)));
        if (n) std::memcpy(p + 6, payload.data(), n);
        // Encrypts in place and moves the stream on, so the bytes must be sent in the order they
        // were sealed.
        cfb_->Apply(p, 6 + n);
        payload = payload.subspan(n);
      } while (!payload.empty());
      return;
    }
    if (!aead_) {
      // Unframed bytes go out as they are, and an empty payload adds nothing, so this mode has no
      // end marker.
      AppendBytes(out, payload);
      return;
    }
    const size_t len_size = LengthSize();
    do {
      const size_t n = std::min(payload.size(), kMaxChunkPayload);
      // The padding's length is drawn before the length's mask.
      const size_t pad = shake_ ? shake_->Next16() % 64 : 0;
      const size_t at = out.size();
      out.resize(at + len_size + n + Aead::kTagSize + pad);
      // Taken after the resize, which may move the string's buffer.
      auto* p = reinterpret_cast<uint8_t*>(out.data()) + at;
      if (length_aead_) {
        // The sealed length counts the payload and the padding.
        std::array<uint8_t, 2> len;
        kit::PutU16BE(len.data(), static_cast<uint16_t>(n + pad));
        length_aead_->Seal(ChunkNonce(length_count_++, iv_), {}, len, p);
      } else {
        // Unlike the sealed length, this one counts the tag too. With 100 payload bytes, 10 of
        // padding and a 16-byte tag it is 126, where the sealed form holds 110.
        uint16_t len = static_cast<uint16_t>(n + Aead::kTagSize + pad);
        if (shake_) len ^= shake_->Next16();
        kit::PutU16BE(p, len);
      }
      aead_->Seal(ChunkNonce(count_++, iv_), {}, payload.first(n), p + len_size);
      // The padding follows the tag and is not covered by it; the receiver finds its size from the
      // shared SHAKE128 stream.
      if (pad > 0) RandomBytes({p + len_size + n + Aead::kTagSize, pad});
      payload = payload.subspan(n);
    } while (!payload.empty());
  }

  // The bytes of a chunk's length field.
  size_t LengthSize() const { return length_aead_ ? 2 + Aead::kTagSize : 2; }

  // True when a whole chunk is already buffered, so Open will not wait. A sealed length is
  // not known before it is opened: then only one chunk is taken per read.
  bool ChunkBuffered(const kit::net::BufferedReader& r) const {
    // Unmasking a length, or finding the padding, takes draws from `shake_` that Open must make
    // itself, so peeking ahead would put the stream out of step.
    if (length_aead_ || shake_) return false;
    auto b = r.Peek();
    return b.size() >= 2 && b.size() >= 2u + kit::GetU16BE(b.data());
  }

  // Reads one chunk into `out`. An empty chunk is the end of the stream (kit::ErrEOF).
  Task<Status> Open(kit::net::BufferedReader& r, std::vector<uint8_t>& out) {
    // Drawn before the length is read, in the same order as in Seal: padding first, then the mask.
    // Swapping the two would garble every later length.
    const size_t pad = !cfb_ && shake_ ? shake_->Next16() % 64 : 0;
    std::array<std::byte, 2> len;
    if (!r.TryReadFull(len)) KIT_CO_TRY(co_await r.ReadFull(len));
    if (cfb_) {
      cfb_->Apply(reinterpret_cast<uint8_t*>(len.data()), 2);
      const size_t n = kit::GetU16BE(len.data());
      // A chunk must at least hold its checksum. A length of exactly 4 is the empty chunk that
      // ends the stream.
      if (n < 4) co_return kit::Fail("vmess: invalid chunk length");
      out.resize(n);
      if (!r.TryReadFull(std::as_writable_bytes(std::span(out)))) {
        KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(out))));
      }
      cfb_->Apply(out.data(), n);
      // CFB does not authenticate, so this checksum over the decrypted payload is how a damaged
      // chunk is noticed.
      if (kit::GetU32BE(out.data()) != FNV1a32(std::span(out).subspan(4))) {
        co_return kit::Fail("vmess: chunk checksum mismatch");
      }
      // Drops the checksum so that `out` holds payload alone.
      out.erase(out.begin(), out.begin() + 4);
      if (out.empty()) co_return kit::Fail(kit::ErrEOF);
      co_return kit::Ok();
    }
    size_t n = kit::GetU16BE(len.data());
    if (length_aead_) {
      std::array<uint8_t, 2 + Aead::kTagSize> sealed;
      // The two bytes already read are the start of the sealed length; the remainder, as long as a
      // tag, is fetched behind them.
      std::memcpy(sealed.data(), len.data(), 2);
      auto rest = std::as_writable_bytes(std::span(sealed).subspan(2));
      if (!r.TryReadFull(rest)) KIT_CO_TRY(co_await r.ReadFull(rest));
      std::array<uint8_t, 2> plain;
      if (!length_aead_->Open(ChunkNonce(length_count_++, iv_), {}, sealed, plain.data())) {
        co_return kit::Fail("vmess: chunk length authentication failed");
      }
      // The sealed length leaves out the body's tag, so it is added back: 110 becomes 126, the
      // same value the other forms carry.
      n = kit::GetU16BE(plain.data()) + Aead::kTagSize;
    } else if (shake_) {
      n ^= shake_->Next16();
    }
    // Keeps the subtractions below from wrapping around. Equality is allowed and means an empty
    // chunk.
    if (n < Aead::kTagSize + pad) co_return kit::Fail("vmess: invalid chunk length");
    out.resize(n);
    if (!r.TryReadFull(std::as_writable_bytes(std::span(out)))) {
      KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(out))));
    }
    // Cuts the padding off before opening. In the example of 126 with 10 of padding, 116 bytes are
    // opened in place and 100 remain as payload.
    const size_t sealed = n - pad;
    if (!aead_->Open(ChunkNonce(count_++, iv_), {}, std::span(out).first(sealed), out.data())) {
      co_return kit::Fail("vmess: chunk authentication failed");
    }
    out.resize(sealed - Aead::kTagSize);
    if (out.empty()) co_return kit::Fail(kit::ErrEOF);
    co_return kit::Ok();
  }

 private:
  Security security_ = Security::kNone;
  Bytes16 iv_{};
  // At most one of `aead_` and `cfb_` is set, and neither for kNone. `length_aead_` and `shake_`
  // only ever accompany `aead_`.
  std::unique_ptr<Aead> aead_;
  std::unique_ptr<Aead> length_aead_;
  std::unique_ptr<CFBStream> cfb_;
  std::unique_ptr<Shake128Stream> shake_;
  // Each counter moves by one per chunk, so the nth chunk sealed at one end must be the nth opened
  // at the other.
  uint16_t count_ = 0;
  uint16_t length_count_ = 0;
};

// The state of one VMess exchange: the keys of both directions, the request header and the
// response check.
class Session {
 public:
  Session(const VMessUser& user, uint8_t command, Socksaddr destination)
      : user_(user), command_(command), destination_(std::move(destination)) {
    // Key and IV travel inside the request header, and the response keys are derived from them, so
    // the peer can encrypt its answer without a further exchange.
    RandomBytes(key_);
    RandomBytes(iv_);
    std::array<uint8_t, 1> v;
    RandomBytes(v);
    // The peer must repeat this byte at the start of its response header; ReadResponse uses it to
    // tell that the answer belongs to this request.
    resp_v_ = v[0];
    if (user_.legacy) {
      resp_key_ = MD5(key_);
      resp_iv_ = MD5(iv_);
    } else {
      auto rk = SHA256(key_);
      auto ri = SHA256(iv_);
      // Only the first 16 of the 32 digest bytes are kept.
      std::memcpy(resp_key_.data(), rk.data(), 16);
      std::memcpy(resp_iv_.data(), ri.data(), 16);
    }
  }

  // Builds the plain header, closes it with a checksum, then seals it in the form the user is set
  // to. The option byte must describe what Writer and ReadResponse will set up, or the peer would
  // frame the body differently.
  Result<std::string> Request() {
    std::string h;
    h.push_back('\x01');
    AppendBytes(h, iv_);
    AppendBytes(h, key_);
    h.push_back(static_cast<char>(resp_v_));
    const bool framed = user_.security != Security::kNone;
    uint8_t option = framed ? kOptionChunkStream : 0;
    // Sealed lengths and padding exist for the AEAD securities alone.
    const bool aead = ChunkCipher::IsAead(user_.security);
    if (aead && user_.authenticated_length) option |= kOptionAuthenticatedLength;
    // Both bits are set together because ChunkCipher draws masks and padding under one switch.
    if (aead && user_.global_padding) option |= kOptionChunkMasking | kOptionGlobalPadding;
    h.push_back(static_cast<char>(option));
    std::array<uint8_t, 1> r;
    RandomBytes(r);
    const uint8_t padding = r[0] & 0x0f;
    // High four bits hold the padding length, low four the security: padding 5 with security value
    // 3 gives 0x53. The value must therefore fit in four bits.
    h.push_back(static_cast<char>((padding << 4) | static_cast<uint8_t>(user_.security)));
    h.push_back('\0');
    h.push_back(static_cast<char>(command_));
    if (command_ != kCommandMux) KIT_TRY(kit::net::AppendAddress(h, destination_, kit::net::kVMessAddress));
    std::string pad(padding, '\0');
    RandomBytes({reinterpret_cast<uint8_t*>(pad.data()), pad.size()});
    h += pad;
    std::array<uint8_t, 4> f;
    // Covers everything before it, padding included, so nothing may be added to `h` once it is
    // computed.
    kit::PutU32BE(f.data(), FNV1a32({reinterpret_cast<const uint8_t*>(h.data()), h.size()}));
    AppendBytes(h, f);
    std::array<uint8_t, 4> rnd;
    std::array<uint8_t, 8> nonce;
    // Only the AEAD form uses these two; the legacy form depends on the time alone.
    RandomBytes(rnd);
    RandomBytes(nonce);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (user_.legacy) {
      return SealLegacyHeader(user_.id, user_.cmd_key,
                              {reinterpret_cast<const uint8_t*>(h.data()), h.size()}, now);
    }
    return SealAEADHeader(user_.cmd_key, {reinterpret_cast<const uint8_t*>(h.data()), h.size()},
                          now, rnd, nonce);
  }

  // Passes the user's options on unfiltered. New ignores them for the securities without AEAD,
  // which agrees with the option byte in Request.
  Result<ChunkCipher> Writer() const {
    return ChunkCipher::New(user_.security, key_, iv_, true, user_.authenticated_length,
                            user_.global_padding);
  }

  // Reads the response header, then makes the reader of the body.
  Task<Result<ChunkCipher>> ReadResponse(kit::net::BufferedReader& r) {
    if (user_.legacy) {
      KIT_CO_ASSIGN_OR_RETURN(auto cfb, CFBStream::New(resp_key_, resp_iv_, false));
      // Four fixed bytes and a command of up to 255, since its length is one byte.
      std::array<uint8_t, 4 + 255> h;
      KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(h).first(4))));
      cfb->Apply(h.data(), 4);
      if (h[0] != resp_v_) co_return kit::Fail("vmess: unexpected response header");
      const size_t cmd_len = h[3];
      KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(h).subspan(4, cmd_len))));
      // The command is not used, but it must still be decrypted: with AES-128-CFB the body
      // continues the same stream, and skipped bytes would leave it out of step.
      cfb->Apply(h.data() + 4, cmd_len);
      co_return ChunkCipher::New(user_.security, resp_key_, resp_iv_, false,
                                 user_.authenticated_length, user_.global_padding, std::move(cfb));
    }
    KIT_CO_TRY(co_await ReadAEADResponse(r));
    co_return ChunkCipher::New(user_.security, resp_key_, resp_iv_, false,
                               user_.authenticated_length, user_.global_padding);
  }

  Task<Status> ReadAEADResponse(kit::net::BufferedReader& r) {
    // Two bytes of length and a 16-byte tag; opening them gives exactly the two bytes read below.
    std::array<uint8_t, 18> sealed_len;
    KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(sealed_len))));
    KIT_CO_ASSIGN_OR_RETURN(std::string len,
                            OpenAEADResponseLength(resp_key_, resp_iv_, sealed_len));
    const size_t n = kit::GetU16BE(len.data());
    // The length leaves out the tag: a 4-byte header means 20 bytes to read.
    std::vector<uint8_t> sealed(n + Aead::kTagSize);
    KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(sealed))));
    KIT_CO_ASSIGN_OR_RETURN(std::string header,
                            OpenAEADResponseHeader(resp_key_, resp_iv_, sealed));
    // Only the size and the echoed first byte are checked; the rest of the header is not looked
    // at.
    if (header.size() < 4 || static_cast<uint8_t>(header[0]) != resp_v_) {
      co_return kit::Fail("vmess: unexpected response header");
    }
    co_return kit::Ok();
  }

 private:
  VMessUser user_;
  uint8_t command_;
  Socksaddr destination_;
  // The first pair encrypts what this side sends, the `resp_` pair opens what comes back.
  Bytes16 key_, iv_, resp_key_, resp_iv_;
  uint8_t resp_v_ = 0;
};

// A stream over VMess. Writes are cut into chunks and sent straight to `inner_`; reads pass
// through `reader_`, then the cipher, then `plain_`, which keeps the part of a chunk that did not
// fit the caller's buffer.
class VMessConn final : public kit::net::WrapperConn {
 public:
  VMessConn(ConnPtr inner, const VMessUser& user, Socksaddr destination, uint8_t command)
      : WrapperConn(std::move(inner)),
        session_(user, command, std::move(destination)),
        reader_(*inner_, kReadBuffer) {
    // The request leaves with the first write, so before that the peer has nothing to answer.
    caps_.needs_client_first_write = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Returns early, as an empty buffer would otherwise wait for the response header or a chunk.
    if (buf.empty()) co_return size_t{0};
    if (!response_read_) {
      auto made = co_await session_.ReadResponse(reader_);
      if (!made) co_return kit::Fail(kit::Error::Wrap(made.error(), "read response"));
      read_ = std::move(*made);
      response_read_ = true;
    }
    // Goes through `reader_` and not `inner_`, because body bytes may have been buffered along
    // with the response header.
    if (!read_.Framed()) co_return co_await reader_.Read(buf);
    if (!pending_.Empty() && plain_pos_ == plain_.size()) co_return kit::Fail(pending_);
    // Open reports an empty chunk as the end of the stream, so a success leaves at least one byte
    // to hand out.
    while (plain_pos_ == plain_.size()) {
      plain_pos_ = 0;
      KIT_CO_TRY(co_await read_.Open(reader_, plain_));
    }
    // Takes further chunks that are already here, so that one read hands out many small ones.
    size_t done = 0;
    for (;;) {
      // With room for 5000 bytes and chunks of 2048, the copies are 2048, 2048 and 904, and 1144
      // bytes of the third chunk wait for the next read.
      const size_t n = std::min(buf.size() - done, plain_.size() - plain_pos_);
      std::memcpy(buf.data() + done, plain_.data() + plain_pos_, n);
      plain_pos_ += n;
      done += n;
      if (done == buf.size() || plain_pos_ < plain_.size()) break;
      // The stream cipher's state moves only with whole chunks, so only whole buffered ones go.
      if (!read_.ChunkBuffered(reader_)) break;
      plain_pos_ = 0;
      plain_.clear();
      if (auto st = co_await read_.Open(reader_, plain_); !st) {
        // The error (or the end) is met again by the next read.
        pending_ = st.error();
        break;
      }
    }
    co_return done;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    std::string out;
    const auto payload = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    if (!request_written_) {
      KIT_CO_ASSIGN_OR_RETURN(out, session_.Request());
      KIT_CO_ASSIGN_OR_RETURN(write_, session_.Writer());
      // Skipped for an empty first write, which then sends the header alone; sealing an empty
      // payload would tell the peer that the stream has ended.
      if (!payload.empty()) write_.Seal(out, payload);
      auto st = co_await inner_->Write(AsBytes(out));
      if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "write request"));
      request_written_ = true;
      caps_.needs_client_first_write = false;
      co_return kit::Ok();
    }
    if (payload.empty()) co_return kit::Ok();
    // Room for a 2-byte length and a 16-byte tag per chunk: 40000 bytes reserve 40054, just what
    // three plain AEAD chunks take. Sealed lengths and padding may need more, and then the string
    // simply grows.
    out.reserve(payload.size() + payload.size() / kMaxChunkPayload * 18 + 18);
    write_.Seal(out, payload);
    co_return co_await inner_->Write(AsBytes(out));
  }

 private:
  Session session_;
  kit::net::BufferedReader reader_;
  ChunkCipher write_, read_;
  bool request_written_ = false;
  bool response_read_ = false;
  std::vector<uint8_t> plain_;
  // Start of the bytes in `plain_` not yet handed out; equal to its size when none are left.
  size_t plain_pos_ = 0;
  kit::Error pending_;
};

// Datagrams to one destination, each carried as one chunk, so the chunk boundaries are what keeps
// the datagrams apart.
class VMessPacketConn final : public kit::net::PacketConn {
 public:
  // `destination` is copied into `destination_` and only then moved into the session. That relies
  // on the order of the members below, as does `reader_`, which needs `inner_` in place.
  VMessPacketConn(ConnPtr inner, const VMessUser& user, Socksaddr destination)
      : inner_(std::move(inner)), destination_(destination),
        session_(user, kCommandUDP, std::move(destination)), reader_(*inner_) {}

  Task<Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (!response_read_) {
      auto made = co_await session_.ReadResponse(reader_);
      if (!made) co_return kit::Fail(kit::Error::Wrap(made.error(), "read response"));
      read_ = std::move(*made);
      response_read_ = true;
    }
    if (!read_.Framed()) {
      // Without framing a datagram is whatever one read returns.
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await reader_.Read(buf));
      co_return kit::net::Packet{n, destination_};
    }
    KIT_CO_TRY(co_await read_.Open(reader_, plain_));
    // A datagram longer than `buf` is cut, and the rest is dropped when the next chunk replaces
    // `plain_`: 300 bytes read into 200 lose the last 100.
    const size_t n = std::min(buf.size(), plain_.size());
    std::memcpy(buf.data(), plain_.data(), n);
    co_return kit::net::Packet{n, destination_};
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr&) override {
    std::string out;
    const auto payload = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    // Seal would split anything larger into several chunks, and the peer would take those for
    // separate datagrams.
    if (payload.size() > kMaxChunkPayload) co_return kit::Fail("datagram too long");
    if (!request_written_) {
      request_written_ = true;
      KIT_CO_ASSIGN_OR_RETURN(out, session_.Request());
      KIT_CO_ASSIGN_OR_RETURN(write_, session_.Writer());
    }
    // An empty chunk means end of stream, so an empty datagram is never sealed; as the first one
    // it still sends the request header.
    if (!payload.empty()) write_.Seal(out, payload);
    co_return co_await inner_->Write(AsBytes(out));
  }

  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  Socksaddr destination_;
  Session session_;
  kit::net::BufferedReader reader_;
  ChunkCipher write_, read_;
  bool request_written_ = false;
  bool response_read_ = false;
  std::vector<uint8_t> plain_;
};

// Opens one part of the response header. The cipher is AES-128-GCM whatever security the body
// uses.
Result<std::string> OpenWith(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  KIT_ASSIGN_OR_RETURN(auto aead, Aead::New(Aead::Kind::kAES128GCM, key));
  // Keeps the size below from wrapping around when the input is shorter than a tag.
  if (sealed.size() < Aead::kTagSize) return kit::Fail("vmess: short sealed header");
  std::string out(sealed.size() - Aead::kTagSize, '\0');
  if (!aead->Open(nonce, aad, sealed, reinterpret_cast<uint8_t*>(out.data()))) {
    return kit::Fail("vmess: response header authentication failed");
  }
  return out;
}

}  // namespace

// Names must match exactly, in lower case. "zero" is taken as "none", so both leave the body
// unframed.
Result<Security> ParseSecurity(std::string_view text) {
  if (text == "aes-128-cfb") return Security::kAES128CFB;
  if (text == "aes-128-gcm") return Security::kAES128GCM;
  if (text == "chacha20-poly1305") return Security::kChaCha20Poly1305;
  if (text == "none" || text == "zero") return Security::kNone;
  return kit::Fail(kit::Errorf("vmess: unsupported security type: {}", text));
}

// Hashes the 16 id bytes followed by a fixed text. Both header forms draw their encryption key
// from the result, so the text must match the peer's byte for byte.
Bytes16 CmdKey(const Bytes16& user) {
  std::string data(reinterpret_cast<const char*>(user.data()), user.size());
  data += "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  return MD5(Span(data));
}

// Produces the encrypted auth block (16 bytes), the sealed length (18), the nonce (8) and the
// sealed header with its tag. A 60-byte header gives 118 bytes. `header` must stay below 64 KiB,
// as its length is sent in two bytes.
std::string SealAEADHeader(const Bytes16& cmd_key, std::span<const uint8_t> header, int64_t time,
                           std::span<const uint8_t, 4> random, std::span<const uint8_t, 8> nonce) {
  Bytes16 auth{};
  // Eight bytes of time, four random ones and a CRC32 of those twelve fill one AES block.
  kit::PutU64BE(auth.data(), static_cast<uint64_t>(time));
  std::memcpy(auth.data() + 8, random.data(), 4);
  kit::PutU32BE(auth.data() + 12, CRC32(std::span(auth).first(12)));
  // Must be done before the seals below: the encrypted block, not the plain one, is what goes into
  // their keys and their associated data.
  auth = AES128EncryptBlock(KDF16(cmd_key, {Span("AES Auth ID Encryption")}), auth);

  std::string out;
  AppendBytes(out, auth);
  std::array<uint8_t, 2> len;
  kit::PutU16BE(len.data(), static_cast<uint16_t>(header.size()));
  const std::span<const uint8_t> nonce_span(nonce.data(), nonce.size());
  auto seal = [&](std::string_view key_salt, std::string_view nonce_salt,
                  std::span<const uint8_t> plain) {
    // Each part has its own salts, so length and header get different keys and nonces although
    // they share `auth` and the random nonce.
    auto key = KDF16(cmd_key, {Span(key_salt), auth, nonce_span});
    auto iv = KDF(cmd_key, {Span(nonce_salt), auth, nonce_span});
    auto aead = Aead::New(Aead::Kind::kAES128GCM, key);
    const size_t at = out.size();
    out.resize(at + plain.size() + Aead::kTagSize);
    (*aead)->Seal(std::span(iv).first(12), auth, plain, reinterpret_cast<uint8_t*>(out.data()) + at);
  };
  seal("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", len);
  // The nonce is sent after the sealed length, yet it is needed to derive the length's key, so a
  // receiver needs the first 42 bytes before it can open the length.
  AppendBytes(out, nonce_span);
  seal("VMess Header AEAD Key", "VMess Header AEAD Nonce", header);
  return out;
}

// The key comes from the response key and the nonce from the response IV, each under its own
// label. The header below uses other labels, so the two parts share neither.
Result<std::string> OpenAEADResponseLength(const Bytes16& resp_key, const Bytes16& resp_iv,
                                           std::span<const uint8_t> sealed_length) {
  auto key = KDF16(resp_key, {Span("AEAD Resp Header Len Key")});
  auto iv = KDF(resp_iv, {Span("AEAD Resp Header Len IV")});
  return OpenWith(key, std::span(iv).first(12), {}, sealed_length);
}

Result<std::string> OpenAEADResponseHeader(const Bytes16& resp_key, const Bytes16& resp_iv,
                                           std::span<const uint8_t> sealed) {
  auto key = KDF16(resp_key, {Span("AEAD Resp Header Key")});
  auto iv = KDF(resp_iv, {Span("AEAD Resp Header IV")});
  return OpenWith(key, std::span(iv).first(12), {}, sealed);
}

// Sends a 16-byte HMAC of the time, keyed with the user id, then the header encrypted with
// AES-128-CFB. The time itself is not sent: the receiver has to find the one that gives this HMAC,
// and needs it again for the IV.
std::string SealLegacyHeader(const Bytes16& user, const Bytes16& cmd_key,
                             std::span<const uint8_t> header, int64_t time) {
  std::array<uint8_t, 8> ts;
  kit::PutU64BE(ts.data(), static_cast<uint64_t>(time));
  std::string out;
  AppendBytes(out, HmacMD5(user, ts));
  std::array<uint8_t, 32> four;
  // The IV is the MD5 of the 8-byte time repeated four times, 32 bytes in all.
  for (int i = 0; i < 4; ++i) std::memcpy(four.data() + 8 * i, ts.data(), 8);
  auto cfb = CFBStream::New(cmd_key, MD5(four), true);
  const size_t at = out.size();
  // Encryption starts at `at`, so the HMAC in front stays readable for the receiver's lookup.
  AppendBytes(out, header);
  (*cfb)->Apply(reinterpret_cast<uint8_t*>(out.data()) + at, header.size());
  return out;
}

VMessUser NewVMessUser(std::string_view uuid, Security security, bool legacy,
                       bool authenticated_length, bool global_padding) {
  VMessUser u;
  u.global_padding = global_padding;
  u.legacy = legacy;
  u.authenticated_length = authenticated_length;
  u.id = UserID(uuid);
  // Derived from `id`, which must therefore be set first.
  u.cmd_key = CmdKey(u.id);
  u.security = security;
  return u;
}

ConnPtr NewVMessConn(ConnPtr inner, const VMessUser& user, Socksaddr destination,
                     uint8_t command) {
  return std::make_shared<VMessConn>(std::move(inner), user, std::move(destination), command);
}

PacketConnPtr NewVMessPacketConn(ConnPtr inner, const VMessUser& user, Socksaddr destination) {
  return std::make_shared<VMessPacketConn>(std::move(inner), user, std::move(destination));
}

}  // namespace pelorix::common::vmess
