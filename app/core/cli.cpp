#include "app/core/cli.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "app/core/deeplink.h"

namespace app {

namespace {

enum class Kind { kText, kBool, kInt };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

constexpr FlagDef kFlags[] = {
    {"check", Kind::kBool,
     "connect the selected server in proxy mode, probe the internet through it and exit"},
    {"connect", Kind::kBool, "connect right after start"},
    {"data", Kind::kText, "override data directory"},
    {"hidden", Kind::kBool, "start with the window hidden (starting the program again shows it)"},
    {"version", Kind::kBool, "print version"},
    {"wait-pid", Kind::kInt, "wait for this process to exit first (used on restart)"},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> parseInt(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

ParsedFlags failure(std::string line) {
  ParsedFlags r;
  r.status = 2;
  r.message = line + "\n" + usage();
  return r;
}

}  // namespace

std::string usage() {
  std::string out = "Usage of quorvanta:\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kText) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += f.help;
    out += "\n";
  }
  return out;
}

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure("bad flag syntax: " + std::string(a));
    }
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "h" || body == "help") {
      r.status = -1;
      r.message = usage();
      return r;
    }
    const FlagDef* def = findFlag(body);
    if (!def) return failure("flag provided but not defined: -" + std::string(body));
    if (def->kind == Kind::kBool) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return failure("invalid boolean value \"" + std::string(*value) + "\" for -" +
                         std::string(body));
        }
        v = *b;
      }
      if (body == "hidden") r.flags.hidden = v;
      if (body == "connect") r.flags.connect = v;
      if (body == "version") r.flags.version = v;
      if (body == "check") r.flags.check = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(body));
      value = args[++i];
    }
    if (def->kind == Kind::kText) {
      r.flags.data = std::string(*value);
    } else {
      auto n = parseInt(*value);
      if (!n) {
        return failure("invalid value \"" + std::string(*value) + "\" for flag -" +
                       std::string(body));
      }
      r.flags.waitPid = *n;
    }
  }
  r.flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string deepLinkFromArgs(const std::vector<std::string>& rest) {
  for (const auto& a : rest) {
    std::string url = subscriptionFromDeepLink(a);
    if (!url.empty()) return url;
  }
  return "";
}

}  // namespace app
