/*
 * Answers DNS queries as a stub resolver: A and AAAA questions are looked up in the hosts file
 * first, and the rest go to the name servers of resolv.conf. Transport::Exchange takes the current
 * reading from the shared Transport::Config, expands the name into candidates with NameList and
 * lets an Exchanger ask the servers for them over UDP or TCP. Address queries race their
 * candidates as separate tasks reporting through a channel, unless single-request is set; other
 * queries go through them in order. A reload publishes a new reading instead of changing the old
 * one, so a running exchange keeps its servers and options.
 */
#include "pelorix/dns/transport/local.h"

#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/dns/edns.h"
#include "kit/dns/name.h"
#include "pelorix/dns/msg.h"
#include "pelorix/dns/transport/tcp.h"

namespace pelorix::dns::transport::local {

namespace {

using SteadyClock = std::chrono::steady_clock;
using ConfigPtr = std::shared_ptr<const DNSConfig>;

constexpr uint32_t kTTL = 600;
constexpr size_t kMaxServers = 3;
constexpr size_t kMaxSearch = 7;
// Serves both as the UDP read buffer and as the size advertised in the query's OPT record, so the
// two stay in step. It must fit in 16 bits.
constexpr size_t kReceiveSize = 16384;
constexpr auto kRecheck = std::chrono::seconds(5);

// Splits at blanks, tabs and carriage returns, so files with CRLF line ends parse too. The views
// point into the line and live only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts plain digits only. The limit of six keeps the value at 999999 or less, so the int cannot
// overflow; on nullopt the caller keeps the option's earlier value.
std::optional<int> Number(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string Dotted(std::string_view domain) {
  std::string d(domain);
  if (d.empty() || d.back() != '.') d.push_back('.');
  return d;
}

// "web1.corp.test" gives {"corp.test."}; "web1" and "web1." give an empty list.
std::vector<std::string> SearchFromHostname(std::string_view hostname) {
  auto dot = hostname.find('.');
  if (dot == std::string_view::npos || dot + 1 >= hostname.size()) return {};
  return {Dotted(hostname.substr(dot + 1))};
}

std::string LocalHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

// A file that cannot be looked at gets the default time, so a missing file compares as unchanged
// until it appears.
std::filesystem::file_time_type ModTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  return ec ? std::filesystem::file_time_type{} : t;
}

uint16_t RandomID() {
  uint16_t v = 0;
  while (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
  }
  return v;
}

// True for names that must not be sent to a server: the empty name, the root and names under
// .onion, with or without the final dot.
bool Avoided(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name.empty() || name.ends_with(".onion");
}

// A bare address is tried first and gets port 53. The second form covers entries with a port, such
// as the default "[::1]:53"; host names are refused, since resolving them would need a server
// already.
kit::Result<kit::net::Socksaddr> ServerOf(const std::string& server) {
  if (auto ip = kit::net::IpAddr::Parse(server); ip) return kit::net::Socksaddr(*ip, 53);
  auto parsed = kit::net::Socksaddr::Parse(server);
  if (!parsed || !parsed->IsIp()) return kit::Fail("invalid name server: " + server);
  if (parsed->Port() == 0) parsed->SetPort(53);
  return *parsed;
}

bool SameQuestion(const kit::dns::Msg& query, const kit::dns::Msg& reply) {
  if (reply.question.size() != 1) return false;
  const auto& q = query.question.front();
  const auto& r = reply.question.front();
  return q.type == r.type && q.cls == r.cls && kit::dns::EqualNames(q.name, r.name);
}

// The connection deadline: the earlier of the context's deadline and now + timeout (the
// timeout alone when the context has none).
kit::net::TimePoint DeadlineFor(const ContextPtr& ctx, std::chrono::nanoseconds timeout) {
  auto now = SteadyClock::now();
  auto at = now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  if (ctx && ctx->Deadline()) {
    // The context may run on its own clock, so only the time left is carried over to the steady
    // clock. With a timeout of 5 s and 2 s left, the result is now + 2 s.
    auto remaining = *ctx->Deadline() - ctx->GetClock()->Now();
    if (now + remaining < at) at = now + remaining;
  }
  return at;
}

// Holds one reading of the configuration for a whole exchange, shared by the tasks that race its
// candidate names.
struct Exchanger {
  DNSDialerPtr dialer;
  ConfigPtr config;

  Task<kit::Result<kit::dns::Msg>> ExchangeTCP(ContextPtr ctx, kit::net::Socksaddr server,
                                               kit::dns::Msg query) {
    auto dialed = co_await dialer->DialContext(ctx, "tcp", server);
    if (!dialed) co_return kit::Fail(dialed.error());
    kit::net::ConnPtr conn = std::move(*dialed);
    conn->SetDeadline(DeadlineFor(ctx, config->timeout));
    // Closing the connection is what wakes a pending read or write when the context ends. The I/O
    // error this causes is replaced by the context's own error below.
    auto stop = ctx->AfterFunc([conn] { conn->Close(); });
    kit::Result<kit::dns::Msg> reply = kit::Fail(kit::ErrClosed);
    if (auto st = co_await WriteMessage(conn.get(), 0, query); !st) {
      reply = kit::Fail(st.error());
    } else {
      reply = co_await ReadMessage(conn.get());
    }
    stop.Stop();
    conn->Close();
    if (!reply && ctx->Done()) co_return kit::Fail(ctx->Err());
    co_return reply;
  }

  Task<kit::Result<kit::dns::Msg>> ExchangeUDP(ContextPtr ctx, kit::net::Socksaddr server,
                                               kit::dns::Msg query) {
    auto packed = query.Pack(true);
    if (!packed) co_return kit::Fail(kit::Error::Wrap(packed.error(), "pack request"));
    auto dialed = co_await dialer->ListenPacket(ctx, server);
    if (!dialed) co_return kit::Fail(dialed.error());
    kit::net::PacketConnPtr conn = std::move(*dialed);
    conn->SetDeadline(DeadlineFor(ctx, config->timeout));
    auto stop = ctx->AfterFunc([conn] { conn->Close(); });
    // Covers the many ways out of this coroutine: the callback is disarmed first, then the socket
    // is closed.
    struct Closer {
      kit::net::PacketConnPtr conn;
      kit::async::AfterFuncHandle stop;
      ~Closer() {
        stop.Stop();
        conn->Close();
      }
    } closer{conn, stop};
    bool use_tcp = false;
    auto written = co_await conn->WriteTo(std::as_bytes(std::span(*packed)), server);
    if (!written) {
      if (ctx->Done()) co_return kit::Fail(ctx->Err());
      // A query too large for a datagram is not a failure; it moves to TCP, as do an oversized or
      // truncated reply.
      if (!kit::IsCode(written.error(), std::errc::message_size)) {
        co_return kit::Fail(kit::Error::Wrap(written.error(), "write request"));
      }
      use_tcp = true;
    }
    std::vector<std::byte> buf(kReceiveSize);
    while (!use_tcp) {
      auto packet = co_await conn->ReadFrom(buf);
      if (!packet) {
        if (ctx->Done()) co_return kit::Fail(ctx->Err());
        if (!kit::IsCode(packet.error(), std::errc::message_size)) {
          co_return kit::Fail(kit::Error::Wrap(packet.error(), "read response"));
        }
        use_tcp = true;
        break;
      }
      // Datagrams from elsewhere, and replies to another question or id, are dropped.
      if (packet->from.IsIp() && packet->from.Unwrap().Addr() != server.Unwrap().Addr()) continue;
      auto reply = kit::dns::Msg::Unpack(std::span<const std::byte>(buf.data(), packet->size));
      // An undecodable datagram from the server's address ends the exchange, while a decodable one
      // that does not match is skipped. Skipping does not extend the deadline, so stray packets
      // cannot prolong the wait.
      if (!reply) co_return kit::Fail(kit::Error::Wrap(reply.error(), "unpack response"));
      if (!reply->response || reply->id != query.id || !SameQuestion(query, *reply)) continue;
      if (reply->truncated) {
        use_tcp = true;
        break;
      }
      co_return std::move(*reply);
    }
    // ExchangeTCP computes its own deadline, so after a truncated reply the server gets a fresh
    // timeout, still bounded by the context.
    co_return co_await ExchangeTCP(ctx, server, query);
  }

  Task<kit::Result<kit::dns::Msg>> ExchangeOne(ContextPtr ctx, std::string server_text,
                                               kit::dns::Question question) {
    KIT_CO_ASSIGN_OR_RETURN(kit::net::Socksaddr server, ServerOf(server_text));
    kit::dns::Msg query;
    query.id = RandomID();
    query.recursion_desired = true;
    query.authenticated_data = config->trust_ad;
    query.question.push_back(std::move(question));
    query.extra.push_back(kit::dns::MakeOpt(uint16_t(kReceiveSize)));
    if (config->use_tcp) co_return co_await ExchangeTCP(ctx, server, query);
    co_return co_await ExchangeUDP(ctx, server, query);
  }

  // Walks all servers once per attempt and stops at the first reply, whatever its rcode; only a
  // failed exchange leads to the next server. With rotate, the shared counter moves the start on
  // by one per call: offset 4 with 3 servers asks 1, 2, 0. Once the context has ended, the walk
  // stops at the next failure.
  Task<kit::Result<kit::dns::Msg>> TryOneName(ContextPtr ctx, kit::dns::Question question) {
    const auto& servers = config->servers;
    uint32_t offset = config->rotate ? config->soffset->fetch_add(1) : 0;
    kit::Error last("no name server to ask");
    for (int attempt = 0; attempt < config->attempts; ++attempt) {
      for (size_t j = 0; j < servers.size(); ++j) {
        const std::string server = servers[(offset + j) % servers.size()];
        auto reply = co_await ExchangeOne(ctx, server, question);
        if (reply) co_return reply;
        last = reply.error();
        if (ctx->Done()) co_return kit::Fail(kit::Error::Wrap(ctx->Err(), question.name));
      }
    }
    co_return kit::Fail(kit::Error::Wrap(last, question.name));
  }
};

using Outcome = kit::Result<kit::dns::Msg>;

// Turns a reply with an error rcode, or one without addresses, into a failure, so that such a
// candidate cannot beat one that has addresses. Arguments are taken by value because this task can
// outlive the Exchange call that spawned it.
Task<void> SearchOne(std::shared_ptr<Exchanger> ex, ContextPtr ctx, kit::dns::Question question,
                     std::shared_ptr<kit::async::Channel<Outcome>> results) {
  auto reply = co_await ex->TryOneName(ctx, question);
  if (reply && reply->rcode != kit::dns::kRcodeSuccess) {
    reply = kit::Fail(RcodeError(reply->rcode));
  } else if (reply && MessageToAddresses(&*reply).empty()) {
    reply = kit::Fail(RcodeError(kit::dns::kRcodeSuccess));
  }
  results->TryPush(std::move(reply));  // dropped once the search has ended
}

}  // namespace

DNSConfig ParseResolvConf(std::string_view text, std::string_view hostname) {
  DNSConfig c;
  bool have_search = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && (line.front() == '#' || line.front() == ';')) continue;
    auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "nameserver") {
      // Only entries that parse count towards the limit of three; an invalid one is skipped and
      // takes no place.
      if (f.size() < 2 || c.servers.size() >= kMaxServers) continue;
      if (auto ip = kit::net::IpAddr::Parse(f[1]); ip) c.servers.push_back(std::string(f[1]));
    } else if (f[0] == "domain" || f[0] == "search") {
      // The last domain or search line wins. Even an empty one, such as "search .", counts as
      // given and keeps the host name's domain from being used.
      c.search.clear();
      have_search = true;
      if (f[0] == "domain") {
        if (f.size() > 1) c.search.push_back(Dotted(f[1]));
        continue;
      }
      for (size_t i = 1; i < f.size() && c.search.size() < kMaxSearch; ++i) {
        if (f[i] == ".") continue;
        c.search.push_back(Dotted(f[i]));
      }
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        std::string_view o = f[i];
        if (o.starts_with("ndots:")) {
          // Out-of-range numbers are clamped, not dropped: "ndots:20" gives 15, "timeout:0" gives
          // 1 s and "attempts:0" gives 1.
          if (auto n = Number(o.substr(6))) c.ndots = std::min(*n, 15);
        } else if (o.starts_with("timeout:")) {
          if (auto n = Number(o.substr(8))) c.timeout = std::chrono::seconds(std::max(*n, 1));
        } else if (o.starts_with("attempts:")) {
          if (auto n = Number(o.substr(9))) c.attempts = std::max(*n, 1);
        } else if (o == "rotate") {
          c.rotate = true;
        } else if (o == "single-request" || o == "single-request-reopen") {
          c.single_request = true;
        } else if (o == "use-vc" || o == "usevc" || o == "tcp") {
          c.use_tcp = true;
        } else if (o == "trust-ad") {
          c.trust_ad = true;
        } else if (o == "no-reload") {
          c.no_reload = true;
        }
      }
    }
  }
  if (c.servers.empty()) c.servers = {"127.0.0.1:53", "[::1]:53"};
  if (!have_search) c.search = SearchFromHostname(hostname);
  return c;
}

DNSConfig ReadResolvConf(const std::string& path) {
  // Taken before the read: if the file changes in between, the stored time is the older one and
  // the next check reads it again.
  auto mtime = ModTime(path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // An unreadable file still yields a usable configuration with the default loopback servers, and
  // err records the failure. An empty file gives the same defaults without err.
  if (!in || in.bad()) {
    DNSConfig c = ParseResolvConf("", LocalHostname());
    c.err = kit::Error("read " + path + " failed");
    c.mtime = mtime;
    return c;
  }
  DNSConfig c = ParseResolvConf(text.str(), LocalHostname());
  c.mtime = mtime;
  return c;
}

// Returns the fully qualified names to try, in order. With ndots 1 and search "corp.test.", "db"
// gives "db.corp.test.", "db.", while "a.b" has enough dots to go first as itself: "a.b.",
// "a.b.corp.test.". A name ending in a dot skips the search list.
std::vector<std::string> NameList(const DNSConfig& config, std::string_view name) {
  const size_t l = name.size();
  const bool rooted = l > 0 && name.back() == '.';
  // The limit is 254 characters with the final dot, so an unrooted name may have 253 at most.
  if (l > 254 || (l == 254 && !rooted)) return {};
  if (rooted) {
    if (Avoided(name)) return {};
    return {std::string(name)};
  }
  const int dots = int(std::count(name.begin(), name.end(), '.'));
  const bool has_ndots = dots >= config.ndots;
  const std::string base = std::string(name) + ".";
  std::vector<std::string> out;
  if (has_ndots && !Avoided(base)) out.push_back(base);
  for (const auto& suffix : config.search) {
    std::string candidate = base + suffix;
    if (!Avoided(candidate) && candidate.size() <= 254) out.push_back(std::move(candidate));
  }
  if (!has_ndots && !Avoided(base)) out.push_back(base);
  return out;
}

// The shared reading of one resolv.conf path: read at first use, looked at by status at most
// once every 5 s when queries come, read again when its modification time changed.
struct Transport::Config {
  std::string path;
  std::mutex checking;  // held by the one task that looks at the file
  mutable std::mutex mu;
  ConfigPtr current;
  SteadyClock::time_point last_checked;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

  explicit Config(std::string p) : path(std::move(p)) {
    current = std::make_shared<DNSConfig>(ReadResolvConf(path));
    last_checked = now();
  }

  ConfigPtr Get() {
    ConfigPtr reading;
    {
      std::lock_guard lock(mu);
      reading = current;
    }
    if (reading->no_reload) return reading;
    // Only one caller looks at the file; the others go on with the present reading instead of
    // waiting. mu is held just for the short copies, not while the file is read.
    std::unique_lock check(checking, std::try_to_lock);
    if (!check.owns_lock()) return reading;
    auto t = now();
    {
      std::lock_guard lock(mu);
      // After a check at 100 s, a call at 103 s returns here (100 > 98), and one at 105 s looks at
      // the file again.
      if (last_checked > t - kRecheck) return reading;
      last_checked = t;
    }
    if (ModTime(path) == reading->mtime) return reading;
    auto fresh = std::make_shared<DNSConfig>(ReadResolvConf(path));
    std::lock_guard lock(mu);
    current = fresh;
    return fresh;
  }

  // One reading per path for the whole process.
  static std::shared_ptr<Config> For(const std::string& path) {
    static std::mutex mu;
    // The map is never freed, so it outlasts static destruction. Its weak pointers let a reading
    // go with its last transport; the next user of the path then reads the file afresh. The lock
    // spans that read, so two first users cannot create two readings.
    static auto* configs = new std::map<std::string, std::weak_ptr<Config>>();
    std::lock_guard lock(mu);
    if (auto existing = (*configs)[path].lock()) return existing;
    auto made = std::make_shared<Config>(path);
    (*configs)[path] = made;
    return made;
  }
};

Transport::Transport(AdapterFields fields, DNSDialerPtr dialer, Paths paths)
    : TransportAdapter(std::move(fields.type), std::move(fields.tag),
                       std::move(fields.dependencies), fields.strategy,
                       std::move(fields.client_subnet)),
      dialer_(std::move(dialer)),
      hosts_(paths.hosts),
      config_(Config::For(paths.resolv_conf)) {}

Transport::~Transport() = default;

void Transport::SetClockForTesting(std::function<SteadyClock::time_point()> now) {
  hosts_.SetClockForTesting(now);
  // The Config is shared by path, so the new clock also applies to other transports on the same
  // resolv.conf.
  std::lock_guard lock(config_->mu);
  config_->now = std::move(now);
}

std::shared_ptr<const DNSConfig> Transport::CurrentConfig() { return config_->Get(); }

Task<kit::Result<DNSMsgPtr>> Transport::Exchange(ContextPtr ctx, DNSMsgPtr message) {
  if (!ctx) ctx = kit::async::Context::Background();
  if (message->question.empty()) co_return kit::Fail("DNS query without a question");
  const kit::dns::Question question = message->question.front();
  const bool ip_query = question.type == kit::dns::kTypeA || question.type == kit::dns::kTypeAAAA;
  if (ip_query) {
    std::string_view name = question.name;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    auto addresses = hosts_.Lookup(name);
    if (!addresses.empty()) {
      co_return std::make_shared<kit::dns::Msg>(
          FixedResponse(message->id, question, addresses, kTTL));
    }
  }
  auto ex = std::make_shared<Exchanger>(Exchanger{dialer_, CurrentConfig()});
  auto names = NameList(*ex->config, question.name);
  if (names.empty()) co_return kit::Fail("no name to look up for " + question.name);
  if (ex->config->servers.empty() || ex->config->attempts <= 0) {
    co_return kit::Fail("no name server to ask");
  }

  kit::Result<kit::dns::Msg> reply = kit::Fail(kit::Error());
  if (ip_query && !ex->config->single_request) {
    auto search = kit::async::WithCancel(ctx);
    // There is room for one outcome per candidate, so no task's result is turned away for lack of
    // space while the search runs.
    auto results = std::make_shared<kit::async::Channel<Outcome>>(names.size());
    auto executor = co_await boost::asio::this_coro::executor;
    for (const auto& name : names) {
      kit::dns::Question q{name, question.type, question.cls};
      kit::async::Spawn(executor, SearchOne(ex, search, q, results));
    }
    std::vector<kit::Error> errors;
    // Outcomes come in order of arrival, so the quickest usable answer wins, not the first name in
    // the list. The loop ends without a reply only when every candidate has failed.
    while (errors.size() < names.size()) {
      auto got = co_await results->Pop(ctx);
      if (!got) {
        search->Cancel();
        co_return kit::Fail(got.error());
      }
      if (*got) {
        reply = std::move(*got);
        break;
      }
      errors.push_back(got->error());
    }
    // Cancelling stops the slower candidates, whose connections are closed through their context
    // callbacks.
    search->Cancel();
    results->Close();
    if (!reply) co_return kit::Fail(kit::Join(std::move(errors)));
  } else {
    for (const auto& name : names) {
      kit::dns::Question q{name, question.type, question.cls};
      // One name at a time: the next is asked only when the previous one brought no reply at all.
      // The list is not empty here, so a failure carries a real error.
      reply = co_await ex->TryOneName(ctx, q);
      if (reply) break;
    }
    if (!reply) co_return kit::Fail(reply.error());
  }
  auto out = std::make_shared<kit::dns::Msg>(std::move(*reply));
  // The servers saw a random id per query, so the caller's own id has to be put back.
  out->id = message->id;
  co_return out;
}

Task<kit::Result<DNSMsgPtr>> FallbackTransport::Exchange(ContextPtr ctx, DNSMsgPtr message) {
  co_return co_await inner_->Exchange(ctx, message);
}

kit::Result<std::shared_ptr<Transport>> NewTransportWithPaths(
    ContextPtr ctx, ContextLoggerPtr, std::string tag, option::LocalDNSServerOptions options,
    Paths paths) {
  // A dialer failure returns here, before any transport exists or resolv.conf is read.
  KIT_ASSIGN_OR_RETURN(DNSDialerPtr dialer, NewLocalDialer(ctx, options));
  return std::make_shared<Transport>(
      NewTransportAdapterWithLocalOptions("local", std::move(tag), options), std::move(dialer),
      std::move(paths));
}

kit::Result<std::shared_ptr<Transport>> NewTransport(ContextPtr ctx, ContextLoggerPtr logger,
                                                     std::string tag,
                                                     option::LocalDNSServerOptions options) {
  return NewTransportWithPaths(std::move(ctx), std::move(logger), std::move(tag),
                               std::move(options), Paths{});
}

kit::Result<std::shared_ptr<FallbackTransport>> NewFallbackTransport(
    ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
    option::LocalDNSServerOptions options) {
  KIT_ASSIGN_OR_RETURN(auto inner, NewTransport(std::move(ctx), std::move(logger),
                                                std::move(tag), std::move(options)));
  return std::make_shared<FallbackTransport>(std::move(inner));
}

}  // namespace pelorix::dns::transport::local
