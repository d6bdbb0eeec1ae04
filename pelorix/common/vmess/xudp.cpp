/*
 * Carries datagrams for many destinations over one stream, each wrapped in a length-prefixed frame
 * that holds its own address. WriteTo has EncodeXUDPFrame build the frame and sends it with one
 * stream write; the first frame opens the session and later ones keep it. ReadFrom takes frames
 * off a buffered reader, passes over those without a datagram and reports EOF once the session
 * ends. The destination of the first write is remembered as the source of replies that name none.
 */
#include "pelorix/common/vmess/xudp.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/datagram.h"
#include "kit/net/io.h"
#include "pelorix/common/vmess/crypto.h"
#include "pelorix/common/vmess/muxcool_internal.h"
#include "pelorix/common/vmess/vless.h"

namespace pelorix::common::vmess {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Socksaddr;

namespace {

constexpr uint8_t kNetworkUDP = 2;

class XUDPConn final : public kit::net::PacketConn {
 public:
  explicit XUDPConn(kit::net::ConnPtr stream) : stream_(std::move(stream)), reader_(*stream_) {
    RandomBytes(global_id_);
  }

  Task<Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      std::array<uint8_t, 2> len;
      KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(len))));
      const size_t meta_len = kit::GetU16BE(len.data());
      // Session, status and option take 4 bytes; anything shorter would make the reads of meta[2]
      // and meta[3] run past the end.
      if (meta_len < 4) co_return kit::Fail(kit::ErrEOF);
      std::vector<uint8_t> meta(meta_len);
      KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(meta))));
      const uint8_t status = meta[2];
      if (status != kStatusKeep && status != kStatusKeepAlive && status != kStatusNew) {
        co_return kit::Fail(kit::ErrEOF);  // the session ended
      }
      Socksaddr from = last_;
      if (status == kStatusKeep && meta_len > 4 && meta[4] == kNetworkUDP) {
        // Index 5 skips session, status, option and network; the port and address start there.
        // `from` keeps the remembered address when a frame has no such part.
        auto n = kit::net::ParseAddress(std::as_bytes(std::span(meta).subspan(5)),
                                        kit::net::kVMessAddress, from);
        if (!n || *n == 0) co_return kit::Fail("xudp: bad address");
      }
      // Without the data bit neither a length nor data follows, so reading on would eat into the
      // next frame.
      if (!(meta[3] & kOptionData)) continue;
      KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(len))));
      const size_t n = kit::GetU16BE(len.data());
      KIT_CO_ASSIGN_OR_RETURN(const size_t keep, co_await kit::net::ReadDatagram(reader_, n, buf));
      // The data has been read off the stream by now, so the next round starts at a frame border
      // even when this frame is dropped.
      if (status == kStatusKeepAlive || n == 0) continue;
      co_return kit::net::Packet{keep, std::move(from)};
    }
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    const bool first = !opened_;
    opened_ = true;
    if (first) last_ = to;
    KIT_CO_ASSIGN_OR_RETURN(std::string frame, EncodeXUDPFrame(first, to, buf, global_id_));
    co_return co_await stream_->Write(std::as_bytes(std::span(frame)));
  }

  void Close() override { stream_->Close(); }
  Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { stream_->SetWriteDeadline(t); }

 private:
  // Declared before reader_, which is built on *stream_ and so needs it set first.
  kit::net::ConnPtr stream_;
  kit::net::BufferedReader reader_;
  std::array<uint8_t, 8> global_id_{};
  bool opened_ = false;
  Socksaddr last_;
};

}  // namespace

Result<std::string> EncodeXUDPFrame(bool first, const Socksaddr& to,
                                    std::span<const std::byte> payload,
                                    std::span<const uint8_t, 8> global_id) {
  // The data length field has 16 bits, so 65535 bytes is the most one frame can state.
  if (payload.size() > 0xffff) return kit::Fail("datagram too long");
  std::string meta;
  meta.append(2, '\0');  // session 0
  meta.push_back(static_cast<char>(first ? kStatusNew : kStatusKeep));
  meta.push_back(static_cast<char>(kOptionData));
  meta.push_back(static_cast<char>(kNetworkUDP));
  KIT_TRY(kit::net::AppendAddress(meta, to, kit::net::kVMessAddress));
  if (first) meta.append(reinterpret_cast<const char*>(global_id.data()), global_id.size());
  std::string out;
  // The 4 covers the two 2-byte length fields: "q" to an IPv4 address in a first frame makes 4 +
  // 20 + 1 = 25 bytes.
  out.reserve(4 + meta.size() + payload.size());
  out.push_back(static_cast<char>(meta.size() >> 8));
  out.push_back(static_cast<char>(meta.size() & 0xff));
  out += meta;
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

kit::net::PacketConnPtr NewXUDPConn(kit::net::ConnPtr stream) {
  return std::make_shared<XUDPConn>(std::move(stream));
}

}  // namespace pelorix::common::vmess
