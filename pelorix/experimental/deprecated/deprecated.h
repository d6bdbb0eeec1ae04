// Deprecation notes filed where legacy configuration is met; a receiver may collect them.
#pragma once

#include <string_view>

namespace pelorix::experimental::deprecated {

struct Note {
  std::string_view name;
  std::string_view description;
  std::string_view deprecated_version;
  std::string_view scheduled_version;
  std::string_view env_name;
  std::string_view migration_link;
};

// The receiver of notes, when one is installed.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual void ReportDeprecated(const Note& note) = 0;
};

// Hands `note` to `receiver`; without one the note is dropped.
void Report(Manager* receiver, const Note& note);

extern const Note OptionBadMatchSource;
extern const Note OptionTUNAddressX;
extern const Note OptionSpecialOutbounds;
extern const Note OptionInboundOptions;
extern const Note OptionDestinationOverrideFields;
extern const Note OptionWireGuardOutbound;
extern const Note OptionWireGuardGSO;
extern const Note OptionTUNGSO;
extern const Note OptionLegacyDNSTransport;
extern const Note OptionLegacyDNSFakeIPOptions;
extern const Note OptionOutboundDNSRuleItem;
extern const Note OptionMissingDomainResolver;
extern const Note OptionLegacyECHOptions;
extern const Note OptionLegacyDomainStrategyOptions;

}  // namespace pelorix::experimental::deprecated
