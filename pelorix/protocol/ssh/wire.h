// The SSH wire encodings: big-endian integers, length-prefixed strings, multiple-precision
// integers and name-lists, read from a view and appended to a byte string.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"

namespace pelorix::protocol::ssh {

// Message numbers of the transport, authentication and connection protocols.
namespace msg {
inline constexpr uint8_t kDisconnect = 1;
inline constexpr uint8_t kIgnore = 2;
inline constexpr uint8_t kUnimplemented = 3;
inline constexpr uint8_t kDebug = 4;
inline constexpr uint8_t kServiceRequest = 5;
inline constexpr uint8_t kServiceAccept = 6;
inline constexpr uint8_t kExtInfo = 7;
inline constexpr uint8_t kKexInit = 20;
inline constexpr uint8_t kNewKeys = 21;
inline constexpr uint8_t kKexEcdhInit = 30;   // also KEXDH_INIT
inline constexpr uint8_t kKexEcdhReply = 31;  // also KEXDH_REPLY
inline constexpr uint8_t kUserauthRequest = 50;
inline constexpr uint8_t kUserauthFailure = 51;
inline constexpr uint8_t kUserauthSuccess = 52;
inline constexpr uint8_t kUserauthBanner = 53;
inline constexpr uint8_t kUserauthPkOk = 60;
inline constexpr uint8_t kGlobalRequest = 80;
inline constexpr uint8_t kRequestSuccess = 81;
inline constexpr uint8_t kRequestFailure = 82;
inline constexpr uint8_t kChannelOpen = 90;
inline constexpr uint8_t kChannelOpenConfirmation = 91;
inline constexpr uint8_t kChannelOpenFailure = 92;
inline constexpr uint8_t kChannelWindowAdjust = 93;
inline constexpr uint8_t kChannelData = 94;
inline constexpr uint8_t kChannelExtendedData = 95;
inline constexpr uint8_t kChannelEof = 96;
inline constexpr uint8_t kChannelClose = 97;
inline constexpr uint8_t kChannelRequest = 98;
inline constexpr uint8_t kChannelSuccess = 99;
inline constexpr uint8_t kChannelFailure = 100;
}  // namespace msg

inline uint32_t LoadBe32(const uint8_t* p) { return kit::GetU32BE(p); }
inline void StoreBe32(uint8_t* p, uint32_t v) { kit::PutU32BE(p, v); }

inline std::string_view AsView(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads SSH fields from the front of a view; any short or malformed field makes ok() false and
// every later read yield empty values.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  WireReader(const uint8_t* p, size_t n) : in_(std::span<const uint8_t>(p, n)) {}

  bool ok() const { return in_.ok(); }
  bool empty() const { return in_.Empty(); }
  std::string_view rest() const { return AsView(in_.Rest()); }

  uint8_t Byte() { return in_.U8(); }
  bool Bool() { return Byte() != 0; }
  uint32_t U32() { return in_.U32(); }
  std::string_view String() { return AsView(in_.Vec(4)); }
  // An mpint's magnitude without its sign byte (negative values fail).
  std::string_view Mpint() {
    std::string_view s = String();
    if (!s.empty() && (uint8_t(s[0]) & 0x80)) in_.Fail();
    while (!s.empty() && s[0] == 0) s.remove_prefix(1);
    return in_.ok() ? s : std::string_view();
  }
  std::string_view Raw(size_t n) { return AsView(in_.Take(n)); }

 private:
  kit::ByteReader in_;
};

// Appends fields to a byte string.
class WireWriter {
 public:
  explicit WireWriter(std::string& out) : out_(out) {}
  WireWriter& Byte(uint8_t b) {
    out_.push_back(char(b));
    return *this;
  }
  WireWriter& Bool(bool b) { return Byte(b ? 1 : 0); }
  WireWriter& U32(uint32_t v) {
    uint8_t b[4];
    StoreBe32(b, v);
    out_.append(reinterpret_cast<const char*>(b), 4);
    return *this;
  }
  WireWriter& String(std::string_view s) {
    U32(uint32_t(s.size()));
    out_.append(s);
    return *this;
  }
  WireWriter& Raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // An unsigned big-endian magnitude as an mpint: leading zeros dropped, a zero byte in front
  // when the top bit is set.
  WireWriter& Mpint(std::string_view magnitude) {
    while (!magnitude.empty() && magnitude[0] == 0) magnitude.remove_prefix(1);
    const bool pad = !magnitude.empty() && (uint8_t(magnitude[0]) & 0x80);
    U32(uint32_t(magnitude.size() + (pad ? 1 : 0)));
    if (pad) out_.push_back('\0');
    out_.append(magnitude);
    return *this;
  }

 private:
  std::string& out_;
};

// True when the comma-separated `list` holds `name`.
inline bool NameListHas(std::string_view list, std::string_view name) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// The first name of the client's list that the server's list holds (RFC 4253 7.1), or empty.
inline std::string_view FirstCommon(std::string_view client, std::string_view server) {
  size_t start = 0;
  while (start <= client.size()) {
    size_t end = client.find(',', start);
    if (end == std::string_view::npos) end = client.size();
    const std::string_view name = client.substr(start, end - start);
    if (!name.empty() && NameListHas(server, name)) return name;
    start = end + 1;
  }
  return {};
}

}  // namespace pelorix::protocol::ssh
