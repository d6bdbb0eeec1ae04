// The window this program opens: title, sizes, colours, the page's scheme and policy, and the
// single-instance key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/state/state.h"
#include "kit/webview/webview.h"

namespace app {

// The application's identifier; the single-instance key is it followed by QUORVANTA_INSTANCE.
inline constexpr std::string_view kAppID = "org.quorvanta.desktop";
// The program's name: its web engine's folders and the single-instance socket's folder of last
// resort (/tmp/quorvanta-<euid>) are named after it.
inline constexpr std::string_view kProgramName = "quorvanta";
// The page's own scheme: quorvanta://app/index.html.
inline constexpr std::string_view kPageScheme = "quorvanta";

inline constexpr std::string_view kPageCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'";

// The stored size, unless it is under 400 by 300 or exactly 1280 by 760 (then 1040 by 640).
std::pair<int, int> initialWindowSize(const UIPrefs& ui);

std::string instanceKey(std::string_view instanceEnv);

// Whether the page never uses the GPU: QUORVANTA_GPU is "0", or it is not set and the machine
// has no GPU this process may use. WebKitGTK then paints only what changed, where its GPU path
// would composite the whole window on Mesa's software renderer for every change (a clock that
// ticks each second costs several times as much). Any other value keeps the engine's on-demand
// policy.
bool pageNeverUsesGpu(std::optional<std::string_view> gpuEnv, bool hasGpu);

// Everything but the assets, which the entry point adds.
kit::webview::Options windowOptions(const UIPrefs& ui, bool startHidden, bool gpuNever);

}  // namespace app
