/*
 * Parses URLs into decoded fields and writes them back, and handles query values and host:port
 * pairs alongside. Parse takes the text apart in a fixed order: fragment, scheme, query,
 * authority, path. Host, user, path and fragment are decoded by Unescape under the Mode of their
 * position. ShouldEscape is the table shared by Unescape, Escape and ValidEncoded, so a change
 * there affects what is accepted as well as what is written. Where decoding loses the spelling of
 * a path or fragment, a raw copy is kept beside it and used for output while the two still agree.
 */
#include "kit/url/url.h"

#include <algorithm>

#include "kit/text/quote.h"

namespace kit::url {
namespace {

using kit::text::Quote;

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires a digit already checked with IsHex, since whatever is not 0-9 or a-f is taken as A-F:
// 'B' gives 1 + 10 = 11.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether byte `c` must be written as "%XX" in the given position.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // These bytes may stand raw in a host, among them the brackets and colons of "[::1]:80". The
    // delimiters "/", "?" and "@" are not listed and reach the final `return true`.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          // A single segment must also protect "/", or its text would split in two: "a/b" is
          // written "a%2Fb". In a whole path the slash is the separator and stays.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          // A raw "+" reads back as a space in a query, so "1+1" has to be written "1%2B1".
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) { return Errorf("invalid URL escape {}", Quote(s)); }

// Works in two passes. The first checks the whole input and counts the escapes, so the second can
// decode without further checks into a buffer of known size. The mode decides which bytes and
// escapes are allowed, and whether "+" means a space.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%': {
        ++n;
        // Two hex digits must follow. For a cut-off escape such as "%4", substr stops at the end
        // of the text, so the error quotes just what is there.
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
        // In a host only non-ASCII bytes may be escaped, and "%25" (a percent sign, used
        // before an IPv6 zone).
        if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
          return Fail(EscapeError(s.substr(i, 3)));
        }
        if (mode == Mode::kZone) {
          unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
          // A zone may escape "%", a space, and bytes that a host may hold raw: "%41" passes,
          // while "%2F" is refused.
          if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
            return Fail(EscapeError(s.substr(i, 3)));
          }
        }
        i += 3;
        break;
      }
      case '+':
        has_plus = mode == Mode::kQueryComponent;
        ++i;
        break;
      default: {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
          return Fail(Errorf("invalid character {} in host name", Quote(s.substr(i, 1))));
        }
        ++i;
        break;
      }
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  // Each escape shrinks from three bytes to one: "a%20b" has 5 bytes and 1 escape, so 5 - 2 = 3
  // are needed.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '%':
        out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
        i += 2;
        break;
      case '+':
        out.push_back(mode == Mode::kQueryComponent ? ' ' : '+');
        break;
      default:
        out.push_back(s[i]);
        break;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The host as written in a URL. Inside the zone of a bracketed IPv6 literal, non-ASCII bytes
// stay raw: a zone may hold them but may not hold them escaped.
std::string EscapeHost(std::string_view host) {
  size_t close = host.rfind(']');
  // With no "%" in the host, pct is npos, which is greater than any position of "]", so the plain
  // branch is taken. Otherwise the "%" is the first byte of the middle part and is itself escaped:
  // "[fe80::1%eth0]:80" becomes "[fe80::1%25eth0]:80".
  size_t pct = host.find('%');
  if (host.empty() || host[0] != '[' || close == std::string_view::npos || pct > close) {
    return Escape(host, Mode::kHost);
  }
  std::string out = Escape(host.substr(0, pct), Mode::kHost);
  for (char ch : host.substr(pct, close - pct)) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      out.push_back(ch);
    } else {
      out += Escape(std::string_view(&ch, 1), Mode::kHost);
    }
  }
  out += Escape(host.substr(close), Mode::kHost);
  return out;
}

// Whether `s` is an acceptable escaped form: only bytes that need no escaping, sub-delimiters,
// brackets and "%".
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Only the form is checked, not the size of the number. A lone ":" passes too, since all_of holds
// when there are no digits to look at.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A "%" is let through here because Unescape checks the escapes afterwards. An "@" can occur
// because ParseAuthority splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and would pass
    // for control bytes.
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// Splits at the first ":" if what precedes it starts with a letter and goes on with letters,
// digits, "+", "-" or ".". Otherwise the scheme is empty and the rest is the whole input, as for
// "1a:b" and "a/b:c". An input that starts with ":" is an error.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

// Returns the decoded host with its brackets and port still attached. "[fe80::1%25eth0]:80" is cut
// into "[fe80::1", "%25eth0" and "]:80", so that the zone rules apply to the middle part alone,
// and the result is "[fe80::1%eth0]:80".
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      KIT_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      KIT_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, i - zone), Mode::kZone));
      KIT_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates user and host: "a@b@h" has the user part "a@b" and the host "h".
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  KIT_ASSIGN_OR_RETURN(u.host, ParseHost(host_part));
  if (at == std::string_view::npos) return Ok();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Fail(Error("net/url: invalid userinfo"));
  Userinfo user;
  // The first colon ends the name, so "u:p:q" has the password "p:q". password_set tells "u:@h",
  // with an empty password, from "u@h", with none.
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    KIT_ASSIGN_OR_RETURN(user.username, Unescape(info, Mode::kUserPassword));
  } else {
    KIT_ASSIGN_OR_RETURN(user.username, Unescape(info.substr(0, colon), Mode::kUserPassword));
    KIT_ASSIGN_OR_RETURN(user.password, Unescape(info.substr(colon + 1), Mode::kUserPassword));
    user.password_set = true;
  }
  u.user = std::move(user);
  return Ok();
}

Status SetPath(URL& u, std::string_view p) {
  KIT_ASSIGN_OR_RETURN(u.path, Unescape(p, Mode::kPath));
  // The raw spelling is kept only when escaping the decoded path would not reproduce it. "/a%20b"
  // comes back the same and needs no copy; "/a%2Fb" decodes to "/a/b", which would be written with
  // a plain slash, so it is kept.
  if (Escape(u.path, Mode::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return Ok();
}

Status SetFragment(URL& u, std::string_view f) {
  KIT_ASSIGN_OR_RETURN(u.fragment, Unescape(f, Mode::kFragment));
  if (Escape(u.fragment, Mode::kFragment) == f) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(f);
  }
  return Ok();
}

// Everything but the fragment.
Status ParseNoFragment(std::string_view raw, URL& u) {
  if (raw == "*") {
    u.path = "*";
    return Ok();
  }
  KIT_ASSIGN_OR_RETURN(SchemeSplit split, GetScheme(raw));
  u.scheme = std::string(split.scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = split.rest;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless rest after a scheme is opaque ("mailto:a@b", "dns.google:53").
      u.opaque = std::string(rest);
      return Ok();
    }
    // Without a scheme, a colon in the first segment would read as a bad scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    KIT_TRY(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  return SetPath(u, rest);
}

// "host[:port]" into host (brackets removed) and port, without validation.
void SplitHostPortLoose(std::string_view hostport, std::string_view& host, std::string_view& port) {
  host = hostport;
  port = {};
  // In "[::1]" the last colon is followed by "1]", which is no port, so nothing is cut there.
  // "[::1]:80" loses ":80" first and its brackets after that.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

}  // namespace

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  // An absent key and an empty first value both give an empty string; Has tells them apart.
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Values::GetAll(std::string_view key) const {
  // Static, so the reference returned for an absent key stays valid after the call.
  static const std::vector<std::string> kEmpty;
  auto it = map_.find(key);
  return it == map_.end() ? kEmpty : it->second;
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

void Values::Set(std::string key, std::string value) {
  map_[std::move(key)] = std::vector<std::string>{std::move(value)};
}

void Values::Add(std::string key, std::string value) {
  map_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      // The first pair writes at least "=", so a non-empty `out` means a separator is due, even
      // after an empty key and value.
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// ---- Userinfo and URL ----

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (password_set) {
    s.push_back(':');
    s += Escape(password, Mode::kUserPassword);
  }
  return s;
}

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPortLoose(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPortLoose(host, h, p);
  return std::string(p);
}

std::string URL::EscapedPath() const {
  // The raw spelling counts only while it still decodes to `path`. If `path` is changed on its own
  // after parsing, the check fails and the new value is escaped instead.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would write the lone "*" as "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

Values URL::Query() const { return ParseQuery(raw_query); }

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    // An opaque part that begins with "//" would read as an authority, so the scheme is put in
    // front of it.
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result.push_back('?');
    result += raw_query;
  }
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf.push_back(':');
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) {
          buf += "//";
          authority = true;
        }
        if (user) {
          buf += user->String();
          buf.push_back('@');
        }
        if (!host.empty()) buf += EscapeHost(host);
      }
    }
    std::string p = EscapedPath();
    // Without an authority, a path that begins with "//" would read as one: its second slash
    // is written escaped. (A reference without scheme reads "///" as a path.)
    if (!authority && p.size() >= 2 && p[0] == '/' && p[1] == '/' &&
        !(scheme.empty() && p.size() >= 3 && p[2] == '/')) {
      p.replace(1, 1, "%2F");
    }
    // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A colon in the first segment of a relative path would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf.push_back('?');
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!user || !user->password_set) return String();
  URL copy = *this;
  // The mask goes into a copy, so this URL keeps its password. A password that is set but empty is
  // masked as well.
  copy.user->password = "xxxxx";
  return copy.String();
}

Result<URL> Parse(std::string_view raw) {
  // Control bytes are refused anywhere, the fragment included.
  if (HasControlByte(raw)) {
    return Fail(Errorf("parse {}: net/url: invalid control character in URL", Quote(raw)));
  }
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  URL u;
  if (auto st = ParseNoFragment(main, u); !st) {
    return Fail(Errorf("parse {}: {}", Quote(main), st.error().Message()));
  }
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  // A trailing "#" leaves the fragment empty, and String() then writes the URL without it.
  if (frag.empty()) return u;
  if (auto st = SetFragment(u, frag); !st) {
    return Fail(Errorf("parse {}: {}", Quote(raw), st.error().Message()));
  }
  return u;
}

// ---- Query and escaping ----

Values ParseQuery(std::string_view query, Error* first_error) {
  // A bad pair is skipped and parsing goes on: "a=1;b=2&c=3" drops its first pair because of the
  // semicolon and still yields c=3. Only the first error is remembered.
  Values values;
  Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      if (first.Empty()) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", eq is npos, so the whole pair becomes the key and the value is empty.
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    if (!k) {
      if (first.Empty()) first = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (first.Empty()) first = v.error();
      continue;
    }
    values.Add(std::move(*k), std::move(*v));
  }
  // `*first_error` is left untouched when no pair fails, so a caller should pass in an empty
  // Error.
  if (first_error && !first.Empty()) *first_error = first;
  return values;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

// ---- host:port ----

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hostport, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must come right after "]". In "[::1]:80" the bracket is at 4 and the colon at
    // 5; in "[::1]:80:90" the last colon is at 8, which means too many.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    // The searches below start past the opening bracket and past the host, so they find stray
    // brackets only. Without a bracketed host both start at 0.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    // An IPv6 address without brackets ends up here: "::1" splits into ":" and "1", and the colon
    // left in the host gives it away.
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A host with a colon needs brackets so that SplitHostPort can find the port again: "::1" and
  // "80" give "[::1]:80", three bytes more than the two parts.
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out.push_back('[');
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out.push_back(':');
  }
  out += port;
  return out;
}

}  // namespace kit::url
