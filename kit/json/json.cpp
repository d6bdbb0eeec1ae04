/*
 * Reads and writes JSON text for two tree types, sharing one set of templates. Reading swaps each
 * valid number literal for its ordinal, lets the SAX parser drive Builder, and Builder looks the
 * literal up again to store a double or a raw number. A raw number is a binary value with its own
 * subtype that holds the literal's text. Writing walks the tree recursively and emits such text
 * unchanged after checking it. NestingDepth and StripComments scan plain text and build no tree.
 */
#include "kit/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "kit/text/utf8.h"

namespace kit::json {
namespace {

// Containers open at once while reading: 10000 nested levels pass, the next one is refused by
// Open.
constexpr int kMaxDepth = 10000;

// Follows the JSON number grammar and must consume the whole text. "-", "01", "1." and "1e+" are
// refused, as is an empty text: for "01" the scan stops after the zero with a digit left over.
bool ValidNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  // Also guards the read of s[i] on the next line against the end of the text.
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// The value of a valid number literal; overflow gives an infinity and underflow zero.
double LiteralValue(std::string_view s) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc()) return d;
  // Out of range: decide between overflow and underflow from the decimal magnitude.
  bool neg = !s.empty() && s[0] == '-';
  // from_chars reports one code for too large and too small and leaves `d` alone, so the literal
  // is taken apart by hand from here on.
  std::string_view body = neg ? s.substr(1) : s;
  size_t epos = body.find_first_of("eE");
  std::string_view mant = body.substr(0, epos);
  long long exp = 0;
  if (epos != std::string_view::npos) {
    std::string_view e = body.substr(epos + 1);
    bool eneg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) {
      // The cap keeps an endless run of exponent digits from overflowing `exp`.
      exp = std::min<long long>(exp * 10 + (c - '0'), 100000000);
    }
    if (eneg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
  long long mag;
  // `mag` is the decimal point's place relative to the first non-zero digit. "1e999" gives 1 + 999
  // = 1000, so infinity; "0.001e-400" has two zeros after the point and gives -2 - 400 = -402, so
  // zero.
  size_t nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    mag = static_cast<long long>(ip.size() - nz) + exp;
  } else {
    size_t k = fp.find_first_not_of('0');
    // A mantissa of zeros is zero whatever the exponent says.
    if (k == std::string_view::npos) return neg ? -0.0 : 0.0;
    mag = -static_cast<long long>(k) + exp;
  }
  // The sign of `mag` is enough, since the value is already known to lie outside the range of a
  // double.
  double r = mag > 0 ? HUGE_VAL : 0.0;
  return neg ? -r : r;
}

template <class J>
bool IsRawNumberT(const J& v) {
  // The subtype is what tells a raw number from ordinary binary data.
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kRawNumberSubtype;
}

template <class J>
std::string_view RawText(const J& v) {
  // The view points into `v` and is good while `v` lives unchanged. get_binary throws for any
  // other kind of value, so callers check with IsRawNumberT first.
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

template <class J>
J MakeRaw(std::string_view literal) {
  // Copies the bytes, so the tree does not depend on the source text. The literal is not checked
  // here; that is up to the callers.
  typename J::binary_t::container_type bytes(literal.begin(), literal.end());
  return J::binary(std::move(bytes), kRawNumberSubtype);
}

// ---- writer ----

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned bytes, so that those from 0x80 up compare as large values and the shifts below stay
  // within kHex.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    kit::text::DecodedRune rune = kit::text::DecodeRune(s.substr(i));
    // Skips a single byte, so decoding picks up again at the next one and each undecodable byte
    // gives its own replacement.
    if (!rune.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // In the test below the length is compared first, which keeps the reads of p[i + 1] and p[i +
    // 2] inside the text.
    size_t len = rune.size;
    // U+2028 and U+2029 end lines in script texts.
    if (len == 3 && c == 0xe2 && p[i + 1] == 0x80 && (p[i + 2] == 0xa8 || p[i + 2] == 0xa9)) {
      out += p[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

template <class J>
void WriteValue(std::string& out, const J& v, int indent, int depth) {
  // The width is fixed at two blanks per level; `indent` itself merely switches line breaks on or
  // off.
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      // Infinities and NaN come out as null, since JSON has no notation for them.
      out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      WriteString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      // The bytes go out as they are, so they are checked again: a binary value can carry the
      // subtype without holding a number. Other binary data becomes null.
      if (IsRawNumberT(v) && ValidNumberLiteral(RawText(v))) {
        out += RawText(v);
      } else {
        out += "null";
      }
      return;
    case nlohmann::json::value_t::array: {
      // Empty containers stay on one line even in indented output.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        // Elements sit one level deeper than their brackets; the closing bracket returns to
        // `depth`.
        if (indent) newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        WriteString(out, it.key());
        out += indent ? ": " : ":";
        WriteValue(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// ---- reader ----

template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // `raw` holds the literals that the numbers 0, 1, 2... of the parsed text stand for.
  Builder(const std::vector<std::string_view>* raw, bool keep_numbers)
      : raw_(raw), keep_numbers_(keep_numbers) {}

  // The parser calls these functions as it meets each token; returning false stops it, and the
  // reason is then in `error_`.
  bool null() { return Put(J(nullptr)); }
  bool boolean(bool v) { return Put(J(v)); }
  bool number_integer(number_integer_t v) {
    // Ordinals carry no sign, so a negative number here did not come from a placeholder.
    if (v < 0) return Unexpected();
    return number_unsigned(static_cast<number_unsigned_t>(v));
  }
  // `v` is an index into the literals, not the number itself: for the text [10,-2.5] the parser
  // hands over 0 and 1.
  bool number_unsigned(number_unsigned_t v) {
    if (v >= raw_->size()) return Unexpected();
    std::string_view literal = (*raw_)[v];
    // Comes before the range check, so a literal like 1e999 can be kept as text although it is
    // refused as a double.
    if (keep_numbers_) return Put(MakeRaw<J>(literal));
    double d = LiteralValue(literal);
    if (!std::isfinite(d)) {
      error_ = Errorf("json: cannot unmarshal number {} into a value of type float64", literal);
      return false;
    }
    return Put(J(d));
  }
  // Placeholders are plain digits, so a number with a fraction or exponent is out of place.
  bool number_float(number_float_t, const string_t&) { return Unexpected(); }
  bool string(string_t& v) { return Put(J(std::move(v))); }
  bool binary(binary_t& v) { return Put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(J::object()); }
  bool key(string_t& k) {
    // Held until the member's value arrives and Insert uses it.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(J::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drops the library's bracketed prefix, such as "[json.exception.parse_error.101] ", and keeps
    // the message after it.
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = Errorf("json: {}", what);
    return false;
  }

  // Moves the tree out, so it can be taken once, after a successful parse.
  J Take() { return std::move(root_); }
  const Error& error() const { return error_; }

 private:
  bool Unexpected() {
    error_ = Error("json: number placeholder out of place");
    return false;
  }

  bool Open(J value) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = Error("json: exceeded max depth");
      return false;
    }
    J* slot = Insert(std::move(value));
    // The pointer stays valid while the container is open: its parent gets no further element
    // until this one is closed, so the parent's storage cannot move.
    stack_.push_back(slot);
    // Arrays get an unused key slot too, which keeps both stacks the same height and lets Close
    // pop both without asking.
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool Put(J value) {
    Insert(std::move(value));
    return true;
  }
  J* Insert(J value) {
    // With no open container the value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(value));
      return &top->back();
    }
    // A repeated key finds the existing slot, so the last value wins and replaces the earlier one
    // whole.
    J& slot = (*top)[keys_.back()];
    slot = std::move(value);
    return &slot;
  }

 private:
  const std::vector<std::string_view>* raw_;
  bool keep_numbers_;
  J root_;
  std::vector<J*> stack_;
  std::vector<string_t> keys_;
  Error error_;
};

// The 16-bit value of four hex digits at text[at], or -1.
int Hex4(std::string_view text, size_t at) {
  // An escape cut off by the end of the text counts as no escape.
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char h = text[k];
    int d = h >= '0' && h <= '9'   ? h - '0'
            : h >= 'a' && h <= 'f' ? h - 'a' + 10
            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    // "00e9" gives 14 * 16 + 9 = 233.
    v = v * 16 + d;
  }
  return v;
}

// Copies the string literal starting at text[i] (a double quote) to `out` and returns the
// index after it. A "\\u" escape of a surrogate that is not part of a high-low pair becomes
// "\\ufffd", as peers that clip texts between the halves of a pair are read elsewhere.
size_t CopyString(std::string_view text, size_t i, std::string& out) {
  size_t n = text.size();
  out.push_back(text[i]);
  size_t j = i + 1;
  while (j < n && text[j] != '"') {
    // A backslash that ends the text has nothing to escape and is copied alone.
    if (text[j] != '\\' || j + 1 >= n) {
      out.push_back(text[j++]);
      continue;
    }
    int u = text[j + 1] == 'u' ? Hex4(text, j + 2) : -1;
    if (u >= 0xd800 && u <= 0xdfff) {
      bool paired = false;
      // The length test comes first so that text[j + 6] and text[j + 7] exist.
      if (u < 0xdc00 && j + 12 <= n && text[j + 6] == '\\' && text[j + 7] == 'u') {
        int low = Hex4(text, j + 8);
        paired = low >= 0xdc00 && low <= 0xdfff;
      }
      if (paired) {
        out.append(text.substr(j, 12));
        j += 12;
      } else {
        out += "\\ufffd";
        // The replacement has six characters like the escape it stands for, so the length does not
        // change.
        j += 6;
      }
      continue;
    }
    // Taking both characters at once keeps an escaped quote from ending the string.
    out.append(text.substr(j, 2));
    j += 2;
  }
  // An unterminated string has no closing quote to copy; the parser will refuse it.
  if (j < n) out.push_back(text[j++]);
  return j;
}

// Replaces every valid number literal outside strings by its ordinal (0, 1, 2...) and
// collects the literals, so that the parser hands back each literal exactly as written
// (also those a double cannot hold). Invalid literals are left for the parser to refuse.
// The ordinal is padded with blanks to the literal's length, so positions in errors hold.
std::string NumberPlaceholders(std::string_view text, std::vector<std::string_view>& raw) {
  std::string out;
  out.reserve(text.size());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char c = text[i];
    if (c == '"') {
      // Strings are copied whole, so digits inside them are not taken for numbers.
      i = CopyString(text, i, out);
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      // Takes the longest run of number characters, so "1-2" is one invalid literal left as it
      // stands, not two numbers.
      while (j < n && ((text[j] >= '0' && text[j] <= '9') || text[j] == '-' || text[j] == '+' ||
                       text[j] == '.' || text[j] == 'e' || text[j] == 'E')) {
        ++j;
      }
      std::string_view literal = text.substr(i, j - i);
      if (ValidNumberLiteral(literal)) {
        // [10,-2.5] becomes [0 ,1   ] with `raw` holding "10" and "-2.5". The index is taken
        // before the push, so it equals the literal's position.
        std::string index = std::to_string(raw.size());
        raw.push_back(literal);
        out += index;
        if (index.size() < literal.size()) out.append(literal.size() - index.size(), ' ');
      } else {
        out.append(literal);
      }
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

template <class J>
Result<J> ReadT(std::string_view text, ReadOptions options) {
  // `raw` holds views into `clean`, so `clean` must stay alive and unchanged until the parse is
  // over.
  std::string clean = kit::text::Sanitize(text);
  // Numbers are read from their literals in both modes: the parser's own conversion loses
  // the sign of "-0" and the text of numbers that do not fit a double.
  std::vector<std::string_view> raw;
  std::string input = NumberPlaceholders(clean, raw);
  Builder<J> builder(&raw, options.keep_numbers);
  bool ok = false;
  try {
    // `strict` decides whether text after the first value is an error; the last argument turns
    // comments off.
    ok = J::sax_parse(input.begin(), input.end(), &builder, nlohmann::json::input_format_t::json,
                      options.strict, false);
  } catch (const std::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
  if (!ok) {
    if (builder.error().Empty()) return Fail(Error("json: invalid document"));
    return Fail(builder.error());
  }
  return builder.Take();
}

template <class J>
std::optional<std::string> NumberTextT(const J& v) {
  // Raw numbers come back as written, so "1.50" stays "1.50"; a stored double is formatted anew
  // and gives "1.5".
  if (IsRawNumberT(v)) return std::string(RawText(v));
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.template get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatNumber(v.template get<double>());
    default:
      return std::nullopt;
  }
}

template <class J>
std::optional<double> NumberValueT(const J& v) {
  if (IsRawNumberT(v)) {
    std::string_view t = RawText(v);
    if (!ValidNumberLiteral(t)) return std::nullopt;
    return LiteralValue(t);
  }
  if (!v.is_number()) return std::nullopt;
  // Integers beyond 2^53 may be rounded here.
  return v.template get<double>();
}

}  // namespace

// Gives the shortest digits that read back as the same double: plain notation from 1e-6 up to but
// not including 1e21, an exponent elsewhere.
std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  double a = std::fabs(d);
  // Zero is excepted, since it is below 1e-6 and would otherwise get an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "e-07" is written "e-7".
    size_t n = s.size();
    // Just a one-digit negative exponent has the padding zero at this place; "1e-10" and "1e+21"
    // are left alone.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string Write(const Json& value) {
  std::string out;
  WriteValue(out, value, 0, 0);
  return out;
}
std::string Write(const OrderedJson& value) {
  std::string out;
  WriteValue(out, value, 0, 0);
  return out;
}
std::string WriteIndented(const Json& value) {
  std::string out;
  WriteValue(out, value, 2, 0);
  return out;
}
std::string WriteIndented(const OrderedJson& value) {
  std::string out;
  WriteValue(out, value, 2, 0);
  return out;
}

Result<Json> Read(std::string_view text, ReadOptions options) { return ReadT<Json>(text, options); }
Result<OrderedJson> ReadOrdered(std::string_view text, ReadOptions options) {
  return ReadT<OrderedJson>(text, options);
}
Result<Json> ReadStrict(std::string_view text) { return Read(text, {.strict = true}); }

// Counts brackets without parsing, so malformed text gets an answer too. [{"a":"["}] gives 2, as
// the bracket in the string does not count. Kinds are not matched against each other, and a closer
// at depth zero is ignored.
int NestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string StripComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  enum class State { kCode, kString, kLineComment, kBlockComment } state = State::kCode;
  char quote = 0;
  size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    switch (state) {
      case State::kCode:
        // Comment marks inside a string of either quote style are kept, as in "a//b"; `quote`
        // remembers which character ends it.
        if (c == '"' || c == '\'') {
          state = State::kString;
          quote = c;
          out.push_back(c);
        } else if (c == '#') {
          state = State::kLineComment;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
          state = State::kLineComment;
          ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
          state = State::kBlockComment;
          ++i;
        } else {
          out.push_back(c);
        }
        break;
      case State::kString:
        out.push_back(c);
        if (c == '\\' && i + 1 < n) {
          // Copies the escaped character unseen, so an escaped quote does not close the string.
          out.push_back(text[++i]);
        } else if (c == quote) {
          state = State::kCode;
        }
        break;
      case State::kLineComment:
        if (c == '\n') {
          out.push_back(c);
          state = State::kCode;
        }
        break;
      case State::kBlockComment:
        if (c == '*' && i + 1 < n && text[i + 1] == '/') {
          state = State::kCode;
          ++i;
        } else if (c == '\n') {
          out.push_back(c);
        }
        break;
    }
  }
  return out;
}

// The check up front means that the writer can later emit the literal unchanged.
Result<Json> RawNumber(std::string_view literal) {
  if (!ValidNumberLiteral(literal))
    return Fail(Errorf("json: invalid number literal \"{}\"", literal));
  return MakeRaw<Json>(literal);
}
Result<OrderedJson> RawNumberOrdered(std::string_view literal) {
  if (!ValidNumberLiteral(literal))
    return Fail(Errorf("json: invalid number literal \"{}\"", literal));
  return MakeRaw<OrderedJson>(literal);
}

bool IsRawNumber(const Json& v) { return IsRawNumberT(v); }
bool IsRawNumber(const OrderedJson& v) { return IsRawNumberT(v); }
// Raw numbers count as numbers here, although the library itself sees them as binary values.
bool IsNumber(const Json& v) { return v.is_number() || IsRawNumberT(v); }
bool IsNumber(const OrderedJson& v) { return v.is_number() || IsRawNumberT(v); }
std::optional<double> NumberValue(const Json& v) { return NumberValueT(v); }
std::optional<double> NumberValue(const OrderedJson& v) { return NumberValueT(v); }
std::optional<std::string> NumberText(const Json& v) { return NumberTextT(v); }
std::optional<std::string> NumberText(const OrderedJson& v) { return NumberTextT(v); }

}  // namespace kit::json
