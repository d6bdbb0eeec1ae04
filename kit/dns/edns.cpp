/*
 * Builds and edits OPT records and converts the client subnet option between its struct, wire and
 * text forms. The record's class carries the UDP size and its TTL carries the version and DNSSEC
 * flag, so the setters change only their own bits. MakeClientSubnet clears address bits past the
 * prefix; encoding goes through it, and decoding refuses input with such bits set. SetClientSubnet
 * combines these steps on a copy of the message.
 */
#include "kit/dns/edns.h"

#include <algorithm>

#include "kit/base/bytes.h"
#include "kit/dns/internal/textutil.h"

namespace kit::dns {
namespace {

// Zero marks an unknown family, and the encoder and decoder both turn it into an error.
size_t AddressLength(uint16_t family) { return family == 1 ? 4 : family == 2 ? 16 : 0; }

}  // namespace

RR MakeOpt(uint16_t udp_size, bool dnssec_ok) {
  RR rr;
  rr.name = ".";
  rr.type = kTypeOPT;
  rr.cls = udp_size;
  rr.ttl = dnssec_ok ? 0x8000 : 0;
  rr.data = RdataOPT{};
  return rr;
}

void SetEdnsVersion(RR& opt, uint8_t version) {
  // Clears bits 16 to 23 and puts the version there; version 1 on a TTL of 0x8000 gives 0x18000.
  opt.ttl = (opt.ttl & 0xFF00FFFF) | (static_cast<uint32_t>(version) << 16);
}

void SetEdnsDnssecOk(RR& opt, bool on) { opt.ttl = on ? (opt.ttl | 0x8000) : (opt.ttl & ~0x8000u); }

// An existing record keeps its version and options. The reference points into `msg`, so it must
// not outlive it.
RR& SetEdns0(Msg& msg, uint16_t udp_size, bool dnssec_ok) {
  if (RR* opt = msg.Opt()) {
    opt->cls = udp_size;
    SetEdnsDnssecOk(*opt, dnssec_ok);
    return *opt;
  }
  msg.extra.push_back(MakeOpt(udp_size, dnssec_ok));
  return msg.extra.back();
}

size_t MaxUdpPayload(const Msg& request) {
  const RR* opt = request.Opt();
  if (opt && EdnsUdpSize(*opt) > kMinUdpSize) return EdnsUdpSize(*opt);
  return kMinUdpSize;
}

// Returns the first match as a pointer into `opt`, valid only while that option stays in place. A
// record holding other data gives nullptr.
const EdnsOption* FindEdnsOption(const RR& opt, uint16_t code) {
  const auto* d = opt.As<RdataOPT>();
  if (!d) return nullptr;
  for (const auto& o : d->options) {
    if (o.code == code) return &o;
  }
  return nullptr;
}

std::string ClientSubnet::ToText() const {
  std::string addr;
  if (family == 1 && address.size() == 4) {
    addr = internal::FormatIPv4(std::span<const uint8_t, 4>(address.data(), 4));
  } else if (family == 2 && address.size() == 16) {
    addr = internal::FormatIPv6(std::span<const uint8_t, 16>(address.data(), 16));
  } else {
    // A family and address length that do not fit together are still printable, as the family
    // number and raw hex.
    addr = "family" + std::to_string(family) + ":" + internal::HexEncode(address);
  }
  return addr + "/" + std::to_string(source_prefix) + "/" + std::to_string(scope_prefix);
}

Result<ClientSubnet> MakeClientSubnet(std::span<const uint8_t> address, uint8_t prefix) {
  ClientSubnet s;
  if (address.size() == 4) {
    s.family = 1;
  } else if (address.size() == 16) {
    s.family = 2;
  } else {
    return Fail(Errorf("client subnet: address of {} bytes", address.size()));
  }
  if (prefix > address.size() * 8) {
    return Fail(Errorf("client subnet: prefix length {} beyond the address", prefix));
  }
  s.source_prefix = prefix;
  s.address.assign(address.begin(), address.end());
  for (size_t bit = prefix; bit < s.address.size() * 8; ++bit) {
    s.address[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return s;
}

Result<std::vector<uint8_t>> EncodeClientSubnet(const ClientSubnet& s) {
  const size_t len = AddressLength(s.family);
  if (len == 0) return Fail(Errorf("client subnet: unknown address family {}", s.family));
  if (s.source_prefix > len * 8 || s.scope_prefix > len * 8) {
    return Fail("client subnet: prefix length beyond the address");
  }
  // MakeClientSubnet below infers the family from the address size, so a mismatch has to be caught
  // here.
  if (s.address.size() != len) {
    return Fail(Errorf("client subnet: family {} needs a {}-byte address", s.family, len));
  }
  // The address is cut to the bytes the source prefix covers, bits beyond it cleared.
  KIT_ASSIGN_OR_RETURN(auto masked, MakeClientSubnet(s.address, s.source_prefix));
  std::vector<uint8_t> out;
  AppendU16BE(out, s.family);
  out.push_back(s.source_prefix);
  out.push_back(s.scope_prefix);
  // Rounds up to whole bytes: prefix 20 sends 3 bytes, prefix 0 sends none.
  size_t n = (s.source_prefix + 7) / 8;
  out.insert(out.end(), masked.address.begin(), masked.address.begin() + n);
  return out;
}

Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> data) {
  if (data.size() < 4) return Fail(Wrapf(ErrShortRead, "client subnet"));
  ClientSubnet s;
  s.family = GetU16BE(data.data());
  s.source_prefix = data[2];
  s.scope_prefix = data[3];
  const size_t len = AddressLength(s.family);
  if (len == 0) return Fail(Errorf("client subnet: unknown address family {}", s.family));
  if (s.source_prefix > len * 8 || s.scope_prefix > len * 8) {
    return Fail("client subnet: prefix length beyond the address");
  }
  const size_t n = data.size() - 4;
  // The count must match exactly, so too few bytes are refused as well as too many. This also
  // keeps the copy below within the address.
  if (n != (s.source_prefix + 7u) / 8) {
    return Fail(
        Errorf("client subnet: {} address bytes for source prefix length {}", n, s.source_prefix));
  }
  s.address.assign(len, 0);
  std::copy(data.begin() + 4, data.end(), s.address.begin());
  if (s.source_prefix % 8 != 0) {
    // Prefix 23 gives the mask 0x01 for the third byte. A prefix that is not a multiple of 8
    // covers at least one byte, so n - 1 is valid.
    uint8_t mask = static_cast<uint8_t>(0xFF >> (s.source_prefix % 8));
    if (s.address[n - 1] & mask) return Fail("client subnet: address bits set beyond the prefix");
  }
  return s;
}

Result<Msg> SetClientSubnet(const Msg& msg, const ClientSubnet& subnet) {
  ClientSubnet s = subnet;
  Msg out = msg;
  RR* opt = out.Opt();
  if (!opt) {
    out.extra.push_back(MakeOpt(kMinUdpSize));
    // Taken after the append, so it points at the stored record.
    opt = &out.extra.back();
  }
  auto* d = opt->As<RdataOPT>();
  if (!d) {
    opt->data = RdataOPT{};
    d = opt->As<RdataOPT>();
  }
  for (auto& o : d->options) {
    if (o.code != kEdnsClientSubnet) continue;
    // The scope prefix length belongs to the server's answer and is left as it was.
    s.scope_prefix = 0;
    // An old option that does not decode leaves the scope at 0.
    if (auto old = DecodeClientSubnet(o.data)) s.scope_prefix = old->scope_prefix;
    // The family may change: a scope of 56 kept from an IPv6 option would make encoding an IPv4
    // subnet fail, so it falls back to 0.
    if (s.scope_prefix > AddressLength(s.family) * 8) s.scope_prefix = 0;
    KIT_ASSIGN_OR_RETURN(o.data, EncodeClientSubnet(s));
    return out;
  }
  // A new option starts with scope 0, whatever the caller's subnet holds.
  s.scope_prefix = 0;
  KIT_ASSIGN_OR_RETURN(auto data, EncodeClientSubnet(s));
  d->options.push_back(EdnsOption{kEdnsClientSubnet, std::move(data)});
  return out;
}

}  // namespace kit::dns
