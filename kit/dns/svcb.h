// SvcParams of SVCB and HTTPS records (RFC 9460): key names, checks of the wire values of the
// known keys, typed builders and readers, and the presentation form of the values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/dns/msg.h"

namespace kit::dns {

inline constexpr uint16_t kSvcMandatory = 0;
inline constexpr uint16_t kSvcAlpn = 1;
inline constexpr uint16_t kSvcNoDefaultAlpn = 2;
inline constexpr uint16_t kSvcPort = 3;
inline constexpr uint16_t kSvcIpv4Hint = 4;
inline constexpr uint16_t kSvcEch = 5;
inline constexpr uint16_t kSvcIpv6Hint = 6;
inline constexpr uint16_t kSvcInvalidKey = 65535;

// "mandatory", "alpn", "no-default-alpn", "port", "ipv4hint", "ech", "ipv6hint", else "keyNNNNN".
std::string SvcParamKeyName(uint16_t key);
// The names above, or "keyNNNNN" (65535 is reserved and refused).
Result<uint16_t> SvcParamKeyFromName(std::string_view name);

// Checks the wire value of a known key; values of other keys are opaque.
Status ValidateSvcParam(const SvcParam& param);
// Checks each parameter and that keys are strictly increasing.
Status ValidateSvcParams(const std::vector<SvcParam>& params);

SvcParam MakeMandatory(const std::vector<uint16_t>& keys);
SvcParam MakeAlpn(const std::vector<std::string>& ids);
SvcParam MakeNoDefaultAlpn();
SvcParam MakePort(uint16_t port);
SvcParam MakeIpv4Hint(const std::vector<std::array<uint8_t, 4>>& addrs);
SvcParam MakeEch(std::vector<uint8_t> config_list);
SvcParam MakeIpv6Hint(const std::vector<std::array<uint8_t, 16>>& addrs);

Result<std::vector<uint16_t>> ReadMandatory(const SvcParam& param);
Result<std::vector<std::string>> ReadAlpn(const SvcParam& param);
Result<uint16_t> ReadPort(const SvcParam& param);
Result<std::vector<std::array<uint8_t, 4>>> ReadIpv4Hint(const SvcParam& param);
Result<std::vector<std::array<uint8_t, 16>>> ReadIpv6Hint(const SvcParam& param);

// The parameter with this key, or nullptr.
const SvcParam* FindSvcParam(const RdataSVCB& rdata, uint16_t key);
// Inserts or replaces a parameter, keeping keys in increasing order.
void SetSvcParam(RdataSVCB& rdata, SvcParam param);
// Removes the parameter with this key, if any; the others keep their order.
void RemoveSvcParam(RdataSVCB& rdata, uint16_t key);

// The value in presentation form, before character-string quoting: "h2,h3", "443",
// "1.2.3.4,5.6.7.8", base64 for ech, key names for mandatory, the raw bytes for other keys
// (escaped as in a character string). Empty for no-default-alpn.
std::string SvcParamValueText(const SvcParam& param);
// Builds a parameter from its key and its value as SvcParamValueText gives it (already
// unquoted and unescaped as a character string). `has_value` is false for a bare key.
Result<SvcParam> ParseSvcParam(uint16_t key, std::string_view value, bool has_value);

}  // namespace kit::dns
