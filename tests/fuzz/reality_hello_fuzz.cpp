// Fuzz target for the REALITY server's reading of a ClientHello: any input is refused or
// accepted without crashing. The first 32 bytes choose the server's private key.
#include <cstdint>
#include <cstring>

#include "pelorix/common/tls/reality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorix::common::tls;
  reality::ServerKeys keys;
  const size_t key = size < 32 ? size : 32;
  if (key) std::memcpy(keys.private_key.data(), data, key);
  keys.server_names = {"", "example.com"};
  keys.short_ids = {{}};
  keys.max_time_difference = std::chrono::minutes(1);
  (void)reality::AuthenticateHello({data + key, size - key}, keys,
                                   std::chrono::system_clock::now());
  return 0;
}
