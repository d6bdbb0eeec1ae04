/*
 * Turns the bytes at the front of a connection's buffer into message heads, targets and chunk
 * sizes, and writes heads back as text. The head and chunk-size parsers keep no state between
 * calls: they look at the whole buffer again, return 0 until enough has come, and otherwise give
 * an error or the number of bytes to consume. Both head parsers share one path: HeadLength finds
 * the end and enforces the limit, ParseVersion checks the version in the first line, and
 * ParseFields reads the rest. ParseTarget works on an already parsed target and leaves host and
 * port to SplitAuthority.
 */
#include "pelorix/common/httpproxy/request.h"

#include <algorithm>
#include <charconv>

#include "kit/text/text.h"

namespace pelorix::common::httpproxy {

namespace {
// The error is allocated once and never deleted, so the references below stay valid until the
// process ends, even while other static objects are destroyed.
const kit::Error& MakeSentinel(const char* text) { return *new kit::Error(text); }
}  // namespace

const kit::Error& ErrHeadTooLarge = MakeSentinel("http: header too large");
const kit::Error& ErrUnsupportedVersion = MakeSentinel("http: unsupported HTTP version");

namespace {

std::string_view View(std::span<const std::byte> d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The head's length up to and including the empty line, 0 when it is not complete yet.
kit::Result<size_t> HeadLength(std::string_view s) {
  size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // An unfinished head of exactly 65536 bytes still waits for more; one byte beyond that fails,
    // so a head without an empty line is not waited for forever.
    if (s.size() > kMaxHeadBytes) return kit::Fail(ErrHeadTooLarge);
    return 0;
  }
  if (end + 4 > kMaxHeadBytes) return kit::Fail(ErrHeadTooLarge);
  return end + 4;
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Tab is decided first because it lies below 0x20 itself. The cast to unsigned matters: where char
// is signed, bytes from 0x80 up would be negative and count as control characters.
bool IsControl(char c, bool allow_tab) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\t') return !allow_tab;
  return u < 0x20 || u == 0x7f;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

kit::Status ParseVersion(std::string_view v, int& major, int& minor) {
  // The shape is fixed at eight characters with one digit on each side of the dot: "HTTP/1.10" is
  // malformed, while "HTTP/2.0" passes here and fails below with the sentinel.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
      v[7] < '0' || v[7] > '9') {
    return kit::Fail(kit::Errorf("http: malformed HTTP version {:?}", std::string(v.substr(0, 16))));
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  if (major != 1) return kit::Fail(ErrUnsupportedVersion);
  return kit::Ok();
}

// Header lines between the first line and the empty line.
kit::Status ParseFields(std::string_view lines, kit::http::Header& out) {
  while (!lines.empty()) {
    size_t eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
    // A head without fields arrives here as just "\r\n", which gives an empty line at once and
    // leaves `out` without fields.
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      return kit::Fail("http: obsolete line folding");
    }
    // The first colon splits the line, so "Host: a:80" gives the name "Host" and the value "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return kit::Fail("http: malformed header line");
    }
    std::string_view name = line.substr(0, colon);
    // A space is no token character, so "Host : a" is refused rather than read as "Host".
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return kit::Fail("http: invalid header name");
    }
    std::string_view value = Trim(line.substr(colon + 1));
    // Lines are split at CRLF only, so a lone CR or LF is still inside the value here and is
    // refused as a control character.
    if (std::any_of(value.begin(), value.end(), [](char c) { return IsControl(c, true); })) {
      return kit::Fail("http: invalid header value");
    }
    out.Add(name, std::string(value));
  }
  return kit::Ok();
}

}  // namespace

kit::Result<size_t> ParseRequestHead(std::span<const std::byte> data, RequestHead& out) {
  std::string_view s = View(data);
  KIT_ASSIGN_OR_RETURN(size_t n, HeadLength(s));
  if (n == 0) return 0;
  s = s.substr(0, n);
  size_t eol = s.find("\r\n");
  std::string_view line = s.substr(0, eol);
  size_t sp1 = line.find(' ');
  // The second search must not start from npos + 1, which wraps to 0. Whatever follows the second
  // space counts as the version, so a third space makes the version malformed.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    return kit::Fail("http: malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return kit::Fail("http: invalid method");
  }
  if (target.empty() ||
      std::any_of(target.begin(), target.end(), [](char c) { return IsControl(c, false); })) {
    return kit::Fail("http: invalid request target");
  }
  // The head is built in a local and moved to `out` at the end, so a failure in the version or the
  // fields leaves the caller's object as it was.
  RequestHead head;
  KIT_TRY(ParseVersion(line.substr(sp2 + 1), head.major, head.minor));
  head.method = std::string(method);
  head.target = std::string(target);
  KIT_TRY(ParseFields(s.substr(eol + 2), head.header));
  out = std::move(head);
  return n;
}

kit::Result<size_t> ParseResponseHead(std::span<const std::byte> data, ResponseHead& out) {
  std::string_view s = View(data);
  KIT_ASSIGN_OR_RETURN(size_t n, HeadLength(s));
  if (n == 0) return 0;
  s = s.substr(0, n);
  size_t eol = s.find("\r\n");
  std::string_view line = s.substr(0, eol);
  ResponseHead head;
  KIT_TRY(ParseVersion(line.substr(0, 8), head.major, head.minor));
  // Twelve is the shortest status line: eight characters of version, a space and three digits, as
  // in "HTTP/1.1 200". The reason may be missing altogether.
  if (line.size() < 12 || line[8] != ' ') return kit::Fail("http: malformed status line");
  std::string_view code = line.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, head.status);
  // All three characters must be used: "20 " stops after two and fails. The lower bound refuses
  // "099" and also "-10", which from_chars accepts for a signed number.
  if (ec != std::errc() || p != code.data() + 3 || head.status < 100) {
    return kit::Fail("http: malformed status code");
  }
  if (line.size() > 12) {
    if (line[12] != ' ') return kit::Fail("http: malformed status line");
    head.reason = std::string(line.substr(13));
  }
  KIT_TRY(ParseFields(s.substr(eol + 2), head.header));
  out = std::move(head);
  return n;
}

std::string WriteRequestHead(const RequestHead& head) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", head.method, head.target, head.major,
                                head.minor);
  for (const auto& [k, v] : head.header.Fields()) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

std::string WriteResponseHead(const ResponseHead& head) {
  std::string out =
      fmt::format("HTTP/{}.{} {} {}\r\n", head.major, head.minor, head.status, head.reason);
  for (const auto& [k, v] : head.header.Fields()) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

namespace {

// from_chars takes no sign for an unsigned type, so "+80" and "-1" fail. Port 0 passes; has_port
// lets callers tell it from an absent port.
kit::Result<uint16_t> ParsePort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size() || p.empty() || v > 65535) {
    return kit::Fail(kit::Errorf("http: invalid port {:?}", std::string(p)));
  }
  return static_cast<uint16_t>(v);
}

// "host", "host:port", "[v6]", "[v6]:port".
kit::Status SplitAuthority(std::string_view a, Target& t) {
  if (a.empty()) return kit::Fail("http: empty host");
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return kit::Fail("http: malformed IPv6 host");
    // For "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1" and
    // the rest is ":80".
    t.host = std::string(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return kit::Fail("http: malformed host");
      KIT_ASSIGN_OR_RETURN(t.port, ParsePort(rest.substr(1)));
      t.has_port = true;
    }
    return kit::Ok();
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos) {
    // Two colons without brackets, as in "::1", leave no way to tell host from port, so the text
    // is refused.
    if (a.find(':') != colon) return kit::Fail("http: malformed host");
    KIT_ASSIGN_OR_RETURN(t.port, ParsePort(a.substr(colon + 1)));
    t.has_port = true;
    a = a.substr(0, colon);
  }
  if (a.empty()) return kit::Fail("http: empty host");
  t.host = std::string(a);
  return kit::Ok();
}

}  // namespace

kit::Result<Target> ParseTarget(std::string_view target, bool authority_form) {
  Target t;
  if (authority_form) {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      t.scheme = kit::text::ToLowerAscii(target.substr(0, scheme));
      target = target.substr(scheme + 3);
      size_t slash = target.find('/');
      if (slash != std::string_view::npos) target = target.substr(0, slash);
    }
    KIT_TRY(SplitAuthority(target, t));
    return t;
  }
  // Origin form leaves scheme and host empty, so a caller that needs a destination must check the
  // host itself.
  if (!target.empty() && target.front() == '/') {
    t.request_uri = std::string(target);
    return t;
  }
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return kit::Fail("http: malformed request target");
  t.scheme = kit::text::ToLowerAscii(target.substr(0, scheme));
  target = target.substr(scheme + 3);
  size_t path = target.find_first_of("/?");
  std::string_view authority = target.substr(0, path);
  // User information is not passed on.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  KIT_TRY(SplitAuthority(authority, t));
  t.request_uri = path == std::string_view::npos ? "/" : std::string(target.substr(path));
  if (t.request_uri.front() == '?') t.request_uri = "/" + t.request_uri;
  if (size_t frag = t.request_uri.find('#'); frag != std::string::npos) {
    t.request_uri.resize(frag);
  }
  return t;
}

kit::Result<size_t> ParseChunkSize(std::span<const std::byte> data, uint64_t& size) {
  std::string_view s = View(data);
  size_t eol = s.find("\r\n");
  if (eol == std::string_view::npos) {
    if (s.size() > 4096) return kit::Fail("http: chunk size line too long");
    return 0;
  }
  std::string_view line = s.substr(0, eol);
  if (size_t ext = line.find(';'); ext != std::string_view::npos) line = line.substr(0, ext);
  line = Trim(line);
  // Sixteen hex digits are the most that fit in 64 bits, so the conversion cannot overflow.
  // Leading zeros count towards the limit.
  if (line.empty() || line.size() > 16) return kit::Fail("http: invalid chunk size");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v, 16);
  if (ec != std::errc() || p != line.data() + line.size()) {
    return kit::Fail("http: invalid chunk size");
  }
  size = v;
  // The length covers the extension and the CRLF too: "1a;x\r\n" sets `size` to 26 and returns 6.
  return eol + 2;
}

}  // namespace pelorix::common::httpproxy
