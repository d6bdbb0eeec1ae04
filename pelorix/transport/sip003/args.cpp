#include <cstdio>

#include "pelorix/transport/sip003/sip003.h"

namespace pelorix::transport::sip003 {

namespace {

// A double-quoted form with quotes, the escape character and control characters escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[5];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Reads up to the first unescaped character of `stops` (or the end) from `pos`. Returns the
// text and leaves `pos` on the stop character (or at the end).
kit::Result<std::string> ReadToken(std::string_view text, size_t& pos, std::string_view stops) {
  const size_t start = pos;
  std::string out;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\\') {
      if (pos + 1 == text.size()) {
        return kit::Fail("nothing following final escape in " + Quote(text.substr(start)));
      }
      out += text[pos + 1];
      pos += 2;
      continue;
    }
    if (stops.find(c) != std::string_view::npos) break;
    out += c;
    ++pos;
  }
  return out;
}

}  // namespace

void Args::Add(std::string key, std::string value) {
  for (auto& [k, values] : entries_) {
    if (k == key) {
      values.push_back(std::move(value));
      return;
    }
  }
  entries_.push_back({std::move(key), {std::move(value)}});
}

std::pair<std::string, bool> Args::Get(const std::string& key) const {
  for (const auto& [k, values] : entries_) {
    if (k == key && !values.empty()) return {values.front(), true};
  }
  return {"", false};
}

kit::Result<Args> ParsePluginOptions(std::string_view text) {
  Args args;
  size_t pos = 0;
  while (pos < text.size()) {
    KIT_ASSIGN_OR_RETURN(std::string key, ReadToken(text, pos, "=;"));
    if (key.empty()) return kit::Fail("empty key in " + Quote(""));
    if (pos == text.size() || text[pos] == ';') {
      args.Add(std::move(key), "1");
      ++pos;
      continue;
    }
    ++pos;  // past "="
    KIT_ASSIGN_OR_RETURN(std::string value, ReadToken(text, pos, ";"));
    args.Add(std::move(key), std::move(value));
    ++pos;
  }
  return args;
}

}  // namespace pelorix::transport::sip003
