// The request parsers of the local proxy inbounds: SOCKS4/4a, SOCKS5 (greeting, user name and
// password, request, UDP header), UDP-over-TCP request headers and HTTP heads and targets. The
// first byte picks the parser; none may crash or read out of bounds on any input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelorix/common/httpproxy/request.h"
#include "pelorix/common/socks/socks.h"
#include "pelorix/common/uot/uot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace socks = pelorix::common::socks;
  namespace hp = pelorix::common::httpproxy;
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: {
      socks::Socks4Request r;
      (void)socks::ParseSocks4Request(in, r);
      break;
    }
    case 1: {
      std::vector<uint8_t> methods;
      (void)socks::ParseSocks5Greeting(in, methods);
      std::string u, p;
      (void)socks::ParseSocks5UserPass(in, u, p);
      break;
    }
    case 2: {
      socks::Socks5Request r;
      if (auto n = socks::ParseSocks5Request(in, r); n && *n > 0) {
        (void)socks::EncodeSocks5Request(r);
      }
      break;
    }
    case 3: {
      socks::Socksaddr a;
      (void)socks::ParseUDPHeader(in, a);
      break;
    }
    case 4: {
      pelorix::common::uot::Request r;
      (void)pelorix::common::uot::ParseRequest(in, r);
      break;
    }
    case 5: {
      hp::RequestHead h;
      if (auto n = hp::ParseRequestHead(in, h); n && *n > 0) {
        (void)hp::WriteRequestHead(h);
        (void)hp::ParseTarget(h.target, h.method == "CONNECT");
      }
      break;
    }
    case 6: {
      hp::ResponseHead h;
      (void)hp::ParseResponseHead(in, h);
      uint64_t chunk = 0;
      (void)hp::ParseChunkSize(in, chunk);
      break;
    }
    default: {
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      (void)hp::ParseTarget(text, false);
      (void)hp::ParseTarget(text, true);
    }
  }
  return 0;
}
