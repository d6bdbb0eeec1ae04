// Sniffers of stream protocols: each looks at every byte received so far.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "kit/net/addr.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/httpproxy/request.h"
#include "pelorix/common/ja3/ja3.h"
#include "pelorix/common/sniff/internal.h"
#include "pelorix/common/sniff/quic.h"
#include "pelorix/common/sniff/sniff.h"

namespace pelorix::common::sniff {

const kit::Error& ErrNeedMoreData = *new kit::Error("need more data");

namespace {

using internal::At;
using internal::Be16;
using internal::NotThis;

auto NeedMore() { return kit::Fail(ErrNeedMoreData); }

uint32_t Be24(Bytes b, size_t i) { return uint32_t{At(b, i)} << 16 | Be16(b, i + 1); }

std::string_view Text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The part of `b` that a prefix of `want` of the same length must equal.
bool StartsLike(Bytes b, std::string_view want) {
  size_t n = std::min(b.size(), want.size());
  return Text(b).substr(0, n) == want.substr(0, n);
}

constexpr size_t kRecordHeader = 5;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHelloType = 1;
// A ClientHello is put back together only up to this size (browsers send a few KiB).
constexpr size_t kMaxHello = 64 * 1024 - kRecordHeader - 1;

}  // namespace

bool HasControl(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The handshake message may span several records: their payloads are joined until the whole
// ClientHello is there, then read as one record.
kit::Status TLSClientHello(const Ctx&, Metadata& metadata, Bytes data) {
  std::vector<uint8_t> message;
  size_t want = 0;  // the handshake message's full length, once its header arrived
  size_t pos = 0;
  for (;;) {
    if (data.size() - pos < kRecordHeader) {
      // The header's first bytes already rule a stream out: a record of another type, or a
      // version other than 3.x.
      if (data.size() > pos && At(data, pos) != kHandshake) return NotThis();
      if (data.size() > pos + 1 && At(data, pos + 1) != 3) return NotThis();
      return NeedMore();
    }
    if (At(data, pos) != kHandshake) {
      return kit::Fail(kit::Errorf("tls: first record does not look like a TLS handshake"));
    }
    if (At(data, pos + 1) != 3) return kit::Fail("tls: unsupported record version");
    size_t length = Be16(data, pos + 3);
    if (length == 0) return kit::Fail("tls: empty handshake record");
    size_t have = std::min(length, data.size() - pos - kRecordHeader);
    Bytes payload = data.subspan(pos + kRecordHeader, have);
    for (std::byte b : payload) message.push_back(static_cast<uint8_t>(b));
    if (!message.empty() && message[0] != kClientHelloType) {
      return kit::Fail("tls: unexpected handshake message");
    }
    if (want == 0 && message.size() >= 4) {
      want = 4 + size_t{Be24(std::as_bytes(std::span(message)), 1)};
      if (want > kMaxHello) return kit::Fail("tls: ClientHello too large");
    }
    if (want != 0 && message.size() >= want) break;
    if (have < length) return NeedMore();
    pos += kRecordHeader + length;
  }
  message.resize(want);
  std::vector<uint8_t> record = {kHandshake, 3, 1, static_cast<uint8_t>(want >> 8),
                                 static_cast<uint8_t>(want)};
  record.insert(record.end(), message.begin(), message.end());
  auto hello = ja3::Compute(record);
  if (!hello) return kit::Fail(hello.error());
  // The name is routed on and logged: one with control characters is no host name.
  if (HasControl(hello->ServerName)) return kit::Fail("tls: invalid server name");
  metadata.protocol = "tls";
  metadata.domain = hello->ServerName;
  return kit::Ok();
}

kit::Status HTTPHost(const Ctx&, Metadata& metadata, Bytes data) {
  httpproxy::RequestHead head;
  auto n = httpproxy::ParseRequestHead(data, head);
  if (!n) return kit::Fail(n.error());
  if (*n == 0) {
    // Not one complete head yet: still HTTP as far as it goes, unless the request line that
    // arrived cannot be one.
    std::string_view s = Text(data);
    size_t eol = s.find('\n');
    if (eol == std::string_view::npos && s.size() > httpproxy::kMaxHeadBytes) {
      return kit::Fail("http: request line too long");
    }
    if (eol != std::string_view::npos) {
      std::string_view line = s.substr(0, eol);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t sp = line.rfind(' ');
      if (sp == std::string_view::npos || line.substr(sp + 1).substr(0, 5) != "HTTP/") {
        return kit::Fail("http: malformed request line");
      }
    } else {
      // The method so far: clients send the methods in capitals, so anything else rules HTTP
      // out at once rather than after the sniff time-out.
      if (!s.empty() && s.front() == ' ') return kit::Fail("http: malformed request line");
      for (char c : s) {
        if (c == ' ') break;
        if (!((c >= 'A' && c <= 'Z') || c == '-' || c == '_')) {
          return kit::Fail("http: malformed request line");
        }
      }
    }
    return NeedMore();
  }
  std::string host;
  if (!head.target.empty() && head.target.front() != '/' &&
      head.target.find("://") != std::string::npos) {
    auto target = httpproxy::ParseTarget(head.target, false);
    if (target) host = target->host;
  }
  if (host.empty()) {
    std::string field = head.header.Get("Host");
    if (!field.empty()) {
      auto authority = httpproxy::ParseTarget(field, true);
      host = authority ? authority->host : field;
    }
  }
  if (auto ip = kit::net::IpAddr::Parse(host)) host = ip->ToString();
  if (HasControl(host)) return kit::Fail("http: invalid host");
  metadata.protocol = "http";
  metadata.domain = std::move(host);
  return kit::Ok();
}

kit::Status StreamDomainNameQuery(const Ctx& ctx, Metadata& metadata, Bytes data) {
  // A query (a question, perhaps with EDNS options and padding) stays far below this; the first
  // byte of the length alone can rule a stream out.
  constexpr size_t kMaxQuery = 4096;
  if (data.empty()) return NeedMore();
  if (size_t{At(data, 0)} << 8 > kMaxQuery) return NotThis();
  if (data.size() < 2) return NeedMore();
  size_t length = Be16(data, 0);
  if (length < 12 || length > kMaxQuery) return NotThis();
  Bytes message = data.subspan(2, std::min(length, data.size() - 2));
  if (message.size() > 2 && (At(message, 2) & 0x80)) return NotThis();
  if (message.size() >= 6 && At(message, 4) == 0 && At(message, 5) == 0) return NotThis();
  for (size_t i = 6; i < 10 && i < message.size(); ++i) {
    if (At(message, i) != 0) return NotThis();
  }
  if (message.size() < length) return NeedMore();
  return DomainNameQuery(ctx, metadata, message);
}

kit::Status BitTorrent(const Ctx&, Metadata& metadata, Bytes data) {
  static constexpr std::string_view kName = "BitTorrent protocol";
  if (data.empty()) return NeedMore();
  if (At(data, 0) != 19) return NotThis();
  Bytes rest = data.subspan(1, std::min(kName.size(), data.size() - 1));
  if (!StartsLike(rest, kName)) return NotThis();
  if (rest.size() < kName.size()) return NeedMore();
  metadata.protocol = "bittorrent";
  return kit::Ok();
}

kit::Status SSH(const Ctx&, Metadata& metadata, Bytes data) {
  static constexpr std::string_view kPrefix = "SSH-2.0-";
  static constexpr size_t kMaxLine = 4096;
  if (!StartsLike(data, kPrefix)) return NotThis();
  if (data.size() < kPrefix.size()) return NeedMore();
  std::string_view line = Text(data).substr(0, kMaxLine);
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  metadata.protocol = "ssh";
  metadata.client = std::string(line.substr(kPrefix.size()));
  return kit::Ok();
}

kit::Status RDP(const Ctx&, Metadata& metadata, Bytes data) {
  // Field by field: a field that has not arrived yet means more data is needed.
  struct Step {
    size_t offset;
    size_t size;
    int value;  // -1: any
  };
  static constexpr Step kSteps[] = {
      {0, 1, 3},     // TPKT version
      {1, 1, 0},     // reserved
      {2, 2, 19},    // TPKT length
      {4, 1, 14},    // X.224 length indicator
      {5, 1, 0xE0},  // connection request
      {6, 5, -1},    // references and class
      {11, 1, 1},    // negotiation request
      {12, 1, -1},   // flags
      {13, 1, 8},    // negotiation length, first byte
  };
  for (const Step& step : kSteps) {
    if (step.value >= 0 && data.size() > step.offset && data.size() < step.offset + step.size) {
      // The high byte of a two-byte field alone can already be wrong.
      if (At(data, step.offset) != step.value >> 8) return NotThis();
    }
    if (data.size() < step.offset + step.size) return NeedMore();
    if (step.value < 0) continue;
    int v = step.size == 2 ? Be16(data, step.offset) : At(data, step.offset);
    if (v != step.value) return NotThis();
  }
  metadata.protocol = "rdp";
  return kit::Ok();
}

}  // namespace pelorix::common::sniff
