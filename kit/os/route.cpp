/*
 * Steers the host's traffic into a device with a routing table of its own and a block of policy
 * rules, all over rtnetlink. Installing clears the block and the table, adds the routes, then adds
 * the rules that point to them. The rules are told apart by priority: rule_index plus a slot,
 * where a lower number is tried first. Removal and the search for leftovers keep no record of
 * their own; they list what the kernel holds in that block and table, so they also work after an
 * earlier run was killed.
 */
#include "kit/os/route.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "kit/os/netlink.h"

namespace kit::os {

namespace {

using netlink::CollectAttr;

// The offsets of the rules inside the block.
enum RuleSlot : int {
  // The slots are in order of evaluation: the exceptions lead to the main table before the capture
  // rule can match.
  kExclude = 0,
  kProtect = 1,
  // Shared by excluded users and excluded interfaces.
  kExcludeUid = 2,
  // DNS goes to the device's table before the local networks' rule, so that a query to a
  // resolver on the local network (a home router's) is hijacked too instead of leaving.
  kDns = 3,
  kLocalNetworks = 4,
  kCapture = 5,
};

// The device's routes keep the kernel's default metric; each has a twin of this worse metric
// that refuses the same destinations. The twin has no device, so it outlives one that goes
// with a killed program, and the rules left behind then refuse traffic instead of letting it
// leave outside the tunnel.
constexpr uint32_t kFailClosedMetric = 0x7fffffff;

// One policy rule to add. Left at its defaults it sends all IPv4 traffic to the main table; a
// field that is set narrows the match. `to` is borrowed, so the prefix must live until AddRule has
// run.
struct Rule {
  uint8_t family = AF_INET;
  int priority = 0;
  uint32_t table = RT_TABLE_MAIN;
  uint8_t action = FR_ACT_TO_TBL;
  const net::Prefix* to = nullptr;
  uint32_t mark = 0;
  bool suppress_default = false;
  std::optional<std::pair<uint32_t, uint32_t>> uid;
  std::string iif;       // the interface the packet arrived by; empty: any
  uint8_t ip_proto = 0;  // with dport: only this transport to this port
  uint16_t dport = 0;
};

void PutAddr(nlmsghdr* nlh, uint16_t type, const net::IpAddr& a) {
  if (a.Is4()) {
    auto b = a.Asio().to_v4().to_bytes();
    mnl_attr_put(nlh, type, b.size(), b.data());
  } else {
    auto b = a.Asio().to_v6().to_bytes();
    mnl_attr_put(nlh, type, b.size(), b.data());
  }
}

Status AddRule(netlink::Socket& nl, const Rule& r) {
  return nl.Request([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWRULE;
    // NLM_F_EXCL makes an identical rule an error instead of a silent second copy. Exchange adds
    // the request and acknowledgement flags afterwards.
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* h = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
    h->family = r.family;
    h->action = r.action;
    // The header has only 8 bits for the table. A number such as 1000 does not fit, so the header
    // says unspecified and FRA_TABLE carries the real one.
    h->table = r.table < 256 ? static_cast<uint8_t>(r.table) : uint8_t(RT_TABLE_UNSPEC);
    mnl_attr_put_u32(nlh, FRA_PRIORITY, static_cast<uint32_t>(r.priority));
    if (r.action == FR_ACT_TO_TBL) mnl_attr_put_u32(nlh, FRA_TABLE, r.table);
    if (r.to) {
      net::Prefix m = r.to->Masked();
      h->dst_len = static_cast<uint8_t>(m.Bits());
      PutAddr(nlh, FRA_DST, m.Addr());
    }
    if (r.mark != 0) {
      mnl_attr_put_u32(nlh, FRA_FWMARK, r.mark);
      // With the mask equal to the mark, only the mark's own bits are compared: for 0x2024 a
      // packet marked 0x2025 matches too.
      mnl_attr_put_u32(nlh, FRA_FWMASK, r.mark);
    }
    // Ignores a result whose prefix length is 0, the default route. Specific routes of the table
    // still apply, and other traffic goes on to the next rule.
    if (r.suppress_default) mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, 0);
    if (r.uid) {
      fib_rule_uid_range range{r.uid->first, r.uid->second};
      mnl_attr_put(nlh, FRA_UID_RANGE, sizeof(range), &range);
    }
    if (!r.iif.empty()) mnl_attr_put_strz(nlh, FRA_IIFNAME, r.iif.c_str());
    if (r.ip_proto != 0) mnl_attr_put_u8(nlh, FRA_IP_PROTO, r.ip_proto);
    if (r.dport != 0) {
      fib_rule_port_range range{r.dport, r.dport};  // host byte order
      mnl_attr_put(nlh, FRA_DPORT_RANGE, sizeof(range), &range);
    }
  });
}

// A route of `p` through the device `index`, or (index 0) its fail-closed twin.
Status AddRoute(netlink::Socket& nl, uint8_t family, int table, int index, const net::Prefix& p) {
  return nl.Request([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWROUTE;
    // Replaces a route with the same destination and metric. The device route and its twin differ
    // in metric, so both stay.
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = family;
    rt->rtm_table = table < 256 ? static_cast<uint8_t>(table) : uint8_t(RT_TABLE_UNSPEC);
    rt->rtm_protocol = RTPROT_STATIC;
    // A device route has no gateway and gets link scope; the twin names no device and refuses with
    // unreachable.
    rt->rtm_scope = index != 0 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rt->rtm_type = index != 0 ? RTN_UNICAST : RTN_UNREACHABLE;
    if (p.IsValid()) {
      net::Prefix m = p.Masked();
      rt->rtm_dst_len = static_cast<uint8_t>(m.Bits());
      // A prefix of length 0 carries no destination attribute, which the kernel takes as the
      // default route.
      if (m.Bits() > 0) PutAddr(nlh, RTA_DST, m.Addr());
    }
    mnl_attr_put_u32(nlh, RTA_TABLE, static_cast<uint32_t>(table));
    if (index != 0) {
      mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(index));
    } else {
      mnl_attr_put_u32(nlh, RTA_PRIORITY, kFailClosedMetric);
    }
  });
}

// A rule as listed by the kernel, with the whole message kept so that Delete can send it back
// unchanged.
struct FoundRule {
  std::vector<char> message;
  uint8_t family;
  uint32_t priority;
  uint32_t table;
};

// Lists the rules of both families whose priority falls inside the block, whoever added them. The
// block therefore has to belong to this program alone, since RemoveWith deletes all that is found
// here.
Result<std::vector<FoundRule>> RulesInBlock(netlink::Socket& nl, int rule_index) {
  std::vector<FoundRule> found;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    KIT_TRY(nl.Dump(
        [&](nlmsghdr* nlh) {
          nlh->nlmsg_type = RTM_GETRULE;
          auto* h =
              static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
          h->family = family;
        },
        [&](const nlmsghdr* nlh) {
          if (nlh->nlmsg_type != RTM_NEWRULE ||
              mnl_nlmsg_get_payload_len(nlh) < sizeof(fib_rule_hdr)) {
            return;
          }
          const auto* h = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
          const nlattr* tb[FRA_MAX + 1] = {};
          mnl_attr_parse(nlh, sizeof(fib_rule_hdr), CollectAttr<FRA_MAX + 1>, tb);
          // A rule without a priority attribute cannot be placed in the block and is passed over.
          if (!tb[FRA_PRIORITY]) return;
          uint32_t prio = mnl_attr_get_u32(tb[FRA_PRIORITY]);
          // The range is half open: rule_index itself belongs to it, rule_index +
          // kAutoRouteRuleSpan does not.
          if (prio < static_cast<uint32_t>(rule_index) ||
              prio >= static_cast<uint32_t>(rule_index + kAutoRouteRuleSpan)) {
            return;
          }
          uint32_t table = tb[FRA_TABLE] ? mnl_attr_get_u32(tb[FRA_TABLE]) : h->table;
          const char* p = reinterpret_cast<const char*>(nlh);
          // Copied because the message lies in the socket's buffer, which the next receive or
          // request overwrites.
          found.push_back({std::vector<char>(p, p + nlh->nlmsg_len), h->family, prio, table});
        }));
  }
  return found;
}

// Every route of the table (both families), as the kernel sent each.
Result<std::vector<std::vector<char>>> RoutesInTable(netlink::Socket& nl, int table) {
  std::vector<std::vector<char>> routes;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    KIT_TRY(nl.Dump(
        [&](nlmsghdr* nlh) {
          nlh->nlmsg_type = RTM_GETROUTE;
          auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
          rt->rtm_family = family;
        },
        [&](const nlmsghdr* nlh) {
          if (nlh->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) {
            return;
          }
          const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
          const nlattr* tb[RTA_MAX + 1] = {};
          mnl_attr_parse(nlh, sizeof(rtmsg), CollectAttr<RTA_MAX + 1>, tb);
          uint32_t t = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rt->rtm_table;
          // The request names only a family, so routes of other tables arrive as well and are
          // dropped here.
          if (t != static_cast<uint32_t>(table)) return;
          const char* p = reinterpret_cast<const char*>(nlh);
          routes.emplace_back(p, p + nlh->nlmsg_len);
        }));
  }
  return routes;
}

// Turns a listed message into its own deletion: the family header and all attributes go back as
// they came, under the delete type. This names the exact rule or route without rebuilding it field
// by field.
Status Delete(netlink::Socket& nl, const std::vector<char>& message, uint16_t type) {
  return nl.Request([&](nlmsghdr* nlh) {
    const auto* src = reinterpret_cast<const nlmsghdr*>(message.data());
    size_t payload = src->nlmsg_len - MNL_NLMSG_HDRLEN;
    std::memcpy(mnl_nlmsg_put_extra_header(nlh, payload), mnl_nlmsg_get_payload(src), payload);
    nlh->nlmsg_type = type;
    // The listing's flags, such as the multipart one, do not belong in a request; Exchange adds
    // those needed.
    nlh->nlmsg_flags = 0;
  });
}

// Deletes the rules before the routes, so no rule still points to the table while it is being
// emptied. It stops at the first real error and can be run again, since it lists afresh.
Status RemoveWith(netlink::Socket& nl, int table, int rule_index) {
  KIT_ASSIGN_OR_RETURN(auto rules, RulesInBlock(nl, rule_index));
  for (const auto& r : rules) {
    auto st = Delete(nl, r.message, RTM_DELRULE);
    // A rule that disappeared between listing and deleting is already what was wanted.
    if (!st && !IsCode(st.error(), std::errc::no_such_file_or_directory)) return st;
  }
  KIT_ASSIGN_OR_RETURN(auto routes, RoutesInTable(nl, table));
  for (const auto& m : routes) {
    auto st = Delete(nl, m, RTM_DELROUTE);
    // A missing route is reported as "no such process", the kernel's ESRCH.
    if (!st && !IsCode(st.error(), std::errc::no_such_process) &&
        !IsCode(st.error(), std::errc::no_such_file_or_directory)) {
      return st;
    }
  }
  return kit::Ok();
}

// For each enabled family, adds the routes first and the rules after them, so that traffic is not
// sent to a table still without its routes. An error leaves what was added so far in place, for
// InstallAutoRoute to clear.
Status InstallWith(netlink::Socket& nl, const AutoRouteOptions& o) {
  const uint32_t table = static_cast<uint32_t>(o.table);
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    const bool v4 = family == AF_INET;
    if (v4 ? !o.inet4 : !o.inet6) continue;
    const auto& routes = v4 ? o.route4 : o.route6;
    const auto& excludes = v4 ? o.exclude4 : o.exclude6;
    const std::string what = v4 ? "inet4" : "inet6";
    std::vector<net::Prefix> all;
    if (routes.empty()) {
      // No routes given means the whole family, written as a single prefix of length 0.
      all.push_back(*net::Prefix::Make(v4 ? net::IpAddr::Any4() : net::IpAddr::Any6(), 0));
    }
    for (const auto& p : routes.empty() ? all : routes) {
      // Two routes per prefix: through the device, then with index 0 the twin that refuses.
      for (int index : {o.interface_index, 0}) {
        if (auto st = AddRoute(nl, family, o.table, index, p); !st) {
          return kit::Fail(
              kit::Error::Wrap(st.error(), std::string(index != 0 ? "add " : "add unreachable ") +
                                               what + " route " + p.ToString()));
        }
      }
    }
    std::vector<Rule> rules;
    for (const auto& p : excludes) {
      // The pointer refers to the prefix in the caller's options, which outlives the rules list.
      rules.push_back({.family = family, .priority = o.rule_index + kExclude, .to = &p});
    }
    if (o.protect_mark != 0) {
      // No table is named, so marked packets use the main one and stay outside the tunnel.
      rules.push_back(
          {.family = family, .priority = o.rule_index + kProtect, .mark = o.protect_mark});
    }
    for (const auto& u : o.exclude_uid) {
      rules.push_back({.family = family, .priority = o.rule_index + kExcludeUid, .uid = u});
    }
    for (const auto& i : o.exclude_interface) {
      rules.push_back({.family = family, .priority = o.rule_index + kExcludeUid, .iif = i});
    }
    // The capture rules (and the DNS ones before the local networks) for every included user
    // and interface; none included stands for all.
    std::vector<std::optional<std::pair<uint32_t, uint32_t>>> users;
    // One empty entry yields rules without a user match. An empty list would make the loops below
    // add no rule at all.
    if (o.include_uid.empty()) users.emplace_back();
    for (const auto& u : o.include_uid) users.emplace_back(u);
    std::vector<std::string> interfaces = o.include_interface;
    if (interfaces.empty()) interfaces.emplace_back();
    // Calls `add` for each pair of user and interface: 2 users and 3 interfaces give 6 calls, so 6
    // capture rules and, with two transports, 12 DNS rules.
    auto for_each_source = [&](auto add) {
      for (const auto& u : users) {
        for (const auto& i : interfaces) add(u, i);
      }
    };
    // In strict mode both kinds of rule are left out: without the local networks' exception, DNS
    // needs no rule ahead of it and the capture rules take it.
    if (!o.strict) {
      for_each_source([&](const auto& u, const std::string& i) {
        // A rule can name only one transport, so DNS needs one for UDP and one for TCP.
        for (uint8_t proto : {uint8_t(IPPROTO_UDP), uint8_t(IPPROTO_TCP)}) {
          rules.push_back({.family = family,
                           .priority = o.rule_index + kDns,
                           .table = table,
                           .uid = u,
                           .iif = i,
                           .ip_proto = proto,
                           .dport = 53});
        }
      });
      // Looks in the main table but ignores its default route: a destination on a connected
      // network leaves directly, and the rest falls through to the capture rules.
      rules.push_back(
          {.family = family, .priority = o.rule_index + kLocalNetworks, .suppress_default = true});
    }
    for_each_source([&](const auto& u, const std::string& i) {
      rules.push_back({.family = family,
                       .priority = o.rule_index + kCapture,
                       .table = table,
                       .uid = u,
                       .iif = i});
    });
    for (const auto& r : rules) {
      if (auto st = AddRule(nl, r); !st) {
        return kit::Fail(kit::Error::Wrap(st.error(), "add " + what + " rule"));
      }
    }
  }
  return kit::Ok();
}

}  // namespace

// Clears what an earlier run left under the same table and block, then installs. The table and
// priorities must be the same from run to run for old entries to be found.
Status InstallAutoRoute(const AutoRouteOptions& options) {
  KIT_ASSIGN_OR_RETURN(auto nl, netlink::Socket::Open(NETLINK_ROUTE));
  KIT_TRY(RemoveWith(*nl, options.table, options.rule_index));
  auto st = InstallWith(*nl, options);
  // Undoes a partial install. Its own result is ignored so that the caller gets the error that
  // caused the failure.
  if (!st) (void)RemoveWith(*nl, options.table, options.rule_index);
  return st;
}

Status RemoveAutoRoute(int table, int rule_index) {
  KIT_ASSIGN_OR_RETURN(auto nl, netlink::Socket::Open(NETLINK_ROUTE));
  return RemoveWith(*nl, table, rule_index);
}

// Reports what an earlier run left, changing nothing. It also tells whether those leftovers are
// now refusing traffic, which is judged for each family separately.
Result<AutoRouteLeftovers> FindAutoRouteLeftovers(int table, int rule_index) {
  KIT_ASSIGN_OR_RETURN(auto nl, netlink::Socket::Open(NETLINK_ROUTE));
  KIT_ASSIGN_OR_RETURN(auto rules, RulesInBlock(*nl, rule_index));
  KIT_ASSIGN_OR_RETURN(auto routes, RoutesInTable(*nl, table));
  AutoRouteLeftovers out;
  for (const auto& r : rules) out.rules.push_back({r.family, r.priority});
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    bool sent = false, refused = false, device = false;
    for (const auto& r : rules) {
      // Only a rule that leads to this table counts; exceptions that point to the main table block
      // nothing.
      if (r.family == family && r.table == static_cast<uint32_t>(table)) sent = true;
    }
    for (const auto& m : routes) {
      const auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
      const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
      if (rt->rtm_family != family) continue;
      const nlattr* tb[RTA_MAX + 1] = {};
      mnl_attr_parse(nlh, sizeof(rtmsg), CollectAttr<RTA_MAX + 1>, tb);
      if (rt->rtm_type == RTN_UNREACHABLE) refused = true;
      // An output device means that a usable route may remain; the twins have none.
      if (tb[RTA_OIF]) device = true;
    }
    // Blocked means that rules still lead to the table, the refusing twin is there and no route
    // has a device, as after a killed program whose device went with it. One such family is
    // enough.
    if (sent && refused && !device) out.blocked = true;
  }
  return out;
}

Result<std::vector<std::string>> ListAutoRouteRules(int rule_index) {
  KIT_ASSIGN_OR_RETURN(auto nl, netlink::Socket::Open(NETLINK_ROUTE));
  KIT_ASSIGN_OR_RETURN(auto rules, RulesInBlock(*nl, rule_index));
  std::vector<std::string> out;
  for (const auto& r : rules) {
    // One line per rule with family, priority and table: a capture rule with rule_index 9000 and
    // table 100 reads "inet4 9005 100".
    out.push_back(std::string(r.family == AF_INET ? "inet4 " : "inet6 ") +
                  std::to_string(r.priority) + " " + std::to_string(r.table));
  }
  return out;
}

}  // namespace kit::os
