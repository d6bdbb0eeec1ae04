/*
 * Reads ECH settings from PEM text and keeps the list a client offers in its handshakes. Both PEM
 * parsers take the text's first block through one reader; the server side then splits the body
 * into key entries, while the client side stores it as it is. A client state gets its list from
 * the options, which pins it, or from a DNS query made when a list is asked for and none is fresh.
 * The mutex covers the cached list and its times, and is released while a query is awaited.
 */
#include "pelorix/common/tls/ech.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kit/dns/msg.h"
#include "kit/dns/svcb.h"
#include "kit/dns/types.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/tls/internal.h"
#include "pelorix/dns/msg.h"
#include "pelorix/experimental/deprecated/deprecated.h"

namespace pelorix::common::tls {
namespace {

struct PemBlock {
  std::string type;
  std::vector<uint8_t> body;
  std::string rest;
};

std::optional<PemBlock> FirstPem(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PemBlock> out;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    PemBlock b;
    b.type = name;
    b.body.assign(data, data + len);
    char* rest = nullptr;
    // The read stops just past the END line, so what the BIO still holds is the text after the
    // first block. ParseECHConfigsPem uses it to refuse a second block.
    long n = BIO_get_mem_data(bio, &rest);
    if (n > 0) b.rest.assign(rest, static_cast<size_t>(n));
    out = std::move(b);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // A read that finds no block leaves an entry in OpenSSL's per-thread error queue, where a later,
  // unrelated call could take it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

kit::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Fail(kit::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ReportLegacy(const ContextPtr& ctx, bool pq, bool drs) {
  if (!pq && !drs) return;
  // The temporary shared_ptr from lock() lives until the end of this statement, so the raw pointer
  // stays valid during the call.
  experimental::deprecated::Report(
      ctx ? adapter::ServicesOf(ctx)->deprecated.lock().get() : nullptr,
      experimental::deprecated::OptionLegacyECHOptions);
}

}  // namespace

kit::Result<std::vector<uint8_t>> ParseECHConfigsPem(const std::string& text) {
  auto block = FirstPem(text);
  // Whitespace may follow the END line; anything else fails the parse, so a second block is never
  // dropped silently.
  if (!block || block->type != "ECH CONFIGS" ||
      block->rest.find_first_not_of(" \t\r\n") != std::string::npos) {
    return kit::Fail("invalid ECH configs pem");
  }
  return block->body;
}

// Each pass takes two fields off the front of `body`. For 00 02 aa bb 00 01 cc the first take
// reads length 2 and leaves 00 01 cc, the second reads length 1 and leaves nothing, giving one
// entry with key aa bb and config cc.
kit::Result<std::vector<ECHKey>> UnmarshalECHKeys(std::span<const uint8_t> body) {
  std::vector<ECHKey> out;
  auto take = [&](std::vector<uint8_t>& field) {
    if (body.size() < 2) return false;
    size_t n = static_cast<size_t>(body[0] << 8 | body[1]);
    // Checked before the copy: a length of 5 with one byte left fails here rather than reading
    // past the span.
    if (body.size() < 2 + n) return false;
    field.assign(body.begin() + 2, body.begin() + 2 + static_cast<long>(n));
    body = body.subspan(2 + n);
    return true;
  };
  while (!body.empty()) {
    ECHKey k;
    if (!take(k.private_key)) return kit::Fail("error parsing private key");
    if (!take(k.config)) return kit::Fail("error parsing config");
    out.push_back(std::move(k));
  }
  if (out.empty()) return kit::Fail("empty ECH keys");
  return out;
}

kit::Result<std::vector<ECHKey>> ParseECHKeys(const std::string& text) {
  auto block = FirstPem(text);
  if (!block || block->type != "ECH KEYS") return kit::Fail("invalid ECH keys pem");
  auto keys = UnmarshalECHKeys(block->body);
  if (!keys) return kit::Fail(kit::Wrapf(keys.error(), "parse ECH keys"));
  return keys;
}

kit::Result<std::string> LoadECHServerKeys(const ContextPtr& ctx,
                                           const option::InboundECHOptions& options,
                                           std::vector<ECHKey>& keys) {
  std::string text, path;
  // An inline key wins over a path, and `path` then stays empty, which tells the caller there is
  // no file to watch.
  if (!options.key.empty()) {
    text = Join({options.key.begin(), options.key.end()});
  } else {
    if (options.key_path.empty()) return kit::Fail("missing ECH keys");
    auto read = ReadText(options.key_path);
    if (!read) return kit::Fail(kit::Wrapf(read.error(), "read ECH keys"));
    text = std::move(*read);
    path = options.key_path;
  }
  auto parsed = ParseECHKeys(text);
  // Comes before the result is checked, so the text holding the private keys is overwritten when
  // parsing fails too.
  OPENSSL_cleanse(text.data(), text.size());
  if (!parsed) return kit::Fail(kit::Wrapf(parsed.error(), "parse ECH keys"));
  keys = std::move(*parsed);
  ReportLegacy(ctx, options.pq_signature_schemes_enabled, options.dynamic_record_sizing_disabled);
  return path;
}

kit::Result<std::shared_ptr<ECHClientState>> ECHClientState::New(
    const ContextPtr& ctx, const option::OutboundTLSOptions& options) {
  if (!options.ech || !options.ech->enabled) return std::shared_ptr<ECHClientState>();
  const auto& o = *options.ech;
  std::string text;
  if (!o.config.empty()) {
    text = Join({o.config.begin(), o.config.end()});
  } else if (!o.config_path.empty()) {
    auto read = ReadText(o.config_path);
    if (!read) return kit::Fail(kit::Wrapf(read.error(), "read ECH config"));
    text = std::move(*read);
  }
  ReportLegacy(ctx, o.pq_signature_schemes_enabled, o.dynamic_record_sizing_disabled);
  auto state = std::make_shared<ECHClientState>();
  if (!text.empty()) {
    KIT_ASSIGN_OR_RETURN(state->cache_.list, ParseECHConfigsPem(text));
    state->cache_.fixed = true;
  } else {
    // A missing context or router is no error yet; List reports it when it finds nothing to lock.
    if (ctx) state->dns_ = adapter::ServicesOf(ctx)->dns_router;
  }
  return state;
}

std::shared_ptr<ECHClientState> ECHClientState::Clone() const {
  auto c = std::make_shared<ECHClientState>();
  c->dns_ = dns_;
  // Only the source's cache needs the lock: `dns_` is set before a state is handed out, and
  // nothing else can see `c` yet.
  std::lock_guard lock(mu_);
  c->cache_ = cache_;
  return c;
}

void ECHClientState::SetRetryConfigs(std::span<const uint8_t> list) {
  if (list.empty()) return;
  std::lock_guard lock(mu_);
  // The flag and times stay as they were, so a fixed list remains fixed with its new contents, and
  // a fetched one expires when the old one would have.
  cache_.list.assign(list.begin(), list.end());
}

kit::async::Task<kit::Result<std::vector<uint8_t>>> ECHClientState::List(ContextPtr ctx,
                                                                         std::string server_name) {
  {
    std::lock_guard lock(mu_);
    if (cache_.fixed) co_return cache_.list;
    if (!cache_.list.empty() && cache_.ttl.count() > 0 &&
        std::chrono::steady_clock::now() - cache_.updated <= cache_.ttl) {
      co_return cache_.list;
    }
  }
  auto dns = dns_.lock();
  if (!dns) co_return kit::Fail("fetch ECH config list: no DNS router");
  auto query = std::make_shared<kit::dns::Msg>();
  query->id = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  query->recursion_desired = true;
  // Testing for empty first keeps back() off an empty string. The dot makes the name fully
  // qualified: "site.test" is asked as "site.test.".
  if (server_name.empty() || server_name.back() != '.') server_name += ".";
  query->question.push_back(kit::dns::Question{server_name, kit::dns::kTypeHTTPS, kit::dns::kClassIN});
  auto reply = co_await dns->Exchange(ctx, query, adapter::DNSQueryOptions{});
  if (!reply) co_return kit::Fail(kit::Wrapf(reply.error(), "fetch ECH config list"));
  if ((*reply)->rcode != kit::dns::kRcodeSuccess) {
    co_return kit::Fail(kit::Wrapf(dns::RcodeError((*reply)->rcode), "fetch ECH config list"));
  }
  // Taken again only now that the wait is over; nothing below suspends while it is held.
  std::lock_guard lock(mu_);
  for (const auto& rr : (*reply)->answer) {
    if (rr.type != kit::dns::kTypeHTTPS) continue;
    const auto* svcb = rr.As<kit::dns::RdataSVCB>();
    if (!svcb) continue;
    const auto* ech = kit::dns::FindSvcParam(*svcb, kit::dns::kSvcEch);
    if (!ech) continue;
    cache_.list = ech->value;
    cache_.ttl = std::chrono::seconds(rr.ttl);
    cache_.updated = std::chrono::steady_clock::now();
    break;
  }
  if (cache_.list.empty()) co_return kit::Fail("no ECH config found in DNS records");
  // A list with a TTL of 0 still serves this call; the next one fetches again, since the check at
  // the top wants a positive TTL.
  co_return cache_.list;
}

}  // namespace pelorix::common::tls
