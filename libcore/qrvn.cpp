#include "libcore/qrvn.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/json/json.h"
#include "kit/os/protect.h"
#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "kit/url/url.h"
#include "qrvn/handshake.h"
#include "qrvn/quic/client/client.h"
#include "qrvn/quic/identity.h"
#include "qrvn/v2/client.h"
#include "qrvn/v3/client.h"

namespace libcore {

using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using json = nlohmann::json;

namespace {

// How long a start waits past its limit for the client to report its own set-up error.
constexpr auto kStartBackstop = std::chrono::seconds(5);

// The context of the start this thread makes (QrvnStartScope); null outside any.
thread_local kit::async::ContextPtr t_start_scope;

std::mutex g_factories_mu;
std::map<std::string, QrvnClientFactory>& Factories() {
  static auto* m = new std::map<std::string, QrvnClientFactory>;
  return *m;
}

std::string HostPort(const std::string& host, int32_t port) {
  const std::string p = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

// Go's %q for the texts that reach it here.
std::string Quote(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member for `key`: an exact match, else the first that matches without regard to case.
const json* Member(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Status ReadString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail(kit::Errorf("cannot unmarshal {} into field qrvnSpec.{} of type string",
                            v->type_name(), key));
  }
  out = v->get<std::string>();
  return Ok();
}

Status ReadInt32(const json& obj, std::string_view key, int32_t& out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return Ok();
  const auto bad = [&] {
    return Fail(kit::Errorf("cannot unmarshal {} into field qrvnSpec.{} of type int32",
                            v->is_number() ? "number " + v->dump() : std::string(v->type_name()),
                            key));
  };
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return bad();
    } else {
      const int64_t n = v->get<int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) return bad();
    }
    out = static_cast<int32_t>(v->get<int64_t>());
    return Ok();
  }
  return bad();
}

}  // namespace

Error QrvnRuntime::ConnectError(const Error& err) {
  // The server's identity first: a refused certificate may also carry the rejection of the
  // authentication, and the user must be told the server, not the device, is at fault.
  if (qrvn::quic::IsServerIdentityError(err)) return Error::Wrap(err, "QRVN");
  if (qrvn::IsRejected(err) || qrvn::v2::IsRejected(err)) return Error(kRejectedText);
  return Error::Wrap(err, "QRVN");
}

QrvnSpec::~QrvnSpec() { kit::SecureWipe(device_secret.data(), device_secret.size()); }

Result<std::vector<QrvnSpec>> DecodeQrvnSpecs(std::string_view json_list) {
  json v = json::parse(json_list, nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON");
  std::vector<QrvnSpec> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return Fail(kit::Errorf("cannot unmarshal {} into value of type []qrvnSpec", v.type_name()));
  }
  for (const auto& e : v) {
    QrvnSpec s;
    if (e.is_null()) {
      out.push_back(std::move(s));
      continue;
    }
    if (!e.is_object()) {
      return Fail(kit::Errorf("cannot unmarshal {} into value of type qrvnSpec", e.type_name()));
    }
    KIT_TRY(ReadString(e, "transport", s.transport));
    KIT_TRY(ReadString(e, "tag", s.tag));
    KIT_TRY(ReadString(e, "server", s.server));
    KIT_TRY(ReadInt32(e, "port", s.port));
    KIT_TRY(ReadString(e, "host", s.host));
    KIT_TRY(ReadInt32(e, "protocol", s.protocol));
    KIT_TRY(ReadString(e, "username", s.username));
    KIT_TRY(ReadString(e, "serverKey", s.server_key));
    KIT_TRY(ReadString(e, "deviceId", s.device_id));
    KIT_TRY(ReadString(e, "deviceSecret", s.device_secret));
    out.push_back(std::move(s));
  }
  return out;
}

void RegisterQrvnTransport(const std::string& transport, QrvnClientFactory factory) {
  std::lock_guard lock(g_factories_mu);
  Factories()[transport] = std::move(factory);
}

void QrvnRuntime::SetTransport(std::string transport) {
  std::lock_guard lock(mu_);
  transport_ = std::move(transport);
}
void QrvnRuntime::SetServer(const std::string& host, int32_t port) {
  std::lock_guard lock(mu_);
  cfg_.server = HostPort(host, port);
}
void QrvnRuntime::SetHost(std::string host) {
  std::lock_guard lock(mu_);
  cfg_.host = std::move(host);
}
void QrvnRuntime::SetProtocol(int32_t protocol) {
  std::lock_guard lock(mu_);
  cfg_.protocol = protocol;
}
void QrvnRuntime::SetUsername(std::string username) {
  std::lock_guard lock(mu_);
  cfg_.username = std::move(username);
}

Status QrvnRuntime::SetServerKey(const std::string& b64) {
  auto key = kit::text::base64::Std.Decode(b64);
  if (!key || key->size() != 32) return Fail("QRVN: bad server key");
  std::lock_guard lock(mu_);
  cfg_.server_key.assign(key->begin(), key->end());
  return Ok();
}

Status QrvnRuntime::SetDevice(const std::string& id_hex, const std::string& secret_hex) {
  auto id = kit::text::hex::Decode(id_hex);
  auto secret = kit::text::hex::Decode(secret_hex);
  struct Wipe {
    Result<std::string>& s;
    ~Wipe() {
      if (s) kit::SecureWipe(s->data(), s->size());
    }
  } wipe{secret};
  if (!id || !secret || id->size() != 16 || secret->empty()) return Fail("QRVN: bad device key");
  std::lock_guard lock(mu_);
  std::copy(id->begin(), id->end(), cfg_.device_id.begin());
  cfg_.device_secret = kit::SecureBuffer(
      std::span(reinterpret_cast<const uint8_t*>(secret->data()), secret->size()));
  return Ok();
}

void QrvnRuntime::SetListen(const std::string& host, int32_t port) {
  std::lock_guard lock(mu_);
  listen_ = HostPort(host, port);
}

Status QrvnRuntime::Start(int64_t limit_ms, kit::async::ContextPtr parent) {
  std::lock_guard lock(mu_);
  if (client_) return Fail("QRVN: already running");
  // The client's tasks end on its loop after Close returns (a keep-alive sleep, a reader), so
  // the loop must outlive them: the process's shared runtime does, a runtime of our own that
  // Stop destroyed would later be resumed into after it was freed.
  const kit::async::Executor loop = kit::async::Runtime::Global().NextExecutor();
  qrvn::ProtocolClientPtr client;
  if (transport_.empty() || transport_ == "QRVN-V1") {
    KIT_ASSIGN_OR_RETURN(client, qrvn::Client::New(cfg_.Clone(), loop));
  } else if (transport_ == "QRVN-V2" || transport_ == "QRVN-V2-QUIC" || transport_ == "QRVN-V3") {
    // The settings V2, V2-QUIC and V3 share: server, key and device; the rest keep their
    // defaults.
    qrvn::v2::Config v2;
    v2.server = cfg_.server;
    v2.server_key = cfg_.server_key;
    v2.device_id = cfg_.device_id;
    v2.device_secret = cfg_.device_secret.Clone();
    if (transport_ == "QRVN-V2") {
      KIT_ASSIGN_OR_RETURN(client, qrvn::v2::Client::New(std::move(v2), loop));
    } else if (transport_ == "QRVN-V2-QUIC") {
      KIT_ASSIGN_OR_RETURN(client, qrvn::quic::Client::New(std::move(v2), loop));
    } else {
      // The ICMP socket carries the program's protect mark, so that in "tun" mode it stays
      // out of the tunnel it carries.
      qrvn::v3::Config v3{std::move(v2), [](int fd) { return kit::os::Protect(fd); }};
      KIT_ASSIGN_OR_RETURN(client, qrvn::v3::Client::New(v3, loop));
    }
  } else {
    QrvnClientFactory factory;
    {
      std::lock_guard flock(g_factories_mu);
      if (auto it = Factories().find(transport_); it != Factories().end()) factory = it->second;
    }
    if (!factory) return Fail("QRVN: unsupported transport " + Quote(transport_));
    KIT_ASSIGN_OR_RETURN(client, factory(cfg_, loop));
  }
  // The client's set-up ends at the limit with its own error (the dial's or the handshake's).
  // The wait for it ends later and only as a backstop: a wait that ended at the same instant
  // would win the race and report its bare "context deadline exceeded" instead.
  const auto limit = std::chrono::milliseconds(limit_ms);
  auto ctx = kit::async::WithTimeout(parent ? parent : kit::async::Context::Background(), limit);
  auto wait = kit::async::WithTimeout(kit::async::Context::Background(), limit + kStartBackstop);
  {
    std::lock_guard slock(starting_mu_);
    starting_ = ctx;
  }
  const Status st = kit::async::RunSync(
      wait, [&]() { return client->Connect(ctx); }, loop);
  {
    std::lock_guard slock(starting_mu_);
    starting_.reset();
  }
  ctx->Cancel();
  wait->Cancel();
  if (!st) {
    const Error err = st.error();
    (void)client->Close();
    return Fail(ConnectError(err));
  }
  auto fwd = qrvn::Listen(client, listen_);
  if (!fwd) {
    (void)client->Close();
    return Fail(fwd.error());
  }
  client_ = std::move(client);
  fwd_ = std::move(*fwd);
  return Ok();
}

int32_t QrvnRuntime::Port() {
  std::lock_guard lock(mu_);
  return fwd_ ? fwd_->Addr().Port() : 0;
}

void QrvnRuntime::Stop() {
  {
    std::lock_guard slock(starting_mu_);
    if (starting_) starting_->Cancel();
  }
  std::lock_guard lock(mu_);
  if (fwd_) {
    fwd_->Close();
    fwd_.reset();
  }
  if (client_) {
    (void)client_->Close();
    client_.reset();
  }
}

QrvnStartScope::QrvnStartScope(kit::async::ContextPtr ctx)
    : previous_(std::exchange(t_start_scope, std::move(ctx))) {}

QrvnStartScope::~QrvnStartScope() { t_start_scope = std::move(previous_); }

Error QrvnRuntime::LastError() {
  std::lock_guard lock(mu_);
  return client_ ? client_->LastError() : Error();
}

namespace {

// Sets up a runtime from one entry (without starting it).
Status Configure(QrvnRuntime& rt, const QrvnSpec& s) {
  rt.SetTransport(s.transport);
  rt.SetServer(s.server, s.port);
  rt.SetHost(s.host);
  rt.SetProtocol(s.protocol);
  rt.SetUsername(s.username);
  KIT_TRY(rt.SetServerKey(s.server_key));
  KIT_TRY(rt.SetDevice(s.device_id, s.device_secret));
  rt.SetListen("127.0.0.1", 0);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<QrvnRuntime>> StartQrvnRuntime(const QrvnSpec& spec, int64_t limit_ms,
                                                      kit::async::ContextPtr parent) {
  auto rt = std::make_unique<QrvnRuntime>();
  KIT_TRY(Configure(*rt, spec));
  KIT_TRY(rt->Start(limit_ms, std::move(parent)));
  return rt;
}

sidecar::QrvnStarter QrvnSidecarStarter() {
  return [](const kit::json::Json& entry) -> Result<sidecar::QrvnForwarder> {
    std::string text = "[" + kit::json::Write(entry) + "]";
    auto specs = DecodeQrvnSpecs(text);
    kit::SecureWipe(text.data(), text.size());
    if (!specs) return Fail(Error::Wrap(specs.error(), "QRVN: bad config"));
    if (specs->size() != 1) return Fail("QRVN: bad config");
    KIT_ASSIGN_OR_RETURN(auto rt, StartQrvnRuntime(specs->front(), 15000, t_start_scope));
    std::shared_ptr<QrvnRuntime> running(std::move(rt));
    sidecar::QrvnForwarder f;
    f.port = static_cast<uint16_t>(running->Port());
    f.stop = [running] { running->Stop(); };
    return f;
  };
}

}  // namespace libcore
