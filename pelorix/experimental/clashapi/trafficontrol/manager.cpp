/*
 * Keeps the traffic totals and the records of open and closed connections, and turns them into
 * JSON for the API. Open connections are listed in a registry as weak pointers, so listing one
 * does not keep it alive; Leave takes it off and stores a copy of its record in closed_, under
 * closed_mu_. TakeSnapshot gathers the list, totals and memory use at one call, and its ToJSON
 * writes them out. The rest are helpers for time, UUID and JSON text.
 */
#include "pelorix/experimental/clashapi/trafficontrol/manager.h"

#include <malloc.h>
#include <openssl/rand.h>

#include <ctime>
#include <fstream>

#include "fmt/format.h"

namespace pelorix::experimental::clashapi::trafficontrol {

namespace {

constexpr size_t kClosedLimit = 1000;

}  // namespace

// Writes local time with its offset and drops trailing zeros of the fraction: 120000000 ns gives
// .12, and a whole second gives no fraction. An offset of -12600 seconds becomes -03:30, and zero
// becomes Z.
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ns, frac
  // becomes 999999999 and secs becomes -1.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

namespace {

// The path wins over the package name, and the user name over the numeric id, as in /usr/bin/curl
// (root). With neither path nor package the id stands alone, and -1 means there is no id.
std::string ProcessPath(const adapter::InboundContext& m) {
  if (!m.process_info) return "";
  const auto& p = *m.process_info;
  std::string path = !p.process_path.empty() ? p.process_path : p.package_name;
  if (path.empty()) return p.user_id != -1 ? std::to_string(p.user_id) : "";
  if (!p.user.empty()) return path + " (" + p.user + ")";
  if (p.user_id != -1) return path + " (" + std::to_string(p.user_id) + ")";
  return path;
}

template <class J>
std::string Escape(const J& value) {
  std::string raw = kit::json::Write(value);
  std::string out;
  out.reserve(raw.size());
  // Outside strings JSON has none of these characters, so every one is inside a string.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string WriteJSON(const kit::json::OrderedJson& value) { return Escape(value); }
std::string WriteJSON(const kit::json::Json& value) { return Escape(value); }

UUID NewUUID() {
  UUID id{};
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  // Sets the version 4 and variant bits over the random ones: 0xff becomes 0x4f here and 0xbf in
  // byte 8.
  id[6] = (id[6] & 0x0f) | 0x40;
  id[8] = (id[8] & 0x3f) | 0x80;
  return id;
}

std::string UUIDString(const UUID& id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

// Accepts 32 hex digits or the dashed form of 36 characters, the latter also in braces, and either
// after urn:uuid:. Malformed text gives the all-zero UUID, so callers get no separate error.
UUID ParseUUID(std::string_view text) {
  UUID zero{};
  if (text.rfind("urn:uuid:", 0) == 0) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return zero;
        continue;
      }
      hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return zero;
  }
  UUID id{};
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = hex[i * 2 + static_cast<size_t>(k)];
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return zero;
      // Two digits make a byte: 4f gives 4 * 16 + 15 = 79.
      v = v * 16 + d;
    }
    id[i] = static_cast<uint8_t>(v);
  }
  return id;
}

kit::json::OrderedJson TrackerMetadata::ToJSON() const {
  using kit::json::OrderedJson;
  const auto& m = metadata;
  OrderedJson md = OrderedJson::object();
  md["destinationIP"] = m.destination.IsIp() ? m.destination.Addr().ToString() : "";
  md["destinationPort"] = std::to_string(m.destination.Port());
  md["dnsMode"] = "normal";
  md["host"] = !m.domain.empty() ? m.domain : m.destination.Fqdn();
  md["network"] = m.network;
  md["processPath"] = ProcessPath(m);
  md["sourceIP"] = m.source.IsIp() ? m.source.Addr().ToString() : "";
  md["sourcePort"] = std::to_string(m.source.Port());
  md["type"] = m.inbound.empty() ? m.inbound_type : m.inbound_type + "/" + m.inbound;
  OrderedJson j = OrderedJson::object();
  j["chains"] = chain;
  // The counters are read at the time of the call; a record without one reports 0.
  j["download"] = download ? download->load() : 0;
  j["id"] = UUIDString(id);
  j["metadata"] = std::move(md);
  j["rule"] = rule;
  j["rulePayload"] = "";
  j["start"] = RFC3339Nano(created_at);
  j["upload"] = upload ? upload->load() : 0;
  return j;
}

kit::json::OrderedJson Snapshot::ToJSON() const {
  kit::json::OrderedJson j = kit::json::OrderedJson::object();
  j["connections"] = kit::json::OrderedJson::array();
  for (const auto& t : connections) {
    j["connections"].push_back(TrackerMetadata(t->Record()).ToJSON());
  }
  j["downloadTotal"] = download;
  j["memory"] = memory;
  j["uploadTotal"] = upload;
  return j;
}

std::shared_ptr<Manager> Manager::New(adapter::ConnectionRegistryPtr registry) {
  // Without a registry the manager makes its own, so the other methods use registry_ without a
  // null check.
  if (!registry) registry = adapter::ConnectionRegistry::New();
  return std::shared_ptr<Manager>(new Manager(std::move(registry)));
}

void Manager::Join(const UUID& id, std::weak_ptr<Tracker> tracker) {
  registry_->List(id, std::move(tracker));
}

void Manager::Leave(const TrackerMetadata& metadata) {
  // Only the call that takes the id off the list goes on, so a repeated Leave adds no second
  // closed record.
  if (!registry_->Unlist(metadata.id)) return;
  TrackerMetadata closed = metadata;
  closed.closed_at = std::chrono::system_clock::now();
  std::lock_guard lock(closed_mu_);
  // At 1000 records the oldest makes room for the new one.
  if (closed_.size() >= kClosedLimit) closed_.pop_front();
  closed_.push_back(std::move(closed));
}

std::pair<int64_t, int64_t> Manager::Total() const {
  return {upload_total_->load(), download_total_->load()};
}

void Manager::ResetStatistic() {
  upload_total_->store(0);
  download_total_->store(0);
}

std::vector<TrackerMetadata> Manager::Connections() const {
  std::vector<TrackerMetadata> out;
  for (const auto& t : registry_->Listed()) out.emplace_back(t->Record());
  return out;
}

size_t Manager::ConnectionsLen() const { return registry_->ListedCount(); }

std::shared_ptr<Tracker> Manager::Connection(const UUID& id) const {
  return registry_->FindListed(id);
}

std::vector<TrackerMetadata> Manager::ClosedConnections() const {
  std::lock_guard lock(const_cast<std::mutex&>(closed_mu_));
  return {closed_.begin(), closed_.end()};
}

// Adds the stack to what malloc has obtained from the system, including memory it holds free.
// VmStk is given in kB, so a value of 132 counts as 135168 bytes; if the status file cannot be
// read the stack counts as 0.
uint64_t MemoryInUse() {
  struct mallinfo2 mi = mallinfo2();
  uint64_t stack = 0;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmStk:", 0) == 0) stack = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return stack + mi.arena + mi.hblkhd;
}

Snapshot Manager::TakeSnapshot() {
  Snapshot s;
  for (auto& t : registry_->Listed()) {
    // Connections to a dns outbound are left out of the list, but the totals below are not
    // adjusted for them.
    if (t->Record().outbound_type != "dns") s.connections.push_back(std::move(t));
  }
  s.memory = MemoryInUse();
  memory_.store(s.memory);
  s.download = download_total_->load();
  s.upload = upload_total_->load();
  return s;
}

}  // namespace pelorix::experimental::clashapi::trafficontrol
