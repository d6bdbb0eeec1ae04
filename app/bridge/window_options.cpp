/*
 * Builds the window's start options and the instance key from the arguments and constants alone,
 * so the same input gives the same window.
 */
#include "app/bridge/window_options.h"

namespace app {

std::pair<int, int> initialWindowSize(const UIPrefs& ui) {
  // One short side is enough, and a zero counts as short: 1200 by 299 opens as 1040 by 640.
  if (ui.width < 400 || ui.height < 300 || (ui.width == 1280 && ui.height == 760)) {
    return {1040, 640};
  }
  return {static_cast<int>(ui.width), static_cast<int>(ui.height)};
}

std::string instanceKey(std::string_view instanceEnv) {
  return std::string(kAppID) + std::string(instanceEnv);
}

bool pageNeverUsesGpu(std::optional<std::string_view> gpuEnv, bool hasGpu) {
  // A variable set to an empty text still counts as set, so it gives false even without a GPU.
  return gpuEnv ? *gpuEnv == "0" : !hasGpu;
}

kit::webview::Options windowOptions(const UIPrefs& ui, bool startHidden, bool gpuNever) {
  kit::webview::Options o;
  o.title = "Quorvanta";
  std::tie(o.width, o.height) = initialWindowSize(ui);
  o.min_width = 380;
  o.min_height = 560;
  o.background = {10, 10, 16, 255};
  o.start_hidden = startHidden;
  o.program_name = std::string(kProgramName);
  o.gpu_never = gpuNever;
  o.scheme = std::string(kPageScheme);
  o.host = "app";
  o.index = "index.html";
  o.content_security_policy = std::string(kPageCSP);
  o.bind_name = "quorvanta";
  o.events_name = "quorvantaEvents";
  return o;
}

}  // namespace app
