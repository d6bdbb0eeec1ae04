/*
 * Runs one proxy engine in the process and gives out what is needed to reach it: login, listening
 * ports and default outbound. A start takes sidecar_mu, makes new credentials and passes them with
 * the document to the installed engine, keeping them only once the engine has started. The getters
 * read that shared state under the same lock and return empty values when nothing runs.
 * WithSidecarCredentials takes no lock: it works only on the access passed to it.
 */
#include "libcore/xray_sidecar.h"

#include <algorithm>
#include <mutex>

#include "kit/base/guard.h"
#include "kit/json/json.h"
#include "kit/net/addr.h"
#include "libcore/desktop_runtime.h"
#include "libcore/platform_box.h"
#include "sidecar/assets/assets.h"
#include "sidecar/document.h"
#include "sidecar/engine.h"
#include "sidecar/qrvn.h"

namespace libcore {

namespace {

// The engine of this module: completes the document, runs it, and stops the own-protocol
// forwarders after the engine has closed.
class BuiltinSidecar final : public SidecarEngine {
 public:
  kit::Status Start(const std::string& config, const sidecar::Credentials& local) override {
    if (instance_) return kit::Fail("xray sidecar already running");
    KIT_ASSIGN_OR_RETURN(sidecar::PreparedDocument prepared, sidecar::PrepareQrvn(config));
    // Unreadable documents go on unexpanded; the engine's loader words the error.
    std::string doc = prepared.Config();
    if (auto expanded = sidecar::ExpandGeoPrivate(doc)) doc = std::move(*expanded);
    // Without a collector there is no heap to hold down: above the limit the engine's memory
    // guard closes its connections, which frees their buffers.
    const int64_t limit = sidecar::MemoryLimit(doc);
    KIT_ASSIGN_OR_RETURN(sidecar::Config loaded, sidecar::Load(doc));
    sidecar::InstanceOptions o;
    o.memory_limit = limit;
    o.local_credentials = local;
    o.log_writer = PlatformLogWriter();
    KIT_ASSIGN_OR_RETURN(auto instance, sidecar::Instance::New(loaded, o));
    // The members are filled only after this succeeds: an error leaves instance_ null, so the next
    // Start is not refused as already running.
    KIT_TRY(instance->Start());
    ports_.clear();
    // Ports come from the started instance, since the document may ask for port 0 and leave the
    // choice to the system. Inbounds that report 0 are left out.
    for (const auto& in : instance->Box()->Inbound()->Inbounds()) {
      if (uint16_t p = instance->InboundPort(in->Tag())) ports_.push_back(p);
    }
    target_ = sidecar::ProxyTarget(loaded.document);
    instance_ = std::move(instance);
    prepared_ = std::move(prepared);
    return kit::Ok();
  }

  kit::Status Stop() override {
    if (!instance_) return kit::Ok();
    // The result is held back so that a failed close still drops the instance and stops the
    // forwarders. target_ may keep its old value, since ProxyOutbound checks instance_ first.
    auto st = instance_->Close();
    instance_.reset();
    prepared_.Stop();
    ports_.clear();
    return st;
  }

  std::vector<uint16_t> LocalPorts() const override { return ports_; }

  std::pair<std::shared_ptr<pelorix::box::Box>, std::string> ProxyOutbound() const override {
    if (!instance_ || target_.empty()) return {};
    return {instance_->Box(), target_};
  }

 private:
  std::unique_ptr<sidecar::Instance> instance_;
  sidecar::PreparedDocument prepared_;
  std::vector<uint16_t> ports_;
  std::string target_;
};

std::mutex sidecar_mu;  // the sidecar lock, always taken after the facade lock
// Allocated once and never freed, so static teardown at process exit does not destroy the engine.
// Callers hold sidecar_mu, because SetSidecarEngine replaces the pointer.
std::shared_ptr<SidecarEngine>& Engine() {
  static auto* e = new std::shared_ptr<SidecarEngine>(std::make_shared<BuiltinSidecar>());
  return *e;
}
// Guarded by sidecar_mu, as credentials is.
bool running = false;
sidecar::Credentials credentials;

// Apart from the exact name localhost, only literal addresses can match; other host names give
// false.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = kit::net::IpAddr::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace

void SetSidecarEngine(std::shared_ptr<SidecarEngine> engine) {
  std::lock_guard lock(sidecar_mu);
  Engine() = engine ? std::move(engine) : std::make_shared<BuiltinSidecar>();
}

kit::Status StartXraySidecar(const std::string& config) {
  return kit::Guard("StartXraySidecar", [&]() -> kit::Status {
    // The engine finds its country and site lists in the geo assets folder.
    sidecar::SetAssetLocation(GeoAssetsDir());
    std::lock_guard lock(sidecar_mu);
    if (running) return kit::Fail("xray sidecar already running");
    // Fresh for every start: no other local user can use the tunnel through its port.
    auto made = sidecar::RandomCredentials();
    // An engine error returns here, with running still false and credentials still empty.
    KIT_TRY(Engine()->Start(config, made));
    credentials = std::move(made);
    running = true;
    return kit::Ok();
  });
}

kit::Status StopXraySidecar() {
  return kit::Guard("StopXraySidecar", [&]() -> kit::Status {
    std::lock_guard lock(sidecar_mu);
    if (!running) return kit::Ok();
    // Cleared before the engine stops, so a failing Stop still counts as not running while its
    // error reaches the caller.
    running = false;
    credentials = {};
    return Engine()->Stop();
  });
}

SidecarAccess RunningSidecarAccess() {
  std::lock_guard lock(sidecar_mu);
  if (!running) return {};
  return {credentials, Engine()->LocalPorts()};
}

std::pair<std::shared_ptr<pelorix::box::Box>, std::string> RunningSidecarProxy() {
  std::lock_guard lock(sidecar_mu);
  if (!running) return {};
  return Engine()->ProxyOutbound();
}

std::string WithSidecarCredentials(const std::string& platform_config,
                                   const SidecarAccess& access) {
  if (access.credentials.Empty() || access.ports.empty()) return platform_config;
  auto doc = kit::json::Read(platform_config, {.keep_numbers = true});
  if (!doc || !doc->is_object()) return platform_config;
  auto outbounds = doc->find("outbounds");
  if (outbounds == doc->end() || !outbounds->is_array()) return platform_config;
  bool changed = false;
  for (auto& o : *outbounds) {
    if (!o.is_object() || o.value("type", "") != "socks") continue;
    if (!IsLoopbackHost(o.value("server", ""))) continue;
    auto port = o.find("server_port");
    auto n = port == o.end() ? std::nullopt : kit::json::NumberValue(*port);
    // With ports {2081}, a server_port of 2081 goes on and 2082 is skipped.
    if (!n || std::find(access.ports.begin(), access.ports.end(), static_cast<uint16_t>(*n)) ==
                  access.ports.end()) {
      continue;
    }
    if (!o.value("username", "").empty()) continue;
    o["username"] = access.credentials.username;
    o["password"] = access.credentials.password;
    changed = true;
  }
  // Without a change the original text is returned rather than a rewritten one, which keeps its
  // formatting.
  return changed ? kit::json::Write(*doc) : platform_config;
}

}  // namespace libcore
