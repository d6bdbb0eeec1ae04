/*
 * Converts domain names between dotted text and lists of raw label bytes, and compares them as
 * text. SplitLabels does the parsing and enforces the size limits, and ValidateName is the same
 * parse with the labels dropped. JoinLabels goes the other way through EscapeLabel. EqualNames
 * compares the results of CanonicalName, which builds on Fqdn and so on IsFqdn.
 */
#include "kit/dns/name.h"

namespace kit::dns {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  size_t slashes = 0;
  // A final dot is a separator when an even number of backslashes precedes it: "a\\." ends in an
  // escaped backslash plus a real dot, while in "a\." the dot belongs to the label.
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  std::string out(name);
  out.push_back('.');
  return out;
}

std::string CanonicalName(std::string_view name) {
  std::string out = Fqdn(name);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualNames(std::string_view a, std::string_view b) {
  return CanonicalName(a) == CanonicalName(b);
}

Result<std::vector<std::string>> SplitLabels(std::string_view name) {
  std::vector<std::string> labels;
  if (name == ".") return labels;
  if (name.empty()) return Fail("empty domain name");
  std::string label;
  size_t wire = 1;  // the root label
  // Closes the current label at each separator. On the wire a label costs its length plus one
  // length byte, so "a.b." takes 1 + 2 + 2 = 5 bytes.
  auto finish = [&]() -> Status {
    if (label.empty()) return Fail(Errorf("empty label in domain name {}", name));
    if (label.size() > kMaxLabelLength) {
      return Fail(Errorf("label longer than 63 bytes in domain name {}", name));
    }
    wire += label.size() + 1;
    if (wire > kMaxNameWireLength) {
      return Fail(Errorf("domain name longer than 255 bytes: {}", name));
    }
    labels.push_back(std::move(label));
    // A moved-from string has an unspecified value, so it is cleared before the next label.
    label.clear();
    return {};
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(Errorf("bad escape at end of domain name {}", name));
      if (IsDigit(name[i + 1])) {
        if (i + 3 >= name.size() || !IsDigit(name[i + 2]) || !IsDigit(name[i + 3])) {
          return Fail(Errorf("bad \\DDD escape in domain name {}", name));
        }
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Fail(Errorf("bad \\DDD escape in domain name {}", name));
        label.push_back(static_cast<char>(v));
        i += 3;
      } else {
        label.push_back(name[i + 1]);
        ++i;
      }
    } else if (c == '.') {
      KIT_TRY(finish());
    } else {
      label.push_back(c);
    }
  }
  // A relative name leaves its last label open here; after a trailing dot the label is already
  // empty.
  if (!label.empty()) KIT_TRY(finish());
  return labels;
}

Status ValidateName(std::string_view name) {
  KIT_TRY(SplitLabels(name));
  return {};
}

std::string EscapeLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char ch : label) {
    // Unsigned, so that bytes from 0x80 up give 128 to 255 in the decimal escape and not negative
    // digits.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '.':
      case '\\':
      case '"':
      case '(':
      case ')':
      case ';':
      case '@':
      case '$':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 0x21 || c > 0x7E) {
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + c / 100));
          out.push_back(static_cast<char>('0' + c / 10 % 10));
          out.push_back(static_cast<char>('0' + c % 10));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string JoinLabels(const std::vector<std::string>& labels) {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    out += EscapeLabel(l);
    out.push_back('.');
  }
  return out;
}

}  // namespace kit::dns
