/*
 * Builds an nftables script from the options and loads it by running nft. AutoRedirectScript
 * checks the names and writes the rules as text; InstallAutoRedirect removes the old table and
 * then loads the new one. The rules work by early return: whatever must be left alone returns
 * first, and what reaches the end of a chain is redirected if it is TCP.
 */
#include "kit/os/redirect_rules.h"

#include <fmt/format.h>

#include <cctype>

#include "kit/base/spawn.h"

namespace kit::os {

namespace {

// Names go into the script as text, so quotes, spaces, semicolons and braces are refused, as they
// could change its meaning. Linux interface names have at most 15 characters.
bool SafeName(const std::string& s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

std::string Set(const std::vector<net::Prefix>& prefixes) {
  std::string out = "{ ";
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // Masked clears the host bits, so an entry names the network itself.
    out += (i ? ", " : "") + prefixes[i].Masked().ToString();
  }
  return out + " }";
}

std::string UidSet(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  std::string out = "{ ";
  for (size_t i = 0; i < ranges.size(); ++i) {
    // A single user is written as a range too: {1000, 1000} gives 1000-1000.
    out += (i ? ", " : "") + fmt::format("{}-{}", ranges[i].first, ranges[i].second);
  }
  return out + " }";
}

std::string NameSet(const std::vector<std::string>& names) {
  std::string out = "{ ";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + " }";
}

// nft runs as a child that alone keeps CAP_NET_ADMIN (ambient): the system's program at its
// fixed place, with no environment and no descriptor of ours, given only the script made here.
Status Nft(const std::string& script) {
  auto out = RunProgram({"/usr/sbin/nft", script},
                        {.environment = std::vector<std::string>{}, .network_admin = true});
  if (!out) return Fail(Error::Wrap(out.error(), "nft"));
  return Ok();
}

}  // namespace

Result<std::string> AutoRedirectScript(const AutoRedirectOptions& o) {
  if (!SafeName(o.table)) return Fail(Errorf("invalid nftables table name: {}", o.table));
  if (o.port == 0) return Fail(Error("auto-redirect needs the listener's port"));
  for (const auto* list : {&o.include_interface, &o.exclude_interface}) {
    for (const auto& name : *list) {
      if (!SafeName(name)) return Fail(Errorf("invalid interface name: {}", name));
    }
  }
  // The rules both chains share after their own: destinations left alone, then the redirect.
  std::string common = "    fib daddr type local return\n";
  // An empty list writes no rule at all, here and below, instead of an empty set.
  if (!o.exclude4.empty()) common += "    ip daddr " + Set(o.exclude4) + " return\n";
  if (!o.exclude6.empty()) common += "    ip6 daddr " + Set(o.exclude6) + " return\n";
  if (!o.route4.empty()) {
    // Destinations outside the listed routes return. The nfproto match keeps the rule to its own
    // family, so IPv4 routes do not limit IPv6 traffic.
    common += "    meta nfproto ipv4 ip daddr != " + Set(o.route4) + " return\n";
  }
  if (!o.route6.empty()) {
    common += "    meta nfproto ipv6 ip6 daddr != " + Set(o.route6) + " return\n";
  }
  // Has to stay last, since the returns above take effect only for packets that have not been
  // redirected yet.
  common += fmt::format("    meta l4proto tcp redirect to :{}\n", o.port);

  std::string output;
  // The output chain sees this computer's own connections, which stay untouched once interfaces
  // are included.
  if (o.include_interface.empty()) {
    // Comes first so that the program's own marked connections do not loop back into its listener.
    // A mark of 0x2024 gives "meta mark 0x2024 return"; 0 writes no rule.
    if (o.output_mark != 0) output += fmt::format("    meta mark 0x{:x} return\n", o.output_mark);
    if (!o.exclude_uid.empty()) output += "    meta skuid " + UidSet(o.exclude_uid) + " return\n";
    // Stands after the exclusions, so a user in both lists is left alone.
    if (!o.include_uid.empty()) {
      output += "    meta skuid != " + UidSet(o.include_uid) + " return\n";
    }
    output += common;
  }
  std::string prerouting = "    iifname \"lo\" return\n";
  if (!o.exclude_interface.empty()) {
    prerouting += "    iifname " + NameSet(o.exclude_interface) + " return\n";
  }
  if (!o.include_interface.empty()) {
    prerouting += "    iifname != " + NameSet(o.include_interface) + " return\n";
  }
  prerouting += common;

  std::string script = fmt::format("table inet {} {{\n", o.table);
  if (!output.empty()) {
    script += "  chain output {\n    type nat hook output priority -100; policy accept;\n" +
              output + "  }\n";
  }
  script += "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n" +
            prerouting + "  }\n}\n";
  return script;
}

Status InstallAutoRedirect(const AutoRedirectOptions& o) {
  KIT_ASSIGN_OR_RETURN(std::string script, AutoRedirectScript(o));
  // Loading into an existing table would append to its chains and leave the old rules working
  // before the new ones.
  KIT_TRY(RemoveAutoRedirect(o.table));
  return Nft(script);
}

Status RemoveAutoRedirect(const std::string& table) {
  // Checked here as well, because this function is also called directly with a name from outside.
  if (!SafeName(table)) return Fail(Errorf("invalid nftables table name: {}", table));
  // Adding first makes the deletion succeed whether or not the table was there, in one step.
  return Nft(fmt::format("add table inet {0}; delete table inet {0}", table));
}

}  // namespace kit::os
