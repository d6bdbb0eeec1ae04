/*
 * Builds the database in memory: a zero byte, the number of codes, an index of name, offset and
 * item count, then the item area. Offsets count from the start of that area.
 */
#include "tests/support/geosite_writer.h"

#include "tests/support/srs_writer.h"

namespace qv::testing::geosite {

namespace {

std::string Text(const std::string& s) { return srs::Uvarint(s.size()) + s; }

}  // namespace

std::string Write(const std::vector<std::pair<std::string, std::vector<Item>>>& codes) {
  std::vector<std::string> lists(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    for (const auto& item : codes[i].second) {
      lists[i] += static_cast<char>(item.type) + Text(item.value);
    }
  }
  std::string area;
  std::vector<uint64_t> offsets(codes.size());
  // With lists of 5 and 7 bytes, the second gets offset 0 and the first 7.
  for (size_t i = codes.size(); i-- > 0;) {
    offsets[i] = area.size();
    area += lists[i];
  }
  std::string out(1, '\0');
  out += srs::Uvarint(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    out += Text(codes[i].first) + srs::Uvarint(offsets[i]) + srs::Uvarint(codes[i].second.size());
  }
  return out + area;
}

}  // namespace qv::testing::geosite
