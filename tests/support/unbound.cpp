/*
 * Builds the config in memory, with one "interface:" line per entry, fixed settings and the
 * caller's lines, and returns it with the foreground arguments.
 */
#include "tests/support/unbound.h"

namespace qv::testing {

PeerOptions UnboundOptions(const UnboundSetup& setup) {
  PeerOptions o;
  o.program = "/usr/sbin/unbound";
  o.args = {"-d", "-c", "{config}"};
  std::string c = "server:\n";
  for (const auto& i : setup.interfaces) c += "  interface: " + i + "\n";
  c += "  do-daemonize: no\n"
       "  username: \"\"\n"
       "  chroot: \"\"\n"
       "  directory: \"{dir}\"\n"
       "  pidfile: \"\"\n"
       "  use-syslog: no\n"
       "  logfile: \"\"\n"
       "  do-ip6: no\n"
       "  access-control: 127.0.0.0/8 allow\n"
       "  module-config: \"iterator\"\n";
  c += "  verbosity: " + std::to_string(setup.verbosity) + "\n";
  // These must come before "remote-control:", since that line starts a new clause and ends
  // "server:".
  for (const auto& l : setup.server_lines) c += "  " + l + "\n";
  c += "remote-control:\n"
       "  control-enable: no\n";
  o.config = std::move(c);
  return o;
}

}  // namespace qv::testing
