// Numbers and mnemonics of DNS record types, classes, response codes and opcodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::dns {

// Record types (IANA registry). Only a few have structured rdata; see rdata.h.
inline constexpr uint16_t kTypeNone = 0;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeDNAME = 39;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeDS = 43;
inline constexpr uint16_t kTypeRRSIG = 46;
inline constexpr uint16_t kTypeNSEC = 47;
inline constexpr uint16_t kTypeDNSKEY = 48;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeAXFR = 252;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kTypeCAA = 257;

inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassCH = 3;
inline constexpr uint16_t kClassHS = 4;
inline constexpr uint16_t kClassNONE = 254;
inline constexpr uint16_t kClassANY = 255;

// Response codes; values above 15 need the extended bits of an OPT record.
inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormatError = 1;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeNotImplemented = 4;
inline constexpr int kRcodeRefused = 5;

inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kOpcodeNotify = 4;
inline constexpr uint8_t kOpcodeUpdate = 5;

// "A", "AAAA", "HTTPS", ...; "TYPE65534" for a type without a mnemonic.
std::string TypeName(uint16_t type);
// Mnemonic (any letter case) or "TYPEnnn".
Result<uint16_t> TypeFromName(std::string_view name);

// "IN", "CH", "HS", "NONE", "ANY", else "CLASSnnn".
std::string ClassName(uint16_t cls);
Result<uint16_t> ClassFromName(std::string_view name);

// "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", ... ; empty for a code without a mnemonic.
std::string_view RcodeName(int rcode);
// Exact mnemonic ("NOTIMPL" is accepted for 4); unknown names fail with "unknown rcode: NAME".
Result<int> RcodeFromName(std::string_view name);

// "QUERY", "IQUERY", "STATUS", "NOTIFY", "UPDATE", else the number.
std::string OpcodeName(uint8_t opcode);

}  // namespace kit::dns
