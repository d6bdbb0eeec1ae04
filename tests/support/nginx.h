// nginx as a test peer: the configuration every test shares (foreground, one worker, everything
// under the peer's folder, the temporary paths of the modules this build has) around the lines
// a test adds.
#pragma once

#include <memory>
#include <string>

#include "tests/support/peer.h"

namespace qv::testing {

struct NginxSite {
  // Lines inside `server { }` after the listen line: root, locations.
  std::string server;
  // Lines inside `http { }` before the server block: default_type, gzip, ...
  std::string http;
  // Added to the listen line, e.g. " ssl http2".
  std::string listen_extra;
  // "off" or a log path.
  std::string access_log = "off";
  int worker_connections = 64;
};

// The options that start nginx with `site` on 127.0.0.1:{port}.
PeerOptions NginxPeer(const NginxSite& site);

// nginx serving "<its folder>/www" with a generated "big.bin" of `size` bytes and taking PUT
// uploads under "/up/"; `sha` receives the file's SHA-256 (hex). The folders are open to the
// worker processes.
kit::Result<std::unique_ptr<Peer>> StartFileSite(size_t size, std::string& sha);

}  // namespace qv::testing
