#include "pelorix/common/vmess/muxcool.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kit/base/bytes.h"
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
constexpr uint16_t kSession = 1;

void PutU16(std::string& s, size_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

// Port, address type (1 IPv4, 2 domain, 3 IPv6) and address.
void AppendPortAddress(std::string& out, const Socksaddr& a) {
  PutU16(out, a.Port());
  if (a.IsIp()) {
    auto ip = a.Addr().Unmap();
    if (ip.Is4()) {
      out.push_back('\x01');
      auto b = ip.Asio().to_v4().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), 4);
    } else {
      out.push_back('\x03');
      auto b = ip.Asio().to_v6().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), 16);
    }
    return;
  }
  const std::string name = a.Fqdn().substr(0, 255);
  out.push_back('\x02');
  out.push_back(static_cast<char>(name.size()));
  out += name;
}

class MuxSingleConn final : public kit::net::WrapperConn {
 public:
  MuxSingleConn(kit::net::ConnPtr stream, Socksaddr destination)
      : WrapperConn(std::move(stream)), destination_(std::move(destination)), reader_(*inner_) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    while (left_ == 0) {
      std::array<uint8_t, 2> len;
      KIT_CO_TRY(co_await reader_.ReadFull(std::as_writable_bytes(std::span(len))));
      const size_t meta_len = kit::GetU16BE(len.data());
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
        if (data) KIT_CO_TRY(co_await reader_.Discard(data));
        continue;
      }
      left_ = data;
    }
    const size_t n = std::min(left_, buf.size());
    KIT_CO_ASSIGN_OR_RETURN(size_t got, co_await reader_.Read(buf.first(n)));
    left_ -= got;
    co_return got;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    do {
      const size_t n = std::min(buf.size(), kMuxFrameData);
      std::string frame;
      std::string meta;
      PutU16(meta, kSession);
      meta.push_back(static_cast<char>(opened_ ? kStatusKeep : kStatusNew));
      meta.push_back(static_cast<char>(n > 0 ? kOptionData : 0));
      if (!opened_) {
        meta.push_back(static_cast<char>(kNetworkTCP));
        AppendPortAddress(meta, destination_);
        opened_ = true;
      }
      PutU16(frame, meta.size());
      frame += meta;
      if (n > 0) {
        PutU16(frame, n);
        frame.append(reinterpret_cast<const char*>(buf.data()), n);
      }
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

kit::net::ConnPtr NewMuxSingleConn(kit::net::ConnPtr stream, Socksaddr destination) {
  return std::make_shared<MuxSingleConn>(std::move(stream), std::move(destination));
}

}  // namespace pelorix::common::vmess
