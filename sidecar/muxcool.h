// Mux.Cool for the sidecar's proxy outbounds with "mux" enabled: the TCP connections of one
// network loop share a few streams that the proxy outbound opens to "v1.mux.cool", each stream
// carrying up to `concurrency` sessions as Mux.Cool frames. UDP goes through the proxy
// outbound itself, whose packets already travel as XUDP (Mux.Cool frames with addresses).
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/types.h"
#include "sidecar/translate.h"

namespace sidecar {

struct MuxCoolOptions {
  std::string outbound;  // the proxy outbound that opens the streams
  int concurrency = 0;   // sessions per stream; 0: 8
};

// Registers kMuxCoolType (translate.h).
void RegisterMuxCool(pelorix::adapter::outbound::Registry& registry);

}  // namespace sidecar

namespace pelorix::option {
PELORIX_OPTION_RECORD_DECL(sidecar::MuxCoolOptions);
}  // namespace pelorix::option
