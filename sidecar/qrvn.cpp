/*
 * Starts the local forwarders a document lists under "qrvn" and writes their ports into its text.
 * PrepareQrvn checks the list, takes it out of the document, calls the installed starter for each
 * entry and substitutes the ports in the serialized text. The PreparedDocument it returns owns the
 * forwarders and stops them on Stop, on destruction or when assigned over. The starter is shared
 * by the whole process and must be set before a document with entries is prepared.
 */
#include "sidecar/qrvn.h"

#include <cmath>
#include <mutex>

#include "kit/text/text.h"
#include "sidecar/document.h"

namespace sidecar {

const char* const kNoQrvnStarter = "QRVN: own-protocol runtime is not available";

namespace {

std::mutex starter_mu;
// Never freed, so it stays usable while other static objects are destroyed. Hold `starter_mu`
// while using the reference.
QrvnStarter& Starter() {
  static auto* s = new QrvnStarter();
  return *s;
}

// The member `key` (exact, else ignoring letter case), or null.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (kit::text::EqualFoldAscii(i.key(), key)) return &*i;
  }
  return nullptr;
}

// Checks the types of one entry's known keys the way a typed decoder would.
kit::Status CheckEntry(const Json& entry, size_t index) {
  auto bad = [&](std::string_view key, std::string_view want) {
    return kit::Fail(kit::Error("QRVN: bad config: entry " + std::to_string(index) + ": \"" +
                                std::string(key) + "\" is not " + std::string(want)));
  };
  if (!entry.is_object()) return bad("entry", "an object");
  for (const char* key : {"transport", "tag", "server", "host", "username", "serverKey",
                          "deviceId", "deviceSecret"}) {
    const Json* v = Member(entry, key);
    if (v && !v->is_null() && !v->is_string()) return bad(key, "a string");
  }
  for (const char* key : {"port", "protocol"}) {
    const Json* v = Member(entry, key);
    if (!v || v->is_null()) continue;
    auto n = kit::json::NumberValue(*v);
    // 443 passes; 443.5 fails the trunc test and 2147483648 the upper bound.
    if (!n || std::trunc(*n) != *n || *n < -2147483648.0 || *n > 2147483647.0) {
      return bad(key, "a 32-bit integer");
    }
  }
  return kit::Ok();
}

// `from` must not be empty, as it would match at every position. The search resumes after the
// inserted text, so a `to` that contains `from` is not replaced again.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

void SetQrvnStarter(QrvnStarter starter) {
  std::lock_guard lock(starter_mu);
  Starter() = std::move(starter);
}

PreparedDocument::PreparedDocument(PreparedDocument&& o) noexcept
    : config_(std::move(o.config_)), forwarders_(std::move(o.forwarders_)) {
  o.forwarders_.clear();
}

PreparedDocument& PreparedDocument::operator=(PreparedDocument&& o) noexcept {
  if (this != &o) {
    // Stops the forwarders held so far; overwriting the list would leave them running with no
    // holder.
    Stop();
    config_ = std::move(o.config_);
    forwarders_ = std::move(o.forwarders_);
    o.forwarders_.clear();
  }
  return *this;
}

PreparedDocument::~PreparedDocument() { Stop(); }

void PreparedDocument::Stop() {
  // The list is emptied before the callbacks run, so a repeated Stop calls none of them twice.
  auto list = std::move(forwarders_);
  forwarders_.clear();
  for (auto& f : list) {
    if (f.stop) f.stop();
  }
}

kit::Result<PreparedDocument> PrepareQrvn(std::string_view text) {
  PreparedDocument out{std::string(text)};
  if (text.find("\"qrvn\"") == std::string_view::npos) return out;
  auto doc = kit::json::Read(StripComments(text), {.strict = true, .keep_numbers = true});
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find("qrvn");
  if (it == doc->end()) return out;
  Json list = std::move(*it);
  doc->erase("qrvn");
  if (list.is_null()) list = Json::array();
  if (!list.is_array()) {
    return kit::Fail(kit::Error("QRVN: bad config: \"qrvn\" is not a list"));
  }
  // All entries are checked before the first one starts, so a type error in the last starts
  // nothing.
  for (size_t i = 0; i < list.size(); ++i) KIT_TRY(CheckEntry(list[i], i));
  std::string config = kit::json::Write(*doc);
  if (list.empty()) {
    out.config_ = std::move(config);
    return out;
  }
  QrvnStarter starter;
  {
    // Copied out so that the lock is not held while forwarders start.
    std::lock_guard lock(starter_mu);
    starter = Starter();
  }
  if (!starter) return kit::Fail(kit::Error(kNoQrvnStarter));
  for (const auto& entry : list) {
    auto fwd = starter(entry);
    if (!fwd) {
      out.Stop();
      return kit::Fail(fwd.error());
    }
    const Json* tag = Member(entry, "tag");
    const std::string tagText = tag && tag->is_string() ? tag->get<std::string>() : "";
    const uint16_t port = fwd->port;
    out.forwarders_.push_back(std::move(*fwd));
    // The quotes belong to the match: with tag "a" and port 1080, "__QRVN_PORT_a__" becomes the
    // bare number 1080. When two entries share a tag, the first one's port fills the placeholders.
    config = ReplaceAll(std::move(config), "\"__QRVN_PORT_" + tagText + "__\"",
                        std::to_string(port));
  }
  out.config_ = std::move(config);
  return out;
}

}  // namespace sidecar
