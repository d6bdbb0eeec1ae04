// A writer of site databases for tests: codes with their items, in the order given (a code
// given twice gets two index entries), item lists laid out in reverse order so that readers
// cannot assume the index and the item area run alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing::geosite {

struct Item {
  uint8_t type = 0;  // 0 domain, 1 suffix, 2 keyword, 3 regex
  std::string value;
};

std::string Write(const std::vector<std::pair<std::string, std::vector<Item>>>& codes);

}  // namespace qv::testing::geosite
