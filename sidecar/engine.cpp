/*
 * Runs a sidecar document as a platform instance. Load parses the text and translates it once as a
 * check, keeping the document itself; Instance::New translates it again with the caller's options,
 * decodes the result against the registries built here and creates the box. Start may be called
 * once, and Close ends the instance for good. Two flags, started_ and closed_, carry that life
 * cycle and also decide whether InboundPort has an answer.
 */
#include "sidecar/engine.h"

#include <openssl/rand.h>

#include "kit/base/guard.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/constant/constant.h"
#include "pelorix/protocol/block/block.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/dns/dns.h"
#include "pelorix/protocol/http/http.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/shadowsocks/shadowsocks.h"
#include "pelorix/protocol/socks/socks.h"
#include "pelorix/protocol/trojan/trojan.h"
#include "pelorix/protocol/vless/vless.h"
#include "pelorix/protocol/vmess/vmess.h"
#include "sidecar/balancer.h"
#include "sidecar/document.h"
#include "sidecar/kcp.h"
#include "sidecar/quic.h"
#include "sidecar/muxcool.h"
#include "sidecar/tcp_header.h"
#include "sidecar/version.h"

namespace sidecar {

std::string Version() {
  return "Sidecar: " + VersionNumbers() + " (Pelorix " +
         std::string(pelorix::constant::kVersion) + ")";
}

namespace {

// The platform's own protocols and this module's outbounds share one registry, so a translated
// document can name either kind by type.
pelorix::box::Registries MakeRegistries() {
  namespace p = pelorix;
  auto r = p::box::NewRegistries();
  p::protocol::socks::RegisterInbound(*r.inbound);
  p::protocol::http::RegisterInbound(*r.inbound);
  p::protocol::mixed::RegisterInbound(*r.inbound);
  p::protocol::direct::RegisterOutbound(*r.outbound);
  p::protocol::block::RegisterOutbound(*r.outbound);
  p::protocol::dns::RegisterOutbound(*r.outbound);
  p::protocol::socks::RegisterOutbound(*r.outbound);
  p::protocol::http::RegisterOutbound(*r.outbound);
  p::protocol::shadowsocks::RegisterOutbound(*r.outbound);
  p::protocol::trojan::RegisterOutbound(*r.outbound);
  p::protocol::vless::RegisterOutbound(*r.outbound);
  p::protocol::vmess::RegisterOutbound(*r.outbound);
  RegisterBalancer(*r.outbound);
  RegisterTCPHeader(*r.outbound);
  RegisterKCP(*r.outbound);
  RegisterQUIC(*r.outbound);
  RegisterMuxCool(*r.outbound);
  return r;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // RAND_bytes returns 1 on success only; without random bytes there must be no credentials, hence
  // the throw.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    // High half first, so each byte gives two digits: 0x3f becomes "3f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// Gives a user name of 16 hex digits and a password of 32.
Credentials RandomCredentials() { return {RandomHex(8), RandomHex(16)}; }

kit::Result<Config> Load(std::string_view text) {
  KIT_ASSIGN_OR_RETURN(Json doc, Parse(text));
  // The translation is thrown away: it only serves to refuse here what the engine cannot run.
  KIT_TRY(Translate(doc));
  return Config{std::move(doc)};
}

kit::Result<std::unique_ptr<Instance>> Instance::New(const Config& config,
                                                     InstanceOptions options) {
  TranslateOptions t;
  t.local_credentials = options.local_credentials;
  t.memory_limit = options.memory_limit;
  KIT_ASSIGN_OR_RETURN(Json platform, Translate(config.document, t));
  // From here on each failing return cancels this context first, since no Instance exists yet to
  // do it.
  auto ctx = kit::async::WithCancel(kit::async::Context::Background());
  auto bctx = pelorix::box::Context(ctx, MakeRegistries());
  // Must use the context that carries the registries, and the box below gets the same one.
  auto decoded = pelorix::box::DecodeOptions(bctx, kit::json::Write(platform));
  if (!decoded) {
    ctx->Cancel();
    return kit::Fail(kit::Wrapf(decoded.error(), "sidecar"));
  }
  pelorix::box::BoxOptions o;
  o.options = std::move(*decoded);
  o.context = bctx;
  o.log_writer = std::move(options.log_writer);
  o.runtime = options.runtime ? std::move(options.runtime) : pelorix::box::ProcessRuntime();
  auto box = pelorix::box::Box::New(std::move(o));
  if (!box) {
    ctx->Cancel();
    return kit::Fail(kit::Wrapf(box.error(), "sidecar"));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  auto instance = std::unique_ptr<Instance>(new Instance);
  instance->box_ = std::move(*box);
  instance->ctx_ = std::move(ctx);
  return instance;
}

Instance::~Instance() { (void)Close(); }

kit::Status Instance::Start() {
  // Also refuses a start after Close, with the same message.
  if (started_ || closed_) return kit::Fail(kit::Error("sidecar: already started"));
  // Set before the box starts, so a failed start cannot be tried again.
  started_ = true;
  auto st = box_->Start();
  if (!st) {
    closed_ = true;  // the platform closed what it had started
    ctx_->Cancel();
    return kit::Fail(kit::Wrapf(st.error(), "sidecar"));
  }
  return kit::Ok();
}

kit::Status Instance::Close() {
  if (closed_) return kit::Ok();
  // Set first, so a second call, such as the destructor's after an explicit Close, returns at
  // once.
  closed_ = true;
  ctx_->Cancel();
  return box_->Close();
}

uint16_t Instance::InboundPort(const std::string& tag) const {
  if (!started_ || closed_) return 0;
  auto* manager = box_->Inbound();
  pelorix::adapter::InboundPtr in;
  if (tag.empty()) {
    auto all = manager->Inbounds();
    if (!all.empty()) in = all.front();
  } else {
    in = manager->Get(tag).first;
  }
  // A null inbound casts to null, so an unknown tag, an empty list and an inbound of another kind
  // all give 0.
  auto* proxy = dynamic_cast<pelorix::common::proxyinbound::ProxyInbound*>(in.get());
  return proxy ? proxy->Addr().Port() : 0;
}

}  // namespace sidecar
