// unbound as a DNS peer on loopback: the options that start it in the foreground, unprivileged,
// with its files in the peer's folder and answering only from local data.
#pragma once

#include <string>
#include <vector>

#include "tests/support/peer.h"

namespace qv::testing {

struct UnboundSetup {
  // The "interface:" values it listens on; "{port}" is the peer's port.
  std::vector<std::string> interfaces{"127.0.0.1@{port}"};
  // Further lines of the "server:" clause, written as they appear in the config, e.g.
  // `local-data: "a.test. 300 IN A 192.0.2.1"` or `tls-port: {port}`.
  std::vector<std::string> server_lines;
  int verbosity = 1;
};

// PeerOptions for /usr/sbin/unbound with `setup`; the caller may still set `port` and the
// start timeout.
PeerOptions UnboundOptions(const UnboundSetup& setup);

}  // namespace qv::testing
