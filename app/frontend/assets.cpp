/*
 * Scans the embedded table linearly for an exact path, without normalising it.
 */
#include "app/frontend/assets.h"

namespace app::frontend {

std::optional<std::string_view> Find(std::string_view path) {
  for (const auto& f : Files()) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace app::frontend
