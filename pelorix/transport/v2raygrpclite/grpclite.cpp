/*
 * Carries a byte stream over gRPC-style HTTP/2 calls without a gRPC library. NewClient settles the
 * authority and the TLS protocol list and builds a client around a connection pool; each dial
 * opens one POST stream from that pool and wraps it in a framing connection. Writes put a message
 * header in front of the caller's bytes, and reads strip it again. HTTP status and trailers are
 * checked by callbacks handed to the pool with the request, so a refused or failed call reaches
 * the reader as an error.
 */
#include "pelorix/transport/v2raygrpclite/grpclite.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "kit/base/bytes.h"
#include "kit/http/h2.h"
#include "kit/http/h2_stream.h"
#include "kit/net/io.h"
#include "pelorix/transport/wire/wire.h"

namespace pelorix::transport::v2raygrpclite {

using adapter::ContextPtr;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::TimePoint;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class GunConn final : public kit::net::Conn {
 public:
  // reader_ refers to *stream_, so stream_ must be declared, and thus initialised, before it.
  explicit GunConn(ConnPtr stream) : stream_(std::move(stream)), reader_(*stream_, 4096) {
    caps_.upstream = stream_.get();
  }

  // Returns bytes of one message at most. Zero is returned for an empty buffer only when asked
  // for, never for an empty message, as callers could take that for the end.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    while (remaining_ == 0) {
      // Flag, message length and field key are skipped; the varint decides the length.
      KIT_CO_TRY(co_await reader_.Discard(6));
      uint64_t n = 0;
      for (int shift = 0;; shift += 7) {
        // Shifts 0 to 63 allow ten varint bytes; an eleventh is refused, which also keeps the
        // shift below the 64-bit width.
        if (shift > 63) co_return kit::Fail("grpc: malformed message length");
        std::array<std::byte, 1> b;
        KIT_CO_TRY(co_await reader_.ReadFull(b));
        const auto v = static_cast<uint8_t>(b[0]);
        // Low groups come first: ac 02 gives 0x2c, then 2 << 7, together 300.
        n |= uint64_t{v & 0x7fu} << shift;
        if (!(v & 0x80)) break;
      }
      remaining_ = n;
      // An empty message is a read of nothing; go on with the next one.
    }
    // Capping at the rest of the message keeps the next header from being handed out as data.
    const size_t want = std::min<uint64_t>(buf.size(), remaining_);
    KIT_CO_ASSIGN_OR_RETURN(size_t got, co_await reader_.Read(buf.first(want)));
    remaining_ -= got;
    co_return got;
  }

  // Each call becomes one message, with header and payload joined so that they go out in a single
  // stream write. `out` lives in the coroutine frame until that write is done.
  Task<Status> Write(std::span<const std::byte> buf) override {
    std::string out = MessageHeader(buf.size());
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await stream_->Write(std::as_bytes(std::span(out)));
  }

  Status CloseWrite() override { return stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { stream_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  ConnPtr stream_;
  kit::net::BufferedReader reader_;
  // Payload bytes of the current message not yet handed out; zero means a header comes next.
  uint64_t remaining_ = 0;
  kit::net::Capabilities caps_;
};

class Client final : public adapter::V2RayClientTransport {
 public:
  // tls_ must stay declared before pool_, because members are initialised in that order and pool_
  // moves `tls` away.
  Client(adapter::DialerPtr dialer, Socksaddr server, common::tls::ConfigPtr tls,
         std::string authority, std::string path, const option::V2RayGRPCOptions& options)
      : tls_(tls != nullptr),
        authority_(std::move(authority)),
        path_(std::move(path)),
        pool_(wire::NewH2Pool(std::move(dialer), std::move(server), std::move(tls),
                              {options.idle_timeout, options.ping_timeout})) {}

  // New calls go to a new connection; the old one closes once its calls are done.
  Status Close() override {
    pool_->Close();
    return kit::Ok();
  }

  Task<Result<ConnPtr>> DialContext(ContextPtr ctx) override {
    kit::http::H2StreamRequest req;
    req.method = "POST";
    req.scheme = tls_ ? "https" : "http";
    req.authority = authority_;
    req.path = path_;
    req.header = {{"content-type", "application/grpc"},
                  {"user-agent", std::string(kUserAgent)},
                  {"te", "trailers"}};
    req.check = [](int status, const std::string& reason, const Fields&) -> Status {
      if (status != 200) {
        return kit::Fail(kit::Errorf("v2ray-grpc: unexpected status: {} {}", status, reason));
      }
      return kit::Ok();
    };
    // A call that ends with an error status is a failure, not a clean end.
    req.trailers = [](const Fields& trailers) -> Status {
      std::string status, message;
      // If a name occurs twice the last value wins. Trailers without grpc-status count as a clean
      // end.
      for (const auto& [n, v] : trailers) {
        if (n == "grpc-status") status = v;
        if (n == "grpc-message") message = v;
      }
      if (!status.empty() && status != "0") {
        return kit::Fail(kit::Errorf("grpc: call ended with status {}: {}", status, message));
      }
      return kit::Ok();
    };
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr stream, co_await pool_->Open(std::move(ctx), std::move(req)));
    co_return NewGunConn(std::move(stream));
  }

 private:
  bool tls_;
  std::string authority_;
  std::string path_;
  std::shared_ptr<kit::http::H2StreamPool> pool_;
};

}  // namespace

std::string CallPath(std::string_view service_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : service_name) {
    // The zero test is needed because strchr also finds the terminating NUL and would let a zero
    // byte through unescaped.
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~$&+:=@", c))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out + "/Tun";
}

// The payload length is written as a varint, seven bits at a time with the high bit set on all but
// the last byte: 300 becomes ac 02.
std::string MessageHeader(size_t n) {
  std::string varint;
  size_t v = n;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    varint.push_back(static_cast<char>(b));
  } while (v);
  std::string h(5, '\0');
  // Byte 0 stays zero as the flag. The total has to fit in 32 bits.
  kit::PutU32BE(reinterpret_cast<uint8_t*>(h.data()) + 1,
                static_cast<uint32_t>(1 + varint.size() + n));
  h.push_back('\x0a');
  return h + varint;
}

kit::net::ConnPtr NewGunConn(kit::net::ConnPtr stream) {
  return std::make_shared<GunConn>(std::move(stream));
}

Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer, Socksaddr server,
                                                   const option::V2RayGRPCOptions& options,
                                                   common::tls::ConfigPtr tls) {
  std::string authority = wire::HostPort(server);
  if (tls) {
    // Fills in h2 only when the config names no protocols, and does so on the caller's config
    // object.
    if (tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
    if (!tls->ServerName().empty()) {
      // The TLS server name replaces the dialled host in the authority, but the port stays the
      // server's.
      authority = wire::HostPort(Socksaddr::FromFqdn(tls->ServerName(), server.Port()));
    }
  }
  return std::make_shared<Client>(std::move(dialer), std::move(server), std::move(tls),
                                  std::move(authority), CallPath(options.service_name), options);
}

}  // namespace pelorix::transport::v2raygrpclite
