/*
 * Parses padding scheme text into per-packet lists of size ranges and draws concrete record sizes
 * from them. Parse is the one place where a scheme is filled in; it then hands it out as a pointer
 * to const, so sessions can share it. RecordSizes picks new sizes on each call, while Line returns
 * the ranges themselves.
 */
#include "pelorix/protocol/anytls/padding.h"

#include <openssl/evp.h>

#include <charconv>
#include <random>


namespace pelorix::protocol::anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// A record is at most one frame of padding: a 2-byte length.
constexpr int kMaxRecord = 0xffff;
// Lines beyond this many packets would only cost memory.
constexpr uint32_t kMaxStop = 1024;

// Dropping "\r" lets text with CRLF line ends parse like text with plain newlines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The whole trimmed text must be a number that fits: signs, overflow and trailing characters fail.
// "5x" fails after `out` has already been set to 5, so rely on the result, not on `out`.
bool ParseUint(std::string_view s, uint32_t& out) {
  s = Trim(s);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

kit::Error Bad(std::string why) { return kit::Error("padding scheme: " + std::move(why)); }

}  // namespace

kit::Result<PaddingSchemePtr> PaddingScheme::Parse(std::string_view raw) {
  auto scheme = std::make_shared<PaddingScheme>();
  scheme->raw_ = std::string(raw);
  // Hashes the text untrimmed, so two schemes that differ only in spacing have different digests.
  scheme->md5_ = Md5Hex(raw);
  bool have_stop = false;
  size_t at = 0;
  // The last line has no newline, so nl becomes raw.size() and `at` ends one past it, which stops
  // the loop. Empty text passes through once as a blank line and then fails for want of a stop.
  while (at <= raw.size()) {
    size_t nl = raw.find('\n', at);
    if (nl == std::string_view::npos) nl = raw.size();
    const std::string_view line = Trim(raw.substr(at, nl - at));
    at = nl + 1;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return kit::Fail(Bad("no \"=\" in line " + std::string(line)));
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (key == "stop") {
      if (!ParseUint(value, scheme->stop_) || scheme->stop_ > kMaxStop) {
        return kit::Fail(Bad("bad stop " + std::string(value)));
      }
      have_stop = true;
      continue;
    }
    uint32_t packet = 0;
    // Keys that are not packet numbers are left for later versions.
    if (!ParseUint(key, packet)) continue;
    std::vector<Range> ranges;
    size_t from = 0;
    // With "<=", an empty item after a trailing comma is still seen and refused, and so is an
    // empty value such as "3=".
    while (from <= value.size()) {
      size_t comma = value.find(',', from);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view item = Trim(value.substr(from, comma - from));
      from = comma + 1;
      if (item == "c") {
        ranges.push_back({kCheckMark, kCheckMark});
        continue;
      }
      const size_t dash = item.find('-');
      uint32_t lo = 0, hi = 0;
      // Checking hi against the limit also bounds lo, since lo <= hi. Both then fit an int.
      if (dash == std::string_view::npos || !ParseUint(item.substr(0, dash), lo) ||
          !ParseUint(item.substr(dash + 1), hi) || lo > hi || hi > kMaxRecord) {
        return kit::Fail(Bad("bad range " + std::string(item) + " for packet " +
                             std::string(key)));
      }
      ranges.push_back({static_cast<int>(lo), static_cast<int>(hi)});
    }
    // A repeated packet number replaces the earlier line. Lines at or beyond stop are kept too;
    // applying Stop() is up to the caller.
    scheme->lines_[packet] = std::move(ranges);
  }
  if (!have_stop) return kit::Fail(Bad("no stop"));
  return PaddingSchemePtr(std::move(scheme));
}

PaddingSchemePtr PaddingScheme::Default() {
  // Parsed on the first call and shared afterwards. The result is dereferenced unchecked, so
  // kDefaultPaddingScheme must stay parseable.
  static const PaddingSchemePtr scheme = *Parse(kDefaultPaddingScheme);
  return scheme;
}

std::vector<PaddingScheme::Range> PaddingScheme::Line(uint32_t packet) const {
  auto it = lines_.find(packet);
  return it == lines_.end() ? std::vector<Range>{} : it->second;
}

std::vector<int> PaddingScheme::RecordSizes(uint32_t packet) const {
  std::vector<int> out;
  auto it = lines_.find(packet);
  if (it == lines_.end()) return out;
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  for (const Range& r : it->second) {
    // Marks are copied through, never drawn, so a list keeps its checks in place between the
    // sizes.
    if (r.min == kCheckMark) {
      out.push_back(kCheckMark);
    } else {
      // Both ends are included: 30-30 gives 30 every time.
      out.push_back(std::uniform_int_distribution<int>(r.min, r.max)(rng));
    }
  }
  return out;
}

}  // namespace pelorix::protocol::anytls
