// The protocol sniffers over arbitrary first bytes and packets: the first byte picks the
// sniffer; none may crash or read out of bounds. The QUIC sniffer is also fed a second packet
// with the same metadata, so fragments kept from the first take part.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pelorix/common/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = pelorix::common::sniff;
  using Sniff = kit::Status (*)(const s::Ctx&, s::Metadata&, s::Bytes);
  static constexpr Sniff kSniffers[] = {s::TLSClientHello,  s::HTTPHost,   s::StreamDomainNameQuery,
                                        s::BitTorrent,      s::SSH,        s::RDP,
                                        s::DomainNameQuery, s::UTP,        s::UDPTracker,
                                        s::STUNMessage,     s::DTLSRecord, s::NTP,
                                        s::QUICClientHello};
  if (size == 0) return 0;
  Sniff sniff = kSniffers[data[0] % std::size(kSniffers)];
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  s::Metadata md;
  (void)sniff(nullptr, md, in);
  if (sniff == s::QUICClientHello) (void)sniff(nullptr, md, in);
  return 0;
}
