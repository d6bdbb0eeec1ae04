// The mKCP transport as an outbound of the platform instance: every connection is an mKCP
// stream over a packet socket its detour outbound opens towards the server. A proxy outbound
// reaches its server through this one (and puts TLS, when asked, over the stream).
#pragma once

#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/types.h"
#include "sidecar/translate.h"

namespace sidecar {

struct KCPOptions {
  std::string detour;  // the outbound whose packet socket carries the stream
  int mtu = 1350;
  int tti = 50;
  int uplink_capacity = 5;     // MiB/s
  int downlink_capacity = 20;  // MiB/s
  bool congestion = false;
  int read_buffer_size = 2;   // MiB
  int write_buffer_size = 2;  // MiB
  std::string header;         // the header disguise; empty: "none"
  std::string seed;
};

// Registers kKCPType (translate.h).
void RegisterKCP(pelorix::adapter::outbound::Registry& registry);

}  // namespace sidecar

namespace pelorix::option {
PELORIX_OPTION_RECORD_DECL(sidecar::KCPOptions);
}  // namespace pelorix::option
