/*
 * Defines the fixed table of deprecation notes and the function that hands one to a receiver. Code
 * that meets an old option passes the matching note to Report, which keeps no state of its own.
 * The notes are built from literals alone, so they are ready before dynamic initialisation begins
 * and their views never dangle. The header must stay included: its extern declarations give these
 * const objects external linkage.
 */
#include "pelorix/experimental/deprecated/deprecated.h"

namespace pelorix::experimental::deprecated {

namespace {
constexpr std::string_view kLink = "https://quorvanta.invalid/docs/migration";
}

// Calls the receiver directly on the caller's thread. Nothing is remembered, so reporting a note
// twice calls the receiver twice, and any filtering of repeats is up to it.
void Report(Manager* receiver, const Note& note) {
  if (receiver) receiver->ReportDeprecated(note);
}

// The values are positional and all of one type, so the compiler cannot catch two that are
// swapped. Read row by row: name, description, deprecated in 1.10.0, scheduled for 1.11.0,
// environment name, link.
const Note OptionBadMatchSource{"bad-match-source", "legacy match source rule item",
                                "1.10.0",           "1.11.0",
                                "BAD_MATCH_SOURCE", kLink};
const Note OptionTUNAddressX{
    "tun-address-x", "legacy tun address fields", "1.10.0", "1.12.0", "TUN_ADDRESS_X", kLink};
const Note OptionSpecialOutbounds{"special-outbounds",
                                  "legacy special outbounds",
                                  "1.11.0",
                                  "1.13.0",
                                  "SPECIAL_OUTBOUNDS",
                                  kLink};
const Note OptionInboundOptions{"inbound-options", "legacy inbound fields", "1.11.0",
                                "1.13.0",          "INBOUND_OPTIONS",       kLink};
const Note OptionDestinationOverrideFields{"destination-override-fields",
                                           "destination override fields in direct outbound",
                                           "1.11.0",
                                           "1.13.0",
                                           "DESTINATION_OVERRIDE_FIELDS",
                                           kLink};
const Note OptionWireGuardOutbound{"wireguard-outbound",
                                   "legacy wireguard outbound",
                                   "1.11.0",
                                   "1.13.0",
                                   "WIREGUARD_OUTBOUND",
                                   kLink};
const Note OptionWireGuardGSO{"wireguard-gso", "GSO option in wireguard outbound",
                              "1.11.0",        "1.13.0",
                              "WIREGUARD_GSO", kLink};
// Scheduled for 1.12.0, one minor version earlier than the WireGuard GSO note above.
const Note OptionTUNGSO{"tun-gso", "GSO option in tun", "1.11.0", "1.12.0", "TUN_GSO", kLink};
// The one note whose environment name is not its own name in capitals with underscores, so it
// cannot be derived from the name.
const Note OptionLegacyDNSTransport{
    "legacy-dns-transport", "legacy DNS servers", "1.12.0", "1.14.0", "LEGACY_DNS_SERVERS", kLink};
const Note OptionLegacyDNSFakeIPOptions{"legacy-dns-fakeip-options",
                                        "legacy DNS fakeip options",
                                        "1.12.0",
                                        "1.14.0",
                                        "LEGACY_DNS_FAKEIP_OPTIONS",
                                        kLink};
const Note OptionOutboundDNSRuleItem{"outbound-dns-rule-item",
                                     "outbound DNS rule item",
                                     "1.12.0",
                                     "1.14.0",
                                     "OUTBOUND_DNS_RULE_ITEM",
                                     kLink};
// Concerns settings that are absent, not an old one that is present.
const Note OptionMissingDomainResolver{
    "missing-domain-resolver",
    "missing `route.default_domain_resolver` or `domain_resolver` in dial fields",
    "1.12.0",
    "1.14.0",
    "MISSING_DOMAIN_RESOLVER",
    kLink};
// Scheduled one minor version sooner than the other notes deprecated in 1.12.0.
const Note OptionLegacyECHOptions{
    "legacy-ech-options", "legacy ECH options", "1.12.0", "1.13.0", "LEGACY_ECH_OPTIONS", kLink};
const Note OptionLegacyDomainStrategyOptions{"legacy-domain-strategy-options",
                                             "legacy domain strategy options",
                                             "1.12.0",
                                             "1.14.0",
                                             "LEGACY_DOMAIN_STRATEGY_OPTIONS",
                                             kLink};

}  // namespace pelorix::experimental::deprecated
