/*
 * Converts between raw DNS data and its text forms: IP addresses, Base64, hex, and strings with
 * backslash escapes. The functions share no changing state and come in pairs, one writing text and
 * the other reading it back. The writing side has no failure result, while the reading side
 * returns nullopt or an error on bad input and never a partial result. The Base64 and hex readers
 * map characters to numbers through small helpers in which -1 means "not a digit".
 */
#include "kit/dns/internal/textutil.h"

#include <arpa/inet.h>

#include <cstring>

namespace kit::dns::internal {

// The fixed extent of 4 bytes and a buffer of INET_ADDRSTRLEN, which counts the closing zero,
// leave inet_ntop no reason to fail, so its result goes unchecked.
std::string FormatIPv4(std::span<const uint8_t, 4> addr) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, addr.data(), buf, sizeof(buf));
  return buf;
}

std::string FormatIPv6(std::span<const uint8_t, 16> addr) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, addr.data(), buf, sizeof(buf));
  return buf;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  // inet_pton needs a zero-terminated string, which a string_view does not promise, so the text is
  // copied into a zeroed buffer. Refusing this length keeps at least one zero after the copy.
  if (text.size() >= INET_ADDRSTRLEN) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<uint8_t, 4> out;
  if (inet_pton(AF_INET, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<uint8_t, 16> out;
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Each started group of 3 bytes gives 4 characters: for 4 bytes, (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two bytes remain, and missing bits count as zero. The single byte 0x4D gives v =
  // 0x4D0000, so indexes 19 and 16, and the output is "TQ==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' is padding only in the last two places of the final group. Elsewhere it falls through
      // to B64Value, which returns -1 for it.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Nothing but padding may follow padding, so "AB=C" is refused.
      if (pad > 0) return std::nullopt;
      v[j] = B64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Unused bits of the last group must be zero, so that each text has one decoding.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<uint8_t>(n >> 16));
    // Each '=' takes one byte off the group: "TQ==" gives one byte, and a group with a single '='
    // gives two.
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string EscapeString(std::string_view bytes, std::string_view extra) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // This test comes before the range test, so a byte listed in `extra` is written as itself
    // after the backslash. A digit in `extra` would not read back, because UnescapeString takes a
    // backslash and a digit as the start of \DDD.
    if (c == '"' || c == '\\' || extra.find(ch) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c > 0x7E) {
      out.push_back('\\');
      // Three digits are written even for small values, as UnescapeString expects: byte 7 becomes
      // \007.
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> UnescapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) return Fail("bad escape at end of string");
    char n = text[i + 1];
    if (n >= '0' && n <= '9') {
      if (i + 3 >= text.size() || text[i + 2] < '0' || text[i + 2] > '9' || text[i + 3] < '0' ||
          text[i + 3] > '9') {
        return Fail("bad \\DDD escape in string");
      }
      int v = (n - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      // Three digits reach 999, but a byte ends at 255, so \256 is refused.
      if (v > 255) return Fail("bad \\DDD escape in string");
      out.push_back(static_cast<char>(v));
      // Skips the three digits; the loop's own ++i then steps past the last character of the
      // escape.
      i += 3;
    } else {
      out.push_back(n);
      ++i;
    }
  }
  return out;
}

}  // namespace kit::dns::internal
