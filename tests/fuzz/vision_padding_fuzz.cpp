// Vision blocks as a server would send them, cut anywhere, and wire addresses in both forms:
// any input unpads or passes through, and parses or fails cleanly.
#include "kit/net/addr_wire.h"
#include "pelorix/common/vmess/vision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace v = pelorix::common::vmess;
  v::Bytes16 user{};
  user[0] = 0x5a;
  v::VisionUnpadder unpad(user);
  std::string out;
  // Pieces whose sizes come from the first byte.
  const size_t piece = 1 + data[0] % 64;
  auto in = std::as_bytes(std::span(data + 1, size - 1));
  while (!in.empty()) {
    const size_t n = std::min(piece, in.size());
    unpad.Feed(in.first(n), out);
    in = in.subspan(n);
  }
  (void)unpad.WithinBlocks();
  kit::net::Socksaddr a;
  (void)kit::net::ParseAddress(std::as_bytes(std::span(data, size)), kit::net::kSocksAddress, a);
  (void)kit::net::ParseAddress(std::as_bytes(std::span(data, size)), kit::net::kVMessAddress, a);
  return 0;
}
