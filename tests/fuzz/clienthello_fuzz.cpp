// Fuzz target for the ClientHello readers: the parser and the fragmenter's server-name finder.
// Nothing may crash, and a name found must lie inside the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pelorix/common/ja3/ja3.h"
#include "pelorix/common/tlsfragment/fragment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)pelorix::common::ja3::Compute(in);
  if (auto n = pelorix::common::tlsfragment::IndexTLSServerName(in)) {
    if (n->Index > size || n->ServerName.size() > size - n->Index) std::abort();
  }
  return 0;
}
