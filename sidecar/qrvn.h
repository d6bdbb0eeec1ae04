// The own-protocol entries of a sidecar document: its top-level "qrvn" list names local
// forwarders that its VLESS outbounds dial through quoted "__QRVN_PORT_<tag>__" placeholders.
// The forwarders themselves live elsewhere: the program registers a starter at start-up, and
// the preparation here calls it once per entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/json/json.h"

namespace sidecar {

// One running forwarder: its loopback port and how to stop it (called once, may be empty).
struct QrvnForwarder {
  uint16_t port = 0;
  std::function<void()> stop;
};

// Starts the forwarder of one "qrvn" entry (the entry object as written in the document) and
// returns once it listens, or fails with a message meant for the user.
using QrvnStarter = std::function<kit::Result<QrvnForwarder>(const kit::json::Json& entry)>;

// Installs the starter (an empty function removes it). Without one, documents with entries fail.
void SetQrvnStarter(QrvnStarter starter);

// "QRVN: own-protocol runtime is not available"
extern const char* const kNoQrvnStarter;

// A document with its forwarders started. The holder stops them (after the engine that uses the
// document has closed); Stop is idempotent and also runs on destruction.
class PreparedDocument {
 public:
  PreparedDocument() = default;
  explicit PreparedDocument(std::string config) : config_(std::move(config)) {}
  PreparedDocument(PreparedDocument&&) noexcept;
  PreparedDocument& operator=(PreparedDocument&&) noexcept;
  ~PreparedDocument();

  const std::string& Config() const { return config_; }
  size_t Forwarders() const { return forwarders_.size(); }
  // Stops the forwarders in list order.
  void Stop();

 private:
  friend kit::Result<PreparedDocument> PrepareQrvn(std::string_view text);
  std::string config_;
  std::vector<QrvnForwarder> forwarders_;
};

// Without the text "qrvn" in quotes, or when the comment-free text is not a JSON object with a
// member "qrvn", the text comes back unchanged. Otherwise the list is checked ("QRVN: bad
// config: ..."), the member removed, the document written compactly with sorted names, one
// forwarder started per entry (a failure stops those started before it) and every quoted
// placeholder of an entry's tag replaced by its port as a JSON number.
kit::Result<PreparedDocument> PrepareQrvn(std::string_view text);

}  // namespace sidecar
