// "none" and the legacy stream ciphers: an IV, then the cipher's keystream over address and
// payload.
#include <cstring>

#include "kit/net/io.h"
#include "kit/net/wrapper.h"
#include "pelorix/common/shadowsocks/internal.h"
#include "pelorix/common/socks/socks.h"

namespace pelorix::common::shadowsocks::internal {

namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Packet;
using kit::net::TimePoint;

// The two directions are independent: each has its own IV and cipher, set up on first use. A
// cipher is then kept for the life of the connection, because its keystream position has to
// advance with the bytes.
class StreamConn final : public kit::net::WrapperConn {
 public:
  StreamConn(std::shared_ptr<const StreamConfig> config, ConnPtr inner, Socksaddr destination)
      : WrapperConn(std::move(inner)), config_(std::move(config)), destination_(std::move(destination)) {
    // The server learns the destination only from the first Write, so the caller is told that the
    // client side has to write first. Write clears the flag.
    caps_.needs_client_first_write = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // The server's IV comes ahead of its first data and may arrive in pieces, so it is read in
    // full before the cipher is made. With none there is no IV and bytes pass through unchanged.
    if (!config_->none && !dec_) {
      Bytes iv(StreamIVSize(config_->kind));
      KIT_CO_TRY(co_await kit::net::ReadFull(*inner_, std::as_writable_bytes(std::span(iv))));
      KIT_CO_ASSIGN_OR_RETURN(dec_, StreamCipher::New(config_->kind, config_->key, iv, false));
    }
    auto n = co_await inner_->Read(buf);
    // Decrypts in place and over just the bytes received, so the keystream stays in step after a
    // short read.
    if (n && dec_) dec_->Apply(reinterpret_cast<uint8_t*>(buf.data()), *n);
    co_return n;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    Bytes out;
    if (!header_written_) {
      header_written_ = true;
      caps_.needs_client_first_write = false;
      Bytes iv;
      if (!config_->none) {
        iv.resize(StreamIVSize(config_->kind));
        RandomBytes(iv);
        KIT_CO_ASSIGN_OR_RETURN(enc_, StreamCipher::New(config_->kind, config_->key, iv, true));
      }
      const std::string address = EncodeAddress(destination_);
      // With none the IV is empty, so the address alone goes in front of the payload.
      out = iv;
      out.insert(out.end(), address.begin(), address.end());
    }
    const size_t front = out.size();
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(buf.data()),
               reinterpret_cast<const uint8_t*>(buf.data()) + buf.size());
    if (enc_) {
      const size_t iv = config_->none ? 0 : StreamIVSize(config_->kind);
      // The IV must go out in the clear, so encryption starts after it. On a first write with a
      // 16-byte IV and a 7-byte address, front is 23 and skip is 16; on later writes front is 0
      // and the whole buffer is encrypted.
      const size_t skip = front > 0 ? iv : 0;
      enc_->Apply(out.data() + skip, out.size() - skip);
    }
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }


 private:
  std::shared_ptr<const StreamConfig> config_;
  Socksaddr destination_;
  bool header_written_ = false;
  std::unique_ptr<StreamCipher> enc_, dec_;
};

// Unlike the stream, this keeps no cipher between calls: each datagram brings its own IV and
// starts a fresh keystream, so loss or reordering does not disturb the others.
class StreamPacketConn final : public kit::net::PacketConn {
 public:
  StreamPacketConn(std::shared_ptr<const StreamConfig> config, ConnPtr inner)
      : config_(std::move(config)), inner_(std::move(inner)), rbuf_(kMaxPacketSize + 64) {}

  Task<Result<Packet>> ReadFrom(std::span<std::byte> buf) override {
    auto n = co_await inner_->Read(std::as_writable_bytes(std::span(rbuf_)));
    if (!n) co_return kit::Fail(n.error());
    // With none the length is 0, which lets the same offsets serve both layouts.
    const size_t iv = config_->none ? 0 : StreamIVSize(config_->kind);
    if (*n < iv) co_return kit::Fail("shadowsocks: packet too short");
    if (!config_->none) {
      KIT_CO_ASSIGN_OR_RETURN(auto dec, StreamCipher::New(config_->kind, config_->key,
                                                          {rbuf_.data(), iv}, false));
      dec->Apply(rbuf_.data() + iv, *n - iv);
    }
    Socksaddr from;
    auto used = socks::ParseAddress(std::as_bytes(std::span(rbuf_).subspan(iv, *n - iv)), from);
    if (!used) co_return kit::Fail(used.error());
    if (*used == 0) co_return kit::Fail("shadowsocks: packet too short");
    // A payload longer than buf is cut to fit, and the rest of the datagram is lost.
    const size_t size = std::min(buf.size(), *n - iv - *used);
    CopyBytes(buf.data(), rbuf_.data() + iv + *used, size);
    co_return Packet{size, std::move(from)};
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    const size_t iv = config_->none ? 0 : StreamIVSize(config_->kind);
    const std::string address = EncodeAddress(to);
    Bytes out(iv + address.size() + buf.size());
    std::memcpy(out.data() + iv, address.data(), address.size());
    CopyBytes(out.data() + iv + address.size(), buf.data(), buf.size());
    if (!config_->none) {
      // The IV has to be drawn before the cipher is made from it; encryption then starts behind
      // it, over address and payload together.
      RandomBytes({out.data(), iv});
      KIT_CO_ASSIGN_OR_RETURN(auto enc, StreamCipher::New(config_->kind, config_->key,
                                                          {out.data(), iv}, true));
      enc->Apply(out.data() + iv, out.size() - iv);
    }
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }

  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<const StreamConfig> config_;
  ConnPtr inner_;
  // Holds one whole datagram, which ReadFrom decrypts in place, so reads on one connection must
  // not overlap.
  Bytes rbuf_;
};

}  // namespace

ConnPtr NewStreamConn(std::shared_ptr<const StreamConfig> config, ConnPtr inner,
                      Socksaddr destination) {
  return std::make_shared<StreamConn>(std::move(config), std::move(inner), std::move(destination));
}

PacketConnPtr NewStreamPacketConn(std::shared_ptr<const StreamConfig> config, ConnPtr inner) {
  return std::make_shared<StreamPacketConn>(std::move(config), std::move(inner));
}

}  // namespace pelorix::common::shadowsocks::internal
