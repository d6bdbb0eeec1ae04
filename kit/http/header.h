// HTTP header fields: an ordered list of (name, value) pairs looked up without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/error.h"

namespace kit::http {

// The agent HTTP/1.1 requests of the proxy protocols carry when none is configured.
inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case,
// the rest lower case. Names with bytes outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True for a header name made of token characters (RFC 9110), non-empty.
bool ValidHeaderName(std::string_view name);
// True for a value without CR, LF or NUL.
bool ValidHeaderValue(std::string_view value);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Adds a field after the others (the name is stored in canonical form).
  void Add(std::string_view name, std::string value);
  // Replaces every field of `name` by one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }

  // Fields in the order they were added.
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace kit::http
