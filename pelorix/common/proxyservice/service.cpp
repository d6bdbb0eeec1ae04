/*
 * Checks user names and passwords against an in-memory table and escapes control characters in
 * text meant for logs.
 */
#include "pelorix/common/proxyservice/service.h"

#include <fmt/format.h>

namespace pelorix::common::proxyservice {

Authenticator::Authenticator(const std::vector<option::User>& users) {
  // A repeated user name adds a password instead of replacing the earlier one, so either of them
  // then passes Verify.
  for (const auto& u : users) users_[u.username].push_back(u.password);
}

std::shared_ptr<const Authenticator> Authenticator::New(const std::vector<option::User>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<const Authenticator>(users);
}

bool Authenticator::Verify(const std::string& username, const std::string& password) const {
  auto it = users_.find(username);
  if (it == users_.end()) return false;
  for (const auto& p : it->second) {
    if (p == password) return true;
  }
  return false;
}

bool Authenticator::HasEmptyPassword(const std::string& username) const {
  return Verify(username, "");
}

std::string LogSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
    // unsigned, UTF-8 text passes through unchanged, while 0x1b becomes \x1b.
    const auto u = static_cast<unsigned char>(c);
    if (u == '\r') {
      out += "\\r";
    } else if (u == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pelorix::common::proxyservice
