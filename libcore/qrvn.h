// QRVN runtimes: for each own-protocol server a sidecar document names, a QRVN client connected
// to its server behind a loopback listener that the sidecar's VLESS outbound dials. The sidecar
// engine prepares the document (sidecar::PrepareQrvn) and calls the starter below per entry.
// Calls block the calling application thread; never call them from a network loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/error.h"
#include "qrvn/client.h"
#include "qrvn/config.h"
#include "qrvn/forward.h"
#include "sidecar/qrvn.h"

namespace libcore {

// One element of a sidecar document's top-level "qrvn" list.
struct QrvnSpec {
  std::string transport;  // "" or "QRVN-V1", "QRVN-V2", "QRVN-V2-QUIC", "QRVN-V3"
  std::string tag;        // names the placeholder "__QRVN_PORT_<tag>__"
  std::string server;
  int32_t port = 0;
  std::string host;
  int32_t protocol = 0;
  std::string username;
  std::string server_key;     // standard base64 of 32 bytes
  std::string device_id;      // hex of 16 bytes
  std::string device_secret;  // hex, at least one byte
  ~QrvnSpec();                // wipes the secret's text
};

// Decodes the "qrvn" list (null: empty). Keys match exactly or without regard to case; unknown
// keys are ignored; a value of the wrong type or out of range fails the whole list.
kit::Result<std::vector<QrvnSpec>> DecodeQrvnSpecs(std::string_view json_list);

// Makes the client for a transport other than V1 (the other versions register here), living on
// `loop`.
using QrvnClientFactory = std::function<kit::Result<qrvn::ProtocolClientPtr>(
    const qrvn::Config& cfg, kit::async::Executor loop)>;
void RegisterQrvnTransport(const std::string& transport, QrvnClientFactory factory);

// One QRVN client and its forwarder, on one loop of the process's shared runtime (its tasks
// end on that loop after Stop, so the loop must outlive them).
class QrvnRuntime {
 public:
  static constexpr const char* kRejectedText =
      "QRVN: сервер не принял устройство — проверьте доступ и синхронизацию ноды";

  void SetTransport(std::string transport);
  void SetServer(const std::string& host, int32_t port);
  void SetHost(std::string host);
  void SetProtocol(int32_t protocol);
  void SetUsername(std::string username);
  // "QRVN: bad server key" (nothing changed) unless standard base64 of exactly 32 bytes.
  kit::Status SetServerKey(const std::string& b64);
  // "QRVN: bad device key" (nothing changed) unless 16 identifier bytes and a non-empty secret.
  kit::Status SetDevice(const std::string& id_hex, const std::string& secret_hex);
  void SetListen(const std::string& host, int32_t port);

  // Connects within `limit_ms`, then listens. "QRVN: already running", "QRVN: unsupported
  // transport %q", a constructor's error, the connect error ("QRVN: %w", or the rejected-device
  // text) or the listen error. The connect also ends, failing, when `parent` (if given) ends.
  kit::Status Start(int64_t limit_ms, kit::async::ContextPtr parent = nullptr);
  // The forwarder's TCP port; 0 while idle.
  int32_t Port();
  // Ends a start in progress at once (its connect fails with the context's end), then closes
  // the listener and the client. Never fails; harmless when idle.
  void Stop();
  // The running client's latest set-up error (empty when none or idle).
  kit::Error LastError();

  // What Start reports for a failed connect: "QRVN: %w" for a refused server identity (its
  // reason: a key other than the pin, a certificate out of its dates), else the rejected-device
  // text for a refused device, else "QRVN: %w".
  static kit::Error ConnectError(const kit::Error& err);

 private:
  std::mutex mu_;
  // Declared first: the client and the forwarder may still hold tasks on its loop.
  qrvn::Config cfg_;
  std::string transport_;
  std::string listen_ = "127.0.0.1:0";
  qrvn::ProtocolClientPtr client_;
  qrvn::ForwarderPtr fwd_;
  // The context of the connect a Start is waiting for (none otherwise): Stop cancels it
  // without waiting for mu_, which Start holds through the connect.
  std::mutex starting_mu_;
  kit::async::ContextPtr starting_;
};

// A started runtime for one entry (what the sidecar engine calls per "qrvn" entry): its
// loopback port is Port(), and Stop() ends it. Its connect ends early when `parent` ends.
kit::Result<std::unique_ptr<QrvnRuntime>> StartQrvnRuntime(const QrvnSpec& spec,
                                                           int64_t limit_ms = 15000,
                                                           kit::async::ContextPtr parent = nullptr);

// The context of the start the calling thread is making (a desktop start, which a disconnect
// may end): while a scope lives, runtimes the sidecar starter starts on this thread end their
// connect when that context ends. Scopes nest; outside any, starts run to their own limit.
class QrvnStartScope {
 public:
  explicit QrvnStartScope(kit::async::ContextPtr ctx);
  ~QrvnStartScope();
  QrvnStartScope(const QrvnStartScope&) = delete;
  QrvnStartScope& operator=(const QrvnStartScope&) = delete;

 private:
  kit::async::ContextPtr previous_;
};

// The starter the sidecar engine calls per "qrvn" entry (install it with
// sidecar::SetQrvnStarter): a runtime started from the entry (within the calling thread's
// QrvnStartScope), its port and its stop.
sidecar::QrvnStarter QrvnSidecarStarter();

}  // namespace libcore
