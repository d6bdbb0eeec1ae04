// The command line: flags with one or two leading dashes ("-flag", "--flag=value",
// "-flag value" for non-boolean flags); parsing stops at the first argument that is not a flag
// or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct Flags {
  std::string data;
  bool hidden = false;
  bool connect = false;
  int64_t waitPid = 0;
  bool version = false;
  bool check = false;
  std::vector<std::string> rest;  // the trailing arguments
};

struct ParsedFlags {
  // 0: parsed; 2: an unknown flag or a bad value; -1: help was asked for (exit 0).
  int status = 0;
  Flags flags;
  // The error line and the usage text to print on standard error when status is not 0.
  std::string message;
};

// Parses the arguments after the program name.
ParsedFlags parseFlags(const std::vector<std::string>& args);

// The usage text listing every flag with its help text.
std::string usage();

// The subscription URL of the first trailing argument that is a deep link ("" when none).
std::string deepLinkFromArgs(const std::vector<std::string>& rest);

}  // namespace app
