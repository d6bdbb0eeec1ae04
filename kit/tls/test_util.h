// Helpers shared by kit/tls's own tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kit::tls {

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kit::tls
