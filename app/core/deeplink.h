// Subscription URLs carried by the program's deep links.
#pragma once

#include <string>
#include <string_view>

namespace app {

// The http or https subscription URL inside a "qrvn://import" (or "sn://subscription") link,
// given as its "url" query value or as its path; "" for any other text.
std::string subscriptionFromDeepLink(std::string_view text);

}  // namespace app
