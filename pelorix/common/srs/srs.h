// Reader of binary rule-set files: "SRS", a version byte and a zlib stream of headless rules
// whose domain and IP items arrive compiled (a succinct domain trie, sorted address ranges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/base/error.h"
#include "pelorix/option/rule.h"

namespace pelorix::common::srs {

// Versions up to this one are read; the caller decides which it accepts.
inline constexpr uint8_t kMaxVersion = 3;

struct RuleSet {
  uint8_t version = 0;
  std::vector<option::HeadlessRule> rules;
};

// Reads a whole file. Errors name the failing step ("read rule[2]: ...").
kit::Result<RuleSet> Read(std::span<const std::byte> file);

}  // namespace pelorix::common::srs
