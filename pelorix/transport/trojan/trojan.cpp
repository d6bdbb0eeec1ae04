/*
 * Wraps a stream to a server so that the request header travels in the same write as the first
 * payload. ClientConn does this for one TCP destination and afterwards passes bytes straight
 * through. ClientPacketConn sends the UDP request once, then gives each datagram a frame with its
 * own address and length, and parses the same layout on the way back. Both keep a header_written_
 * flag that changes together with the capabilities callers see.
 */
#include "pelorix/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/datagram.h"
#include "kit/net/wrapper.h"

namespace pelorix::transport::trojan {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Capabilities;
using kit::net::TimePoint;

namespace {

constexpr char kCRLF[] = "\r\n";

std::span<const std::byte> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

class ClientConn final : public kit::net::WrapperConn {
 public:
  ClientConn(ConnPtr inner, std::string key, Socksaddr destination)
      : WrapperConn(std::move(inner)), key_(std::move(key)), destination_(std::move(destination)) {
    // The longest request is 56 key, 2 CRLF, 1 command, 1 address type, 1 name length, 255 name, 2
    // port and 2 CRLF bytes, 320 in all.
    caps_.front_headroom = kTCPHeadroom;
    // Reads are forwarded untouched from the start, so only the write side has to wait for the
    // header.
    caps_.reader_replaceable = true;
    caps_.needs_client_first_write = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (header_written_) co_return co_await inner_->Write(buf);
    KIT_CO_ASSIGN_OR_RETURN(std::string out, EncodeRequest(key_, kCommandTCP, destination_));
    // Header and payload leave in one inner write; an empty buf sends the header alone. The string
    // lives in the coroutine frame, so the view handed to Write stays valid across the suspension.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    auto st = co_await inner_->Write(AsBytes(out));
    if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "write request"));
    // Reached only after a successful write: a failed one leaves the flag and the capabilities as
    // they were. From here on Write adds nothing, so it needs no headroom and can be replaced.
    header_written_ = true;
    caps_.front_headroom = 0;
    caps_.writer_replaceable = true;
    caps_.needs_client_first_write = false;
    co_return kit::Ok();
  }

 private:
  std::string key_;
  Socksaddr destination_;
  bool header_written_ = false;
};

class ClientPacketConn final : public kit::net::PacketConn {
 public:
  ClientPacketConn(ConnPtr inner, std::string key)
      : inner_(std::move(inner)), key_(std::move(key)), reader_(*inner_) {
    caps_.front_headroom = kUDPFirstHeadroom;
    caps_.needs_client_first_write = true;
  }

  Task<Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    auto from = co_await kit::net::ReadAddress(reader_, kit::net::kSocksAddress);
    if (!from) co_return kit::Fail(kit::Error::Wrap(from.error(), "read destination"));
    std::array<std::byte, 4> tail;
    if (auto st = co_await reader_.ReadFull(std::span(tail).first(2)); !st) {
      co_return kit::Fail(kit::Error::Wrap(st.error(), "read chunk length"));
    }
    const size_t length = kit::GetU16BE(tail.data());
    // The two bytes after the length are a line end; they are skipped unexamined.
    if (auto st = co_await reader_.ReadFull(std::span(tail).first(2)); !st) {
      co_return kit::Fail(kit::Error::Wrap(st.error(), "skip crlf"));
    }
    // Consumes the whole payload even when buf is smaller, so the next ReadFrom starts on a frame
    // boundary. The result is the number of bytes stored in buf.
    KIT_CO_ASSIGN_OR_RETURN(const size_t keep,
                            co_await kit::net::ReadDatagram(reader_, length, buf));
    co_return kit::net::Packet{keep, std::move(*from)};
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    // The frame has two bytes for the length, so 65535 is the largest payload it can state. The
    // check comes before the flag changes, so a datagram refused here does not use up the request.
    if (buf.size() > 0xffff) co_return kit::Fail("datagram too long");
    std::string out;
    if (!header_written_) {
      // The first attempt counts whether or not it succeeds: later datagrams are plain frames.
      header_written_ = true;
      caps_.front_headroom = kFrameHeadroom;
      caps_.needs_client_first_write = false;
      KIT_CO_ASSIGN_OR_RETURN(out, EncodeRequest(key_, kCommandUDP, to));
      // The address is sent twice, in the request and in the frame: at most 320 + 263 = 583 bytes
      // ahead of the payload.
      KIT_CO_ASSIGN_OR_RETURN(std::string frame, EncodeFrameHeader(to, buf.size()));
      out += frame;
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      auto st = co_await inner_->Write(AsBytes(out));
      if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "write request"));
      co_return kit::Ok();
    }
    KIT_CO_ASSIGN_OR_RETURN(out, EncodeFrameHeader(to, buf.size()));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    auto st = co_await inner_->Write(AsBytes(out));
    if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "write packet"));
    co_return kit::Ok();
  }

  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  const Capabilities& Caps() const override { return caps_; }

 private:
  ConnPtr inner_;
  std::string key_;
  // Built from *inner_, so it must stay declared after it. It may hold bytes of the next frame
  // between calls, so reads must go through it and not through inner_.
  kit::net::BufferedReader reader_;
  bool header_written_ = false;
  Capabilities caps_;
};

}  // namespace

std::string Key(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each digest byte becomes two digits, high half first, so 28 bytes make 56 characters.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Result<std::string> EncodeRequest(std::string_view key, uint8_t command,
                                  const Socksaddr& destination) {
  std::string out;
  out.reserve(kTCPHeadroom);
  out.append(key);
  out.append(kCRLF);
  out.push_back(static_cast<char>(command));
  KIT_TRY(kit::net::AppendAddress(out, destination, kit::net::kSocksAddress));
  out.append(kCRLF);
  return out;
}

Result<std::string> EncodeFrameHeader(const Socksaddr& destination, size_t length) {
  std::string out;
  KIT_TRY(kit::net::AppendAddress(out, destination, kit::net::kSocksAddress));
  // Big-endian, to match GetU16BE in ReadFrom: 300 is sent as 01 2c. Higher bits would be lost, so
  // the caller must keep length within 0xffff.
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xff));
  out.append(kCRLF);
  return out;
}

ConnPtr NewClientConn(ConnPtr inner, std::string key, Socksaddr destination) {
  return std::make_shared<ClientConn>(std::move(inner), std::move(key), std::move(destination));
}

kit::net::PacketConnPtr NewClientPacketConn(ConnPtr inner, std::string key) {
  return std::make_shared<ClientPacketConn>(std::move(inner), std::move(key));
}

}  // namespace pelorix::transport::trojan
