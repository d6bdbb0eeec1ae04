// A writer of the published protobuf list formats of sidecar asset files for tests: country
// address lists ("geoip.dat") and site lists ("geosite.dat"), encoded field by field as any
// protobuf encoder would.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing::geolist {

// Seven bits go into each byte, lowest group first, and the high bit says that more follow: 300
// becomes 0xac 0x02.
inline void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The key is the field number with wire type 2 in its low three bits, so field 1 gives 0x0a.
inline void Bytes(std::string& out, uint64_t field, const std::string& value) {
  Varint(out, field << 3 | 2);
  Varint(out, value.size());
  out += value;
}

inline void Number(std::string& out, uint64_t field, uint64_t value) {
  Varint(out, field << 3);
  Varint(out, value);
}

struct Country {
  std::string code;
  std::vector<std::string> cidrs;  // "192.0.2.0/24", "2001:db8::/32"
  bool reverse = false;
};

inline std::string WriteAddressLists(const std::vector<Country>& countries) {
  std::string file;
  for (const auto& c : countries) {
    std::string entry;
    Bytes(entry, 1, c.code);
    for (const auto& text : c.cidrs) {
      // Each text needs a slash and a decimal prefix length behind it.
      const size_t slash = text.find('/');
      const std::string addr = text.substr(0, slash);
      const bool v6 = addr.find(':') != std::string::npos;
      unsigned char raw[16] = {};
      ::inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), raw);
      std::string cidr;
      // The length, 4 or 16 bytes, is what tells the two address families apart.
      Bytes(cidr, 1, std::string(reinterpret_cast<char*>(raw), v6 ? 16 : 4));
      Number(cidr, 2, std::stoul(text.substr(slash + 1)));
      Bytes(entry, 2, cidr);
    }
    if (c.reverse) Number(entry, 3, 1);
    Bytes(file, 1, entry);
  }
  return file;
}

struct Site {
  int type = 2;  // 0 keyword, 1 regex, 2 domain and subdomains, 3 full name
  std::string value;
  std::vector<std::string> attributes;
};

inline std::string WriteSiteLists(
    const std::vector<std::pair<std::string, std::vector<Site>>>& lists) {
  std::string file;
  for (const auto& [code, sites] : lists) {
    std::string entry;
    Bytes(entry, 1, code);
    for (const auto& s : sites) {
      std::string domain;
      // Keyword is 0, which protobuf readers assume for an absent number, so the field is left
      // out.
      if (s.type) Number(domain, 1, static_cast<uint64_t>(s.type));
      Bytes(domain, 2, s.value);
      for (const auto& a : s.attributes) {
        std::string attr;
        Bytes(attr, 1, a);
        // Each attribute is written as a name in field 1 with the value 1 in field 2.
        Number(attr, 2, 1);
        Bytes(domain, 3, attr);
      }
      Bytes(entry, 2, domain);
    }
    Bytes(file, 1, entry);
  }
  return file;
}

}  // namespace qv::testing::geolist
