// Starts a daemon (a Debian package's server) on loopback for a test and always stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "tests/support/temp_dir.h"

namespace qv::testing {

struct PeerOptions {
  // The program and its arguments. In the arguments and in `config`, "{dir}" becomes the
  // peer's temporary folder, "{config}" the config file's path and "{port}" the port.
  std::string program;
  std::vector<std::string> args;
  // The config file written to the temporary folder before start (none when empty).
  std::string config_name = "peer.conf";
  std::string config;
  // The loopback TCP port the daemon listens on; 0 picks a free one. Start waits until it
  // accepts connections.
  uint16_t port = 0;
  std::chrono::milliseconds start_timeout{15000};
};

class Peer {
 public:
  // Writes the config, starts the program in its own process group (stdout and stderr go to
  // "{dir}/peer.log") and waits until the port accepts. Fails with the log when the program
  // exits or the port stays closed.
  static kit::Result<std::unique_ptr<Peer>> Start(PeerOptions options);
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Terminates the whole process group (SIGTERM, then SIGKILL after a grace period) and reaps
  // it. Idempotent.
  void Stop();

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const TempDir& Dir() const { return dir_; }
  // What the daemon printed so far.
  std::string Log() const;

 private:
  Peer(TempDir dir, uint16_t port) : dir_(std::move(dir)), port_(port) {}
  TempDir dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

// Replaces every "{key}" in `text`.
std::string Substitute(std::string text, const std::string& key, const std::string& value);

}  // namespace qv::testing
