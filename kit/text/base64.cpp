/*
 * Converts bytes to base64 text and back through four constant encodings, which differ in their
 * last two alphabet characters and in whether '=' fills up the final group. Encoding packs three
 * bytes into a 24-bit value and cuts it into four 6-bit alphabet indexes; decoding shifts the
 * indexes back together and emits three bytes per four characters. Decoding skips line breaks
 * wherever they occur and reports other malformed input by its byte position.
 */
#include "kit/text/base64.h"

#include <array>
#include <cstdint>

namespace kit::text::base64 {

const Encoding Std("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
const Encoding Url("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true);
const Encoding RawStd("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false);
const Encoding RawUrl("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

namespace {

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

// Padded output rounds up to whole groups, unpadded output to whole characters: 4 bytes give 8 and
// 6.
size_t Encoding::EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

std::string Encoding::Encode(std::span<const std::byte> data) const {
  std::string out;
  out.reserve(EncodedLen(data.size()));
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 |
                       static_cast<uint32_t>(data[i + 1]) << 8 | static_cast<uint32_t>(data[i + 2]);
    out.push_back(alphabet_[v >> 18 & 0x3F]);
    out.push_back(alphabet_[v >> 12 & 0x3F]);
    out.push_back(alphabet_[v >> 6 & 0x3F]);
    out.push_back(alphabet_[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // The leftover bytes take the high end and the missing ones count as zero: "M" (0x4D) gives
    // indexes 19 and 16, so "TQ==".
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    out.push_back(alphabet_[v >> 18 & 0x3F]);
    out.push_back(alphabet_[v >> 12 & 0x3F]);
    if (rest == 2) {
      out.push_back(alphabet_[v >> 6 & 0x3F]);
      if (padded_) out.push_back('=');
    } else if (padded_) {
      out += "==";
    }
  }
  return out;
}

std::string Encoding::Encode(std::string_view data) const {
  return Encode(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()));
}

Result<std::string> Encoding::Decode(std::string_view text) const {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  // The unsigned cast keeps characters above 0x7F from becoming negative indexes; those outside
  // the alphabet stay -1.
  for (int k = 0; k < 64; ++k) rev[static_cast<uint8_t>(alphabet_[k])] = static_cast<int8_t>(k);

  const size_t n = text.size();
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;           // characters of the current quantum
  size_t quantum_at = 0;  // input index of its first character
  size_t i = 0;
  auto skip_newlines = [&] {
    while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  bool padded_end = false;
  while (true) {
    skip_newlines();
    if (i == n) break;
    const char c = text[i];
    // In an unpadded encoding '=' falls through to the table, where it is refused like any foreign
    // character.
    if (c == '=' && padded_) {
      // Padding completes a quantum of two ("==") or three ("=") characters and ends the data.
      if (have < 2) return Fail(Corrupt(i));
      ++i;
      if (have == 2) {
        skip_newlines();
        // Input that ends after the first of two '=' is reported at its length, one past the last
        // byte.
        if (i == n) return Fail(Corrupt(n));
        if (text[i] != '=') return Fail(Corrupt(i));
        ++i;
      }
      skip_newlines();
      // Only line breaks may follow the padding, so two padded texts joined together are refused.
      if (i < n) return Fail(Corrupt(i));
      padded_end = true;
      break;
    }
    const int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return Fail(Corrupt(i));
    // Kept so that an incomplete group is reported where it began, not at the end of the input.
    if (have == 0) quantum_at = i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    ++have;
    ++i;
    if (have == 4) {
      out.push_back(static_cast<char>(acc >> 16 & 0xFF));
      out.push_back(static_cast<char>(acc >> 8 & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0) {
    // A final partial quantum: one character never makes a byte, and a padded encoding needs
    // its padding. The unused low bits are not checked.
    if (have == 1 || (padded_ && !padded_end)) return Fail(Corrupt(quantum_at));
    if (have == 2) {
      // Two characters hold 12 bits, of which the top 8 are the byte: "TQ" gives 1232, and 1232 >>
      // 4 is 77, "M". Three hold 18 bits, hence the shifts by 10 and 2.
      out.push_back(static_cast<char>(acc >> 4 & 0xFF));
    } else {
      out.push_back(static_cast<char>(acc >> 10 & 0xFF));
      out.push_back(static_cast<char>(acc >> 2 & 0xFF));
    }
  }
  return out;
}

}  // namespace kit::text::base64
