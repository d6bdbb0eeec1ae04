/*
 * Builds the pieces of a binary rule set as byte strings, which a test joins into a body and
 * passes to File for compression and the leading magic and version. Variable-length pieces carry
 * their count or size in front, mostly as a Uvarint. Both kinds of domain set turn their input
 * into keys, build a SuccinctSet and serialize it through Set.
 */
#include "tests/support/srs_writer.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <stdexcept>

#include "pelorix/common/domain/matcher.h"
#include "pelorix/common/domain/succinct.h"

namespace qv::testing::srs {

namespace {

// Fills from the last byte backwards, so the most significant byte comes first whatever the host's
// byte order.
std::string Be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

std::string Set(const pelorix::common::domain::SuccinctSet& set) {
  std::string out(1, '\0');  // reserved
  for (const auto* words : {&set.Leaves(), &set.LabelBitmap()}) {
    out += Uvarint(words->size());
    for (uint64_t w : *words) out += Be64(w);
  }
  out += Uvarint(set.Labels().size()) + set.Labels();
  return out;
}

// The length prefix tells the families apart: 4 before an IPv4 address, 16 before an IPv6 one.
// Other text throws.
std::string Address(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return Uvarint(4) + std::string(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return Uvarint(16) + std::string(buf, buf + 16);
  throw std::invalid_argument("not an address: " + text);
}

}  // namespace

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and 0 is a single zero byte.
std::string Uvarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

std::string Strings(const std::vector<std::string>& list) {
  std::string out = Uvarint(list.size());
  for (const auto& s : list) out += Uvarint(s.size()) + s;
  return out;
}

std::string Uint16s(const std::vector<uint16_t>& list) {
  std::string out = Uvarint(list.size());
  // High byte first: 443 is written as 01 BB.
  for (uint16_t v : list) out += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  return out;
}

std::string DomainSet(const std::vector<std::string>& domains,
                      const std::vector<std::string>& suffixes) {
  namespace d = pelorix::common::domain;
  std::vector<std::string> keys;
  for (const auto& name : domains) keys.push_back(d::ReverseName(name));
  for (const auto& s : suffixes) {
    // The marker goes in front of the suffix before ReverseName sees the whole; "\r" marks a
    // suffix with a leading dot, "\n" any other.
    keys.push_back(d::ReverseName((s.starts_with(".") ? "\r" : "\n") + s));
  }
  return Set(d::SuccinctSet::Build(std::move(keys)));
}

std::string AdGuardSet(const std::vector<std::string>& lines) {
  namespace d = pelorix::common::domain;
  std::vector<std::string> keys;
  for (const auto& line : lines) keys.push_back(d::AdGuardKey(line));
  return Set(d::SuccinctSet::Build(std::move(keys)));
}

std::string IPSet(const std::vector<std::pair<std::string, std::string>>& ranges) {
  std::string out(1, '\1');
  // This count is a fixed eight bytes, unlike the Uvarint counts elsewhere.
  out += Be64(ranges.size());
  for (const auto& [first, last] : ranges) out += Address(first) + Address(last);
  return out;
}

std::string File(uint8_t version, std::string_view body) {
  // compressBound gives the worst case; compress then sets `len` to the size used, and the resize
  // below drops the rest.
  uLongf len = compressBound(body.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(body.data()),
           body.size());
  z.resize(len);
  return std::string("SRS") + static_cast<char>(version) + z;
}

std::string DomainRuleFile(const std::vector<std::string>& domains,
                           const std::vector<std::string>& suffixes) {
  // One rule: type 0 (default), item 2 (domain set), the end of its items, no invert.
  std::string body = Uvarint(1) + std::string(1, '\0') + "\x02" + DomainSet(domains, suffixes) +
                     "\xff" + std::string(1, '\0');
  return File(3, body);
}

}  // namespace qv::testing::srs
