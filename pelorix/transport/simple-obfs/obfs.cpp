#include "pelorix/transport/simple-obfs/obfs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/net/buffer.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"
#include "kit/text/base64.h"

namespace pelorix::transport::simpleobfs {

namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;

uint32_t Random32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::span<const std::byte> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

using Wrapper = kit::net::WrapperConn;

class HTTPObfs final : public Wrapper {
 public:
  HTTPObfs(ConnPtr conn, std::string host, std::string port)
      : Wrapper(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (!first_request_) co_return co_await inner_->Write(buf);
    first_request_ = false;
    // A host that cannot stand in the request line or a header would break the request.
    if (host_.find_first_of(" \t\r\n%") != std::string::npos) {
      co_return kit::Fail("simple-obfs: invalid host: " + host_);
    }
    std::string out = HTTPRequestHead(host_, port_, buf.size());
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await inner_->Write(AsBytes(out));
  }

  // The response head may arrive in pieces: reads go on until its end is there.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    if (!left_.Empty()) co_return Take(buf);
    if (!first_response_) co_return co_await inner_->Read(buf);
    kit::net::Buffer head = kit::net::Buffer::Get(kMaxResponseHead);
    while (true) {
      auto room = head.FreeSpace().first(kMaxResponseHead - head.Len());
      if (room.empty()) co_return kit::Fail("simple-obfs: response head too long");
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await inner_->Read(room));
      head.Commit(n);
      std::string_view text(reinterpret_cast<const char*>(head.Data()), head.Len());
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      first_response_ = false;
      head.Advance(end + 4);
      if (head.Empty()) break;
      left_ = std::move(head);
      co_return Take(buf);
    }
    // The head came alone: the payload follows on the connection.
    co_return co_await inner_->Read(buf);
  }

 private:
  size_t Take(std::span<std::byte> buf) {
    const size_t n = std::min(buf.size(), left_.Len());
    std::memcpy(buf.data(), left_.Data(), n);
    left_.Advance(n);
    if (left_.Empty()) left_.Release();
    return n;
  }

  std::string host_, port_;
  kit::net::Buffer left_;
  bool first_request_ = true;
  bool first_response_ = true;
};

class TLSObfs final : public Wrapper {
 public:
  TLSObfs(ConnPtr conn, std::string server) : Wrapper(std::move(conn)), server_(std::move(server)) {}

  Task<Status> Write(std::span<const std::byte> buf) override {
    do {
      const size_t n = std::min(buf.size(), kMaxRecordPayload);
      KIT_CO_TRY(co_await WriteChunk(buf.first(n)));
      buf = buf.subspan(n);
    } while (!buf.empty());
    co_return kit::Ok();
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    if (remain_ > 0) {
      const size_t n = std::min(remain_, buf.size());
      KIT_CO_TRY(co_await kit::net::ReadFull(*inner_, buf.first(n)));
      remain_ -= n;
      co_return n;
    }
    while (true) {
      const size_t skip = first_response_ ? kServerHelloSkip : 3;
      first_response_ = false;
      std::byte header[kServerHelloSkip + 2];
      KIT_CO_TRY(co_await kit::net::ReadFull(*inner_, std::span(header, skip + 2)));
      const size_t length = kit::GetU16BE(header + skip);
      // An empty record carries nothing to return: the next one follows.
      if (length == 0) continue;
      if (length > buf.size()) {
        KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await inner_->Read(buf));
        remain_ = length - n;
        co_return n;
      }
      KIT_CO_TRY(co_await kit::net::ReadFull(*inner_, buf.first(length)));
      co_return length;
    }
  }

 private:
  Task<Status> WriteChunk(std::span<const std::byte> chunk) {
    if (first_request_) {
      first_request_ = false;
      co_return co_await inner_->Write(AsBytes(ClientHello(chunk, server_)));
    }
    kit::net::Buffer out = kit::net::Buffer::Get(chunk.size() + 5);
    const std::byte head[5] = {std::byte{0x17}, std::byte{0x03}, std::byte{0x03},
                               std::byte(chunk.size() >> 8), std::byte(chunk.size() & 0xff)};
    out.Append(head);
    out.Append(chunk);
    co_return co_await inner_->Write(out.Bytes());
  }

  std::string server_;
  size_t remain_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
};

void PutU16(std::string& s, size_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::string HTTPRequestHead(const std::string& host, const std::string& port,
                            size_t content_length) {
  uint8_t key[16];
  RAND_bytes(key, sizeof key);
  std::string out = "GET / HTTP/1.1\r\nHost: ";
  out += port == "80" ? host : host + ":" + port;
  out += "\r\nUser-Agent: curl/7." + std::to_string(Random32() % 54) + "." +
         std::to_string(Random32() % 2) + "\r\n";
  if (content_length > 0) out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  out += "Connection: Upgrade\r\nSec-Websocket-Key: " +
         kit::text::base64::Url.Encode(std::string_view(reinterpret_cast<char*>(key), 16)) +
         "\r\nUpgrade: websocket\r\n\r\n";
  return out;
}

std::string ClientHello(std::span<const std::byte> chunk, const std::string& server) {
  const size_t d = chunk.size(), s = server.size();
  std::string o;
  o.reserve(217 + d + s);
  o += "\x16\x03\x01";
  PutU16(o, 212 + d + s);
  o += '\x01';
  o += '\x00';
  PutU16(o, 208 + d + s);
  o += "\x03\x03";
  const uint32_t now = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  o.push_back(static_cast<char>(now >> 24));
  o.push_back(static_cast<char>(now >> 16));
  o.push_back(static_cast<char>(now >> 8));
  o.push_back(static_cast<char>(now));
  uint8_t random[28 + 32];
  RAND_bytes(random, sizeof random);
  o.append(reinterpret_cast<char*>(random), 28);
  o += '\x20';
  o.append(reinterpret_cast<char*>(random + 28), 32);
  static constexpr uint16_t kSuites[] = {
      0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b, 0xc02f, 0x009e, 0xc024,
      0xc028, 0x006b, 0xc023, 0xc027, 0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013,
      0x0033, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
  PutU16(o, sizeof kSuites);
  for (uint16_t v : kSuites) PutU16(o, v);
  o += std::string("\x01\x00", 2);
  PutU16(o, 79 + d + s);
  o += std::string("\x00\x23", 2);
  PutU16(o, d);
  o.append(reinterpret_cast<const char*>(chunk.data()), d);
  o += std::string("\x00\x00", 2);
  PutU16(o, s + 5);
  PutU16(o, s + 3);
  o += '\x00';
  PutU16(o, s);
  o += server;
  o += std::string("\x00\x0b\x00\x04\x03\x00\x01\x02", 8);
  o += std::string("\x00\x0a\x00\x0a\x00\x08\x00\x1d\x00\x17\x00\x19\x00\x18", 14);
  o += std::string("\x00\x0d\x00\x20\x00\x1e", 6);
  static constexpr uint16_t kSigAlgs[] = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502,
                                          0x0503, 0x0401, 0x0402, 0x0403, 0x0301,
                                          0x0302, 0x0303, 0x0201, 0x0202, 0x0203};
  for (uint16_t v : kSigAlgs) PutU16(o, v);
  o += std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8);
  return o;
}

ConnPtr NewHTTPObfs(ConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

ConnPtr NewTLSObfs(ConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace pelorix::transport::simpleobfs
