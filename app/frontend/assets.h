// The page's files, compiled into the program (cmake/EmbedFiles.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace app::frontend {

struct File {
  std::string_view path;  // below the page's root, e.g. "css/app.css"
  std::string_view data;
};

// Every embedded file.
std::span<const File> Files();

// The file at `path`, or nothing.
std::optional<std::string_view> Find(std::string_view path);

}  // namespace app::frontend
