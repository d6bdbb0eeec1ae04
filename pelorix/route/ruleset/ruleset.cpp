/*
 * Loads lists of headless rules from inline options, a file or a database hook, and matches
 * connections against the current list. LocalRuleSet::New and ReloadFile both end in LoadRules,
 * which builds the whole new list first, then swaps it in under access_ and runs the callbacks.
 * Match reads only the rules_ snapshot and takes no lock, while Metadata and ExtractIPSet take
 * access_ shared to read what is kept beside it. A file-backed set creates its watcher in New but
 * reacts to changes only once StartContext has started it. The geoip and geosite hooks are
 * process-wide and must be installed before a set that names them is created.
 */
#include "pelorix/route/ruleset/ruleset.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kit/text/text.h"
#include "pelorix/common/srs/srs.h"
#include "pelorix/route/ruleset/remote.h"
#include "pelorix/route/ruleset/watcher.h"

namespace pelorix::route::ruleset {

namespace {

using option::DefaultHeadlessRule;
using option::HeadlessRule;

// A rule-set file larger than this is refused rather than read into memory.
constexpr uintmax_t kMaxFile = 256 << 20;
constexpr std::chrono::milliseconds kQuiet{100};

struct Hooks {
  std::mutex mu;
  RulesHook geoip;
  RulesHook geosite;
};

Hooks& GlobalHooks() {
  // Allocated once and never deleted, so the hooks stay usable while other static objects are
  // destroyed at exit.
  static auto* h = new Hooks();
  return *h;
}

// Returns a copy, so the caller runs the hook without holding the mutex and a concurrent Set call
// cannot replace it mid-call. The copy is empty when no hook is installed.
RulesHook GetHook(bool geoip) {
  auto& h = GlobalHooks();
  std::lock_guard lock(h.mu);
  return geoip ? h.geoip : h.geosite;
}

bool IsProcessRule(const DefaultHeadlessRule& r) {
  return !r.process_name.empty() || !r.process_path.empty() || !r.process_path_regex.empty() ||
         !r.package_name.empty();
}
bool IsWIFIRule(const DefaultHeadlessRule& r) {
  return !r.wifi_ssid.empty() || !r.wifi_bssid.empty();
}
bool IsIPCIDRRule(const DefaultHeadlessRule& r) { return !r.ip_cidr.empty() || r.ip_set; }

// Collects address sets depth first, descending through logical rules whatever their mode and
// ignoring inversion. An ip_set is shared with the rule, while ip_cidr strings are parsed into a
// new set on each call. Entries that do not parse add nothing to the result.
void ExtractFrom(const HeadlessRule& rule,
                 std::vector<std::shared_ptr<const common::ipset::IPSet>>& out) {
  if (rule.type == "logical") {
    for (const auto& sub : rule.logical_options.rules) ExtractFrom(sub, out);
    return;
  }
  const auto& o = rule.default_options;
  if (o.ip_set) {
    out.push_back(std::static_pointer_cast<const common::ipset::IPSet>(o.ip_set));
  } else if (!o.ip_cidr.empty()) {
    std::vector<std::string> entries(o.ip_cidr.begin(), o.ip_cidr.end());
    if (auto set = common::ipset::IPSet::FromPrefixes(entries)) out.push_back(*set);
  }
}

kit::Result<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return kit::Fail(kit::FromCode(ec, "open " + path));
  // Turns away directories, pipes and devices, whose size says nothing about how much a read would
  // return or whether it would end.
  if (!std::filesystem::is_regular_file(status)) {
    return kit::Fail(kit::Error("open " + path + ": not a regular file"));
  }
  // When file_size fails it returns the largest uintmax_t, which exceeds the limit, so that case
  // is refused here too.
  if (std::filesystem::file_size(path, ec) > kMaxFile) {
    return kit::Fail(kit::Error("read " + path + ": file too large"));
  }
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return kit::Fail(kit::FromCode(std::error_code(errno, std::system_category()), "open " + path));
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return kit::Fail(kit::Error("read " + path));
  return data;
}

// The rules of a file in `format` ("binary", "source" or empty for source).
kit::Result<std::vector<HeadlessRule>> ReadRules(const std::string& path,
                                                 const std::string& format) {
  // Checked before the read, so a bad format is reported without touching the file.
  if (format != "binary" && format != "source" && !format.empty()) {
    return kit::Fail(kit::Errorf("unknown rule-set format: {}", format));
  }
  KIT_ASSIGN_OR_RETURN(std::string data, ReadWholeFile(path));
  // The default to source is applied here because DecodeRules itself rejects an empty format.
  return DecodeRules(data, format.empty() ? "source" : format);
}

}  // namespace

kit::Result<std::vector<HeadlessRule>> DecodeRules(std::string_view content,
                                                   const std::string& format) {
  option::PlainRuleSetCompat compat;
  if (format == "binary") {
    KIT_ASSIGN_OR_RETURN(auto set, common::srs::Read(std::as_bytes(std::span(content))));
    compat.version = set.version;
    compat.options.rules = std::move(set.rules);
  } else if (format == "source") {
    KIT_ASSIGN_OR_RETURN(compat, option::ReadSourceRuleSet(content));
  } else {
    return kit::Fail(kit::Errorf("unknown rule-set format: {}", format));
  }
  // Both formats meet here, so the version check applies to binary and source content alike.
  KIT_ASSIGN_OR_RETURN(auto plain, compat.Upgrade());
  // A member of a local is not moved implicitly; without std::move the whole list would be copied.
  return std::move(plain.rules);
}

void SetGeoIPRulesHook(RulesHook hook) {
  auto& h = GlobalHooks();
  std::lock_guard lock(h.mu);
  h.geoip = std::move(hook);
}

void SetGeositeRulesHook(RulesHook hook) {
  auto& h = GlobalHooks();
  std::lock_guard lock(h.mu);
  h.geosite = std::move(hook);
}

// Stops at the first rule that satisfies pred, and gives false for an empty list. A rule whose
// type is neither "logical", "default" nor empty is skipped without calling pred.
bool HasHeadlessRule(const std::vector<HeadlessRule>& rules,
                     const std::function<bool(const DefaultHeadlessRule&)>& pred) {
  for (const auto& r : rules) {
    if (r.type == "logical") {
      if (HasHeadlessRule(r.logical_options.rules, pred)) return true;
    } else if (r.type == "default" || r.type.empty()) {
      if (pred(r.default_options)) return true;
    }
  }
  return false;
}

// Returns a set only after its first load has succeeded, so a caller never gets one without a rule
// list. Inline and database sets return early with path_ empty and no watcher, which makes
// StartContext do nothing for them.
kit::Result<std::shared_ptr<LocalRuleSet>> LocalRuleSet::New(const kit::async::ContextPtr& ctx,
                                                             const log::ContextLoggerPtr& logger,
                                                             const option::RuleSet& options) {
  std::shared_ptr<LocalRuleSet> set(new LocalRuleSet(ctx, logger, options.tag));
  set->format_ = options.format;
  if (options.type == "inline") {
    if (options.inline_options.rules.empty()) return kit::Fail("empty inline rule-set");
    KIT_TRY(set->LoadRules(options.inline_options.rules));
    return set;
  }
  const std::string& path = options.local_options.path;
  for (bool geoip : {true, false}) {
    std::string_view prefix = geoip ? "geoip:" : "geosite:";
    // The prefix is compared case-sensitively and then cut off: "geoip:cn" loses 6 characters and
    // the hook receives "cn". Any other path falls through to the file branch.
    if (!path.starts_with(prefix)) continue;
    RulesHook hook = GetHook(geoip);
    if (!hook) {
      return kit::Fail(kit::Errorf("{} rule sets are not available", geoip ? "geoip" : "geosite"));
    }
    KIT_ASSIGN_OR_RETURN(auto rules, hook(std::string_view(path).substr(prefix.size())));
    KIT_TRY(set->LoadRules(std::move(rules)));
    return set;
  }
  std::error_code ec;
  // Made absolute once, so later reloads find the same file even if the working directory changes.
  set->path_ = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return kit::Fail(kit::FromCode(ec, "resolve " + path));
  KIT_ASSIGN_OR_RETURN(auto rules, ReadRules(set->path_, set->format_));
  KIT_TRY(set->LoadRules(std::move(rules)));
  // The set owns the watcher and the watcher holds this callback. A shared_ptr captured here would
  // form a cycle and the set would never be destroyed.
  std::weak_ptr<LocalRuleSet> weak = set;
  KIT_ASSIGN_OR_RETURN(set->watcher_, FileWatcher::New(set->path_, kQuiet, [weak] {
                         if (auto s = weak.lock()) {
                           // A failed reload is only logged; the rules already loaded stay in use,
                           // since LoadRules replaces nothing until every new rule is built.
                           if (auto st = s->ReloadFile(); !st) {
                             s->logger_->Error("reload rule-set ", s->tag_, ": ",
                                               st.error().Message());
                           }
                         }
                       }));
  return set;
}

LocalRuleSet::LocalRuleSet(kit::async::ContextPtr ctx, log::ContextLoggerPtr logger,
                           std::string tag)
    : RuleSetBase(std::move(ctx), std::move(logger), std::move(tag)) {}

LocalRuleSet::~LocalRuleSet() {
  // Close leaves watcher_ in place, so after an explicit Close the watcher is closed a second time
  // here.
  if (watcher_) (void)watcher_->Close();
}

kit::Status RuleSetBase::LoadRules(std::vector<HeadlessRule> options) {
  auto rules = std::make_shared<Rules>();
  rules->reserve(options.size());
  // The slow work, building the rules and scanning for metadata, happens before the lock is taken.
  // An error at index i returns with the old list untouched.
  for (size_t i = 0; i < options.size(); ++i) {
    auto rule = rule::NewHeadlessRule(ctx_, options[i]);
    if (!rule) return kit::Fail(kit::Wrapf(rule.error(), "parse rule_set.rules.[{}]", i));
    rules->push_back(std::move(*rule));
  }
  adapter::RuleSetMetadata metadata;
  // These scans must come before options is moved into options_ below.
  metadata.contains_process_rule = HasHeadlessRule(options, IsProcessRule);
  metadata.contains_wifi_rule = HasHeadlessRule(options, IsWIFIRule);
  metadata.contains_ip_cidr_rule = HasHeadlessRule(options, IsIPCIDRRule);
  std::list<Callback> callbacks;
  std::shared_ptr<const Rules> replaced;  // freed after the lock is released
  {
    std::unique_lock lock(access_);
    // Exchanged under the lock together with options_ and metadata_, so concurrent loads cannot
    // leave the three from different lists.
    replaced = rules_.Exchange(std::move(rules));
    options_ = std::make_shared<const std::vector<HeadlessRule>>(std::move(options));
    metadata_ = metadata;
    // Copied so that the callbacks run unlocked; they may then call Metadata, ExtractIPSet or
    // RegisterCallback on this set, which would deadlock under the exclusive lock.
    callbacks = callbacks_;
  }
  for (auto& cb : callbacks) cb(*this);
  return kit::Ok();
}

kit::Status LocalRuleSet::ReloadFile() {
  KIT_ASSIGN_OR_RETURN(auto rules, ReadRules(path_, format_));
  return LoadRules(std::move(rules));
}

std::string RuleSetBase::String() const {
  auto rules = rules_.Load();
  std::string out;
  if (!rules) return out;
  for (const auto& r : *rules) {
    if (!out.empty()) out += ' ';
    out += r->String();
  }
  return out;
}

kit::Status LocalRuleSet::StartContext(kit::async::ContextPtr, adapter::HTTPStartContext&) {
  if (watcher_) {
    if (auto st = watcher_->Start(); !st) {
      // Logged rather than returned: the rules from New still work, they just do not follow the
      // file.
      logger_->Error("watch rule-set file: ", st.error().Message());
    }
  }
  return kit::Ok();
}

adapter::RuleSetMetadata RuleSetBase::Metadata() const {
  std::shared_lock lock(access_);
  return metadata_;
}

bool RuleSetBase::Match(adapter::InboundContext& metadata) {
  // The snapshot keeps this list alive until the loop ends, even if a reload or DropRules replaces
  // it meanwhile.
  auto rules = rules_.Load();
  // No list is published after DropRules, and the set then matches nothing.
  if (!rules) return false;
  for (const auto& r : *rules) {
    if (r->Match(metadata)) return true;
  }
  return false;
}

void RuleSetBase::DecRef() {
  // fetch_sub returns the count before the decrement: 1 is the normal last release, while 0 means
  // a DecRef without its IncRef.
  if (refs_.fetch_sub(1) <= 0) logger_->Error("rule-set: negative refs");
}

void RuleSetBase::Cleanup() {
  if (refs_.load() != 0) return;
  DropRules();
}

// Clears the rules and options but keeps metadata_, so Metadata still describes the last loaded
// list. The callbacks are not run.
void RuleSetBase::DropRules() {
  std::shared_ptr<const Rules> rules;
  std::shared_ptr<const std::vector<HeadlessRule>> options;
  std::unique_lock lock(access_);
  rules = rules_.Exchange(nullptr);
  options.swap(options_);
  lock.unlock();
  // The lists are freed here, outside the lock.
}

kit::Status LocalRuleSet::Close() {
  DropRules();
  if (watcher_) return watcher_->Close();
  return kit::Ok();
}

// Works from the stored options rather than the built rules, and holds the shared lock for the
// whole walk, so a reload waits to publish until it ends.
std::vector<std::shared_ptr<const common::ipset::IPSet>> RuleSetBase::ExtractIPSet() const {
  std::shared_lock lock(access_);
  std::vector<std::shared_ptr<const common::ipset::IPSet>> out;
  if (!options_) return out;
  for (const auto& r : *options_) ExtractFrom(r, out);
  return out;
}

RuleSetBase::CallbackHandle RuleSetBase::RegisterCallback(Callback callback) {
  std::unique_lock lock(access_);
  // List iterators stay valid while other entries come and go, which is what lets one serve as the
  // handle.
  return callbacks_.insert(callbacks_.end(), std::move(callback));
}

// A LoadRules that has already copied the list can still run the callback after this returns, so
// whatever the callback captures must outlive a load in progress.
void RuleSetBase::UnregisterCallback(CallbackHandle handle) {
  std::unique_lock lock(access_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it == handle) {
      callbacks_.erase(it);
      return;
    }
  }
}

kit::Result<adapter::RuleSetPtr> NewRuleSet(const kit::async::ContextPtr& ctx,
                                            const log::ContextLoggerPtr& logger,
                                            const option::RuleSet& options) {
  // Types are compared exactly, so "Local" is an unknown type.
  if (options.type.empty() || options.type == "local" || options.type == "inline") {
    KIT_ASSIGN_OR_RETURN(auto set, LocalRuleSet::New(ctx, logger, options));
    return adapter::RuleSetPtr(std::move(set));
  }
  if (options.type == "remote")
    return adapter::RuleSetPtr(RemoteRuleSet::New(ctx, logger, options));
  return kit::Fail(kit::Errorf("unknown rule-set type: {}", options.type));
}

}  // namespace pelorix::route::ruleset
