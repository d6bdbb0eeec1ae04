// Fuzz target for the REALITY server's reading of a client's first bytes: the records are
// gathered into a ClientHello, which is then authenticated and parsed the way the server's own
// handshake parses it; any input is refused or accepted without crashing. The first 32 bytes
// choose the server's private key.
#include <cstdint>
#include <cstring>

#include "kit/tls/hello.h"
#include "pelorix/common/tls/reality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorix::common::tls;
  reality::ServerKeys keys;
  const size_t key = size < 32 ? size : 32;
  if (key) std::memcpy(keys.private_key.data(), data, key);
  keys.server_names = {"", "example.com"};
  keys.short_ids = {{}};
  keys.max_time_difference = std::chrono::minutes(1);
  const std::span<const uint8_t> input(data + key, size - key);
  // The bytes as records, and as a bare handshake message.
  auto scan = reality::ScanClientHello(input);
  if (scan.state == reality::HelloScan::kDone) {
    if (scan.consumed > input.size() || scan.hello.size() < 4) __builtin_trap();
    (void)reality::AuthenticateHello(scan.hello, keys, std::chrono::system_clock::now());
    (void)kit::tls::ParseClientHello(scan.hello);
  }
  (void)reality::AuthenticateHello(input, keys, std::chrono::system_clock::now());
  if (auto hello = kit::tls::ParseClientHello(input)) {
    // What parses marshals back to the same bytes (an empty extension block is left out).
    if (!hello->extensions.empty() &&
        hello->Marshal() != std::vector<uint8_t>(input.begin(), input.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
