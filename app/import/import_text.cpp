/*
 * Decodes base64 leniently, makes cheap guesses at whether a text is base64 or HTML, and cleans
 * display labels. The base64 functions work on a compact copy without whitespace, so wrapped blobs
 * and single lines are treated alike. Label decoding builds on the lenient decoder but keeps its
 * result only when it reads as text. No state is kept between calls.
 */
#include "app/import/import_text.h"

#include "kit/text/base64.h"
#include "kit/text/text.h"
#include "kit/text/utf8.h"

namespace app {

namespace {

bool isB64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '-' || c == '_';
}

// Valid UTF-8, no replacement character and no control characters but tab, LF and CR. Labels
// that do not decode into such text were never encoded: "Netherlands" is valid base64 too.
bool readableText(std::string_view s) {
  if (!kit::text::IsValidUtf8(s)) return false;
  bool ok = true;
  kit::text::ForEachRune(s, [&](char32_t r, bool) {
    if (r == 0xFFFD || r == 0x7F || (r >= 0x80 && r < 0xA0) ||
        (r < 32 && r != '\t' && r != '\n' && r != '\r')) {
      ok = false;
    }
  });
  return ok;
}

}  // namespace

std::string compactB64(std::string_view text) {
  std::string out;
  for (char c : kit::text::TrimSpace(text)) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    out.push_back(c);
  }
  return out;
}

bool looksLikeBase64(std::string_view text) {
  const std::string c = compactB64(text);
  // The length counts after whitespace is gone: "QUJDREVGR0g=" has 12 characters and is refused,
  // although it is valid base64.
  if (c.size() < 16) return false;
  for (char ch : c) {
    if (!isB64Char(ch)) return false;
  }
  return true;
}

kit::Result<std::string> decodeMaybeBase64(std::string_view text) {
  const std::string compact = compactB64(text);
  if (compact.empty()) return kit::Fail("not base64");
  std::string padded = compact;
  while (padded.size() % 4 != 0) padded.push_back('=');
  namespace b64 = kit::text::base64;
  for (const b64::Encoding* enc : {&b64::Std, &b64::Url, &b64::RawStd, &b64::RawUrl}) {
    for (const std::string* candidate :
         std::initializer_list<const std::string*>{&padded, &compact}) {
      auto out = enc->Decode(*candidate);
      // An empty decoding counts as a failure, so the next candidate or alphabet is tried.
      if (out && !out->empty()) return std::move(*out);
    }
  }
  return kit::Fail("not base64");
}

bool looksLikeHTML(std::string_view text) {
  std::string_view t = kit::text::TrimSpace(text);
  std::string head = kit::text::ToLowerAscii(t.substr(0, 300));
  return head.starts_with("<!doctype") || head.starts_with("<html") ||
         head.find("<head") != std::string::npos || head.find("<body") != std::string::npos;
}

std::string decodeLabel(std::string_view text) {
  const std::string_view t = kit::text::TrimSpace(text);
  if (t.empty()) return {};
  if (kit::text::ToLowerAscii(t.substr(0, 7)) == "base64:") {
    auto dec = decodeMaybeBase64(kit::text::TrimSpace(t.substr(7)));
    if (dec) {
      std::string_view label = kit::text::TrimSpace(*dec);
      if (!label.empty() && readableText(label)) return std::string(label);
    }
  }
  // A space, colon or slash rules out a bare blob, so addresses and "host:port" labels are not
  // decoded. "Server01" passes this test, but its decoded bytes are not valid UTF-8, so the label
  // stays as written.
  if (t.size() >= 8 && t.find_first_of(" :/") == std::string_view::npos) {
    auto dec = decodeMaybeBase64(t);
    if (dec && *dec != t && readableText(*dec)) {
      std::string_view label = kit::text::TrimSpace(*dec);
      if (!label.empty()) return std::string(label);
    }
  }
  return std::string(t);
}

}  // namespace app
