// URL parsing and writing with the rules share links and panel addresses rely on: the fragment
// is cut at the first "#" and the query at the first "?" before the authority is read, the
// authority runs from "//" to the next "/", the user info ends at the last "@" of the authority.
// Raw spaces and raw non-ASCII bytes are accepted in path, query and fragment; bad "%" escapes
// (path, fragment, user info, host), control bytes, non-numeric ports and bad user-info
// characters are refused. The query is kept as written and checked when it is parsed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace kit::url {

// Query values: key to values in the order they appeared; keys kept sorted.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or empty.
  std::string Get(std::string_view key) const;
  // Every value of `key` (empty when absent).
  const std::vector<std::string>& GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Empty() const { return map_.empty(); }
  // "k=v&k2=v2" with keys sorted and both sides query-escaped.
  std::string Encode() const;

  const Map& map() const { return map_; }
  Map& map() { return map_; }

 private:
  Map map_;
};

struct Userinfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool password_set = false;

  // "user" or "user:password", escaped for the user-info position.
  std::string String() const;
};

// One parsed URL: decoded parts plus the raw forms needed to write it back as given.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of a URL with scheme whose rest does not start with "/"
  std::optional<Userinfo> user;
  std::string host;          // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path;          // decoded
  std::string raw_path;      // the escaped path when it differs from the default escaping
  bool omit_host = false;    // "scheme:/path": no authority was written
  bool force_query = false;  // a lone trailing "?" was written
  std::string raw_query;     // as written, without "?"
  std::string fragment;      // decoded
  std::string raw_fragment;  // the escaped fragment when it differs from the default escaping

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text after the host ("" when none).
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Query values of raw_query; malformed pairs are dropped.
  Values Query() const;
  // Path (escaped) plus "?query", or the opaque part; "/" when empty.
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The URL written back.
  std::string String() const;
  // String() with the password replaced by "xxxxx", for logs.
  std::string Redacted() const;
};

// Parses an absolute or relative URL. Errors read `parse "<url>": <reason>`.
Result<URL> Parse(std::string_view raw);

// Splits a query at "&" only. A pair containing ";" or a bad escape is dropped and the others
// kept; "+" decodes to a space. `first_error`, when given, receives the first dropped pair's
// reason (left untouched when nothing was dropped).
Values ParseQuery(std::string_view query, Error* first_error = nullptr);

// Query-component unescape: "%XX" decoded, "+" becomes a space.
Result<std::string> QueryUnescape(std::string_view s);
// Path unescape: "%XX" decoded, "+" kept.
Result<std::string> PathUnescape(std::string_view s);
// Query-component escape: space becomes "+", everything but letters, digits and "-_.~" escaped.
std::string QueryEscape(std::string_view s);
// Path-segment escape: escapes "/", ";", ",", "?", space and the like; keeps "$&+=:@".
std::string PathEscape(std::string_view s);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" (brackets removed). Errors read "address <in>: <reason>"
// with the reasons "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with brackets around a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kit::url
