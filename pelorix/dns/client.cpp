/*
 * Answers DNS questions through a given transport, with a TTL-aware cache, merging of identical
 * questions in flight, and a separate store of rejected answers. Lookup turns a domain into one or
 * two address queries, each of which tries the cache and then goes through Exchange. Exchange
 * refuses or rewrites the request, claims the in-flight slot, looks in the cache, asks the
 * transport under a deadline, and then checks, adjusts and stores the reply. Coroutines share the
 * Impl object, whose two mutexes guard the in-flight map and the rejection store.
 */
#include "pelorix/dns/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <unordered_map>

#include "kit/async/event.h"
#include "kit/async/timer.h"
#include "kit/dns/edns.h"
#include "kit/dns/svcb.h"
#include "kit/dns/types.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/dns/cache.h"
#include "pelorix/dns/msg.h"

namespace pelorix::dns {

namespace {

using kit::dns::Msg;
using kit::dns::Question;
using kit::dns::RR;

const kit::Error* MakeNotCached() { return new kit::Error("not cached"); }
const kit::Error* MakeRejected() { return new kit::Error("response rejected"); }
const kit::Error* MakeRejectedCached() {
  return new kit::Error(kit::Error::Wrap(kit::Error("cached"), "response rejected"));
}

// A floor, not a default: a configured capacity of 100 still gives 1024 entries, and 5000 stays
// 5000.
constexpr size_t kMinCacheCapacity = 1024;
constexpr std::chrono::seconds kDefaultTimeout{10};

// Wraps the tag in a type of its own, because context values are looked up by type and a bare
// string could collide with another one.
struct TransportTagValue {
  std::string tag;
};

bool IsOpt(const RR& rr) { return rr.type == kit::dns::kTypeOPT; }

// The smallest non-zero TTL after the first record's, over every section (OPT excluded).
uint32_t MessageTTL(const Msg& m) {
  bool first = true;
  uint32_t ttl = 0;
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *section) {
      if (IsOpt(rr)) continue;
      // The first record counts even when its TTL is 0, and then nothing can be smaller, so the
      // result stays 0. TTLs 300, 0, 60 give 60, while 0, 60 give 0.
      if (first) {
        ttl = rr.ttl;
        first = false;
      } else if (rr.ttl != 0 && rr.ttl < ttl) {
        ttl = rr.ttl;
      }
    }
  }
  return ttl;
}

// How long an answerless reply may be kept: the smaller of the SOA record's own TTL and its
// minimum field, so 900 and 300 give 300. Zero means the reply has answers or no usable SOA, and
// Exchange then falls back to MessageTTL.
uint32_t NegativeTTL(const Msg& m) {
  if (!m.answer.empty()) return 0;
  for (const auto& rr : m.ns) {
    if (rr.type != kit::dns::kTypeSOA) continue;
    if (const auto* soa = rr.As<kit::dns::RdataSOA>()) return std::min(rr.ttl, soa->minimum);
    return 0;
  }
  return 0;
}

void SetAllTTL(Msg& m, uint32_t ttl) {
  for (auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (auto& rr : *section) {
      // The TTL field of an OPT record holds the extended response code, EDNS version and flags,
      // so writing a TTL there would corrupt them.
      if (!IsOpt(rr)) rr.ttl = ttl;
    }
  }
}

// One query, one question, at most a plain OPT record: safe to answer from the cache.
bool IsSimpleRequest(const Msg& m) {
  if (m.question.size() != 1 || !m.ns.empty()) return false;
  if (m.extra.empty()) return true;
  if (m.extra.size() != 1) return false;
  const RR& opt = m.extra.front();
  // In an OPT record the class is the UDP payload size and the TTL holds version and flags. A
  // query with the DNSSEC flag set therefore does not count as simple.
  if (!IsOpt(opt) || opt.cls == 0 || opt.ttl != 0) return false;
  const auto* data = opt.As<kit::dns::RdataOPT>();
  if (data) return data->options.empty();
  // The record may also hold its data unparsed; it passes only when that data is empty.
  const auto* raw = opt.As<kit::dns::RdataRaw>();
  return raw && raw->data.empty();
}

// Marks the in-flight entry done when the querying coroutine finishes, however it ends.
struct InflightGuard {
  // Left null until Exchange claims a slot. A guard without an event, as in a query that never
  // claimed one, does nothing when destroyed.
  std::mutex* mu = nullptr;
  std::unordered_map<TransportCacheKey, std::shared_ptr<kit::async::Event>,
                     TransportCacheKeyHash>* map = nullptr;
  TransportCacheKey key;
  std::shared_ptr<kit::async::Event> event;
  InflightGuard() = default;
  // A copy would release the same slot a second time.
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard() {
    if (!event) return;
    {
      std::lock_guard lock(*mu);
      auto it = map->find(key);
      if (it != map->end() && it->second == event) map->erase(it);
    }
    // Set after the erase and outside the lock. Waiters that woke while the entry was still in the
    // map would find the finished event again instead of a free slot.
    event->Set();
  }
};

}  // namespace

const kit::Error& ErrNotCached = *MakeNotCached();
const kit::Error& ErrResponseRejected = *MakeRejected();
const kit::Error& ErrResponseRejectedCached = *MakeRejectedCached();

// The cached form is a separate error object, so both have to be compared.
bool IsResponseRejected(const kit::Error& err) {
  return kit::Is(err, ErrResponseRejected) || kit::Is(err, ErrResponseRejectedCached);
}

// Held by shared_ptr so that a running coroutine can keep its own reference to the cache, maps and
// mutexes.
struct Client::Impl {
  ClientOptions opts;
  std::chrono::nanoseconds timeout;
  // Stored messages are const and shared between readers; whoever wants to change one copies it
  // first, as LoadResponse does.
  std::unique_ptr<LruCache<TransportCacheKey, std::shared_ptr<const Msg>, TransportCacheKeyHash>>
      cache;
  std::mutex inflight_mu;
  std::unordered_map<TransportCacheKey, std::shared_ptr<kit::async::Event>, TransportCacheKeyHash>
      inflight;
  std::mutex rdrc_mu;
  RDRCStorePtr rdrc;

  // Hands out a copy of the pointer, so the lock is not held while a query uses the store.
  RDRCStorePtr Rdrc() {
    std::lock_guard lock(rdrc_mu);
    return rdrc;
  }

  // With independent_cache off the tag is left empty, so a reply from one transport also answers
  // the same question sent to another.
  TransportCacheKey CacheKey(const Question& q, DNSTransport* transport) const {
    return TransportCacheKey{q, opts.independent_cache ? transport->Tag() : std::string()};
  }

  // A copy of the stored reply with its TTLs counted down, and the remaining TTL.
  std::optional<std::pair<DNSMsgPtr, int64_t>> LoadResponse(const TransportCacheKey& key) {
    if (!cache) return std::nullopt;
    auto entry = cache->LoadWithExpiry(key);
    if (!entry) return std::nullopt;
    auto copy = std::make_shared<Msg>(*entry->value);
    // An entry without expiry goes out with the TTLs it was stored with, and a remaining time of
    // 0.
    if (!entry->expires) return std::make_pair(copy, int64_t{0});
    auto left = *entry->expires - cache->Now();
    int64_t remaining = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
    uint32_t stored = MessageTTL(*copy);
    for (auto* section : {&copy->answer, &copy->ns, &copy->extra}) {
      for (auto& rr : *section) {
        if (IsOpt(rr)) continue;
        // Shifts each TTL by the time passed since storing: stored 300 with 200 seconds left gives
        // 300 - 300 + 200 = 200. The signed 64-bit step keeps the subtraction from wrapping
        // midway.
        rr.ttl = stored == 0 ? static_cast<uint32_t>(remaining)
                             : static_cast<uint32_t>(int64_t{rr.ttl} - stored + remaining);
      }
    }
    return std::make_pair(copy, remaining);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  // Zero means not configured and becomes the 10-second default.
  impl_->timeout =
      impl_->opts.timeout.count() == 0 ? std::chrono::nanoseconds(kDefaultTimeout)
                                       : impl_->opts.timeout;
  if (!impl_->opts.disable_cache) {
    size_t cap = std::max<size_t>(impl_->opts.cache_capacity, kMinCacheCapacity);
    impl_->cache = std::make_unique<
        LruCache<TransportCacheKey, std::shared_ptr<const Msg>, TransportCacheKeyHash>>(
        cap, impl_->opts.clock);
  }
}

Client::~Client() = default;

void Client::Start() {
  if (!impl_->opts.rdrc) return;
  // The factory runs before the lock is taken, so whatever it does cannot hold up queries that
  // read the pointer.
  auto store = impl_->opts.rdrc();
  std::lock_guard lock(impl_->rdrc_mu);
  impl_->rdrc = std::move(store);
}

void Client::ClearCache() {
  if (impl_->cache) impl_->cache->Clear();
}

size_t Client::CacheLen() const { return impl_->cache ? impl_->cache->Len() : 0; }
size_t Client::CacheCapacity() const { return impl_->cache ? impl_->cache->Capacity() : 0; }

Task<kit::Result<DNSMsgPtr>> Client::Exchange(ContextPtr ctx, DNSTransport* transport,
                                              DNSMsgPtr message, DNSQueryOptions options,
                                              ResponseCheck check) {
  // This copy keeps the state alive if the Client is destroyed while the coroutine is suspended.
  auto impl = impl_;
  log::ContextLogger* logger = impl->opts.logger.get();
  const log::Context log_ctx = adapter::LogContextFrom(ctx);
  if (message->question.empty()) {
    if (logger) logger->WarnContext(log_ctx, "bad question size: 0");
    co_return std::make_shared<Msg>(FixedResponseStatus(*message, kit::dns::kRcodeFormatError));
  }
  const Question question = message->question.front();
  // A question for the address family the strategy excludes gets an empty success reply at once,
  // without touching the cache or the transport.
  if ((question.type == kit::dns::kTypeA && options.strategy == kStrategyIPv6Only) ||
      (question.type == kit::dns::kTypeAAAA && options.strategy == kStrategyIPv4Only)) {
    if (logger) logger->DebugContext(log_ctx, "strategy rejected");
    auto reply = std::make_shared<Msg>(FixedResponseStatus(*message, kit::dns::kRcodeSuccess));
    co_return reply;
  }
  // The subnet given with the query wins over the one configured for the client.
  kit::net::Prefix subnet =
      options.client_subnet.IsValid() ? options.client_subnet : impl->opts.client_subnet;
  if (subnet.IsValid()) {
    auto changed = SetClientSubnet(*message, subnet);
    if (!changed) co_return kit::Fail(changed.error());
    message = std::make_shared<Msg>(std::move(*changed));
  }
  // Evaluated after the subnet step, so a request whose OPT record now carries options no longer
  // counts as simple. A subnet given with the query turns the cache off in any case, since such an
  // answer may hold for that subnet alone.
  bool cache_on = impl->cache && IsSimpleRequest(*message) &&
                  !options.client_subnet.IsValid() && !options.disable_cache;
  const std::string tag = transport->Tag();
  // Declared after `impl`, so it is destroyed first, while the mutex and map it points to still
  // exist.
  InflightGuard guard;
  if (cache_on) {
    // Identical questions to the same transport wait for the one in flight, each only as long
    // as its own context lives; then the cache answers or the next waiter asks upstream.
    TransportCacheKey inflight_key{question, tag};
    for (;;) {
      std::shared_ptr<kit::async::Event> event;
      {
        std::lock_guard lock(impl->inflight_mu);
        // The null placeholder is replaced under the same lock, so no other query can see it.
        auto [it, inserted] =
            impl->inflight.try_emplace(inflight_key, std::shared_ptr<kit::async::Event>());
        if (inserted) {
          it->second = std::make_shared<kit::async::Event>();
          guard.mu = &impl->inflight_mu;
          guard.map = &impl->inflight;
          guard.key = inflight_key;
          guard.event = it->second;
          break;
        }
        event = it->second;
      }
      // Waits outside the lock. Waking up does not hand over a reply: the loop goes round, and a
      // query leaves it only by claiming the slot itself.
      auto waited = co_await event->Wait(ctx);
      if (!waited) co_return kit::Fail(waited.error());
    }
    // Looked up only after the slot is claimed, so a query that waited finds the reply its
    // predecessor stored just before letting go.
    if (auto hit = impl->LoadResponse(impl->CacheKey(question, transport))) {
      LogCachedResponse(logger, log_ctx, *hit->first, hit->second);
      // The stored reply bears the id of the query that fetched it, and a client would not match
      // that to its own request.
      hit->first->id = message->id;
      co_return hit->first;
    }
  }
  const uint16_t id = message->id;
  // The context carries the tag of the transport whose exchange led to this query. Meeting the
  // same tag again means the transport needs its own answer first, for instance to resolve its
  // server's name.
  if (TransportTagFromContext(ctx) == tag) {
    co_return kit::Fail(kit::Errorf("DNS query loopback in transport[{}]", tag));
  }
  ContextPtr tagged = ContextWithTransportTag(ctx, tag);
  RDRCStorePtr rdrc = impl->Rdrc();
  // Skips the transport when an earlier answer to this name and type was already turned down.
  // Without a check there is no notion of rejection, so the store is not asked.
  if (cache_on && check && rdrc && rdrc->LoadRDRC(tag, question.name, question.type)) {
    co_return kit::Fail(ErrResponseRejectedCached);
  }
  ContextPtr deadline = kit::async::WithTimeout(
      tagged, std::chrono::duration_cast<kit::async::Clock::Duration>(impl->timeout));
  auto op = transport->Exchange(deadline, message);
  kit::Result<DNSMsgPtr> exchanged = co_await kit::async::WithContext(deadline, std::move(op));
  deadline->Cancel();
  DNSMsgPtr reply;
  if (!exchanged) {
    // An error that stands for a DNS response code is turned into a reply with that code, which
    // then takes the same path as one from upstream. Other errors go back to the caller.
    auto code = RcodeOf(exchanged.error());
    if (!code) co_return kit::Fail(exchanged.error());
    reply = std::make_shared<Msg>(FixedResponseStatus(*message, *code));
  } else if (!*exchanged) {
    co_return kit::Fail(kit::Errorf("empty reply from transport[{}]", tag));
  } else {
    // Copied because TTLs, id and records are changed below, and the transport may still hold the
    // message.
    reply = std::make_shared<Msg>(**exchanged);
  }
  // Other codes, such as a server failure, may be gone at the next try, so such a reply is neither
  // cached nor recorded as rejected.
  if (reply->rcode != kit::dns::kRcodeSuccess && reply->rcode != kit::dns::kRcodeNameError) {
    cache_on = false;
  }
  if (check) {
    // A failure code or an empty answer is rejected without calling the check, which sees only the
    // addresses of the reply.
    bool rejected = reply->rcode != kit::dns::kRcodeSuccess || reply->answer.empty() ||
                    !check(MessageToAddresses(reply.get()));
    if (rejected) {
      if (cache_on && rdrc) {
        rdrc->SaveRDRCAsync(tag, question.name, question.type, impl->opts.logger);
      }
      LogRejectedResponse(logger, log_ctx, *reply);
      co_return kit::Fail(ErrResponseRejected);
    }
  }
  if (question.type == kit::dns::kTypeHTTPS &&
      (options.strategy == kStrategyIPv4Only || options.strategy == kStrategyIPv6Only)) {
    // An HTTPS record can carry addresses as hints; those of the excluded family are removed, or a
    // client could still connect over it.
    uint16_t drop =
        options.strategy == kStrategyIPv4Only ? kit::dns::kSvcIpv6Hint : kit::dns::kSvcIpv4Hint;
    for (auto& rr : reply->answer) {
      if (rr.type != kit::dns::kTypeHTTPS) continue;
      if (auto* svcb = rr.As<kit::dns::RdataSVCB>()) kit::dns::RemoveSvcParam(*svcb, drop);
    }
  }
  uint32_t ttl = NegativeTTL(*reply);
  if (ttl == 0) ttl = MessageTTL(*reply);
  // The override beats both computed values. An override of 0 also keeps the reply out of the
  // cache, by the test further down.
  if (options.rewrite_ttl) ttl = *options.rewrite_ttl;
  SetAllTTL(*reply, ttl);
  reply->id = id;
  if (const RR* reply_opt = reply->Opt()) {
    const RR* request_opt = message->Opt();
    if (!request_opt || kit::dns::EdnsVersion(*request_opt) < kit::dns::EdnsVersion(*reply_opt)) {
      // Read out before the erase below, because reply_opt points into the records being removed.
      const uint16_t size = kit::dns::EdnsUdpSize(*reply_opt);
      const bool dnssec_ok = kit::dns::EdnsDnssecOk(*reply_opt);
      std::erase_if(reply->extra, [](const RR& rr) { return IsOpt(rr); });
      // A requester that sent no OPT record gets none back; one with a lower EDNS version gets a
      // fresh record with the same size and DNSSEC flag.
      if (request_opt) reply->extra.push_back(kit::dns::MakeOpt(size, dnssec_ok));
    }
  }
  if (cache_on && ttl != 0) {
    std::optional<kit::async::Clock::Duration> lifetime;
    // Without a lifetime the entry stays until newer ones push it out or the cache is cleared.
    if (!impl->opts.disable_expire) lifetime = std::chrono::seconds(ttl);
    // Stores a second copy, so a caller that edits the returned reply does not alter the cached
    // one.
    impl->cache->Store(impl->CacheKey(question, transport), std::make_shared<const Msg>(*reply),
                       lifetime);
  }
  LogExchangedResponse(logger, log_ctx, *reply, ttl);
  co_return reply;
}


Task<kit::Result<std::vector<IpAddr>>> Client::Lookup(ContextPtr ctx, DNSTransport* transport,
                                                      std::string domain,
                                                      DNSQueryOptions options,
                                                      ResponseCheck check) {
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  // Trailing dots were stripped above, so exactly one is added and "a.bc", "a.bc." and "a.bc.."
  // share one cache key.
  std::string name = domain + ".";
  uint8_t strategy = options.lookup_strategy != 0 ? options.lookup_strategy : options.strategy;
  if (strategy == kStrategyIPv4Only || strategy == kStrategyIPv6Only) {
    uint16_t qtype = strategy == kStrategyIPv4Only ? kit::dns::kTypeA : kit::dns::kTypeAAAA;
    co_return co_await LookupToExchange(ctx, transport, name, qtype, options, check);
  }
  std::optional<kit::Result<std::vector<IpAddr>>> r4, r6;
  std::vector<kit::Error> errors;  // in the order the tasks finished
  // Keeps errors as values in `errors` and `out` instead of throwing, because the && operator
  // cancels the other side on an exception. It captures by reference, so everything it names must
  // live until both tasks end.
  auto run = [&](uint16_t qtype, std::optional<kit::Result<std::vector<IpAddr>>>& out,
                 const char* label) -> Task<void> {
    auto r = co_await LookupToExchange(ctx, transport, name, qtype, options, check);
    if (!r) errors.push_back(kit::Wrapf(r.error(), "{}", label));
    out.emplace(std::move(r));
  };
  using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
  auto t4 = run(kit::dns::kTypeA, r4, "exchange4");
  auto t6 = run(kit::dns::kTypeAAAA, r6, "exchange6");
  auto both = std::move(t4) && std::move(t6);
  auto st = co_await kit::async::WithContext(ctx, std::move(both));
  if (!st) co_return kit::Fail(st.error());
  std::vector<IpAddr> v4 = (r4 && *r4) ? **r4 : std::vector<IpAddr>();
  std::vector<IpAddr> v6 = (r6 && *r6) ? **r6 : std::vector<IpAddr>();
  // One family failing goes unreported as long as the other yields addresses. If both are empty
  // the collected errors are joined; two successful empty replies give an empty list.
  if (v4.empty() && v6.empty()) {
    kit::Error err = kit::Join(errors);
    if (!err.Empty()) co_return kit::Fail(err);
    co_return std::vector<IpAddr>();
  }
  std::vector<IpAddr> out;
  // Only the prefer-IPv6 strategy puts IPv6 first; every other value that gets here lists IPv4
  // first.
  auto& first = strategy == kStrategyPreferIPv6 ? v6 : v4;
  auto& second = strategy == kStrategyPreferIPv6 ? v4 : v6;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  co_return out;
}

Task<kit::Result<std::vector<IpAddr>>> Client::LookupToExchange(ContextPtr ctx,
                                                                DNSTransport* transport,
                                                                std::string name, uint16_t qtype,
                                                                DNSQueryOptions options,
                                                                ResponseCheck check) {
  auto impl = impl_;
  Question question{name, qtype, kit::dns::kClassIN};
  if (!impl->opts.disable_cache && !options.disable_cache) {
    // Looks in the cache before building a query, so a hit neither waits for one in flight nor
    // counts as loopback. A cached failure code is returned as the same error a fresh one would
    // give.
    if (auto hit = impl->LoadResponse(impl->CacheKey(question, transport))) {
      if (hit->first->rcode == kit::dns::kRcodeSuccess) {
        co_return MessageToAddresses(hit->first.get());
      }
      co_return kit::Fail(RcodeError(hit->first->rcode));
    }
  }
  auto query = std::make_shared<Msg>();
  query->id = 0;
  query->recursion_desired = true;
  query->question.push_back(question);
  auto reply = co_await Exchange(ctx, transport, query, options, check);
  if (!reply) co_return kit::Fail(reply.error());
  if ((*reply)->rcode != kit::dns::kRcodeSuccess) co_return kit::Fail(RcodeError((*reply)->rcode));
  co_return MessageToAddresses(reply->get());
}

// An answerless reply made locally, with the id and question of the request, so a refused query
// still gets a well-formed response.
Msg FixedResponseStatus(const Msg& message, int rcode) {
  Msg m;
  m.id = message.id;
  m.response = true;
  m.authoritative = true;
  m.recursion_desired = true;
  m.recursion_available = true;
  m.rcode = rcode;
  m.question = message.question;
  return m;
}

Msg FixedResponse(uint16_t id, const Question& question, const std::vector<IpAddr>& addresses,
                  uint32_t ttl) {
  Msg m;
  m.id = id;
  m.response = true;
  m.authoritative = true;
  m.recursion_desired = true;
  m.recursion_available = true;
  m.rcode = kit::dns::kRcodeSuccess;
  m.question.push_back(question);
  for (const auto& addr : addresses) {
    if (question.type == kit::dns::kTypeA && addr.Is4()) {
      m.answer.push_back(RR{question.name, kit::dns::kTypeA, kit::dns::kClassIN, ttl,
                            kit::dns::RdataA{addr.Asio().to_v4().to_bytes()}});
    } else if (question.type == kit::dns::kTypeAAAA && addr.Is6() && !addr.Is4In6()) {
      m.answer.push_back(RR{question.name, kit::dns::kTypeAAAA, kit::dns::kClassIN, ttl,
                            kit::dns::RdataAAAA{addr.Asio().to_v6().to_bytes()}});
    }
  }
  return m;
}

// Gathers addresses in record order from A and AAAA records and from the hints of HTTPS records;
// other types, such as CNAME, are passed over. A null or failed reply gives an empty list.
std::vector<IpAddr> MessageToAddresses(const Msg* reply) {
  std::vector<IpAddr> out;
  if (!reply || reply->rcode != kit::dns::kRcodeSuccess) return out;
  for (const auto& rr : reply->answer) {
    if (rr.type == kit::dns::kTypeA) {
      if (const auto* a = rr.As<kit::dns::RdataA>()) {
        out.emplace_back(boost::asio::ip::address_v4(a->addr));
      }
    } else if (rr.type == kit::dns::kTypeAAAA) {
      if (const auto* a = rr.As<kit::dns::RdataAAAA>()) {
        out.emplace_back(boost::asio::ip::address_v6(a->addr));
      }
    } else if (rr.type == kit::dns::kTypeHTTPS) {
      const auto* svcb = rr.As<kit::dns::RdataSVCB>();
      if (!svcb) continue;
      for (const auto& p : svcb->params) {
        if (p.key == kit::dns::kSvcIpv4Hint) {
          if (auto hints = kit::dns::ReadIpv4Hint(p)) {
            for (const auto& h : *hints) out.emplace_back(boost::asio::ip::address_v4(h));
          }
        } else if (p.key == kit::dns::kSvcIpv6Hint) {
          if (auto hints = kit::dns::ReadIpv6Hint(p)) {
            for (const auto& h : *hints) out.emplace_back(boost::asio::ip::address_v6(h));
          }
        }
      }
    }
  }
  return out;
}

// A null context and one without a tag both give "", which Exchange takes as not nested in any
// transport.
std::string TransportTagFromContext(const ContextPtr& ctx) {
  if (!ctx) return "";
  const auto* v = ctx->Value<TransportTagValue>();
  return v ? v->tag : std::string();
}

ContextPtr ContextWithTransportTag(const ContextPtr& ctx, std::string tag) {
  return kit::async::WithValue(ctx, TransportTagValue{std::move(tag)});
}

}  // namespace pelorix::dns
