/*
 * Answers DNS messages and address lookups by walking an ordered rule list, choosing a transport
 * and handing the merged options to the caching client. Exchange and Lookup share MatchDNS, and
 * when an address-limited rule refuses a reply they call it again to resume after that rule. Both
 * keep the shared Impl alive while they are suspended. Initialize has to come before Start, which
 * starts the client and then the rules that Initialize built. Exchange also feeds the reverse
 * mapping that LookupReverseMapping reads.
 */
#include "pelorix/dns/router.h"

#include <fmt/format.h>

#include "kit/async/runtime.h"
#include "kit/async/blocking_pool.h"
#include "kit/dns/types.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/adapter/store.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"
#include "pelorix/dns/cache.h"
#include "pelorix/dns/msg.h"
#include "pelorix/route/rule/action.h"
#include "pelorix/route/rule/dns_rule.h"

namespace pelorix::dns {

namespace {

using kit::dns::Msg;
namespace rule = route::rule;

// The object is never deleted, so the ErrEmptyResult reference stays valid even for code that runs
// during static destruction.
const kit::Error* MakeEmptyResult() { return new kit::Error("empty result"); }

constexpr size_t kReverseMappingCapacity = 1024;
constexpr std::chrono::seconds kStartTimeout{10};
constexpr std::chrono::seconds kCloseTimeout{5};

// Removes a single trailing dot: "example.com." becomes "example.com", the root name "." becomes
// empty, and a name without a dot is returned as it came.
std::string FqdnToDomain(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Hashes the text form, so addresses that compare equal must also print alike or a stored entry
// would not be found.
struct IpHash {
  size_t operator()(const IpAddr& a) const { return std::hash<std::string>()(a.ToString()); }
};

// The cache file as the client's rejected-response store.
class CacheFileRDRC final : public RDRCStore {
 public:
  // `ctx` is the instance's: the saves run on its loops.
  CacheFileRDRC(std::shared_ptr<adapter::CacheFile> file, ContextPtr ctx)
      : file_(std::move(file)), ctx_(std::move(ctx)) {}
  bool LoadRDRC(const std::string& transport, const std::string& domain,
                uint16_t query_type) override {
    return file_->LoadRDRC(transport, domain, query_type);
  }
  // Returns without waiting for the write. The names arrive as references but Save takes them by
  // value, so the caller's strings may go away before the task runs.
  void SaveRDRCAsync(const std::string& transport, const std::string& domain, uint16_t query_type,
                     log::ContextLoggerPtr logger) override {
    kit::async::Spawn(adapter::RuntimeOf(ctx_).NextExecutor(),
                      Save(file_, transport, domain, query_type, std::move(logger)));
  }

 private:
  // Static and with parameters held by value, so the coroutine frame owns the file and the logger
  // and a save can outlive the store object that began it.
  static Task<void> Save(std::shared_ptr<adapter::CacheFile> file, std::string transport,
                         std::string domain, uint16_t query_type, log::ContextLoggerPtr logger) {
    // The write goes to the blocking pool to keep the event loop free. Capturing by reference
    // works because this frame stays suspended until the call ends.
    auto st = co_await kit::async::RunBlocking(
        [&] { return file->SaveRDRC(transport, domain, query_type); });
    // Nobody waits for the result, so a failed save shows up as a warning and nowhere else.
    if (!st && logger) logger->Warn("save RDRC: ", st.error().Message());
  }
  std::shared_ptr<adapter::CacheFile> file_;
  ContextPtr ctx_;
};

// Copies the values that are set and leaves the others alone, so several matching rules add up: a
// TTL of 7 from a route-options rule survives a later route rule that sets none. A later value
// replaces an earlier one, but disable_cache can't be switched off again.
void ApplyRouteOptions(const rule::RuleActionDNSRouteOptions& a, DNSQueryOptions& o) {
  if (a.strategy != option::DomainStrategy::kAsIs) o.strategy = static_cast<uint8_t>(a.strategy);
  if (a.disable_cache) o.disable_cache = true;
  if (a.rewrite_ttl) o.rewrite_ttl = a.rewrite_ttl;
  if (a.client_subnet.IsValid()) o.client_subnet = a.client_subnet;
}

// Fills gaps left by the caller and the rules, so it must run after ApplyRouteOptions and before
// the default strategy is applied. The resulting precedence is rule, caller, transport, section
// default. Other transport types leave the options untouched.
void FillLegacy(adapter::DNSTransport* transport, DNSQueryOptions& o) {
  auto* legacy = dynamic_cast<LegacyDNSTransport*>(transport);
  if (!legacy) return;
  if (o.strategy == 0) o.strategy = legacy->LegacyStrategy();
  if (!o.client_subnet.IsValid()) o.client_subnet = legacy->LegacyClientSubnet();
}

// HTTPS counts as an address query because its records can carry address hints, so address-limited
// rules may apply to it as well.
bool IsAddressQuery(const Msg& m) {
  for (const auto& q : m.question) {
    if (q.type == kit::dns::kTypeA || q.type == kit::dns::kTypeAAAA ||
        q.type == kit::dns::kTypeHTTPS) {
      return true;
    }
  }
  return false;
}

// A rule with a null transport means that the rule's action gives the answer itself. A null rule
// with index -1 means that no rule decided and the manager's default is used, which may be null.
// The rule pointer is borrowed from Impl::rules.
struct Match {
  adapter::DNSTransportPtr transport;
  rule::DNSRule* rule = nullptr;
  int index = -1;
};

}  // namespace

const kit::Error& ErrEmptyResult = *MakeEmptyResult();

bool IsRejectedQuery(const kit::Error& err) {
  return !err.Empty() && (kit::Is(err, rule::ErrDrop) || rule::AsRejected(err) != nullptr);
}

// Held by shared_ptr so that a query in progress can keep its own reference and finish after the
// Router is gone. The rules are read without a lock, so Initialize has to be done before queries
// begin.
struct Router::Impl {
  ContextPtr ctx;
  log::ContextLoggerPtr logger;
  adapter::ServicesPtr services;
  std::unique_ptr<Client> client;
  std::vector<rule::DNSRulePtr> rules;
  // The last fallback, used while a query's strategy is still 0 after the caller, the rules and a
  // legacy transport had their say.
  uint8_t default_strategy = 0;
  // Null unless reverse mapping is configured. StoreReverse doesn't test it, so its callers must.
  std::unique_ptr<LruCache<IpAddr, std::string, IpHash>> reverse;

  std::shared_ptr<adapter::DNSTransportManager> Transports() {
    return services->dns_transports.lock();
  }

  // Scans from the rule after `previous`: -1 starts at rule 0, and 9 starts at rule 10. `options`
  // is changed along the way by matching route-options rules, so callers pass a fresh copy for
  // each pass. The scan ends at the first predefined, reject or usable route action, otherwise at
  // the default transport with the options gathered so far.
  Match MatchDNS(adapter::InboundContext& metadata, bool allow_fake_ip, int previous,
                 bool address_query, DNSQueryOptions& options) {
    auto manager = Transports();
    for (size_t i = previous < 0 ? 0 : size_t(previous + 1); i < rules.size(); ++i) {
      rule::DNSRule* r = rules[i].get();
      // These rules are settled by the addresses in the reply, so a query such as MX, which asks
      // for none, passes them over.
      if (r->WithAddressLimit() && !address_query) continue;
      // The same metadata serves every rule in the scan, so match state cached for the previous
      // rule is cleared first.
      metadata.ResetRuleCache();
      if (!r->Match(metadata)) continue;
      const adapter::RuleAction* action = r->Action();
      std::string text = r->String();
      std::string action_text = action ? action->String() : std::string();
      if (text.empty()) {
        logger->Debug("match[", i, "] => ", action_text);
      } else {
        logger->Debug("match[", i, "] ", text, " => ", action_text);
      }
      if (!action) continue;
      const std::string type = action->Type();
      // These actions need no server, so the match goes back without a transport and the caller
      // has to handle the action before testing for one.
      if (type == rule::kActionTypePredefined || type == rule::kActionTypeReject) {
        return Match{nullptr, r, int(i)};
      }
      if (type == rule::kActionTypeRoute) {
        const auto* route = static_cast<const rule::RuleActionDNSRoute*>(action);
        std::pair<adapter::DNSTransportPtr, bool> found{nullptr, false};
        if (manager) found = manager->Transport(route->server);
        // A rule that names an unknown server is logged and skipped; the query goes on to the
        // later rules instead of failing.
        if (!found.second || !found.first) {
          logger->Error("transport not found: ", route->server);
          continue;
        }
        const bool fake_ip = found.first->Type() == "fakeip";
        // Tested before the options are merged, so a skipped fake-IP rule leaves no trace in what
        // the next rule receives.
        if (fake_ip && !allow_fake_ip) continue;
        ApplyRouteOptions(*route, options);
        // Set after the rule's own options so that fake-IP answers bypass the cache whatever the
        // rule says.
        if (fake_ip) options.disable_cache = true;
        FillLegacy(found.first.get(), options);
        return Match{found.first, r, int(i)};
      }
      // This action chooses no server: it adjusts the options and the scan goes on to the next
      // rule.
      if (type == rule::kActionTypeRouteOptions) {
        ApplyRouteOptions(*static_cast<const rule::RuleActionDNSRouteOptions*>(action), options);
      }
    }
    return Match{manager ? manager->Default() : nullptr, nullptr, -1};
  }

  // The response check of an address-limited rule: the reply's addresses are matched against
  // the rule in the query's own metadata.
  static ResponseCheck CheckFor(rule::DNSRule* r, adapter::InboundContextPtr metadata) {
    // A null check means that the first reply stands. Callers also read it as a sign that there is
    // nothing to retry.
    if (!r || !r->WithAddressLimit()) return nullptr;
    // The closure shares ownership of the metadata but borrows the rule, which lives in Impl, so
    // Impl must outlive the query.
    return [r, metadata](const std::vector<IpAddr>& addresses) {
      metadata->destination_addresses = addresses;
      return r->MatchAddressLimit(*metadata);
    };
  }

  // Remembers each A and AAAA answer under the record's own name, for as long as its TTL. In an
  // alias chain that is the target: a CNAME from alias.test to target.test stores target.test for
  // the address.
  void StoreReverse(const Msg& reply) {
    for (const auto& rr : reply.answer) {
      IpAddr addr;
      if (const auto* a = rr.As<kit::dns::RdataA>(); a && rr.type == kit::dns::kTypeA) {
        addr = IpAddr(boost::asio::ip::address_v4(a->addr));
      } else if (const auto* a6 = rr.As<kit::dns::RdataAAAA>();
                 a6 && rr.type == kit::dns::kTypeAAAA) {
        addr = IpAddr(boost::asio::ip::address_v6(a6->addr));
      } else {
        continue;
      }
      reverse->Store(addr, FqdnToDomain(rr.name), std::chrono::seconds(rr.ttl));
    }
  }
};

Router::Router(ContextPtr ctx, adapter::ServicesPtr services, log::Factory* log_factory,
               const option::DNSOptions& options)
    : impl_(std::make_shared<Impl>()) {
  impl_->ctx = ctx;
  // Later code uses the services and the logger without testing for null, so both get a fallback
  // here.
  impl_->services = services ? std::move(services) : adapter::ServicesOf(nullptr);
  impl_->logger = log_factory ? log_factory->NewLogger("dns") : log::NopFactory()->Logger();
  const auto& client_options = options.raw.client;
  ClientOptions co;
  co.disable_cache = client_options.disable_cache;
  co.disable_expire = client_options.disable_expire;
  co.independent_cache = client_options.independent_cache;
  co.cache_capacity = client_options.cache_capacity;
  if (client_options.client_subnet) {
    if (auto p = kit::net::Prefix::Parse(client_options.client_subnet->value.String())) {
      co.client_subnet = *p;
    }
  }
  co.logger = impl_->logger;
  co.clock = ctx ? ctx->GetClock() : nullptr;
  ContextPtr service_ctx = ctx;
  // The cache file is looked up when the client calls this function, not now, so it need not exist
  // while the router is being built. A null result means that there is no store for rejected
  // responses. The captured services stay alive as long as the client holds the function.
  co.rdrc = [service_ctx, s = impl_->services]() -> RDRCStorePtr {
    auto file = s->cache_file.lock();
    if (!file || !file->StoreRDRC()) return nullptr;
    return std::make_shared<CacheFileRDRC>(file, service_ctx);
  };
  impl_->client = std::make_unique<Client>(std::move(co));
  impl_->default_strategy = static_cast<uint8_t>(client_options.strategy);
  // The mapping expires by the same clock as the client's cache, so both follow one notion of
  // time.
  if (options.raw.reverse_mapping) {
    impl_->reverse = std::make_unique<LruCache<IpAddr, std::string, IpHash>>(
        kReverseMappingCapacity, ctx ? ctx->GetClock() : nullptr);
  }
}

Router::~Router() = default;

std::unique_ptr<Router> NewRouter(ContextPtr ctx, adapter::ServicesPtr services,
                                  log::Factory* log_factory, const option::DNSOptions& options) {
  return std::make_unique<Router>(std::move(ctx), std::move(services), log_factory, options);
}

Client& Router::DNSClient() { return *impl_->client; }

kit::Status Router::Initialize(const std::vector<option::DNSRule>& rules) {
  // Rules gather in a local list and replace the current ones after the last has parsed, so a
  // failure leaves the router as it was.
  std::vector<rule::DNSRulePtr> built;
  for (size_t i = 0; i < rules.size(); ++i) {
    auto r = rule::NewDNSRule(impl_->ctx, impl_->logger, rules[i], true);
    if (!r) return kit::Fail(kit::Wrapf(r.error(), "parse dns rule[{}]", i));
    built.push_back(std::move(*r));
  }
  impl_->rules = std::move(built);
  return kit::Ok();
}

// All the work belongs to the kStart stage; other stages succeed without doing anything. The
// client starts before the rules, and the first rule that fails ends the start with its index in
// the error.
kit::Status Router::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return kit::Ok();
  {
    common::taskmonitor::Monitor monitor(impl_->logger, kStartTimeout);
    monitor.Start("initialize DNS client");
    impl_->client->Start();
    monitor.Finish();
  }
  for (size_t i = 0; i < impl_->rules.size(); ++i) {
    common::taskmonitor::Monitor monitor(impl_->logger, kStartTimeout);
    monitor.Start("initialize DNS rule[", i, "]");
    auto st = impl_->rules[i]->Start();
    // Finish comes before the status test so that the monitor is also stopped for a rule that
    // failed.
    monitor.Finish();
    if (!st) return kit::Fail(kit::Wrapf(st.error(), "initialize DNS rule[{}]", i));
  }
  return kit::Ok();
}

// Keeps going after a failure so that each rule gets its Close, then reports the collected errors
// together.
kit::Status Router::Close() {
  std::vector<kit::Error> errors;
  for (size_t i = 0; i < impl_->rules.size(); ++i) {
    common::taskmonitor::Monitor monitor(impl_->logger, kCloseTimeout);
    monitor.Start("close dns rule[", i, "]");
    auto st = impl_->rules[i]->Close();
    monitor.Finish();
    if (!st) errors.push_back(kit::Wrapf(st.error(), "close dns rule[{}]", i));
  }
  return kit::JoinStatus(std::move(errors));
}

void Router::ClearCache() { impl_->client->ClearCache(); }

// Drops cached answers, then closes the transports. Their close errors are ignored, and without a
// manager just the cache is cleared.
void Router::ResetNetwork() {
  ClearCache();
  auto manager = impl_->Transports();
  if (!manager) return;
  for (const auto& t : manager->Transports()) {
    if (t) (void)t->Close();
  }
}

// An empty result means either that the mapping is off or that no name is known for the address.
std::optional<std::string> Router::LookupReverseMapping(const IpAddr& address) const {
  if (!impl_->reverse) return std::nullopt;
  return impl_->reverse->Load(address);
}

Task<kit::Result<DNSMsgPtr>> Router::Exchange(ContextPtr ctx, DNSMsgPtr message,
                                              DNSQueryOptions options) {
  // A local reference keeps the rules, client and logger alive across each co_await, even if the
  // Router is destroyed meanwhile.
  auto impl = impl_;
  auto& logger = *impl->logger;
  const log::Context log_ctx = adapter::LogContextFrom(ctx);
  // A malformed query yields a successful result holding a format-error reply, with the id and
  // questions echoed, so the requester gets an answer. Past this point front() has exactly one
  // question to return.
  if (message->question.size() != 1) {
    logger.WarnContext(log_ctx, "bad question size: ", message->question.size());
    auto reply = std::make_shared<Msg>();
    reply->id = message->id;
    reply->response = true;
    reply->rcode = kit::dns::kRcodeFormatError;
    reply->question = message->question;
    co_return reply;
  }
  const kit::dns::Question question = message->question.front();
  const std::string formatted = FormatQuestion(question.ToText());
  logger.DebugContext(log_ctx, "exchange ", formatted);
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  // Rules are to match the query itself, so the destination is cleared and name, type and family
  // are filled in. Types other than A and AAAA leave ip_version alone.
  metadata->destination = kit::net::Socksaddr();
  metadata->query_type = question.type;
  if (question.type == kit::dns::kTypeA) metadata->ip_version = 4;
  if (question.type == kit::dns::kTypeAAAA) metadata->ip_version = 6;
  metadata->domain = FqdnToDomain(question.name);

  kit::Result<DNSMsgPtr> result = kit::Fail("no DNS server");
  adapter::DNSTransportPtr used;
  // A transport chosen by the caller bypasses the rules altogether, so there is no response check
  // and no second pass.
  if (options.transport) {
    FillLegacy(options.transport.get(), options);
    if (options.strategy == 0) options.strategy = impl->default_strategy;
    adapter::DNSTransport* transport = options.transport.get();
    result = co_await impl->client->Exchange(ectx, transport, message, options, nullptr);
    if (!result) co_return result;
    if (impl->reverse && !(*result)->answer.empty() && transport->Type() != "fakeip") {
      impl->StoreReverse(**result);
    }
    co_return result;
  }
  const bool address_query = IsAddressQuery(*message);
  int previous = -1;
  for (;;) {
    ContextPtr qctx = adapter::OverrideContext(ectx);
    // Each pass starts from the caller's options again, so what a refused rule set does not reach
    // the next one.
    DNSQueryOptions pass = options;
    Match m = impl->MatchDNS(*metadata, true, previous, address_query, pass);
    if (m.rule) {
      const adapter::RuleAction* action = m.rule->Action();
      const std::string type = action->Type();
      if (type == rule::kActionTypePredefined) {
        const auto* predefined = static_cast<const rule::RuleActionPredefined*>(action);
        co_return std::make_shared<Msg>(predefined->Response(*message));
      }
      if (type == rule::kActionTypeReject) {
        const auto* reject = static_cast<const rule::RuleActionReject*>(action);
        // A drop is returned as an error because there must be no reply at all; IsRejectedQuery
        // recognises it. Other reject methods build a refused reply.
        if (reject->Method() == rule::kRejectMethodDrop) co_return kit::Fail(rule::ErrDrop);
        auto reply = std::make_shared<Msg>();
        reply->id = message->id;
        reply->response = true;
        reply->rcode = kit::dns::kRcodeRefused;
        reply->question.push_back(question);
        co_return reply;
      }
    }
    if (!m.transport) co_return kit::Fail("no DNS server");
    ResponseCheck check = Impl::CheckFor(m.rule, adapter::ContextFrom(qctx));
    if (pass.strategy == 0) pass.strategy = impl->default_strategy;
    adapter::DNSTransport* transport = m.transport.get();
    result = co_await impl->client->Exchange(qctx, transport, message, pass, check);
    if (!result) {
      const kit::Error& err = result.error();
      if (kit::Is(err, ErrResponseRejectedCached)) {
        logger.DebugContext(log_ctx, "response rejected for ", formatted, ": ", err.Message(),
                            " (cached)");
      } else if (kit::Is(err, ErrResponseRejected)) {
        logger.DebugContext(log_ctx, "response rejected for ", formatted, ": ", err.Message());
      } else {
        logger.ErrorContext(log_ctx, "exchange failed for ", formatted, ": ", err.Message());
      }
      // A refused response moves on to the later rules, while a transport failure under the same
      // rule ends the query. The index grows with each pass and a default match has no check, so
      // the loop ends.
      if (check && IsResponseRejected(err)) {
        previous = m.index;
        continue;
      }
      co_return result;
    }
    used = m.transport;
    break;
  }
  // Fake-IP answers are kept out of the reverse mapping.
  if (impl->reverse && !(*result)->answer.empty() && used->Type() != "fakeip") {
    impl->StoreReverse(**result);
  }
  co_return result;
}

// Follows the same passes as Exchange with three differences: fake-IP servers are passed over, a
// reject rule always gives an error, and any failure under an address-limited rule tries the later
// rules. Failures other than a reject come back prefixed with "lookup" and the domain.
Task<kit::Result<std::vector<IpAddr>>> Router::Lookup(ContextPtr ctx, std::string domain,
                                                      DNSQueryOptions options) {
  auto impl = impl_;
  auto& logger = *impl->logger;
  const log::Context log_ctx = adapter::LogContextFrom(ctx);
  logger.DebugContext(log_ctx, "lookup domain ", domain);
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->destination = kit::net::Socksaddr();
  metadata->domain = FqdnToDomain(domain);

  // Logs a failed pass as the final report does.
  auto report_failure = [&](const kit::Error& err) {
    if (kit::Is(err, ErrResponseRejectedCached)) {
      logger.DebugContext(log_ctx, "response rejected for ", domain, " (cached)");
    } else if (kit::Is(err, ErrResponseRejected)) {
      logger.DebugContext(log_ctx, "response rejected for ", domain);
    } else {
      logger.ErrorContext(log_ctx, "lookup failed for ", domain, ": ", err.Message());
    }
  };

  kit::Result<std::vector<IpAddr>> result = std::vector<IpAddr>();
  if (options.transport) {
    FillLegacy(options.transport.get(), options);
    if (options.strategy == 0) options.strategy = impl->default_strategy;
    adapter::DNSTransport* transport = options.transport.get();
    result = co_await impl->client->Lookup(ectx, transport, domain, options, nullptr);
  } else {
    int previous = -1;
    for (;;) {
      ContextPtr qctx = adapter::OverrideContext(ectx);
      DNSQueryOptions pass = options;
      // A lookup wants real addresses, hence false for fake IP; it always asks for addresses,
      // hence true for the address query.
      Match m = impl->MatchDNS(*metadata, false, previous, true, pass);
      if (m.rule) {
        const adapter::RuleAction* action = m.rule->Action();
        const std::string type = action->Type();
        if (type == rule::kActionTypeReject) {
          const auto* reject = static_cast<const rule::RuleActionReject*>(action);
          // Returned without the prefix or a failure line, since a rejection is the configured
          // outcome.
          co_return kit::Fail(reject->Error(ctx));
        }
        if (type == rule::kActionTypePredefined) {
          const auto* predefined = static_cast<const rule::RuleActionPredefined*>(action);
          if (predefined->rcode != kit::dns::kRcodeSuccess) {
            result = kit::Fail(RcodeError(predefined->rcode));
          } else {
            // The configured records go into a bare message so that MessageToAddresses can pick
            // out the addresses. The query's strategy plays no part here.
            Msg answers;
            answers.answer = predefined->answer;
            result = MessageToAddresses(&answers);
          }
          break;
        }
      }
      if (!m.transport) {
        result = kit::Fail("no DNS server");
        break;
      }
      ResponseCheck check = Impl::CheckFor(m.rule, adapter::ContextFrom(qctx));
      if (pass.strategy == 0) pass.strategy = impl->default_strategy;
      adapter::DNSTransport* transport = m.transport.get();
      result = co_await impl->client->Lookup(qctx, transport, domain, pass, check);
      // The test is wider than in Exchange: a timeout or an error code also sends the lookup on to
      // the next rule, not just a refused response.
      if (check && !result) {
        report_failure(result.error());
        previous = m.index;
        continue;
      }
      break;
    }
  }
  // All paths that leave the branches above meet here, so an empty list from a server or from
  // predefined answers becomes the same error.
  if (result && result->empty()) result = kit::Fail(ErrEmptyResult);
  if (!result) {
    report_failure(result.error());
    co_return kit::Fail(kit::Wrapf(result.error(), "lookup {}", domain));
  }
  std::string joined;
  for (const auto& a : *result) {
    if (!joined.empty()) joined += ' ';
    joined += a.ToString();
  }
  logger.InfoContext(log_ctx, "lookup succeed for ", domain, ": ", joined);
  co_return result;
}

}  // namespace pelorix::dns
