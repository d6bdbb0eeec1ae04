// Byte forms of the records the cache file stores as values: a saved rule-set copy with its
// freshness data, and the state of the fake-IP pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/url/ip.h"

namespace pelorix::common::savedbinary {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// 00:00:00 UTC on 1 January of year 1: the time of a record never updated.
inline constexpr Seconds kZeroTime{std::chrono::seconds(-62135596800)};

// A saved entry whose version byte is not the one written here; the cache treats it as
// missing.
extern const kit::Error& ErrUnknownVersion;

struct SavedBinary {
  std::string content;
  Seconds last_updated = kZeroTime;  // whole seconds; the sub-second part is not kept
  std::string last_etag;

  // Version 1, uvarint length and content, 8-byte big-endian seconds since 1970, uvarint
  // length and entity tag.
  std::vector<uint8_t> MarshalBinary() const;
  // Fills the record in place; fields read before a failure stay filled.
  kit::Status UnmarshalBinary(std::span<const uint8_t> data);
};

struct FakeIPMetadata {
  kit::url::Prefix inet4_range;
  kit::url::Prefix inet6_range;
  kit::url::Addr inet4_current;
  kit::url::Addr inet6_current;

  // Four entries, each a 16-bit big-endian length and the bytes of a prefix or an address.
  std::vector<uint8_t> MarshalBinary() const;
  kit::Status UnmarshalBinary(std::span<const uint8_t> data);
};

}  // namespace pelorix::common::savedbinary
