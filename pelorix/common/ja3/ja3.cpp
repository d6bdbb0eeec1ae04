/*
 * Walks one TLS record from the outside in and collects the hello's fields into a single
 * ClientHello. Compute makes that object and hands it down from ParseSegment to ParseHandshake to
 * ParseExtensions, and each layer narrows the byte span and checks its lengths before reading. The
 * first failed check ends the walk, and its number tells where: 1 and 2 belong to the record, 3 to
 * 8 to the handshake, 9 and up to the extensions. Version checks are numbered on their own, 1 for
 * the record and 2 for the hello.
 */
#include "pelorix/common/ja3/ja3.h"

#include <fmt/format.h>

namespace pelorix::common::ja3 {
namespace {

constexpr const char* kLength = "length check %v failed";
constexpr const char* kVersion = "version check %v failed";
constexpr const char* kContentType = "content type not matching";
constexpr const char* kHandshakeType = "handshake type not matching";
constexpr const char* kSniType = "SNI type not supported";

using Bytes = std::span<const uint8_t>;

// Formats the text once through ParseError::Error and attaches the struct too, so a caller can
// read the check number without parsing text. Err(kLength, 9) gives "length check 9 failed"; the
// texts without %v ignore the number.
kit::Error Err(const char* type, int check = 0) {
  ParseError e{type, check};
  return kit::Error::WithPayload(e.Error(), e);
}

// Big-endian read; the caller must have checked that at + 1 is inside the span.
uint16_t U16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// SSL 3.0 to TLS 1.2 (0x0300..0x0303) or TLS 1.3.
bool VersionOk(uint16_t v) { return (v & 0xfffc) == 0x0300 || v == 0x0304; }

kit::Status ParseExtensions(ClientHello& h, Bytes b) {
  if (b.empty()) return kit::Ok();
  if (b.size() == 1) return kit::Fail(Err(kLength, 9));
  size_t declared = U16(b, 0);
  if (declared > b.size() - 2) return kit::Fail(Err(kLength, 10));
  // Every byte after the length is walked, also past the declared total.
  Bytes rest = b.subspan(2);
  std::string server_name;
  std::vector<uint16_t> groups, versions, sigalgs;
  std::vector<uint8_t> points;
  while (!rest.empty()) {
    if (rest.size() < 4) return kit::Fail(Err(kLength, 11));
    uint16_t type = U16(rest, 0);
    size_t len = U16(rest, 2);
    // The type is recorded in wire order before its data is checked, and types that the switch
    // does not handle are recorded as well.
    h.Extensions.push_back(type);
    if (rest.size() - 4 < len) return kit::Fail(Err(kLength, 12));
    Bytes d = rest.subspan(4, len);
    switch (type) {
      case 0:
        if (d.size() < 5) return kit::Fail(Err(kLength, 13));
        // The layout is list length (2), name type (1), name length (2), name. The first name must
        // fill the rest, so a list with a second entry fails: for "a.test" the data is 11 bytes
        // and 6 + 5 matches.
        if (static_cast<size_t>(U16(d, 3)) + 5 != d.size()) return kit::Fail(Err(kLength, 14));
        if (d[2] != 0) return kit::Fail(Err(kSniType));
        server_name.assign(d.begin() + 5, d.end());
        break;
      case 10: {
        if (d.size() < 2) return kit::Fail(Err(kLength, 15));
        size_t n = U16(d, 0);
        if (n + 2 != d.size()) return kit::Fail(Err(kLength, 16));
        // A repeated groups extension replaces the earlier list, as do point formats and the name,
        // while versions and signature algorithms add up.
        groups.clear();
        for (size_t i = 0; i + 1 < n; i += 2) groups.push_back(U16(d, 2 + i));
        break;
      }
      case 11: {
        if (d.empty()) return kit::Fail(Err(kLength, 17));
        size_t n = d[0];
        if (n + 1 != d.size()) return kit::Fail(Err(kLength, 18));
        points.assign(d.begin() + 1, d.end());
        break;
      }
      case 43: {
        if (d.empty()) return kit::Fail(Err(kLength, 19));
        size_t n = d[0];
        for (size_t i = 0; i < n; i += 2) {
          if (1 + i + 2 > d.size()) return kit::Fail(Err(kLength, 19));
          versions.push_back(U16(d, 1 + i));
        }
        break;
      }
      case 13: {
        if (d.size() < 2) return kit::Fail(Err(kLength, 20));
        size_t n = U16(d, 0);
        for (size_t i = 0; i < n; i += 2) {
          if (2 + i + 2 > d.size()) return kit::Fail(Err(kLength, 20));
          sigalgs.push_back(U16(d, 2 + i));
        }
        break;
      }
      default:
        break;
    }
    rest = rest.subspan(4 + len);
  }
  h.ServerName = std::move(server_name);
  h.SupportedGroups = std::move(groups);
  h.PointFormats = std::move(points);
  h.SupportedVersions = std::move(versions);
  h.SignatureAlgorithms = std::move(sigalgs);
  return kit::Ok();
}

kit::Status ParseHandshake(ClientHello& h, Bytes b) {
  // 39 is the type (1), length (3), version (2), random (32) and session id length (1), which
  // makes b[38] readable below.
  if (b.size() < 39) return kit::Fail(Err(kLength, 3));
  if (b[0] != 1) return kit::Fail(Err(kHandshakeType));
  size_t len = static_cast<size_t>(b[1] << 16 | b[2] << 8 | b[3]);
  // The message must fill the record exactly, so a hello split over several records is refused.
  if (len + 4 != b.size()) return kit::Fail(Err(kLength, 4));
  uint16_t version = U16(b, 4);
  if (!VersionOk(version)) return kit::Fail(Err(kVersion, 2));
  h.Version = version;
  size_t sid = b[38];
  if (39 + sid > b.size()) return kit::Fail(Err(kLength, 5));
  Bytes rest = b.subspan(39 + sid);
  if (rest.size() < 2) return kit::Fail(Err(kLength, 6));
  size_t cs = U16(rest, 0);
  if (rest.size() - 2 < cs + 1) return kit::Fail(Err(kLength, 7));
  for (size_t i = 0; i + 1 < cs; i += 2) h.CipherSuites.push_back(U16(rest, 2 + i));
  size_t comp = rest[2 + cs];
  if (rest.size() - 2 < cs + 1 + comp) return kit::Fail(Err(kLength, 8));
  return ParseExtensions(h, rest.subspan(2 + cs + 1 + comp));
}

kit::Status ParseSegment(ClientHello& h, Bytes b) {
  if (b.size() < 5) return kit::Fail(Err(kLength, 1));
  if (b[0] != 22) return kit::Fail(Err(kContentType));
  if (!VersionOk(U16(b, 1))) return kit::Fail(Err(kVersion, 1));
  size_t len = U16(b, 3);
  // Bytes after the declared record are ignored, but a record cut short fails.
  if (len > b.size() - 5) return kit::Fail(Err(kLength, 2));
  return ParseHandshake(h, b.subspan(5, len));
}

}  // namespace

std::string ParseError::Error() const {
  std::string out = errType;
  auto at = out.find("%v");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(check));
  return out;
}

kit::Result<ClientHello> Compute(std::span<const uint8_t> payload) {
  ClientHello h;
  KIT_TRY(ParseSegment(h, payload));
  return h;
}

}  // namespace pelorix::common::ja3
