// A writer of binary rule-set files for tests: the pieces of the format, assembled by the
// test into rules, and the file around a body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing::srs {

std::string Uvarint(uint64_t v);
std::string Strings(const std::vector<std::string>& list);
std::string Uint16s(const std::vector<uint16_t>& list);
// A domain set of exact names and suffixes (a suffix with a leading "." matches subdomains
// only, any other suffix the name and its subdomains).
std::string DomainSet(const std::vector<std::string>& domains,
                      const std::vector<std::string>& suffixes);
// A domain set of AdGuard-style lines.
std::string AdGuardSet(const std::vector<std::string>& lines);
// An IP set of inclusive ranges given as address texts, in the order given.
std::string IPSet(const std::vector<std::pair<std::string, std::string>>& ranges);
// "SRS", the version byte and the zlib-compressed body.
std::string File(uint8_t version, std::string_view body);
// A version-3 file of one default rule whose only condition is a domain set.
std::string DomainRuleFile(const std::vector<std::string>& domains,
                           const std::vector<std::string>& suffixes);

}  // namespace qv::testing::srs
