/*
 * Client side of a VLESS stream: it encodes the request header, checks the response header, and
 * wraps a connection either as a byte stream or as length-prefixed datagrams. Both wrappers hold
 * the request back until the first write and strip the response on the first read, each tracked by
 * its own flag, so the two directions can start in either order. After the headers, stream bytes
 * pass through unchanged, while each datagram keeps a two-byte length in front.
 */
#include "pelorix/common/vmess/vless.h"

#include <algorithm>
#include <cstring>

#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/datagram.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"

namespace pelorix::common::vmess {

using kit::AsBytes;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Capabilities;
using kit::net::TimePoint;

// Asks for exactly the bytes the header declares, two and then the addons, because `conn` is
// handed back to the caller and anything read beyond the header would be lost to the payload.
Task<Status> ReadVLESSResponse(kit::net::Conn& conn) {
  std::array<std::byte, 2> head;
  KIT_CO_TRY(co_await kit::net::ReadFull(conn, head));
  // Two fixed bytes plus at most 255 addon bytes, as the addons length is a single byte. A head of
  // 00 03 leads to three more bytes and a parse of five.
  std::array<std::byte, 257> all;
  std::memcpy(all.data(), head.data(), 2);
  const size_t addons = static_cast<uint8_t>(head[1]);
  KIT_CO_TRY(co_await kit::net::ReadFull(conn, std::span(all).subspan(2, addons)));
  // All declared bytes are present here, so the parser cannot answer 0 for "more needed"; the one
  // failure left is a version other than 0.
  auto n = ParseVLESSResponse(std::span(all).first(2 + addons));
  if (!n) co_return kit::Fail(n.error());
  co_return kit::Ok();
}

namespace {

class VLESSConn final : public kit::net::WrapperConn {
 public:
  VLESSConn(ConnPtr inner, const Bytes16& user, Socksaddr destination, uint8_t command)
      : WrapperConn(std::move(inner)),
        user_(user),
        destination_(std::move(destination)),
        command_(command) {
    // Until the first write the peer has not seen the request, and so knows neither the user nor
    // the destination. Write clears this once the request is out.
    caps_.needs_client_first_write = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!response_read_) {
      if (auto st = co_await ReadVLESSResponse(*inner_); !st) {
        co_return kit::Fail(kit::Error::Wrap(st.error(), "read response"));
      }
      response_read_ = true;
      // From here on Read only forwards to `inner_`, so this layer is no longer needed for
      // reading.
      caps_.reader_replaceable = true;
    }
    co_return co_await inner_->Read(buf);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (request_written_) co_return co_await inner_->Write(buf);
    KIT_CO_ASSIGN_OR_RETURN(std::string out, EncodeVLESSRequest(user_, command_, destination_));
    // Header and first payload go out in one write. An empty `buf` sends the header alone.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    auto st = co_await inner_->Write(AsBytes(out));
    if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "write request"));
    request_written_ = true;
    caps_.writer_replaceable = true;
    caps_.needs_client_first_write = false;
    co_return kit::Ok();
  }

 private:
  Bytes16 user_;
  Socksaddr destination_;
  uint8_t command_;
  bool request_written_ = false;
  bool response_read_ = false;
};

// All reads go through `reader_`, the response header included: it may hold more bytes than were
// asked for, and a direct read of `inner_` would miss those.
class VLESSPacketConn final : public kit::net::PacketConn {
 public:
  VLESSPacketConn(ConnPtr inner, const Bytes16& user, Socksaddr destination)
      : inner_(std::move(inner)), user_(user), destination_(std::move(destination)),
        reader_(*inner_) {}

  Task<Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (!response_read_) {
      std::array<std::byte, 257> all;
      auto st = co_await reader_.ReadFull(std::span(all).first(2));
      // `all` is filled only when the read succeeded, so the length byte is looked at only then.
      // `st` carries the first failure down to the single wrap below.
      const size_t addons = st ? static_cast<uint8_t>(all[1]) : 0;
      if (st) st = co_await reader_.ReadFull(std::span(all).subspan(2, addons));
      if (st) {
        auto n = ParseVLESSResponse(std::span(all).first(2 + addons));
        if (!n) st = kit::Fail(n.error());
      }
      if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "read response"));
      response_read_ = true;
    }
    std::array<std::byte, 2> len;
    KIT_CO_TRY(co_await reader_.ReadFull(len));
    const size_t n = kit::GetU16BE(len.data());
    KIT_CO_ASSIGN_OR_RETURN(const size_t keep, co_await kit::net::ReadDatagram(reader_, n, buf));
    // The stream carries no address per datagram, so the fixed destination is reported as the
    // source.
    co_return kit::net::Packet{keep, destination_};
  }

  // The address argument is ignored: the request header has bound the whole stream to
  // `destination_`.
  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr&) override {
    if (buf.size() > 0xffff) co_return kit::Fail("datagram too long");
    std::string out;
    if (!request_written_) {
      // Set before the awaited write, so a datagram sent while that write is suspended does not
      // carry the header a second time.
      request_written_ = true;
      KIT_CO_ASSIGN_OR_RETURN(out, EncodeVLESSRequest(user_, kCommandUDP, destination_));
    }
    // Big-endian length: 300 bytes give 01 2c. An empty datagram is sent as 00 00.
    out.push_back(static_cast<char>(buf.size() >> 8));
    out.push_back(static_cast<char>(buf.size() & 0xff));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await inner_->Write(AsBytes(out));
  }

  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  Bytes16 user_;
  Socksaddr destination_;
  // Must stay declared after `inner_`, which its initializer dereferences.
  kit::net::BufferedReader reader_;
  bool request_written_ = false;
  bool response_read_ = false;
};

}  // namespace

// The version is checked as soon as two bytes are there, before the addons are complete. For 00 03
// the header is 5 bytes long, so 4 bytes of input still give 0.
Result<size_t> ParseVLESSResponse(std::span<const std::byte> data) {
  if (data.size() < 2) return 0;
  const auto version = static_cast<uint8_t>(data[0]);
  if (version != 0) return kit::Fail(kit::Errorf("unexpected response version: {}", version));
  const size_t n = 2 + static_cast<uint8_t>(data[1]);
  if (data.size() < n) return 0;
  return n;
}

Result<std::string> EncodeVLESSRequest(const Bytes16& user, uint8_t command,
                                       const Socksaddr& destination, std::string_view flow) {
  std::string out;
  out.reserve(64);
  out.push_back('\0');
  out.append(reinterpret_cast<const char*>(user.data()), user.size());
  if (flow.empty()) {
    out.push_back('\0');  // no addons
  } else {
    // Addons: a protobuf message whose field 1 is the flow.
    out.push_back(static_cast<char>(2 + flow.size()));
    out.push_back('\x0a');
    out.push_back(static_cast<char>(flow.size()));
    out.append(flow);
  }
  out.push_back(static_cast<char>(command));
  if (command != kCommandMux) KIT_TRY(kit::net::AppendAddress(out, destination, kit::net::kVMessAddress));
  return out;
}

ConnPtr NewVLESSConn(ConnPtr inner, const Bytes16& user, Socksaddr destination,
                     uint8_t command) {
  return std::make_shared<VLESSConn>(std::move(inner), user, std::move(destination), command);
}

PacketConnPtr NewVLESSPacketConn(ConnPtr inner, const Bytes16& user, Socksaddr destination) {
  return std::make_shared<VLESSPacketConn>(std::move(inner), user, std::move(destination));
}

}  // namespace pelorix::common::vmess
