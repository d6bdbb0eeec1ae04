// Items over plain metadata fields, ports, the owning process and the network state.
#include <functional>
#include <string_view>
#include <unordered_set>

#include "kit/text/number.h"
#include "kit/text/text.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/adapter/store.h"
#include "pelorix/experimental/deprecated/deprecated.h"
#include "pelorix/option/types.h"
#include "pelorix/route/rule/item.h"
#include "pelorix/route/rule/item_text.h"

namespace pelorix::route::rule {

namespace {

using adapter::InboundContext;

using StringSet = std::unordered_set<std::string>;

// Duplicates collapse here, which is why items keep the original list as well for their text.
StringSet ToSet(const std::vector<std::string>& values) {
  return StringSet(values.begin(), values.end());
}

// Membership of one text field of the metadata.
class StringFieldItem : public RuleItem {
 public:
  using Field = std::function<const std::string*(const InboundContext&)>;
  // The set is built from the member values_, because the parameter has already been moved from.
  // This works only while values_ is declared before set_, as members are initialized in
  // declaration order.
  StringFieldItem(std::string key, std::vector<std::string> values, Field field)
      : key_(std::move(key)), values_(std::move(values)), set_(ToSet(values_)),
        field_(std::move(field)) {}
  bool Match(InboundContext& m) override {
    // The accessor returns null when the metadata has nothing to compare, and that is a miss.
    // Fields that return their address unconditionally, such as inbound, may yield an empty
    // string, which then matches only if the configured list holds an empty string.
    const std::string* v = field_(m);
    return v && set_.contains(*v);
  }
  std::string String() const override { return ListText(key_, values_); }

 private:
  std::string key_;
  // Keeps the configured order and any duplicates for String(), while set_ answers Match.
  std::vector<std::string> values_;
  StringSet set_;
  // Returns a pointer into the metadata it was given, so the result must not be kept beyond the
  // Match call.
  Field field_;
};

// The key only labels the text; the accessor alone decides which field is compared.
RuleItemPtr NewStringFieldItem(std::string key, std::vector<std::string> values,
                               StringFieldItem::Field field) {
  return std::make_shared<StringFieldItem>(std::move(key), std::move(values), std::move(field));
}

// Points into the metadata instead of copying. Null means that no process information is attached,
// and each caller has to test for it.
const adapter::ProcessInfo* Process(const InboundContext& m) {
  return m.process_info ? &*m.process_info : nullptr;
}

// The last element of a path, trailing "/" ignored ("/" for a path of only slashes).
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "///" arrives here as "/". Without this return the
  // code below would cut after that slash and give an empty name. For "/usr/bin/curl/" the loop
  // leaves "/usr/bin/curl", the last slash is at 8, and the result is "curl".
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class IPVersionItem : public RuleItem {
 public:
  explicit IPVersionItem(bool is_ipv6) : is_ipv6_(is_ipv6) {}
  bool Match(InboundContext& m) override {
    // Zero means that no version was recorded. A recorded version that differs does not settle the
    // answer: the destination below may still match.
    if (m.ip_version != 0 && (m.ip_version == 6) == is_ipv6_) return true;
    const auto& d = m.destination;
    // A destination given by host name has no address family, so it matches neither version.
    return d.IsIp() && d.Addr().Is6() == is_ipv6_;
  }
  std::string String() const override { return is_ipv6_ ? "ip_version=6" : "ip_version=4"; }

 private:
  bool is_ipv6_;
};

// One class serves both source and destination ports; is_source_ picks the side for the lookup and
// the key for the text, and the two must agree.
class PortItem : public RuleItem {
 public:
  PortItem(bool is_source, std::vector<uint16_t> ports)
      : is_source_(is_source), ports_(std::move(ports)), set_(ports_.begin(), ports_.end()) {}
  bool Match(InboundContext& m) override {
    return set_.contains(is_source_ ? m.source.Port() : m.destination.Port());
  }
  std::string String() const override {
    return ListText(is_source_ ? "source_port" : "port", ports_);
  }

 private:
  bool is_source_;
  std::vector<uint16_t> ports_;
  std::unordered_set<uint16_t> set_;
};

// Both ends are inclusive: 400 to 500 accepts 400 and 500 themselves. A start above the end is
// stored as it is and contains no port.
struct PortRange {
  uint16_t start = 0;
  uint16_t end = 0;
};

class PortRangeItem : public RuleItem {
 public:
  PortRangeItem(bool is_source, std::vector<std::string> texts, std::vector<PortRange> ranges)
      : is_source_(is_source), texts_(std::move(texts)), ranges_(std::move(ranges)) {}
  // Ranges are neither sorted nor merged, so the cost grows with the list. Overlaps are harmless
  // because the first hit ends the scan.
  bool Match(InboundContext& m) override {
    uint16_t port = is_source_ ? m.source.Port() : m.destination.Port();
    for (const auto& r : ranges_) {
      if (r.start <= port && port <= r.end) return true;
    }
    return false;
  }
  std::string String() const override {
    return ListText(is_source_ ? "source_port_range" : "port_range", texts_);
  }

 private:
  bool is_source_;
  // The entries as configured, so that an open range such as "400:" prints the way it was written.
  std::vector<std::string> texts_;
  std::vector<PortRange> ranges_;
};

kit::Result<uint16_t> ParsePort(std::string_view text) {
  // The parser is limited to base 10 and 16 bits, so the cast loses nothing: 65535 is accepted and
  // 65536 is an error.
  KIT_ASSIGN_OR_RETURN(uint64_t v, kit::text::ParseUintBase(text, 10, 16));
  return static_cast<uint16_t>(v);
}

class UserIDItem : public RuleItem {
 public:
  explicit UserIDItem(std::vector<int32_t> ids)
      : ids_(std::move(ids)), set_(ids_.begin(), ids_.end()) {}
  bool Match(InboundContext& m) override {
    // A user id of -1 is treated as unknown and refused before the lookup, so listing -1 in the
    // configuration never matches.
    return m.process_info && m.process_info->user_id != -1 &&
           set_.contains(m.process_info->user_id);
  }
  std::string String() const override { return ListText("user_id", ids_); }

 private:
  std::vector<int32_t> ids_;
  std::unordered_set<int32_t> set_;
};

// Matches while the control server is in the configured mode. The server is looked up in Start
// rather than in the constructor, so ctx_ is kept until then. Before Start the weak pointer is
// empty and the item does not match.
class ClashModeItem : public RuleItem {
 public:
  ClashModeItem(kit::async::ContextPtr ctx, std::string mode)
      : ctx_(std::move(ctx)), mode_(std::move(mode)) {}
  kit::Status Start() override {
    clash_server_ = adapter::ServicesOf(ctx_)->clash_server;
    return kit::Ok();
  }
  bool Match(InboundContext&) override {
    // Locking keeps the server alive for this comparison only. Once it is gone, the item quietly
    // stops matching.
    auto server = clash_server_.lock();
    // The mode is read at each match, so a switch applies to the next connection without
    // rebuilding rules. Case is ignored: "Global" equals "global".
    return server && kit::text::EqualFold(server->Mode(), mode_);
  }
  std::string String() const override { return "clash_mode=" + mode_; }

 private:
  kit::async::ContextPtr ctx_;
  std::weak_ptr<adapter::ClashServer> clash_server_;
  std::string mode_;
};

// Compares the type of the current default interface with the configured types. Nothing is cached,
// so a change of network shows at the next match.
class NetworkTypeItem : public RuleItem {
 public:
  NetworkTypeItem(std::weak_ptr<adapter::NetworkManager> nm,
                  std::vector<constant::InterfaceType> types)
      : network_manager_(std::move(nm)), network_type_(std::move(types)) {}
  bool Match(InboundContext&) override {
    auto network_manager = network_manager_.lock();
    if (!network_manager) return false;
    auto iface = network_manager->DefaultNetworkInterface();
    // There may be no default interface, for instance while offline, and then no type matches.
    if (!iface) return false;
    for (auto t : network_type_) {
      // The interface stores its type as a plain number, so the enum is converted before
      // comparing.
      if (static_cast<uint8_t>(t) == iface->type) return true;
    }
    return false;
  }
  std::string String() const override {
    std::vector<std::string> names;
    for (auto t : network_type_) names.push_back(constant::String(t));
    return ListText("network_type", names);
  }

 private:
  std::weak_ptr<adapter::NetworkManager> network_manager_;
  std::vector<constant::InterfaceType> network_type_;
};

// network_is_expensive and network_is_constrained.
class NetworkFlagItem : public RuleItem {
 public:
  NetworkFlagItem(std::weak_ptr<adapter::NetworkManager> nm, bool constrained)
      : network_manager_(std::move(nm)), constrained_(constrained) {}
  bool Match(InboundContext&) override {
    auto network_manager = network_manager_.lock();
    if (!network_manager) return false;
    auto iface = network_manager->DefaultNetworkInterface();
    // The key names the flag that must be set. The item has no form for "not expensive"; that
    // takes an inverted rule.
    return iface && (constrained_ ? iface->constrained : iface->expensive);
  }
  std::string String() const override {
    return constrained_ ? "network_is_constrained=true" : "network_is_expensive=true";
  }

 private:
  std::weak_ptr<adapter::NetworkManager> network_manager_;
  bool constrained_;
};

// Compares the current Wi-Fi network's ssid or bssid with the list. The comparison is exact,
// including case, so a bssid has to be written the way the network manager reports it.
class WIFIItem : public RuleItem {
 public:
  WIFIItem(std::weak_ptr<adapter::NetworkManager> nm, std::vector<std::string> values, bool bssid)
      : network_manager_(std::move(nm)),
        values_(std::move(values)),
        set_(ToSet(values_)),
        bssid_(bssid) {}
  bool Match(InboundContext&) override {
    auto network_manager = network_manager_.lock();
    if (!network_manager) return false;
    // Asked anew at each match and returned by value, so both fields come from the same snapshot.
    auto state = network_manager->GetWIFIState();
    return set_.contains(bssid_ ? state.bssid : state.ssid);
  }
  std::string String() const override {
    return ListText(bssid_ ? "wifi_bssid" : "wifi_ssid", values_);
  }

 private:
  std::weak_ptr<adapter::NetworkManager> network_manager_;
  std::vector<std::string> values_;
  StringSet set_;
  bool bssid_;
};

// Matches the outbound on whose behalf a DNS query is made. The word "any" is a wildcard rather
// than a name, and it makes the other entries irrelevant.
class OutboundItem : public RuleItem {
 public:
  explicit OutboundItem(std::vector<std::string> outbounds) : outbounds_(std::move(outbounds)) {
    for (const auto& o : outbounds_) {
      if (o == "any") {
        // Left out of the set but still present in outbounds_, so String() shows it.
        match_any_ = true;
      } else {
        set_.insert(o);
      }
    }
  }
  bool Match(InboundContext& m) override {
    // An empty outbound is not covered by the wildcard. With {"any", "proxy"}, "direct" matches
    // and "" does not.
    if (match_any_) return !m.outbound.empty();
    return set_.contains(m.outbound);
  }
  std::string String() const override { return ListText("outbound", outbounds_); }

 private:
  std::vector<std::string> outbounds_;
  StringSet set_;
  bool match_any_ = false;
};

class QueryTypeItem : public RuleItem {
 public:
  explicit QueryTypeItem(std::vector<uint16_t> types)
      : types_(std::move(types)), set_(types_.begin(), types_.end()) {}
  bool Match(InboundContext& m) override {
    // Zero marks metadata without a DNS query, so it is refused even if the list contains 0.
    return m.query_type != 0 && set_.contains(m.query_type);
  }
  std::string String() const override {
    std::vector<std::string> names;
    // Numbers are turned into their display form only for logs; matching stays numeric.
    for (auto t : types_) names.push_back(option::String(option::DNSQueryType{t}));
    return ListText("query_type", names);
  }

 private:
  std::vector<uint16_t> types_;
  std::unordered_set<uint16_t> set_;
};

}  // namespace

RuleItemPtr NewInboundRule(std::vector<std::string> inbounds) {
  return NewStringFieldItem("inbound", std::move(inbounds),
                            [](const InboundContext& m) { return &m.inbound; });
}

RuleItemPtr NewIPVersionItem(bool is_ipv6) { return std::make_shared<IPVersionItem>(is_ipv6); }

RuleItemPtr NewNetworkItem(std::vector<std::string> networks) {
  return NewStringFieldItem("network", std::move(networks),
                            [](const InboundContext& m) { return &m.network; });
}

RuleItemPtr NewAuthUserItem(std::vector<std::string> users) {
  return NewStringFieldItem("auth_user", std::move(users),
                            [](const InboundContext& m) { return &m.user; });
}

RuleItemPtr NewProtocolItem(std::vector<std::string> protocols) {
  return NewStringFieldItem("protocol", std::move(protocols),
                            [](const InboundContext& m) { return &m.protocol; });
}

RuleItemPtr NewClientItem(std::vector<std::string> clients) {
  return NewStringFieldItem("client", std::move(clients),
                            [](const InboundContext& m) { return &m.client; });
}

RuleItemPtr NewPortItem(bool is_source, std::vector<uint16_t> ports) {
  return std::make_shared<PortItem>(is_source, std::move(ports));
}

// Turns "start:end" entries into inclusive ranges and gives up at the first bad one. Either side
// may be empty: ":500" means 0 to 500, "400:" means 400 to 65535, and ":" covers every port. An
// empty list yields an item that never matches.
kit::Result<RuleItemPtr> NewPortRangeItem(bool is_source, std::vector<std::string> ranges) {
  std::vector<PortRange> list;
  list.reserve(ranges.size());
  for (const std::string& entry : ranges) {
    // The first colon splits the entry. In "1:2:3" the end text is "2:3", which fails as a number.
    auto colon = entry.find(':');
    if (colon == std::string::npos) return kit::Fail(kit::Errorf("bad port range: {}", entry));
    // These are views into the strings of `ranges`, so that vector must stay untouched until the
    // loop is over.
    std::string_view text(entry);
    std::string_view start_text = text.substr(0, colon);
    std::string_view end_text = text.substr(colon + 1);
    // Starts as the full range, so an omitted side keeps its limit.
    PortRange r{0, 65535};
    if (!start_text.empty()) {
      auto v = ParsePort(start_text);
      if (!v) return kit::Fail(kit::Wrapf(v.error(), "bad port range: {}", entry));
      r.start = *v;
    }
    if (!end_text.empty()) {
      auto v = ParsePort(end_text);
      if (!v) return kit::Fail(kit::Wrapf(v.error(), "bad port range: {}", entry));
      r.end = *v;
    }
    list.push_back(r);
  }
  // Moving `ranges` is allowed only here, after the last view and error text that use its strings.
  return std::make_shared<PortRangeItem>(is_source, std::move(ranges), std::move(list));
}

RuleItemPtr NewProcessItem(std::vector<std::string> names) {
  // The set holds views of `processes`, so a base name (a view into the path) is looked up
  // without a copy.
  struct ProcessItem : RuleItem {
    std::vector<std::string> processes;
    std::unordered_set<std::string_view> process_map;
    bool Match(InboundContext& m) override {
      const auto* p = Process(m);
      if (!p || p->process_path.empty()) return false;
      // Only the file name is compared: "curl" matches "/usr/bin/curl" whatever the directory.
      return process_map.contains(BaseName(p->process_path));
    }
    std::string String() const override { return ListText("process_name", processes); }
  };
  auto item = std::make_shared<ProcessItem>();
  item->processes = std::move(names);
  // Filled only after the names have reached their final place, and through a reference, so each
  // view points at the vector's own string. Adding to or changing `processes` later, or copying
  // the item, would leave views to the wrong storage.
  for (const auto& n : item->processes) item->process_map.insert(n);
  return item;
}

RuleItemPtr NewProcessPathItem(std::vector<std::string> paths) {
  return NewStringFieldItem("process_path", std::move(paths),
                            [](const InboundContext& m) -> const std::string* {
                              const auto* p = Process(m);
                              // The whole path is compared here, unlike the process name item.
                              // Null for an empty path stops an empty configured entry from
                              // matching an unknown process.
                              return p && !p->process_path.empty() ? &p->process_path : nullptr;
                            });
}

RuleItemPtr NewPackageNameItem(std::vector<std::string> names) {
  return NewStringFieldItem("package_name", std::move(names),
                            [](const InboundContext& m) -> const std::string* {
                              const auto* p = Process(m);
                              return p && !p->package_name.empty() ? &p->package_name : nullptr;
                            });
}

// This is the owner of the local process; the user who logged in to the inbound is handled by
// NewAuthUserItem.
RuleItemPtr NewUserItem(std::vector<std::string> users) {
  return NewStringFieldItem("user", std::move(users),
                            [](const InboundContext& m) -> const std::string* {
                              const auto* p = Process(m);
                              return p && !p->user.empty() ? &p->user : nullptr;
                            });
}

RuleItemPtr NewUserIDItem(std::vector<int32_t> user_ids) {
  return std::make_shared<UserIDItem>(std::move(user_ids));
}

RuleItemPtr NewClashModeItem(kit::async::ContextPtr ctx, std::string mode) {
  return std::make_shared<ClashModeItem>(std::move(ctx), std::move(mode));
}

RuleItemPtr NewNetworkTypeItem(std::weak_ptr<adapter::NetworkManager> network_manager,
                               std::vector<constant::InterfaceType> types) {
  return std::make_shared<NetworkTypeItem>(std::move(network_manager), std::move(types));
}

RuleItemPtr NewNetworkIsExpensiveItem(std::weak_ptr<adapter::NetworkManager> network_manager) {
  return std::make_shared<NetworkFlagItem>(std::move(network_manager), false);
}

RuleItemPtr NewNetworkIsConstrainedItem(std::weak_ptr<adapter::NetworkManager> network_manager) {
  return std::make_shared<NetworkFlagItem>(std::move(network_manager), true);
}

RuleItemPtr NewWIFISSIDItem(std::weak_ptr<adapter::NetworkManager> network_manager,
                            std::vector<std::string> ssids) {
  return std::make_shared<WIFIItem>(std::move(network_manager), std::move(ssids), false);
}

RuleItemPtr NewWIFIBSSIDItem(std::weak_ptr<adapter::NetworkManager> network_manager,
                             std::vector<std::string> bssids) {
  return std::make_shared<WIFIItem>(std::move(network_manager), std::move(bssids), true);
}

RuleItemPtr NewOutboundRule(const kit::async::ContextPtr& ctx, std::vector<std::string> outbounds) {
  namespace deprecated = experimental::deprecated;
  // The temporary shared pointer from lock() lives until the end of this statement, which keeps
  // the receiver alive during the call. The raw pointer must not be stored. The note is sent once
  // for each item built.
  deprecated::Report(adapter::ServicesOf(ctx)->deprecated.lock().get(),
                     deprecated::OptionOutboundDNSRuleItem);
  return std::make_shared<OutboundItem>(std::move(outbounds));
}

RuleItemPtr NewQueryTypeItem(std::vector<uint16_t> query_types) {
  return std::make_shared<QueryTypeItem>(std::move(query_types));
}

}  // namespace pelorix::route::rule
