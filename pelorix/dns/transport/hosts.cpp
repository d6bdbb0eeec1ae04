/*
 * Answers address queries from configured names and from hosts files that are reloaded when they
 * change. Transport::Answer looks in the predefined names first and then asks each File in
 * configured order, stopping at the first that knows the name. File::Lookup calls Reload under the
 * file's mutex, so the check for changes happens as part of a query and needs no thread or
 * watcher. Names pass through CanonicalName both when stored and when looked up, which makes
 * matching independent of case and of the final dot.
 */
#include "pelorix/dns/transport/hosts.h"

#include "kit/text/text.h"

#include <cstdlib>
#include <fstream>

#include "kit/dns/name.h"

namespace pelorix::dns::transport::hosts {

namespace {

constexpr uint32_t kTTL = 600;
constexpr auto kRecheck = std::chrono::seconds(5);

// No '\n' here, since lines are already split; '\r' takes care of files with CRLF line ends.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Tries the whole field first, then the part before "%". The cut form counts only for IPv6:
// "fe80::1%nosuchif" gives fe80::1.
std::optional<IpAddr> ParseAddress(std::string_view field) {
  if (auto ip = IpAddr::Parse(field); ip) return *ip;
  // A zone naming no interface here still marks an address.
  if (auto pct = field.find('%'); pct != std::string_view::npos) {
    if (auto ip = IpAddr::Parse(field.substr(0, pct)); ip && ip->Is6()) return *ip;
  }
  return std::nullopt;
}

void ParseLine(std::string_view line, std::map<std::string, std::vector<IpAddr>>& out) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2) return;
  auto address = ParseAddress(fields[0]);
  if (!address) return;
  // Appends to what earlier lines left in `out`, so a name listed on several lines keeps all its
  // addresses.
  for (size_t f = 1; f < fields.size(); ++f) out[CanonicalName(fields[f])].push_back(*address);
}

// Copies just the id and the question; other flags of the query, such as recursion desired, are
// not carried over.
kit::dns::Msg NameError(const kit::dns::Msg& message) {
  kit::dns::Msg reply;
  reply.id = message.id;
  reply.response = true;
  reply.rcode = kit::dns::kRcodeNameError;
  reply.question = message.question;
  return reply;
}

}  // namespace

// "One.Example" becomes "one.example." and an empty name becomes ".". Applying it twice changes
// nothing, so Answer may pass File::Lookup a name that is already canonical. Bytes outside A-Z
// stay as they are.
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

std::map<std::string, std::vector<IpAddr>> ParseHosts(std::string_view text) {
  std::map<std::string, std::vector<IpAddr>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline `nl` is npos, and substr then takes the whole rest, so an unfinished last
    // line is still parsed.
    ParseLine(text.substr(0, nl), out);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

File::File(std::string path)
    : path_(std::move(path)), now_([] { return Clock::now(); }) {}

// Returns a copy, because a later Reload replaces the map once the lock is released.
std::vector<IpAddr> File::Lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  Reload();
  if (!by_name_) return {};
  auto it = by_name_->find(CanonicalName(name));
  if (it == by_name_->end()) return {};
  return it->second;
}

// Called with mu_ held. The early returns for a file that is missing or unreadable leave both the
// loaded names and expire_ alone: old answers go on, and the next Lookup tries again at once.
void File::Reload() {
  const auto now = now_();
  // An empty map does not get the 5 s pause, so a file without names is looked at on every Lookup.
  if (now < expire_ && by_name_ && !by_name_->empty()) return;
  std::error_code ec;
  auto status = std::filesystem::status(path_, ec);
  if (ec || !std::filesystem::exists(status)) return;
  // Time and size are taken before the contents. If the file is written in between, the older
  // stamp is what gets remembered, and the next look sees a difference and reads again.
  auto mod_time = std::filesystem::last_write_time(path_, ec);
  if (ec) return;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) size = 0;
  if (by_name_ && mod_time == mod_time_ && size == size_) {
    expire_ = now + kRecheck;
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  // Parsed into a local map first, so a failed read cannot leave by_name_ half filled.
  std::map<std::string, std::vector<IpAddr>> parsed;
  std::string line;
  while (std::getline(in, line)) ParseLine(line, parsed);
  if (in.bad()) return;  // a read error keeps what was loaded before
  expire_ = now + kRecheck;
  mod_time_ = mod_time;
  size_ = size;
  by_name_ = std::move(parsed);
}

Transport::Transport(std::string tag, std::vector<std::unique_ptr<File>> files,
                     std::map<std::string, std::vector<IpAddr>> predefined)
    : TransportAdapter("hosts", std::move(tag), {}),
      files_(std::move(files)),
      predefined_(std::move(predefined)) {}

kit::dns::Msg Transport::Answer(const kit::dns::Msg& message) {
  // Only the first question is answered.
  if (message.question.empty()) return NameError(message);
  const auto& question = message.question.front();
  if (question.type == kit::dns::kTypeA || question.type == kit::dns::kTypeAAAA) {
    const std::string name = CanonicalName(question.name);
    // A predefined name ends the search even when its list is empty or holds only the other
    // family; the reply is then a success without records, not NXDOMAIN.
    if (auto it = predefined_.find(name); it != predefined_.end()) {
      return FixedResponse(message.id, question, it->second, kTTL);
    }
    for (const auto& file : files_) {
      auto addresses = file->Lookup(name);
      // An empty list means the file does not know the name. Addresses of just the other family
      // also stop the search, so a later file cannot supply the missing one.
      if (!addresses.empty()) return FixedResponse(message.id, question, addresses, kTTL);
    }
  }
  return NameError(message);
}

Task<kit::Result<DNSMsgPtr>> Transport::Exchange(ContextPtr, DNSMsgPtr message) {
  co_return std::make_shared<kit::dns::Msg>(Answer(*message));
}


kit::Result<std::shared_ptr<Transport>> NewTransport(ContextPtr, ContextLoggerPtr, std::string tag,
                                                     option::HostsDNSServerOptions options) {
  std::vector<std::unique_ptr<File>> files;
  for (const auto& path : options.path) files.push_back(std::make_unique<File>(kit::text::ExpandEnv(path)));
  if (options.path.empty()) files.push_back(std::make_unique<File>(kDefaultPath));
  std::map<std::string, std::vector<IpAddr>> predefined;
  if (options.predefined) {
    for (const auto& [name, addresses] : *options.predefined) {
      std::vector<IpAddr> list;
      for (const auto& a : addresses) list.push_back(ToNetAddr(a));
      // Assignment, not appending: if two configured names have the same canonical form, the later
      // one replaces the earlier. This differs from a hosts file, where addresses add up.
      predefined[CanonicalName(name)] = std::move(list);
    }
  }
  return std::make_shared<Transport>(std::move(tag), std::move(files), std::move(predefined));
}

}  // namespace pelorix::dns::transport::hosts
