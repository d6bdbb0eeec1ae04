// Automatic redirection of TCP to a local listener with nftables: a table of its own (family
// inet) whose output and prerouting chains redirect TCP connections to the listener's port,
// except what carries the output mark (the program's own sockets), local destinations, the
// exclusions and, where given, what the included lists leave out. The listener learns each
// connection's original destination from the connection tracking. A killed program's table
// redirects to a port nobody listens on, so TCP then fails instead of leaving unseen; the next
// install removes it first.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace kit::os {

struct AutoRedirectOptions {
  std::string table = "quorvanta";
  uint16_t port = 0;
  uint32_t output_mark = 0;
  // Empty: every destination of the family.
  std::vector<net::Prefix> route4, route6;
  std::vector<net::Prefix> exclude4, exclude6;
  std::vector<std::pair<uint32_t, uint32_t>> include_uid, exclude_uid;
  // Interfaces of forwarded traffic: with included ones only theirs is redirected, and then
  // nothing of this computer's own.
  std::vector<std::string> include_interface, exclude_interface;
};

// The nftables script that InstallAutoRedirect loads (for tests and diagnostics).
Result<std::string> AutoRedirectScript(const AutoRedirectOptions& options);
// Removes a table of that name left by an earlier run, then loads the rules.
Status InstallAutoRedirect(const AutoRedirectOptions& options);
// Removes the table; a missing one is no error.
Status RemoveAutoRedirect(const std::string& table);

}  // namespace kit::os
