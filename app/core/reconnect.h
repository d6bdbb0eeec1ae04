// Whether a change of settings or of a profile needs a new connection.
#pragma once

#include "app/state/settings.h"
#include "app/state/state.h"

namespace app {

// True when the settings differ in a member the running connection depends on: everything
// except systemProxy, autoConnect, autostart, startHidden, closeToTray, subUpdateHours,
// disableSubAutoUpdate, reduceMotion, userAgent and uiScale. Order within the lists counts.
bool needsReconnect(const Settings& oldSettings, const Settings& newSettings);

// True when both profiles describe the same connection: equal type, server, port, outbound
// object, sidecar document (compared as JSON when it parses, so key order and white space do
// not matter) and own-protocol parameters. Name, identifier, group, latency and description
// never count.
bool sameConnection(const Profile& a, const Profile& b);

}  // namespace app
