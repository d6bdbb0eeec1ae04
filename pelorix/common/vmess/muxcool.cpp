/*
 * Carries one TCP stream as frames of a single session over another connection. Write cuts its
 * input into frames built by EncodeMuxFrame, the first of which names the destination. Read parses
 * incoming frame headers and hands out the data of that session alone. Reading keeps its place in
 * left_, writing remembers in opened_ whether the destination has been sent.
 */
#include "pelorix/common/vmess/muxcool.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"
#include "pelorix/common/vmess/muxcool_internal.h"

namespace pelorix::common::vmess {

namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Socksaddr;

constexpr uint8_t kNetworkTCP = 1;
// The one session id in use: written into each outgoing frame and required of an incoming frame
// before its data is handed out.
constexpr uint16_t kSession = 1;

void PutU16(std::string& s, size_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

class MuxSingleConn final : public kit::net::WrapperConn {
 public:
  MuxSingleConn(kit::net::ConnPtr stream, Socksaddr destination)
      : WrapperConn(std::move(stream)), destination_(std::move(destination)), reader_(*inner_) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    // A frame without data leaves left_ at 0, so the loop goes on to the next header rather than
    // return 0 bytes for a non-empty buffer.
    while (left_ == 0) {
      std::array<uint8_t, 2> len;
      KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(len))));
      const size_t meta_len = kit::GetU16BE(len.data());
      // Session (2), status (1) and option (1) make four bytes, all indexed below. Longer metadata
      // is still read whole, which keeps the stream aligned on the data length or the next frame.
      if (meta_len < 4) co_return kit::Fail("mux: short frame metadata");
      std::vector<uint8_t> meta(meta_len);
      KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(meta))));
      const uint16_t session = kit::GetU16BE(meta.data());
      const uint8_t status = meta[2];
      size_t data = 0;
      if (meta[3] & kOptionData) {
        KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(len))));
        data = kit::GetU16BE(len.data());
      }
      if (session == kSession && status == kStatusEnd) {
        if (data) KIT_CO_TRY(co_await reader_.Discard(data));
        co_return kit::Fail(kit::ErrEOF);
      }
      if (session != kSession || (status != kStatusKeep && status != kStatusNew)) {
        // The payload of a skipped frame has to be consumed, or its bytes would be parsed as the
        // next header.
        if (data) KIT_CO_TRY(co_await reader_.Discard(data));
        continue;
      }
      left_ = data;
    }
    // A read stops at the end of the current frame; the rest of a large frame stays counted in
    // left_ for the next call.
    const size_t n = std::min(left_, buf.size());
    KIT_CO_ASSIGN_OR_RETURN(size_t got, co_await reader_.Read(buf.first(n)));
    left_ -= got;
    co_return got;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    // The body runs once even for an empty buffer, so an empty first write still opens the
    // session. 20000 bytes become frames of 8192, 8192 and 3616.
    do {
      const size_t n = std::min(buf.size(), kMuxFrameData);
      const std::string frame = EncodeMuxFrame(kSession, opened_ ? kStatusKeep : kStatusNew,
                                               opened_ ? nullptr : &destination_, buf.first(n));
      opened_ = true;
      KIT_CO_TRY(co_await inner_->Write(std::as_bytes(std::span(frame))));
      buf = buf.subspan(n);
    } while (!buf.empty());
    co_return kit::Ok();
  }

  // No half-close: the session's end frame would need a write outside Write.
  Status CloseWrite() override { return Conn::CloseWrite(); }

 private:
  Socksaddr destination_;
  kit::net::BufferedReader reader_;
  size_t left_ = 0;
  bool opened_ = false;
};

}  // namespace

std::string EncodeMuxFrame(uint16_t session, uint8_t status, const Socksaddr* target,
                           std::span<const std::byte> data) {
  // Built apart from the frame because its length goes in front. Five data bytes kept on session 1
  // give 00 04, 00 01 02 01, 00 05 and the data: 13 bytes.
  std::string meta;
  PutU16(meta, session);
  meta.push_back(static_cast<char>(status));
  meta.push_back(static_cast<char>(data.empty() ? 0 : kOptionData));
  if (target) {
    meta.push_back(static_cast<char>(kNetworkTCP));
    // A name too long for the frame is cut, as the server reads at most 255 bytes of it.
    Socksaddr a = *target;
    if (a.IsFqdn() && a.Fqdn().size() > 255)
      a = Socksaddr::FromHost(a.Fqdn().substr(0, 255), a.Port());
    (void)kit::net::AppendAddress(meta, a, kit::net::kVMessAddress);
  }
  std::string frame;
  PutU16(frame, meta.size());
  frame += meta;
  if (!data.empty()) {
    PutU16(frame, data.size());
    frame.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  return frame;
}

kit::net::ConnPtr NewMuxSingleConn(kit::net::ConnPtr stream, Socksaddr destination) {
  return std::make_shared<MuxSingleConn>(std::move(stream), std::move(destination));
}

}  // namespace pelorix::common::vmess
