/*
 * Moves a root process to an ordinary user while keeping at most two network capabilities, and
 * works out the environment that fits that user. BecomeUser changes the groups, the group id and
 * the user id in that order, then hands over to NarrowCaps, which KeepOnlyNetworkCaps also uses
 * for a process that already runs as a user. UserEnvironment only computes a list of changes, and
 * ApplyEnvironment carries it out. OwnFolder compares with the effective user id, so it answers
 * for the new user only after the switch.
 */
#include "kit/base/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/base/spawn.h"

namespace kit {

// CAP_NET_ADMIN is 12 and CAP_NET_RAW is 13, so the mask is 0x3000.
const uint64_t kNetworkCaps = (uint64_t{1} << CAP_NET_ADMIN) | (uint64_t{1} << CAP_NET_RAW);

namespace {

Error SystemError(const std::string& what, int e) {
  return Error(what + ": " + std::strerror(e), std::error_code(e, std::generic_category()));
}

uint64_t Wide(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }

Status SetCaps(const CapSets& caps) {
  // Version 3 of the interface carries each 64-bit set as two 32-bit halves: capabilities 0 to 31
  // in data[0], the rest in data[1]. The 0 in the header means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = static_cast<uint32_t>(caps.effective);
  data[1].effective = static_cast<uint32_t>(caps.effective >> 32);
  data[0].permitted = static_cast<uint32_t>(caps.permitted);
  data[1].permitted = static_cast<uint32_t>(caps.permitted >> 32);
  data[0].inheritable = static_cast<uint32_t>(caps.inheritable);
  data[1].inheritable = static_cast<uint32_t>(caps.inheritable >> 32);
  if (::syscall(SYS_capset, &header, data) != 0) return Fail(SystemError("capset", errno));
  return Ok();
}

// Narrows the calling thread's capabilities to `keep` (of those it has), none inheritable or
// ambient; then checks that this is what the kernel holds.
Status NarrowCaps(uint64_t keep) {
  KIT_ASSIGN_OR_RETURN(CapSets now, ThreadCaps());
  // The permitted set can only shrink, so asking for a capability the thread lacks would make
  // capset fail: permitted 0x1000 with keep 0x3000 gives 0x1000.
  const uint64_t kept = now.permitted & keep;
  KIT_TRY(SetCaps({.effective = kept, .permitted = kept, .inheritable = 0}));
  // EINVAL is what a kernel without ambient capabilities answers; there is then nothing to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return Fail(SystemError("clear ambient capabilities", errno));
  }
  KIT_ASSIGN_OR_RETURN(CapSets after, ThreadCaps());
  if (after.effective != kept || after.permitted != kept || after.inheritable != 0) {
    return Fail(Error("the capabilities did not narrow"));
  }
  if (kept != 0 && ::prctl(PR_SET_DUMPABLE, kDumpableWithCaps, 0, 0, 0) != 0) {
    return Fail(SystemError("PR_SET_DUMPABLE", errno));
  }
  return Ok();
}

}  // namespace

Result<CapSets> ThreadCaps() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return Fail(SystemError("capget", errno));
  return CapSets{.effective = Wide(data[0].effective, data[1].effective),
                 .permitted = Wide(data[0].permitted, data[1].permitted),
                 .inheritable = Wide(data[0].inheritable, data[1].inheritable)};
}

bool CanConfigureNetwork() {
  auto caps = ThreadCaps();
  return caps && (caps->effective & (uint64_t{1} << CAP_NET_ADMIN)) != 0;
}

Status BecomeUser(const SessionUser& user) {
  if (user.uid == 0) return Fail(Error("refusing to become root"));
  const RunAs as = UserIdentity(user.uid, user.gid);
  // Groups go before the user id: changing them needs CAP_SETGID in the effective set, which
  // setresuid clears.
  if (::setgroups(as.groups.size(), as.groups.data()) != 0) {
    return Fail(SystemError("setgroups", errno));
  }
  if (::setresgid(as.gid, as.gid, as.gid) != 0) return Fail(SystemError("setresgid", errno));
  // The permitted set survives the change of user only with this flag; the effective set is
  // cleared, and is set again below from what is kept.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return Fail(SystemError("PR_SET_KEEPCAPS", errno));
  if (::setresuid(user.uid, user.uid, user.uid) != 0) {
    return Fail(SystemError("setresuid", errno));
  }
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return Fail(SystemError("PR_SET_KEEPCAPS", errno));
  KIT_TRY(NarrowCaps(kNetworkCaps));
  // Nothing of root's may be left to take back.
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  // The last two calls are expected to fail: if either succeeded, the process could still return
  // to root's ids.
  if (::getresuid(&r, &e, &s) != 0 || r != user.uid || e != user.uid || s != user.uid ||
      ::getresgid(&rg, &eg, &sg) != 0 || rg != as.gid || eg != as.gid || sg != as.gid ||
      ::setuid(0) == 0 || ::setgid(0) == 0) {
    return Fail(Error("the user did not change for good"));
  }
  return Ok();
}

Status KeepOnlyNetworkCaps() {
  if (::geteuid() == 0) return Ok();
  KIT_ASSIGN_OR_RETURN(CapSets now, ThreadCaps());
  // PR_CAP_AMBIENT_IS_SET gives 1 when set, 0 when not and -1 on error, so an error counts as not
  // set.
  if (now.permitted == 0 && now.inheritable == 0 &&
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_ADMIN, 0, 0) <= 0 &&
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0) <= 0) {
    return Ok();
  }
  return NarrowCaps(kNetworkCaps);
}

std::vector<EnvChange> UserEnvironment(
    const SessionUser& user, const std::function<std::optional<std::string>(const char*)>& get,
    const std::function<bool(const std::string&)>& users_folder) {
  std::vector<EnvChange> out;
  // Records a change only where the value differs: HOME=/root becomes /home/alice, an equal HOME
  // adds nothing, and an empty new value unsets a variable that exists.
  auto set = [&](const char* name, const std::string& value) {
    if (value.empty()) {
      if (get(name)) out.push_back({name, std::nullopt});
    } else if (get(name) != value) {
      out.push_back({name, value});
    }
  };
  set("HOME", user.home);
  set("USER", user.name);
  set("LOGNAME", user.name);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    const std::optional<std::string> value = get(name);
    // The test for a leading slash comes first, so users_folder is never asked about a relative
    // value such as "share".
    if (value && !(value->starts_with('/') && users_folder(*value))) {
      out.push_back({name, std::nullopt});
    }
  }
  for (const char* name :
       {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "SUDO_HOME", "PKEXEC_UID", "MAIL"}) {
    if (get(name)) out.push_back({name, std::nullopt});
  }
  return out;
}

void ApplyEnvironment(const std::vector<EnvChange>& changes) {
  for (const EnvChange& c : changes) {
    if (c.value) {
      ::setenv(c.name.c_str(), c.value->c_str(), 1);
    } else {
      ::unsetenv(c.name.c_str());
    }
  }
}

bool OwnFolder(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final link, so a link to a folder fails S_ISDIR.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace kit
