#include "tests/support/ech_server.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/crypto/hpke.h"
#include "kit/net/tcp.h"
#include "kit/tls/client.h"
#include "kit/tls/hello.h"

namespace qv::testing {

using Bytes = std::vector<uint8_t>;
using kit::async::Task;

struct EchServer::State {
  Options options;
  kit::net::TcpListenerPtr listener;
  mutable std::mutex mu;
  std::vector<std::string> outcomes;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(s));
  }
};

namespace {

constexpr uint16_t kEchExtension = 0xfe0d;
constexpr uint16_t kOuterExtensions = 0xfd00;

struct In {
  std::span<const uint8_t> b;
  bool ok = true;
  size_t N(size_t n) {
    if (!ok || b.size() < n) return ok = false, 0;
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[i];
    b = b.subspan(n);
    return v;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (!ok || b.size() < n) return ok = false, std::span<const uint8_t>();
    auto v = b.first(n);
    b = b.subspan(n);
    return v;
  }
  std::span<const uint8_t> Vec(size_t len_bytes) { return Take(N(len_bytes)); }
};

void Put16(Bytes& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// Reads handshake records until one whole ClientHello message is here; bytes after it are
// returned in `rest`.
Task<kit::Result<Bytes>> ReadHello(kit::net::Conn& conn, Bytes& rest) {
  Bytes in, hs;
  std::array<std::byte, 4096> buf;
  for (;;) {
    while (in.size() >= 5 && in.size() >= 5u + (in[3] << 8 | in[4])) {
      if (in[0] != 22) co_return kit::Fail("not a handshake record");
      const size_t len = in[3] << 8 | in[4];
      hs.insert(hs.end(), in.begin() + 5, in.begin() + 5 + static_cast<long>(len));
      in.erase(in.begin(), in.begin() + 5 + static_cast<long>(len));
      if (hs.size() >= 4 && hs.size() >= 4u + (hs[1] << 16 | hs[2] << 8 | hs[3])) {
        rest = std::move(in);
        co_return hs;
      }
    }
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn.Read(buf));
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    in.insert(in.end(), p, p + n);
  }
}

// The inner hello from the outer one, or an error when it cannot be opened.
kit::Result<Bytes> OpenInner(const EchServer::Options& o, const kit::tls::ClientHello& outer) {
  const kit::tls::Extension* e = outer.Find(kEchExtension);
  if (!e) return kit::Fail("no encrypted_client_hello");
  In r{e->data};
  if (r.N(1) != 0) return kit::Fail("not an outer encrypted_client_hello");
  const auto kdf = static_cast<uint16_t>(r.N(2));
  const auto aead = static_cast<uint16_t>(r.N(2));
  const auto config_id = static_cast<uint8_t>(r.N(1));
  auto enc = r.Vec(2);
  auto payload = r.Vec(2);
  if (!r.ok || !r.b.empty()) return kit::Fail("malformed encrypted_client_hello");
  const EchServer::Key* key = nullptr;
  for (const auto& k : o.keys) {
    // ECHConfig: version(2) length(2) config_id(1) ...
    if (k.config.size() > 4 && k.config[4] == config_id) key = &k;
  }
  if (!key) return kit::Fail("unknown config id");
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), key->config.begin(), key->config.end());
  KIT_ASSIGN_OR_RETURN(auto rctx, kit::crypto::hpke::SetupBaseR(
                                      {kit::crypto::hpke::kKemX25519HkdfSha256, kdf, aead},
                                      Bytes(enc.begin(), enc.end()), key->private_key, info));
  // The additional data: the outer hello's body with the payload zeroed.
  kit::tls::ClientHello zeroed = outer;
  auto& ze = zeroed.Find(kEchExtension)->data;
  std::fill(ze.end() - static_cast<long>(payload.size()), ze.end(), 0);
  Bytes aad = zeroed.Marshal();
  aad.erase(aad.begin(), aad.begin() + 4);
  KIT_ASSIGN_OR_RETURN(Bytes encoded, rctx.Open(aad, Bytes(payload.begin(), payload.end())));

  // EncodedClientHelloInner: the hello body with an empty session id, then zero padding.
  In b{encoded};
  b.Take(2 + 32);
  if (b.N(1) != 0) return kit::Fail("inner session id not empty");
  b.Vec(2);
  b.Vec(1);
  b.Vec(2);
  if (!b.ok) return kit::Fail("malformed inner hello");
  for (uint8_t pad : b.b) {
    if (pad) return kit::Fail("inner hello padding not zero");
  }
  Bytes body(encoded.begin(), encoded.end() - static_cast<long>(b.b.size()));
  Bytes message = {1, static_cast<uint8_t>(body.size() >> 16),
                   static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  KIT_ASSIGN_OR_RETURN(kit::tls::ClientHello inner, kit::tls::ParseClientHello(message));
  inner.session_id = outer.session_id;
  std::vector<kit::tls::Extension> expanded;
  for (const auto& x : inner.extensions) {
    if (x.type != kOuterExtensions) {
      expanded.push_back(x);
      continue;
    }
    In list{x.data};
    In types{list.Vec(1)};
    while (types.ok && !types.b.empty()) {
      const auto type = static_cast<uint16_t>(types.N(2));
      const kit::tls::Extension* from = outer.Find(type);
      if (!from || type == kEchExtension) return kit::Fail("bad ech_outer_extensions");
      expanded.push_back(*from);
    }
  }
  inner.extensions = std::move(expanded);
  const kit::tls::Extension* mark = inner.Find(kEchExtension);
  if (!mark || mark->data != Bytes{1}) return kit::Fail("inner hello not marked inner");
  return inner.Marshal();
}

Task<void> Serve(std::shared_ptr<EchServer::State> state, kit::net::ConnPtr raw) {
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(10));
  Bytes rest;
  auto hello = co_await ReadHello(*raw, rest);
  if (!hello) {
    state->Add(hello.error().Message());
    raw->Close();
    co_return;
  }
  auto outer = kit::tls::ParseClientHello(*hello);
  if (!outer) {
    state->Add(outer.error().Message());
    raw->Close();
    co_return;
  }
  auto inner = OpenInner(state->options, *outer);
  std::shared_ptr<kit::tls::ServerConfig> config;
  if (inner) {
    config = std::make_shared<kit::tls::ServerConfig>(*state->options.inner);
    config->ech_accept = true;
  } else {
    config = std::make_shared<kit::tls::ServerConfig>(*state->options.outer);
    config->ech_retry_configs = state->options.retry_configs;
  }
  Bytes chosen = inner ? std::move(*inner) : std::move(*hello);
  auto tls = co_await kit::tls::ServerHandshake(ctx, raw, std::move(chosen), std::move(rest), config);
  if (!tls) {
    state->Add(tls.error().Message());
    co_return;
  }
  const kit::tls::ConnectionState* cs = kit::tls::StateOf(**tls);
  std::string line = "rejected";
  if (inner) line = "accepted " + (cs ? cs->server_name : std::string());
  state->Add(line);
  line += "\n";
  (void)co_await (*tls)->Write(std::as_bytes(std::span(line)));
  (void)(*tls)->CloseWrite();
  std::array<std::byte, 256> buf;
  while (co_await (*tls)->Read(buf)) {
  }
  (*tls)->Close();
}

Task<void> AcceptLoop(std::shared_ptr<EchServer::State> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto conn = co_await state->listener->Accept();
    if (!conn) co_return;
    kit::async::Spawn(ex, Serve(state, std::move(*conn)));
  }
}

}  // namespace

kit::Result<std::unique_ptr<EchServer>> EchServer::Start(Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  auto ex = kit::async::Runtime::Global().NextExecutor();
  KIT_ASSIGN_OR_RETURN(state->listener,
                       kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
  kit::async::Spawn(ex, AcceptLoop(state));
  auto server = std::unique_ptr<EchServer>(new EchServer());
  server->state_ = std::move(state);
  return server;
}

EchServer::~EchServer() { state_->listener->Close(); }

uint16_t EchServer::Port() const { return state_->listener->Addr().Port(); }

std::vector<std::string> EchServer::Outcomes() const {
  std::lock_guard lock(state_->mu);
  return state_->outcomes;
}

Bytes EchConfig(uint8_t config_id, const Bytes& public_key, const std::string& public_name) {
  Bytes c = {config_id};
  Put16(c, kit::crypto::hpke::kKemX25519HkdfSha256);
  Put16(c, public_key.size());
  c.insert(c.end(), public_key.begin(), public_key.end());
  Put16(c, 4);
  Put16(c, kit::crypto::hpke::kKdfHkdfSha256);
  Put16(c, kit::crypto::hpke::kAeadAes128Gcm);
  c.push_back(0);  // maximum_name_length
  c.push_back(static_cast<uint8_t>(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  Put16(c, 0);  // no extensions
  Bytes out;
  Put16(out, 0xfe0d);
  Put16(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes EchConfigList(const std::vector<Bytes>& configs) {
  Bytes all;
  for (const auto& c : configs) all.insert(all.end(), c.begin(), c.end());
  Bytes out;
  Put16(out, all.size());
  out.insert(out.end(), all.begin(), all.end());
  return out;
}

}  // namespace qv::testing
