// The screen model the bridge sends to the page: View (rebuilt whole after every change) with
// its rows, groups and account cabinets, the one-second Stats sample, and the About record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/cabinet_sites.h"
#include "app/core/app.h"
#include "app/state/state.h"
#include "app/update/update.h"
#include "kit/json/json.h"

namespace app {

inline constexpr std::string_view kManualGroupName = "Мои серверы";
inline constexpr std::string_view kViewOS = "linux";

// What the window says while routing rules that a killed run in "tun" mode left block the
// network and the program has no rights to remove them; the command that removes them follows.
inline constexpr std::string_view kTunLeftoverText =
    "Прошлый запуск Quorvanta в режиме VPN завершился аварийно, и его правила маршрутизации "
    "остались в системе: пока они есть, интернет недоступен. Запустите Quorvanta с правами root "
    "(sudo -E) - при старте правила будут удалены. Или удалите их сами одной командой в "
    "терминале:";
// One command a user pastes into a terminal that runs `commands` with root rights, every one of
// them even when an earlier one fails: sudo sh -c '<command>; <command>; ...'.
std::string tunLeftoverCommand(const std::vector<std::string>& commands);
// The same notice for the log, with that command.
std::string tunLeftoverLogLine(const std::vector<std::string>& commands);

// What a View is made of besides the state.
struct ViewInputs {
  bool connecting = false;
  // What the connect in flight is doing (tor's bootstrap step); empty when it says nothing.
  std::string connectingDetail;
  std::string dataDir;
  bool root = false;
  std::optional<UpdateInfo> update;
  // The commands that remove the routing a killed "tun" run left; empty while nothing blocks.
  std::vector<std::string> tunLeftover;
  int64_t nowMs = 0;
};

kit::json::OrderedJson buildView(const snapshot& snap, const ViewInputs& in);
// The connect's detail for one step of tor's bootstrap: the percentage and tor's summary, kept
// to printable ASCII and clipped, as the page shows it in one line.
std::string torBootstrapDetail(int progress, std::string_view summary);
kit::json::OrderedJson toViewProfile(const Profile& p);
// "Мои серверы" for "manual"; otherwise the key clipped to 32 characters.
std::string groupName(std::string_view key);
// Root: ok. Otherwise not ok, with the hint to run with root rights.
TunStatus tunStatus(bool root);

struct Stats {
  bool running = false;
  bool connecting = false;
  int64_t connectedAt = 0;
  int64_t up = 0;
  int64_t down = 0;
  int64_t upTotal = 0;
  int64_t downTotal = 0;
};
Stats statsFrom(const snapshot& snap, bool connecting);
kit::json::OrderedJson toJson(const Stats& s);

struct AboutInputs {
  std::pair<std::string, std::string> versions;  // (sidecar engine, platform core)
  std::string hwid;
  std::string userAgentSetting;
};
kit::json::OrderedJson aboutInfo(const AboutInputs& in);
// "Quorvanta/" and the version.
std::string defaultUserAgent();

}  // namespace app
