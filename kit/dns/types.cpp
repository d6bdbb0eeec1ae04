/*
 * Maps DNS record types, classes, response codes and opcodes to their mnemonics, and the first
 * three back to numbers. The first three kinds each have one constant table that is searched from
 * start to end in both directions, so a new entry takes effect for printing and parsing at once.
 * Types and classes outside their table fall back to a numbered form such as "TYPE300", which the
 * parser accepts as well, so every 16-bit value survives a trip through text. Response codes have
 * no such form: an unlisted code gives an empty name.
 */
#include "kit/dns/types.h"

#include <array>
#include <charconv>
#include <utility>

namespace kit::dns {
namespace {

// `name` views a string literal, so entries stay valid for the whole run and need no copies.
struct TypeEntry {
  uint16_t type;
  std::string_view name;
};

// Mnemonics of the IANA "Resource Record (RR) TYPEs" registry, with "None" for 0 and
// "Reserved" for 65535.
constexpr TypeEntry kTypes[] = {
    {0, "None"},    {65535, "Reserved"}, {1, "A"},        {2, "NS"},          {3, "MD"},
    {4, "MF"},      {5, "CNAME"},        {6, "SOA"},      {7, "MB"},          {8, "MG"},
    {9, "MR"},      {10, "NULL"},        {12, "PTR"},     {13, "HINFO"},      {14, "MINFO"},
    {15, "MX"},     {16, "TXT"},         {17, "RP"},      {18, "AFSDB"},      {19, "X25"},
    {20, "ISDN"},   {21, "RT"},          {22, "NSAP"},    {23, "NSAP-PTR"},   {24, "SIG"},
    {25, "KEY"},    {26, "PX"},          {27, "GPOS"},    {28, "AAAA"},       {29, "LOC"},
    {30, "NXT"},    {31, "EID"},         {32, "NIMLOC"},  {33, "SRV"},        {34, "ATMA"},
    {35, "NAPTR"},  {36, "KX"},          {37, "CERT"},    {39, "DNAME"},      {41, "OPT"},
    {42, "APL"},    {43, "DS"},          {44, "SSHFP"},   {45, "IPSECKEY"},   {46, "RRSIG"},
    {47, "NSEC"},   {48, "DNSKEY"},      {49, "DHCID"},   {50, "NSEC3"},      {51, "NSEC3PARAM"},
    {52, "TLSA"},   {53, "SMIMEA"},      {55, "HIP"},     {56, "NINFO"},      {57, "RKEY"},
    {58, "TALINK"}, {59, "CDS"},         {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"},
    {63, "ZONEMD"}, {64, "SVCB"},        {65, "HTTPS"},   {99, "SPF"},        {100, "UINFO"},
    {101, "UID"},   {102, "GID"},        {103, "UNSPEC"}, {104, "NID"},       {105, "L32"},
    {106, "L64"},   {107, "LP"},         {108, "EUI48"},  {109, "EUI64"},     {249, "TKEY"},
    {250, "TSIG"},  {251, "IXFR"},       {252, "AXFR"},   {253, "MAILB"},     {254, "MAILA"},
    {255, "ANY"},   {256, "URI"},        {257, "CAA"},    {258, "AVC"},       {260, "AMTRELAY"},
    {32768, "TA"},  {32769, "DLV"},
};

// Type 255 is also called "ANY"; the separate tables keep the two meanings apart.
constexpr std::pair<uint16_t, std::string_view> kClasses[] = {
    {1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"},
};

// The codes leave gaps, for example 12 to 15, so the table is searched by value and must not be
// indexed by code.
constexpr std::pair<int, std::string_view> kRcodes[] = {
    {0, "NOERROR"},  {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},  {4, "NOTIMP"},
    {5, "REFUSED"},  {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},   {9, "NOTAUTH"},
    {10, "NOTZONE"}, {11, "DSOTYPENI"}, {16, "BADSIG"},  {17, "BADKEY"},   {18, "BADTIME"},
    {19, "BADMODE"}, {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
};

// Folds only ASCII letters, by subtracting 32 ('a' is 97, 'A' is 65), so the result does not
// depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Reads "PREFIXnnn" (prefix in any letter case) as a 16-bit number.
bool ParseNumbered(std::string_view text, std::string_view prefix, uint16_t* out) {
  // At least one character must follow the prefix, so a bare "TYPE" is refused.
  if (text.size() <= prefix.size() || !EqualFold(text.substr(0, prefix.size()), prefix)) {
    return false;
  }
  std::string_view digits = text.substr(prefix.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest must be digits that fit 16 bits: "TYPE12x" stops early and "TYPE65536" is too
  // large. from_chars accepts no plus sign or leading space, and for an unsigned value no minus
  // sign either.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 0xFFFF) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::string TypeName(uint16_t type) {
  for (const auto& e : kTypes) {
    if (e.type == type) return std::string(e.name);
  }
  return "TYPE" + std::to_string(type);
}

// Mnemonics are tried first and the numbered form second. A number that has a mnemonic is accepted
// too, so "TYPE1" and "A" both give 1.
Result<uint16_t> TypeFromName(std::string_view name) {
  for (const auto& e : kTypes) {
    if (EqualFold(e.name, name)) return e.type;
  }
  uint16_t v = 0;
  if (ParseNumbered(name, "TYPE", &v)) return v;
  return Fail(Errorf("unknown record type: {}", name));
}

std::string ClassName(uint16_t cls) {
  for (const auto& [v, n] : kClasses) {
    if (v == cls) return std::string(n);
  }
  return "CLASS" + std::to_string(cls);
}

Result<uint16_t> ClassFromName(std::string_view name) {
  for (const auto& [v, n] : kClasses) {
    if (EqualFold(n, name)) return v;
  }
  uint16_t v = 0;
  if (ParseNumbered(name, "CLASS", &v)) return v;
  return Fail(Errorf("unknown class: {}", name));
}

// The returned view points into static storage and may be kept without copying.
std::string_view RcodeName(int rcode) {
  for (const auto& [v, n] : kRcodes) {
    if (v == rcode) return n;
  }
  return {};
}

// Unlike types and classes, the comparison respects letter case: "nxdomain" fails.
Result<int> RcodeFromName(std::string_view name) {
  for (const auto& [v, n] : kRcodes) {
    if (n == name) return v;
  }
  // A second spelling of code 4. It stays out of the table, so RcodeName keeps returning "NOTIMP".
  if (name == "NOTIMPL") return kRcodeNotImplemented;
  return Fail(Errorf("unknown rcode: {}", name));
}

std::string OpcodeName(uint8_t opcode) {
  switch (opcode) {
    case 0:
      return "QUERY";
    case 1:
      return "IQUERY";
    case 2:
      return "STATUS";
    case 4:
      return "NOTIFY";
    case 5:
      return "UPDATE";
    default:
      // The value is promoted to int here, so opcode 3 prints as the digit "3" and not as a
      // character.
      return std::to_string(opcode);
  }
}

}  // namespace kit::dns
