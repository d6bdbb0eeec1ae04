// The AnyTLS padding scheme: how the first packets a client writes on a session are cut into
// records and padded. The text form is lines "key=value": "stop=N" (packets from N on go out as
// they are), and for a packet number i < N the line "i=" lists record sizes, each a range
// "min-max" (a size picked at random within it) or "c" (a check: stop padding this packet when
// its payload has all gone out). Packet 0 is the authentication; its first size is the length
// of the padding behind the password hash.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::protocol::anytls {

// A record size that is a check mark.
inline constexpr int kCheckMark = -1;

// The scheme a client starts with.
extern const std::string_view kDefaultPaddingScheme;

class PaddingScheme {
 public:
  // Fails "padding scheme: " and the reason for text that is not a scheme.
  static kit::Result<std::shared_ptr<const PaddingScheme>> Parse(std::string_view raw);
  // The parsed default.
  static std::shared_ptr<const PaddingScheme> Default();

  // The text it was parsed from, and its MD5 in lower-case hex (sent to the server, which
  // answers with its own scheme when the two differ).
  const std::string& Raw() const { return raw_; }
  const std::string& Md5() const { return md5_; }
  uint32_t Stop() const { return stop_; }

  // The record sizes for packet `packet`: sizes within their ranges, kCheckMark for checks;
  // empty when the scheme has no line for it.
  std::vector<int> RecordSizes(uint32_t packet) const;

  struct Range {
    int min = 0;
    int max = 0;  // min == max == kCheckMark: a check
    friend bool operator==(const Range&, const Range&) = default;
  };
  // The parsed line of a packet (empty when none).
  std::vector<Range> Line(uint32_t packet) const;

 private:
  std::string raw_;
  std::string md5_;
  uint32_t stop_ = 0;
  std::map<uint32_t, std::vector<Range>> lines_;
};
using PaddingSchemePtr = std::shared_ptr<const PaddingScheme>;

}  // namespace pelorix::protocol::anytls
