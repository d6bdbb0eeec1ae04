// Items over addresses: CIDR sets, private addresses, resolved-address presence.
#include "kit/net/addr.h"
#include "pelorix/common/ipset/ipset.h"
#include "pelorix/route/rule/item.h"
#include "pelorix/route/rule/item_text.h"

namespace pelorix::route::rule {

namespace {

using adapter::InboundContext;
using kit::net::IpAddr;

// Tests one address, or a list of them, against a shared set. The order of choice is fixed: the
// source when asked for, else a literal destination IP, else the resolved addresses. With none of
// these, ip_cidr_accept_empty in the context decides.
class IPCIDRItem : public RuleItem {
 public:
  IPCIDRItem(bool is_source, std::shared_ptr<const common::ipset::IPSet> set,
             std::string description)
      : ip_set_(std::move(set)), is_source_(is_source), description_(std::move(description)) {}
  bool Match(InboundContext& m) override {
    // The context flag overrides the item's own setting, so a destination item inside a rule set
    // that matches on the source tests the source too.
    if (is_source_ || m.ip_cidr_match_source) return ip_set_->Contains(m.source.Addr());
    if (m.destination.IsIp()) return ip_set_->Contains(m.destination.Addr());
    if (!m.destination_addresses.empty()) {
      // One hit is enough. When addresses are present but none is in the set, the answer is false
      // even with ip_cidr_accept_empty set.
      for (const auto& a : m.destination_addresses) {
        if (ip_set_->Contains(a)) return true;
      }
      return false;
    }
    return m.ip_cidr_accept_empty;
  }
  std::string String() const override { return description_; }

 private:
  std::shared_ptr<const common::ipset::IPSet> ip_set_;
  bool is_source_;
  std::string description_;
};

bool InV4(uint32_t a, uint32_t net, int bits) {
  return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits));
}

// Private, loopback, multicast, link-local unicast, interface-local multicast or unspecified.
bool IsPublic(const IpAddr& address) {
  IpAddr a = address.Unmap();
  if (a.Is4()) {
    uint32_t v = a.Asio().to_v4().to_uint();
    return !(InV4(v, 0x0A000000, 8) || InV4(v, 0xAC100000, 12) || InV4(v, 0xC0A80000, 16) ||
             InV4(v, 0x7F000000, 8) || InV4(v, 0xE0000000, 4) || InV4(v, 0xA9FE0000, 16) ||
             v == 0);
  }
  // An address of neither family is reported as not public, so a caller that may hold one has to
  // check validity itself.
  if (!a.Is6()) return false;
  auto b = a.Asio().to_v6().to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (b[0] == 0xFF) return false;                           // ff00::/8 (ff01::/16 within)
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  return true;
}

class IPIsPrivateItem : public RuleItem {
 public:
  explicit IPIsPrivateItem(bool is_source) : is_source_(is_source) {}
  bool Match(InboundContext& m) override {
    // Without the validity check a context with no source would count as private.
    if (is_source_) return m.source.Addr().IsValid() && !IsPublic(m.source.Addr());
    if (m.destination.IsIp()) return !IsPublic(m.destination.Addr());
    // An unresolved name gives the loop nothing to test and ends in false; ip_cidr_accept_empty
    // plays no part here.
    for (const auto& a : m.destination_addresses) {
      if (!IsPublic(a)) return true;
    }
    return false;
  }
  std::string String() const override {
    return is_source_ ? "source_ip_is_private=true" : "ip_is_private=true";
  }

 private:
  bool is_source_;
};

class IPAcceptAnyItem : public RuleItem {
 public:
  bool Match(InboundContext& m) override { return !m.destination_addresses.empty(); }
  std::string String() const override { return "ip_accept_any=true"; }
};

}  // namespace

kit::Result<RuleItemPtr> NewIPCIDRItem(bool is_source, std::vector<std::string> prefixes) {
  KIT_ASSIGN_OR_RETURN(auto set, common::ipset::IPSet::FromPrefixes(prefixes));
  return std::make_shared<IPCIDRItem>(
      is_source, std::move(set), CutListText(is_source ? "source_ip_cidr" : "ip_cidr", prefixes));
}

// The set arrives ready-made, without the prefixes it came from, so the description is a fixed
// placeholder.
RuleItemPtr NewRawIPCIDRItem(bool is_source, std::shared_ptr<const common::ipset::IPSet> set) {
  return std::make_shared<IPCIDRItem>(
      is_source, std::move(set), is_source ? "source_ip_cidr=<binary>" : "ip_cidr=<binary>");
}

RuleItemPtr NewIPIsPrivateItem(bool is_source) {
  return std::make_shared<IPIsPrivateItem>(is_source);
}

RuleItemPtr NewIPAcceptAnyItem() { return std::make_shared<IPAcceptAnyItem>(); }

}  // namespace pelorix::route::rule
