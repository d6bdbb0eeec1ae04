/*
 * Changes and queries the profile list held in a State, where the selection is an identifier and
 * not a pointer. Lookups scan from the front, so the first of several equal identifiers wins,
 * whereas a deletion takes them all. Adding and deleting also keep the selection on a real server,
 * skipping list separators, and own-protocol profiles can be neither added nor updated here.
 */
#include "app/core/profile_ops.h"

#include <algorithm>

#include "app/core/loose.h"
#include "kit/text/text.h"

namespace app {

namespace {

std::string_view trimPointerChars(std::string_view s) {
  auto strip = [](char32_t c) { return c == '[' || c == ']' || c == '.'; };
  // Repeats until a pass removes nothing, since blanks can sit inside the brackets: "[ a ]"
  // becomes " a " in the first pass and "a" in the second. The result is a view into the caller's
  // text.
  for (;;) {
    std::string_view t = kit::text::TrimSpace(s);
    while (!t.empty() && strip(t.front())) t.remove_prefix(1);
    while (!t.empty() && strip(t.back())) t.remove_suffix(1);
    if (t.size() == s.size()) return t;
    s = t;
  }
}

// The pointer leads into the vector and is good only until profiles are added or removed.
Profile* findProfile(State& s, std::string_view id) {
  for (auto& p : s.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Profile* findProfile(const State& s, std::string_view id) {
  for (const auto& p : s.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

bool isPointer(const Profile& p) {
  std::string server = p.server;
  if (server.empty() && p.outbound) server = asString(member(&*p.outbound, "server"));
  std::string host = kit::text::ToLower(trimPointerChars(server));
  return std::find(kPointerHosts.begin(), kPointerHosts.end(), host) != kPointerHosts.end();
}

bool isOwnProtocol(const Profile& p) { return p.type == "qrvn" || p.qrvn.has_value(); }

const Profile* selectedProfile(const State& s) {
  if (s.selectedId.empty()) return nullptr;
  return findProfile(s, s.selectedId);
}

const Profile* firstSelectable(const State& s) {
  for (const auto& p : s.profiles) {
    if (!isPointer(p)) return &p;
  }
  return nullptr;
}

kit::Result<std::string> addProfile(State& s, Profile p) {
  if (isOwnProtocol(p)) return kit::Fail(std::string(kErrOwnProtocol));
  if (p.id.empty()) p.id = newID();
  if (p.group.empty()) p.group = "manual";
  // Copied now because p is moved into the list before the identifier is used.
  std::string id = p.id;
  // A selectedId that names no profile counts as no selection, so the new profile takes its place.
  const bool select = selectedProfile(s) == nullptr && !isPointer(p);
  s.profiles.push_back(std::move(p));
  if (select) s.selectedId = id;
  return id;
}

kit::Result<bool> updateProfile(State& s, const Profile& p) {
  Profile* stored = findProfile(s, p.id);
  if (!stored) return kit::Fail(std::string(kErrProfileNotFound));
  // Checking the stored profile keeps an own-protocol one from being changed; checking the given
  // one keeps an ordinary profile from turning into one.
  if (isOwnProtocol(*stored) || isOwnProtocol(p)) return kit::Fail(std::string(kErrOwnProtocol));
  *stored = p;
  return !s.selectedId.empty() && s.selectedId == p.id;
}

DeleteOutcome deleteProfile(State& s, std::string_view id) {
  DeleteOutcome out;
  out.wasSelected = !s.selectedId.empty() && s.selectedId == id;
  // Elements are moved while id is still being compared, so id must not view a string held in the
  // list.
  std::erase_if(s.profiles, [&](const Profile& p) { return p.id == id; });
  if (out.wasSelected) {
    const Profile* next = firstSelectable(s);
    s.selectedId = next ? next->id : std::string();
    out.newSelection = s.selectedId;
  }
  return out;
}

kit::Status selectProfile(State& s, std::string_view id) {
  const Profile* p = findProfile(std::as_const(s), id);
  if (!p) return kit::Fail(std::string(kErrProfileNotFound));
  if (isPointer(*p)) return kit::Fail(std::string(kErrSeparator));
  s.selectedId = std::string(id);
  return kit::Ok();
}

std::optional<Profile> profileByID(const State& s, std::string_view id) {
  if (const Profile* p = findProfile(s, id)) return *p;
  return std::nullopt;
}

void setLatency(State& s, std::string_view id, int64_t ms) {
  if (Profile* p = findProfile(s, id)) p->latency = ms;
}

}  // namespace app
