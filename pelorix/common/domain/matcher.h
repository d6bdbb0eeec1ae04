// Domain and suffix sets, and AdGuard-style filter sets, over one compact reversed-name trie.
//
// Keys are names reversed by characters (a UTF-8 character keeps its byte order). Two label
// bytes have a special meaning: kAnySubdomain (0x0D) lets any subdomain follow, kSelfOrSubdomain
// (0x0A) matches the name itself or any subdomain. AdGuard sets also use "*" (any run of
// characters) and kAdGuardOpenEnd (0x08, a line without "^").
//
// Matching takes a lower-cased name, walks it from its last character backwards and never
// allocates for names up to kMaxStackName bytes.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorix/common/domain/succinct.h"

namespace pelorix::common::domain {

inline constexpr char kAnySubdomain = '\x0D';
inline constexpr char kSelfOrSubdomain = '\x0A';
inline constexpr char kAdGuardOpenEnd = '\x08';
inline constexpr size_t kMaxStackName = 512;

// `text` reversed by UTF-8 characters (an invalid byte counts as one character).
std::string ReverseName(std::string_view text);

class Matcher {
 public:
  // `domains` match exactly; a suffix with a leading "." matches every name ending with it; any
  // other suffix matches itself and its subdomains.
  static std::shared_ptr<const Matcher> New(std::span<const std::string> domains,
                                            std::span<const std::string> suffixes);
  // Adopts a stored trie (binary rule sets).
  static std::shared_ptr<const Matcher> FromSet(SuccinctSet set);

  bool Match(std::string_view name) const;
  const SuccinctSet& Set() const { return set_; }

 private:
  explicit Matcher(SuccinctSet set) : set_(std::move(set)) {}
  SuccinctSet set_;
};

class AdGuardMatcher {
 public:
  // Filter lines: "||name^" the name and its subdomains, "|name^" exactly the name, a line
  // without "|" matches wherever the text occurs, a line without "^" leaves the end open, "*"
  // stands for any run of characters.
  static std::shared_ptr<const AdGuardMatcher> New(std::span<const std::string> lines);
  static std::shared_ptr<const AdGuardMatcher> FromSet(SuccinctSet set);

  bool Match(std::string_view name) const;
  const SuccinctSet& Set() const { return set_; }

 private:
  explicit AdGuardMatcher(SuccinctSet set) : set_(std::move(set)) {}
  bool Walk(std::string_view key, size_t node, size_t p, int depth) const;
  SuccinctSet set_;
};

// The trie key of an AdGuard filter line (already reversed).
std::string AdGuardKey(std::string_view line);

}  // namespace pelorix::common::domain
