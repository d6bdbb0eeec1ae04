/*
 * Keeps header fields as an ordered list of name and value pairs, in which a name may occur more
 * than once. Names are put into canonical case when added, and lookups ignore ASCII case. Adding
 * doesn't validate; the two validity checks are there for callers.
 */
#include "kit/http/header.h"

#include <algorithm>

#include "kit/text/text.h"

namespace kit::http {
namespace {

using kit::text::EqualFoldAscii;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case; bytes from 0x80 up stay above 'z' and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length keeps the NUL in the set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first letter and each one after a '-' become upper case: "x-REQUEST-id" gives
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  // Removes every duplicate, so one field remains, at the end.
  Del(name);
  Add(name, std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

}  // namespace kit::http
