// The sidecar engine: a sidecar document run as a second platform instance made of our own
// inbounds, outbounds, rules and the balancer of this module. Load reads and checks the
// document (everything it cannot run is refused there), New assembles the instance, Start and
// Close run and stop it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/error.h"
#include "kit/json/json.h"
#include "pelorix/box/box.h"
#include "sidecar/translate.h"

namespace sidecar {

// "Sidecar: <major.minor.patch> (Pelorix <version>)".
std::string Version();

// A loaded document.
struct Config {
  kit::json::Json document;
};

// Comments and a byte-order mark allowed, unknown top-level members ignored; fails when the
// text is no JSON object or asks for something the engine does not run.
kit::Result<Config> Load(std::string_view text);

// A user name and password made afresh from the system's random source.
Credentials RandomCredentials();

struct InstanceOptions {
  // Required of clients by the document's loopback SOCKS and HTTP inbounds without accounts.
  Credentials local_credentials;
  // See TranslateOptions::memory_limit.
  int64_t memory_limit = 0;
  // Where the log lines go when the document logs at all; empty: the standard error stream.
  pelorix::log::Writer log_writer;
  // The loops the engine runs on; null: the process's shared runtime. A runtime of its own must
  // outlive every task of the engine. Release the instance off these loops.
  std::shared_ptr<kit::async::Runtime> runtime;
};

class Instance {
 public:
  static kit::Result<std::unique_ptr<Instance>> New(const Config& config,
                                                    InstanceOptions options = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Once; a failed start leaves the instance closed.
  kit::Status Start();
  // Idempotent.
  kit::Status Close();

  // The port the inbound `tag` (empty: the first inbound) is bound to once started, else 0.
  uint16_t InboundPort(const std::string& tag = "") const;
  const std::shared_ptr<pelorix::box::Box>& Box() const { return box_; }

 private:
  Instance() = default;
  std::shared_ptr<pelorix::box::Box> box_;
  kit::async::ContextPtr ctx_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace sidecar
