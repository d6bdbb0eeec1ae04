/*
 * Answers each connection on the inner or the outer ClientHello, depending on whether one of the
 * keys opens it. AcceptLoop spawns one Serve per connection. Serve reads the raw hello itself,
 * picks the matching configuration, and hands the chosen hello with any leftover bytes to
 * ServerHandshake. Results collect in State, which the coroutines share with the EchServer object,
 * so a connection still running can outlive that object. EchConfig and EchConfigList build the
 * wire bytes that describe a key.
 */
#include "tests/support/ech_server.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/crypto/hpke.h"
#include "kit/net/tcp.h"
#include "kit/tls/client.h"
#include "kit/tls/ech.h"
#include "kit/tls/hello.h"

namespace qv::testing {

using Bytes = std::vector<uint8_t>;
using kit::async::Task;

// mu guards outcomes. Start fills in options and listener before it spawns the accept loop.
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

// Big-endian, low 16 bits only: 0xfe0d becomes fe 0d.
void Put16(Bytes& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// Reads handshake records until one whole ClientHello message is here; bytes after it are
// returned in `rest`.
Task<kit::Result<Bytes>> ReadHello(kit::net::Conn& conn, Bytes& rest) {
  // in holds raw record bytes, hs the payloads without record headers, since one hello may span
  // several records.
  Bytes in, hs;
  std::array<std::byte, 4096> buf;
  for (;;) {
    // A record header is five bytes with the length in the last two: 16 03 01 02 00 means 512
    // bytes follow, so 517 are needed. The first size test keeps in[3] and in[4] in range.
    while (in.size() >= 5 && in.size() >= 5u + (in[3] << 8 | in[4])) {
      if (in[0] != 22) co_return kit::Fail("not a handshake record");
      const size_t len = in[3] << 8 | in[4];
      hs.insert(hs.end(), in.begin() + 5, in.begin() + 5 + static_cast<long>(len));
      in.erase(in.begin(), in.begin() + 5 + static_cast<long>(len));
      // The message has its own header, a type and a three-byte length: 01 00 01 fc announces 508
      // bytes, 512 in all.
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
  std::vector<kit::tls::EchServerKey> keys;
  for (const auto& k : o.keys) keys.push_back({k.config, k.private_key});
  KIT_ASSIGN_OR_RETURN(kit::tls::EchOpened opened, kit::tls::OpenEch(keys, outer));
  return std::move(opened.inner_message);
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
    // Copied because the options' configuration is const and shared by all connections, while the
    // ECH fields are set for this one.
    config = std::make_shared<kit::tls::ServerConfig>(*state->options.inner);
    config->ech_accept = true;
  } else {
    config = std::make_shared<kit::tls::ServerConfig>(*state->options.outer);
    config->ech_retry_configs = state->options.retry_configs;
  }
  // The handshake must run on the hello being answered: the inner one when it opened, else the
  // outer one as received.
  Bytes chosen = inner ? std::move(*inner) : std::move(*hello);
  auto tls =
      co_await kit::tls::ServerHandshake(ctx, raw, std::move(chosen), std::move(rest), config);
  if (!tls) {
    state->Add(tls.error().Message());
    co_return;
  }
  const kit::tls::ConnectionState* cs = kit::tls::StateOf(**tls);
  std::string line = "rejected";
  if (inner) line = "accepted " + (cs ? cs->server_name : std::string());
  // Recorded before the reply is written, so a client that has read its line already finds the
  // outcome listed.
  state->Add(line);
  line += "\n";
  (void)co_await (*tls)->Write(std::as_bytes(std::span(line)));
  (void)(*tls)->CloseWrite();
  std::array<std::byte, 256> buf;
  // Waits for the client to finish; closing with its data unread could reset the connection and
  // lose the reply.
  while (co_await (*tls)->Read(buf)) {
  }
  (*tls)->Close();
}

Task<void> AcceptLoop(std::shared_ptr<EchServer::State> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto conn = co_await state->listener->Accept();
    // Closing the listener in the destructor makes Accept fail, which ends this loop.
    if (!conn) co_return;
    kit::async::Spawn(ex, Serve(state, std::move(*conn)));
  }
}

}  // namespace

kit::Result<std::unique_ptr<EchServer>> EchServer::Start(Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  auto ex = kit::async::Runtime::Global().NextExecutor();
  KIT_ASSIGN_OR_RETURN(
      state->listener,
      kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
  kit::async::Spawn(ex, AcceptLoop(state));
  auto server = std::unique_ptr<EchServer>(new EchServer());
  server->state_ = std::move(state);
  return server;
}

EchServer::~EchServer() { state_->listener->Close(); }

uint16_t EchServer::Port() const { return state_->listener->Addr().Port(); }

// Returns a copy, as running connections may still append.
std::vector<std::string> EchServer::Outcomes() const {
  std::lock_guard lock(state_->mu);
  return state_->outcomes;
}

// The contents are built first because their length precedes them. With a 32-byte key and the name
// "public.example" (14 bytes) they take 61 bytes, and the whole config 65.
Bytes EchConfig(uint8_t config_id, const Bytes& public_key, const std::string& public_name) {
  Bytes c = {config_id};
  Put16(c, kit::crypto::hpke::kKemX25519HkdfSha256);
  Put16(c, public_key.size());
  c.insert(c.end(), public_key.begin(), public_key.end());
  // Byte length of the cipher suite list: one pair of two-byte ids.
  Put16(c, 4);
  Put16(c, kit::crypto::hpke::kKdfHkdfSha256);
  Put16(c, kit::crypto::hpke::kAeadAes128Gcm);
  c.push_back(0);  // maximum_name_length
  // The length has a single byte, so the name must not exceed 255 bytes.
  c.push_back(static_cast<uint8_t>(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  Put16(c, 0);  // no extensions
  Bytes out;
  Put16(out, 0xfe0d);
  Put16(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// The prefix counts bytes, not configs: two configs of 65 bytes give 130 (00 82), and an empty
// list is just 00 00.
Bytes EchConfigList(const std::vector<Bytes>& configs) {
  Bytes all;
  for (const auto& c : configs) all.insert(all.end(), c.begin(), c.end());
  Bytes out;
  Put16(out, all.size());
  out.insert(out.end(), all.begin(), all.end());
  return out;
}

}  // namespace qv::testing
