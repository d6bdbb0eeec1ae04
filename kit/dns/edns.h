// EDNS0 (RFC 6891): the OPT record's fields and options, and the client subnet option
// (RFC 7871).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/dns/msg.h"

namespace kit::dns {

inline constexpr uint16_t kEdnsNsid = 3;
inline constexpr uint16_t kEdnsClientSubnet = 8;
inline constexpr uint16_t kEdnsCookie = 10;
inline constexpr uint16_t kEdnsPadding = 12;

// A new OPT record: owner ".", this UDP payload size, EDNS version 0, no options.
RR MakeOpt(uint16_t udp_size, bool dnssec_ok = false);

// Fields of an OPT record (class and TTL).
inline uint16_t EdnsUdpSize(const RR& opt) { return opt.cls; }
inline uint8_t EdnsVersion(const RR& opt) { return static_cast<uint8_t>(opt.ttl >> 16); }
inline bool EdnsDnssecOk(const RR& opt) { return (opt.ttl & 0x8000) != 0; }
void SetEdnsVersion(RR& opt, uint8_t version);
void SetEdnsDnssecOk(RR& opt, bool on);

// Adds an OPT record to the message, or updates the first one (size and DO flag).
RR& SetEdns0(Msg& msg, uint16_t udp_size, bool dnssec_ok = false);

// The largest UDP reply the requester accepts: 512, or its OPT record's payload size when
// that is larger.
size_t MaxUdpPayload(const Msg& request);

// The option with this code in the OPT record, or nullptr.
const EdnsOption* FindEdnsOption(const RR& opt, uint16_t code);

// The client subnet option's contents. `address` always holds the whole address (4 bytes for
// family 1, 16 for family 2), with the bits beyond source_prefix zero.
struct ClientSubnet {
  uint16_t family = 1;
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  std::vector<uint8_t> address;

  // "1.2.3.0/24/0": address, source prefix length, scope prefix length.
  std::string ToText() const;
  bool operator==(const ClientSubnet&) const = default;
};

// A subnet from an address (4 or 16 bytes) and a prefix length; bits beyond it are cleared.
Result<ClientSubnet> MakeClientSubnet(std::span<const uint8_t> address, uint8_t prefix);

// Wire form: family, both prefix lengths, and the address cut to the bytes the source prefix
// covers. Fails on an unknown family or prefix lengths beyond the address.
Result<std::vector<uint8_t>> EncodeClientSubnet(const ClientSubnet& subnet);
// Reads the wire form; refuses unknown families, prefix lengths beyond the address, more
// address bytes than the source prefix covers and set bits beyond it.
Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> data);

// A copy of the message whose OPT record carries this client subnet: an existing client subnet
// option is replaced in place (its scope prefix length kept), otherwise one is appended; a
// message without an OPT record gets one (UDP payload size 512) at the end of its additional
// section. The message given is not changed.
Result<Msg> SetClientSubnet(const Msg& msg, const ClientSubnet& subnet);

}  // namespace kit::dns
