// The server's half of REALITY that decides who is a REALITY client.
#include <openssl/crypto.h>

#include "pelorix/common/tls/reality.h"

namespace pelorix::common::tls::reality {
namespace {

struct Reader {
  std::span<const uint8_t> b;
  bool ok = true;
  size_t N(size_t n) {
    if (!ok || b.size() < n) {
      ok = false;
      return 0;
    }
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[i];
    b = b.subspan(n);
    return v;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (!ok || b.size() < n) {
      ok = false;
      return {};
    }
    auto v = b.first(n);
    b = b.subspan(n);
    return v;
  }
  std::span<const uint8_t> Vec(size_t len_bytes) { return Take(N(len_bytes)); }
};

}  // namespace

kit::Result<Authenticated> AuthenticateHello(std::span<const uint8_t> hello, const ServerKeys& keys,
                                             std::chrono::system_clock::time_point now) {
  Reader r{hello};
  if (r.N(1) != 1) return kit::Fail("reality: not a ClientHello");
  const size_t body_len = r.N(3);
  if (!r.ok || body_len != r.b.size()) return kit::Fail("reality: bad ClientHello length");
  r.N(2);
  auto random = r.Take(32);
  auto session_id = r.Vec(1);
  r.Vec(2);  // cipher suites
  r.Vec(1);  // compression methods
  Reader exts{r.Vec(2)};
  if (!r.ok || !r.b.empty()) return kit::Fail("reality: malformed ClientHello");
  if (session_id.size() != 32) return kit::Fail("reality: session id is not 32 bytes");
  bool tls13 = false, have_name = false;
  std::string server_name;
  std::span<const uint8_t> share;
  while (exts.ok && !exts.b.empty()) {
    const size_t type = exts.N(2);
    Reader e{exts.Vec(2)};
    if (!exts.ok) break;
    if (type == 0) {  // server_name
      Reader list{e.Vec(2)};
      if (list.N(1) != 0) return kit::Fail("reality: unsupported server name type");
      auto name = list.Vec(2);
      if (!list.ok || !e.ok) return kit::Fail("reality: malformed server name");
      server_name.assign(name.begin(), name.end());
      have_name = true;
    } else if (type == 43) {  // supported_versions
      Reader list{e.Vec(1)};
      while (list.ok && !list.b.empty()) {
        if (list.N(2) == 0x0304) tls13 = true;
      }
    } else if (type == 51) {  // key_share
      Reader list{e.Vec(2)};
      while (list.ok && !list.b.empty()) {
        const size_t group = list.N(2);
        auto key = list.Vec(2);
        if (list.ok && group == 0x001d && key.size() == 32 && share.empty()) share = key;
      }
      if (!list.ok) return kit::Fail("reality: malformed key share");
    }
  }
  if (!exts.ok) return kit::Fail("reality: malformed extensions");
  if (!tls13) return kit::Fail("reality: TLS 1.3 not offered");
  if (!keys.server_names.count(have_name ? server_name : std::string())) {
    return kit::Fail("reality: server name not accepted");
  }
  if (share.empty()) return kit::Fail("reality: no X25519 key share");
  Authenticated out;
  KIT_ASSIGN_OR_RETURN(out.auth_key, AuthKey(keys.private_key, share, random));
  std::vector<uint8_t> zeroed(hello.begin(), hello.end());
  const size_t at = static_cast<size_t>(session_id.data() - hello.data());
  std::fill(zeroed.begin() + static_cast<long>(at), zeroed.begin() + static_cast<long>(at + 32), 0);
  auto plain = OpenSessionId(out.auth_key, random, session_id, zeroed);
  if (!plain) return kit::Fail("reality: session id does not open");
  std::copy(plain->begin(), plain->begin() + 3, out.client_version.begin());
  const uint32_t secs = static_cast<uint32_t>((*plain)[4]) << 24 | (*plain)[5] << 16 |
                        (*plain)[6] << 8 | (*plain)[7];
  out.client_time = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  std::copy(plain->begin() + 8, plain->end(), out.short_id.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (keys.max_time_difference.count() > 0) {
    const auto diff = out.client_time > now ? out.client_time - now : now - out.client_time;
    if (diff > keys.max_time_difference) return kit::Fail("reality: client time out of range");
  }
  if (!keys.short_ids.count(out.short_id)) return kit::Fail("reality: short id not accepted");
  out.server_name = std::move(server_name);
  return out;
}

}  // namespace pelorix::common::tls::reality
