// The control API's request decoding over arbitrary requests: the first line is the method and
// the target, then header lines up to an empty line, then the body. Routing, the origin and
// secret checks, query numbers, bodies and connection identifiers must never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pelorix/experimental/clashapi/request.h"
#include "pelorix/experimental/clashapi/trafficontrol/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = pelorix::experimental::clashapi;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&]() {
    size_t n = in.find('\n');
    std::string_view l = in.substr(0, n);
    in = n == std::string_view::npos ? std::string_view() : in.substr(n + 1);
    return l;
  };
  c::Request req;
  std::string_view first = line();
  size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  if (sp != std::string_view::npos) req.target = std::string(first.substr(sp + 1));
  for (std::string_view h = line(); !h.empty(); h = line()) {
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.header[name] = std::string(value);
  }
  req.body = std::string(in);

  for (bool ui : {false, true}) {
    auto m = c::MatchRoute(req.method, req.target, ui);
    c::AccessPolicy policy{"s3cret", {"*.example", "http://a.test"}, true};
    (void)c::CheckOrigin(req, policy);
    (void)c::Authorized(req, m.query, policy.secret);
    (void)c::ParseInteger(m.query.Get("timeout"), INT16_MIN, INT16_MAX);
    (void)c::ParseInteger(m.query.Get("interval"), INT64_MIN, INT64_MAX);
    (void)pelorix::experimental::clashapi::trafficontrol::ParseUUID(m.name);
  }
  (void)c::DecodeUpdateProxy(req.body);
  (void)c::DecodeConfigPatch(req.body);
  return 0;
}
