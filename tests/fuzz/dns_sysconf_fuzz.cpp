// Reads arbitrary text as a hosts file and as a resolver configuration, and expands names with
// the resulting search list. Every name read back is canonical and every candidate name fits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pelorix/dns/transport/hosts.h"
#include "pelorix/dns/transport/local.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace t = pelorix::dns::transport;
  for (const auto& [name, addresses] : t::hosts::ParseHosts(text)) {
    if (name.empty() || name.back() != '.' || addresses.empty() ||
        t::hosts::CanonicalName(name) != name) {
      std::fprintf(stderr, "bad hosts entry: %s\n", name.c_str());
      std::abort();
    }
  }
  auto config = t::local::ParseResolvConf(text, "host.example");
  if (config.servers.empty() || config.servers.size() > 3 || config.search.size() > 7 ||
      config.ndots < 0 || config.attempts < 1) {
    std::fprintf(stderr, "bad resolver configuration\n");
    std::abort();
  }
  auto first_line = text.substr(0, text.find('\n'));
  for (const auto& candidate : t::local::NameList(config, first_line)) {
    if (candidate.size() > 254 || candidate.empty() || candidate.back() != '.') {
      std::fprintf(stderr, "bad candidate: %s\n", candidate.c_str());
      std::abort();
    }
  }
  return 0;
}
