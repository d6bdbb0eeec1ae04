// HTTP/1.x message heads as a proxy sees them: a parser of request and response heads (fed
// from untrusted input) and the writer of heads.
#pragma once

#include <span>
#include <string>

#include "kit/base/error.h"
#include "kit/http/header.h"

namespace pelorix::common::httpproxy {

// The longest message head accepted.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;  // as written on the request line
  int major = 1;
  int minor = 1;
  kit::http::Header header;  // names in canonical form, order kept
};

struct ResponseHead {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  kit::http::Header header;
};

// A head longer than kMaxHeadBytes: "http: header too large".
extern const kit::Error& ErrHeadTooLarge;
// A version other than HTTP/1.x: "http: unsupported HTTP version".
extern const kit::Error& ErrUnsupportedVersion;

// Parses the head at the front of `data` up to and including the empty line: its length, 0
// when more bytes are needed, or an error for a malformed head. Control characters are refused
// in the request line and in field values (horizontal tab excepted), obsolete line folding too.
kit::Result<size_t> ParseRequestHead(std::span<const std::byte> data, RequestHead& out);
kit::Result<size_t> ParseResponseHead(std::span<const std::byte> data, ResponseHead& out);

std::string WriteRequestHead(const RequestHead& head);
std::string WriteResponseHead(const ResponseHead& head);

// The target of a request split into its parts: "http://host:port/path?q", "host:port"
// (authority form) or "/path" (origin form, no scheme and host).
struct Target {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  uint16_t port = 0;   // 0 when absent
  bool has_port = false;
  std::string request_uri;  // path and query ("/" when empty)
};
kit::Result<Target> ParseTarget(std::string_view target, bool authority_form);

// Chunked transfer coding: the next chunk-size line at the front of `data`. Sets `size` and
// returns the line length (with CRLF), 0 when more bytes are needed, or an error.
kit::Result<size_t> ParseChunkSize(std::span<const std::byte> data, uint64_t& size);

}  // namespace pelorix::common::httpproxy
