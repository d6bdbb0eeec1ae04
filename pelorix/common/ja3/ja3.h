// Reads the fields that identify a TLS client from one record holding a ClientHello: version,
// cipher suites, extension types, groups, point formats, versions, signature algorithms and
// the server name. It checks only what it needs to walk the hello.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::common::ja3 {

struct ClientHello {
  uint16_t Version = 0;
  std::vector<uint16_t> CipherSuites;
  std::vector<uint16_t> Extensions;
  std::vector<uint16_t> SupportedGroups;
  std::vector<uint8_t> PointFormats;
  std::vector<uint16_t> SupportedVersions;
  std::vector<uint16_t> SignatureAlgorithms;
  std::string ServerName;
};

// The failure of one check; its text is Error().
struct ParseError {
  std::string errType;
  int check = 0;
  std::string Error() const;
};

// Parses a TLS record (5-byte header, then the handshake message). The error carries a
// ParseError payload.
kit::Result<ClientHello> Compute(std::span<const uint8_t> payload);

}  // namespace pelorix::common::ja3
