// What the process may do beyond its user's rights: the two network capabilities and nothing
// else. Started as root for a desktop user, the program becomes that user at once and keeps only
// CAP_NET_ADMIN and CAP_NET_RAW; started by a user from a copy with those file capabilities, it
// keeps the same two. Whatever needs them (the TUN device, addresses, routes, policy rules,
// socket marks, nftables, /proc/sys/net, raw ICMP sockets) runs in this process; no child
// inherits them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/base/session_user.h"

namespace kit {

// The capability sets of the calling thread, one bit per capability number.
struct CapSets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};

// What PR_SET_DUMPABLE is set to while the process holds capabilities. Builds with the address
// sanitizer check for leaks at exit by tracing their own threads, which the kernel allows only
// in a dumpable process: there (tests only) the process stays dumpable. A tracer still needs
// every capability the process holds, which no user has.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kDumpableWithCaps = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int kDumpableWithCaps = 1;
#else
inline constexpr int kDumpableWithCaps = 0;
#endif
#else
inline constexpr int kDumpableWithCaps = 0;
#endif

// The two capabilities the program's network work needs.
extern const uint64_t kNetworkCaps;

Result<CapSets> ThreadCaps();

// Whether this process may configure the network: CAP_NET_ADMIN in its effective set (root has
// it, and so has a user's run with the capabilities).
bool CanConfigureNetwork();

// Becomes `user` for good: its supplementary groups, its group and its user id (real, effective
// and saved), keeping of the capabilities only kNetworkCaps in the effective and permitted sets
// (those of them the process held), none inheritable or ambient. The process is then not
// dumpable: the user cannot read its memory or trace it (the kernel refuses that anyway to a
// tracer with fewer capabilities). Call it before any thread starts: capabilities belong to a
// thread. An error leaves the process in an unknown state: it must end.
Status BecomeUser(const SessionUser& user);

// For a process that runs as a user (not root): keeps of its capabilities only kNetworkCaps in
// the effective and permitted sets, and none inheritable or ambient, so that no program it
// starts holds any; while it holds one, it is not dumpable. Nothing to do for root or a process
// without capabilities. Call it before any thread starts.
Status KeepOnlyNetworkCaps();

// The environment of a process that has become `user`: its HOME, USER and LOGNAME (unset for a
// user the database does not know); the XDG base folders (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR) kept only when each is an absolute path to a
// folder of the user's (`users_folder`, asked after the switch), so that relative values and
// root's own folders go; and the variables that named the user for root (SUDO_*, PKEXEC_UID)
// go too. Each change: a name and its new value, or nothing to unset it.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};
std::vector<EnvChange> UserEnvironment(
    const SessionUser& user, const std::function<std::optional<std::string>(const char*)>& get,
    const std::function<bool(const std::string&)>& users_folder);

// Applies `changes` to this process's environment (before any thread starts).
void ApplyEnvironment(const std::vector<EnvChange>& changes);

// Whether `path` is a folder of this process's user, not a link: what UserEnvironment keeps.
bool OwnFolder(const std::string& path);

}  // namespace kit
