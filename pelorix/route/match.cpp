// The rule engine: enrich the metadata, walk the route rules, sniff and resolve.
#include <pwd.h>

#include <algorithm>

#include "kit/async/blocking_pool.h"
#include "pelorix/route/router.h"
#include "pelorix/route/rule/action.h"

namespace pelorix::route {

namespace {

using kit::net::Buffer;

// Decides what becomes of a connection or packet flow. matchRule looks up the owning process,
// turns a fake or reverse-mapped address back into a name, then tries the rules in order against
// the metadata. Sniff and resolve actions write what they learn into that same metadata, so later
// rules can match on it, and the walk goes on until a route, reject or DNS hijack. Payload read
// while sniffing is kept in the MatchResult, since it has already left the socket. After each wait
// matchRule looks at closing_, because the router may have closed meanwhile.
constexpr size_t kSniffBufferSize = 16384;
// A datagram read for sniffing is read whole into one buffer of this size, then held, until
// the flow is routed, in a copy of its own size.
constexpr size_t kSniffPacketBufferSize = 65535;
// A flow's packets are sniffed over at most this many datagrams. A QUIC ClientHello, post-quantum
// key share and all, takes two or three Initial packets of at least 1,200 bytes; the bound leaves
// room for a client that cuts it finer or repeats a packet. A flow whose hello is not complete
// by then (or whose client never finishes one) is routed unsniffed, so it cannot keep the sniff
// and the datagrams it holds going for as long as it sends.
constexpr size_t kSniffMaxDatagrams = 8;
// ... and over at most this many bytes of them: eight full-size Initial packets. Datagrams
// larger than any Initial reach it sooner.
constexpr size_t kSniffMaxBytes = 8 * 1500;
// On these ports the client may wait for the server's greeting, so a sniff waiting for client
// bytes would only stall the flow. actionSniff skips streams and packets alike.
constexpr uint16_t kServerFirstPorts[] = {25, 110, 143, 465, 587, 993, 995};

bool IsServerFirst(uint16_t port) {
  return std::find(std::begin(kServerFirstPorts), std::end(kServerFirstPorts), port) !=
         std::end(kServerFirstPorts);
}

std::string UserName(int32_t uid) {
  // A negative uid would wrap to a large uid_t in the cast below and look up an unrelated number.
  if (uid < 0) return {};
  passwd pw{};
  passwd* out = nullptr;
  std::vector<char> buf(4096);
  // getpwuid_r returns zero with a null result when the user does not exist, so both are checked.
  // The strings of the entry lie in buf, which is why the name is returned as a copy. An entry too
  // big for buf also ends in an empty name.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &out) != 0 || !out) {
    return {};
  }
  return out->pw_name;
}

// Writes only the options the rule sets, so one it leaves out keeps what an earlier rule gave. The
// boolean flags can be switched on here but not off again.
void ApplyRouteOptions(const rule::RuleActionRouteOptions& o, InboundContext& md) {
  const bool override_address = o.override_address.IsValid();
  // Must run before the destination changes. The validity test keeps the first original: when two
  // rules override in turn, the second does not replace it with the first one's override.
  if ((override_address || o.override_port > 0) && !md.route_original_destination.IsValid()) {
    md.route_original_destination = md.destination;
  }
  if (override_address) {
    const uint16_t port = md.destination.Port();
    md.destination = o.override_address;
    md.destination.SetPort(port);
    // These addresses were resolved for the destination just replaced.
    md.destination_addresses.clear();
  }
  if (o.override_port > 0) md.destination.SetPort(o.override_port);
  if (o.network_strategy) md.network_strategy = static_cast<uint8_t>(*o.network_strategy);
  // A list that is set replaces the earlier one instead of adding to it; an empty list means not
  // set.
  if (!o.network_type.empty()) {
    md.network_type.clear();
    for (auto t : o.network_type) md.network_type.push_back(static_cast<uint8_t>(t));
  }
  if (!o.fallback_network_type.empty()) {
    md.fallback_network_type.clear();
    for (auto t : o.fallback_network_type) {
      md.fallback_network_type.push_back(static_cast<uint8_t>(t));
    }
  }
  if (o.fallback_delay != std::chrono::nanoseconds::zero()) md.fallback_delay = o.fallback_delay;
  if (o.udp_disable_domain_unmapping) md.udp_disable_domain_unmapping = true;
  if (o.udp_connect) md.udp_connect = true;
  if (o.udp_timeout > std::chrono::nanoseconds::zero()) md.udp_timeout = o.udp_timeout;
  if (o.tls_fragment) {
    md.tls_fragment = true;
    md.tls_fragment_fallback_delay = o.tls_fragment_fallback_delay;
  }
  if (o.tls_record_fragment) md.tls_record_fragment = true;
}

bool SameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Order counts: the same names listed in another order are taken as a different set of sniffers.
  return a == b;
}

// The destination override of a successful sniff.
void OverrideDestination(const rule::RuleActionSniff& action, InboundContext& md) {
  // A sniffed value that is no valid domain name leaves the destination alone. The port is carried
  // over, as the sniff yields only a name.
  if (action.override_destination && kit::net::IsDomainName(md.domain)) {
    md.destination = kit::net::Socksaddr::FromFqdn(md.domain, md.destination.Port());
  }
}

}  // namespace

// Fills md.process_info unless it is already set. A failed search is logged and still returns Ok,
// so the rules run without process data; a closed router is the one case that fails.
Task<kit::Status> Router::findProcess(ContextPtr ctx, InboundContext& md) {
  if (!process_searcher_ || md.process_info) co_return kit::Ok();
  kit::net::Socksaddr dest;
  // The search needs an address, and origin_destination holds the one matchRule replaced with a
  // name. For a domain destination without it, dest stays invalid and is passed on so.
  if (md.origin_destination.IsValid()) {
    dest = md.origin_destination;
  } else if (md.destination.IsIp()) {
    dest = md.destination;
  }
  auto lctx = adapter::LogContextFrom(ctx);
  // The job cannot be interrupted, and may outlive this frame and the router (Close stops the
  // wait): it holds copies of all it reads.
  auto job = [searcher = process_searcher_, ctx, network = md.network, source = md.source,
              dest]() -> kit::Result<adapter::ProcessInfo> {
    auto found = searcher->FindProcessInfo(ctx, network, source, dest);
    // A user_id of -1 means the search found no user. The name is looked up inside the job because
    // reading the user database can block too.
    if (found && found->user.empty() && found->user_id != -1) {
      found->user = UserName(found->user_id);
    }
    return found;
  };
  // Named: g++ 12 mishandles non-trivial temporaries inside a co_await's arguments.
  auto lookup = kit::async::RunBlockingOwned(closing_, std::move(job));
  auto info = co_await std::move(lookup);
  // Close also ends the wait with an error; without this test it would pass for a failed search
  // and the matching would go on.
  if (!info && closing_->Done()) co_return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
  if (!info) {
    logger_->InfoContext(lctx, "failed to search process: ", info.error().Message());
    co_return kit::Ok();
  }
  const auto& p = *info;
  if (!p.process_path.empty()) {
    if (!p.user.empty()) {
      logger_->InfoContext(lctx, "found process path: ", p.process_path, ", user: ", p.user);
    } else if (p.user_id != -1) {
      logger_->InfoContext(lctx, "found process path: ", p.process_path, ", user id: ", p.user_id);
    } else {
      logger_->InfoContext(lctx, "found process path: ", p.process_path);
    }
  } else if (!p.package_name.empty()) {
    logger_->InfoContext(lctx, "found package name: ", p.package_name);
  } else if (p.user_id != -1) {
    if (!p.user.empty()) {
      logger_->InfoContext(lctx, "found user: ", p.user);
    } else {
      logger_->InfoContext(lctx, "found user id: ", p.user_id);
    }
  }
  // Comes after the logging, as p refers to the value moved out here.
  md.process_info = std::move(*info);
  co_return kit::Ok();
}

// Returns the rule that ended the walk and its index; no rule and no error means that none did. A
// pre-match reads no payload, so there a sniff rule is itself returned as the result, while
// resolve actions still run.
Task<Router::MatchResult> Router::matchRule(ContextPtr ctx, InboundContext& md, bool pre_match,
                                            ConnPtr conn, PacketConnPtr packet_conn) {
  MatchResult result;
  auto lctx = adapter::LogContextFrom(ctx);
  // The caller holds the router and its rules; a closed router matches nothing, and a matching
  // that Close interrupts ends after the wait it was in.
  if (registry_->Closed() || closing_->Done()) {
    result.error = kit::Error::Wrap(kit::ErrClosed, "router");
    co_return result;
  }
  kit::Status found = co_await findProcess(ctx, md);
  // The wait may end well just as the router closes, so closing_ is tested after a success as
  // well. The other waits below are followed by the same test.
  if (found && closing_->Done()) found = kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
  if (!found) {
    result.error = found.error();
    co_return result;
  }

  const auto& dest_addr = md.destination.Addr();
  auto transports = services_->dns_transports.lock();
  auto dns = services_->dns_router.lock();
  adapter::FakeIPTransport* fake = transports ? transports->FakeIP() : nullptr;
  // An address in the fake range stands for a name and leads nowhere by itself, so a missing
  // record fails the match. An empty name leaves the destination as it is.
  if (fake && md.destination.IsIp() && fake->Store() && fake->Store()->Contains(dest_addr)) {
    auto domain = fake->Store()->Lookup(dest_addr);
    if (!domain) {
      result.error = kit::Error("missing fakeip record, try enable `experimental.cache_file`");
      co_return result;
    }
    if (!domain->empty()) {
      md.origin_destination = md.destination;
      md.destination = kit::net::Socksaddr::FromFqdn(*domain, md.destination.Port());
      md.fake_ip = true;
      logger_->DebugContext(lctx, "found fakeip domain: ", *domain);
    }
  } else if (md.domain.empty() && dns && md.destination.IsIp()) {
    // Only md.domain is filled here. The destination keeps its IP address, so domain rules can
    // match without changing where the flow goes.
    if (auto name = dns->LookupReverseMapping(dest_addr)) {
      md.domain = *name;
      logger_->DebugContext(lctx, "found reserve mapped domain: ", *name);
    }
  }

  if (md.destination.Addr().Is4()) {
    md.ip_version = 4;
  } else if (md.destination.Addr().Is6()) {
    md.ip_version = 6;
  }

  // Legacy inbound options apply once per connection.
  const auto& legacy = md.inbound_options;
  if (legacy.sniff_enabled || legacy.sniff_override_destination ||
      legacy.sniff_timeout != std::chrono::nanoseconds::zero() ||
      legacy.domain_strategy != option::DomainStrategy::kAsIs ||
      legacy.udp_disable_domain_unmapping || !legacy.detour.empty()) {
    if (!pre_match && legacy.sniff_enabled) {
      rule::RuleActionSniff sniff;
      sniff.override_destination = legacy.sniff_override_destination;
      sniff.timeout = legacy.sniff_timeout;
      auto st = co_await actionSniff(ctx, md, sniff, conn, packet_conn, result);
      if (st && closing_->Done()) st = kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
      if (!st) {
        result.error = st.error();
        co_return result;
      }
    }
    // Comes after the sniff, whose override may have put a domain in the destination;
    // actionResolve does nothing for an IP address.
    if (legacy.domain_strategy != option::DomainStrategy::kAsIs) {
      rule::RuleActionResolve resolve;
      resolve.strategy = legacy.domain_strategy;
      auto st = co_await actionResolve(ctx, md, resolve);
      if (st && closing_->Done()) st = kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
      if (!st) {
        result.error = st.error();
        co_return result;
      }
    }
    if (legacy.udp_disable_domain_unmapping) md.udp_disable_domain_unmapping = true;
    // Cleared last because legacy refers to this very field. With the defaults back in place,
    // another call with the same metadata skips the whole block.
    md.inbound_options = option::InboundOptions{};
  }

  for (size_t i = 0; i < rules_.size(); ++i) {
    // An action of the previous rule may have changed the metadata, so what was cached for that
    // rule's match cannot be kept for this one.
    md.ResetRuleCache();
    const auto& rule = rules_[i];
    if (!rule->Match(md)) continue;
    const adapter::RuleAction* action = rule->Action();
    if (!action) continue;
    using Kind = adapter::RuleActionKind;
    const Kind kind = action->Kind();
    if (!pre_match || kind == Kind::kReject) {
      const char* tag = pre_match ? "pre-match[" : "match[";
      const std::string text = rule->String();
      if (!text.empty()) {
        logger_->DebugContext(lctx, tag, i, "] ", text, " => ", action->String());
      } else {
        logger_->DebugContext(lctx, tag, i, "] => ", action->String());
      }
    }
    // The cast relies on the action types of both kinds deriving from RuleActionRouteOptions. A
    // plain options rule applies them and goes on to the next rule; a route rule applies them and
    // ends the walk below.
    if (kind == Kind::kRoute || kind == Kind::kRouteOptions) {
      ApplyRouteOptions(static_cast<const rule::RuleActionRouteOptions&>(*action), md);
    }
    if (kind == Kind::kSniff) {
      if (pre_match) {
        result.rule = rule;
        result.index = i;
        co_return result;
      }
      // The same result is passed to each sniff, so what several sniff rules read piles up in it
      // in order.
      auto st = co_await actionSniff(ctx, md, static_cast<const rule::RuleActionSniff&>(*action),
                                     conn, packet_conn, result);
      if (st && closing_->Done()) st = kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
      if (!st) {
        result.error = st.error();
        co_return result;
      }
    } else if (kind == Kind::kResolve) {
      auto st =
          co_await actionResolve(ctx, md, static_cast<const rule::RuleActionResolve&>(*action));
      if (st && closing_->Done()) st = kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
      if (!st) {
        result.error = st.error();
        co_return result;
      }
    }
    // These three kinds end the walk. After options, a sniff or a resolve the next rule is tried
    // and sees the changed metadata.
    if (kind == Kind::kRoute || kind == Kind::kReject || kind == Kind::kHijackDNS) {
      result.rule = rule;
      result.index = i;
      co_return result;
    }
  }
  co_return result;
}

// Takes the stream path when conn is set, else the packet path. Recognising nothing is no failure:
// the reason goes into md.sniff_error and the status stays Ok. The packet path fails when the
// context ends or when a read fails other than by timeout.
Task<kit::Status> Router::actionSniff(ContextPtr ctx, InboundContext& md,
                                      const rule::RuleActionSniff& action, ConnPtr conn,
                                      PacketConnPtr packet_conn, MatchResult& result) {
  auto lctx = adapter::LogContextFrom(ctx);
  if (IsServerFirst(md.destination.Port())) {
    logger_->DebugContext(lctx, "sniff skipped due to port considered as server-first");
    co_return kit::Ok();
  }
  // An earlier sniff, or whoever filled the metadata, has already named the protocol.
  if (!md.protocol.empty()) {
    logger_->DebugContext(lctx, "duplicate sniff skipped");
    co_return kit::Ok();
  }
  // An earlier error counts only against the same sniffers; another list gets its own try. This
  // must be computed before the names are overwritten below.
  const bool same_names = SameNames(md.sniffer_names, action.sniffer_names);
  if (conn) {
    // An action that lists only packet sniffers has nothing to do on a stream. When both lists are
    // empty the defaults are used.
    if (action.stream_sniffers.empty() && !action.packet_sniffers.empty()) co_return kit::Ok();
    // Any error but ErrNeedMoreData is a final verdict of these sniffers, so running them again is
    // pointless.
    if (same_names && !md.sniff_error.Empty() && !kit::Is(md.sniff_error, ErrNeedMoreData)) {
      logger_->DebugContext(
          lctx, "packet sniff skipped due to previous error: ", md.sniff_error.Message());
      co_return kit::Ok();
    }
    auto sniffers = StreamSniffersOf(action.stream_sniffers.empty() ? DefaultStreamSniffers()
                                                                    : action.stream_sniffers);
    Buffer buffer = Buffer::Get(kSniffBufferSize);
    auto timeout = action.timeout;
    // The chunks that earlier sniffs read go in along with the new, empty buffer.
    auto st = co_await PeekStream(ctx, md, *conn, result.buffers, buffer, timeout, sniffers);
    md.sniffer_names = action.sniffer_names;
    md.sniff_error = st ? kit::Error() : st.error();
    if (st) {
      OverrideDestination(action, md);
      if (!md.domain.empty() && !md.client.empty()) {
        logger_->DebugContext(lctx, "sniffed protocol: ", md.protocol, ", domain: ", md.domain,
                              ", client: ", md.client);
      } else if (!md.domain.empty()) {
        logger_->DebugContext(lctx, "sniffed protocol: ", md.protocol, ", domain: ", md.domain);
      } else {
        logger_->DebugContext(lctx, "sniffed protocol: ", md.protocol);
      }
    }
    // Done whether or not the sniff succeeded: these bytes are off the socket, and dropping them
    // would cut the start of the stream. They are appended last to keep the stream's order.
    if (!buffer.Empty()) result.buffers.push_back(std::move(buffer));
    co_return kit::Ok();
  }
  if (!packet_conn) co_return kit::Ok();
  if (action.packet_sniffers.empty() && !action.stream_sniffers.empty()) co_return kit::Ok();
  if (same_names && !md.sniff_error.Empty() && !kit::Is(md.sniff_error, ErrNeedMoreData)) {
    logger_->DebugContext(lctx,
                          "packet sniff skipped due to previous error: ", md.sniff_error.Message());
    co_return kit::Ok();
  }
  auto sniffers = PacketSniffersOf(action.packet_sniffers.empty() ? DefaultPacketSniffers()
                                                                  : action.packet_sniffers);
  // Read before peek overwrites md.sniff_error, and fixed for the whole action. When the same
  // sniffers last stopped for want of data, a ClientHello is half read, so only the QUIC sniffer
  // goes on with it.
  const bool quic_continuation = same_names && kit::Is(md.sniff_error, ErrNeedMoreData);
  static const std::vector<rule::Sniffer> kQUIC = {rule::Sniffer::kQUICClientHello};
  auto quic = PacketSniffersOf(kQUIC);
  bool last_ok = false;
  bool done = false;
  // Sniffs one datagram and returns true when there is a verdict, good or bad, and false when more
  // data is needed. The outcome itself is left in md.sniff_error and last_ok.
  auto peek = [&](std::span<const std::byte> data, bool continuation) {
    auto st = PeekPacket(ctx, md, data, continuation ? quic : sniffers);
    md.sniffer_names = action.sniffer_names;
    md.sniff_error = st ? kit::Error() : st.error();
    last_ok = static_cast<bool>(st);
    if (!st && kit::Is(st.error(), ErrNeedMoreData)) {
      logger_->DebugContext(lctx, "attempt to sniff fragmented QUIC client hello");
      return false;
    }
    return true;
  };
  size_t held = 0;
  // Datagrams that earlier sniff actions took off the socket are tried before any new read, up to
  // the first verdict.
  for (const auto& p : result.packets) {
    held += p.buffer.Len();
    if (peek(p.buffer.Bytes(), quic_continuation)) {
      done = true;
      break;
    }
  }
  // The sniff stops at its bounds (counting what earlier sniff actions read): the flow goes on
  // unsniffed, and a later sniff action does not take it up again.
  auto bounded = [&] {
    // Either bound is enough. Eight datagrams of 1,200 bytes make 9,600 and stop on the count;
    // with datagrams of 4,500 bytes the third brings 13,500, over the 12,000 allowed, and stops on
    // the size.
    if (result.packets.size() < kSniffMaxDatagrams && held < kSniffMaxBytes) return false;
    logger_->DebugContext(lctx, "packet sniff stopped after ", result.packets.size(),
                          " datagrams (", held, " bytes)");
    md.sniff_context.reset();
    // A plain error takes the place of ErrNeedMoreData, so the check for a previous error turns
    // away a later action with the same sniffers.
    md.sniff_error = kit::Error("packet sniff: no verdict within " +
                                std::to_string(kSniffMaxDatagrams) + " datagrams");
    last_ok = false;
    return true;
  };
  if (!done && !bounded()) {
    auto timeout = action.timeout;
    // The timeout is set anew for each datagram, not for the whole sniff: eight that each arrive
    // just within 300 ms can hold the flow for almost 2.4 s.
    if (timeout <= std::chrono::nanoseconds::zero()) timeout = std::chrono::milliseconds(300);
    // The context's end closes the flow, which ends a read in progress.
    auto stop = ctx->AfterFunc([packet_conn] { packet_conn->Close(); });
    Buffer read = Buffer::Get(kSniffPacketBufferSize);
    for (;;) {
      read.Reset();
      packet_conn->SetReadDeadline(kit::net::Clock::now() +
                                   std::chrono::duration_cast<kit::net::Clock::duration>(timeout));
      auto r = co_await packet_conn->ReadFrom(read.FreeSpace());
      // The deadline must not stay on the flow, or a later read by its next user would time out.
      packet_conn->SetReadDeadline(kit::net::kNoDeadline);
      // Looked at before the read's own result: the callback closes the flow when the context
      // ends, and the read would then report that close instead of the real cause.
      if (ctx->Done()) {
        stop.Stop();
        packet_conn->Close();
        co_return kit::Fail(ctx->Err());
      }
      if (!r) {
        stop.Stop();
        // The client has gone quiet, which is no failure: the flow is routed with the datagrams
        // held so far.
        if (kit::IsTimeout(r.error())) break;
        co_return kit::Fail(r.error());
      }
      Buffer buffer = Buffer::Get(r->size);
      buffer.Append(read.FreeSpace().first(r->size));
      held += r->size;
      CachedPacket cached{std::move(buffer), r->from};
      // The sniff reads the buffer before it is moved away. The datagram is then held whatever the
      // verdict, and before bounded() runs, so that it is counted.
      bool end = peek(cached.buffer.Bytes(), quic_continuation);
      result.packets.push_back(std::move(cached));
      if (end || bounded()) break;
    }
    // Takes the callback off, so that it no longer closes the flow once the sniff is over.
    stop.Stop();
  }
  if (last_ok) {
    OverrideDestination(action, md);
    std::string line = "sniffed packet protocol: " + md.protocol;
    if (!md.domain.empty()) line += ", domain: " + md.domain;
    if (!md.client.empty()) line += ", client: " + md.client;
    logger_->DebugContext(lctx, line);
  }
  co_return kit::Ok();
}

// Stores the looked-up addresses in md.destination_addresses and leaves the destination as a name,
// so later rules can use both. An IP destination is left alone; a failed lookup is returned and
// ends the matching.
Task<kit::Status> Router::actionResolve(ContextPtr ctx, InboundContext& md,
                                        const rule::RuleActionResolve& action) {
  if (!kit::net::IsDomainName(md.destination.Fqdn()) || md.destination.IsIp()) {
    co_return kit::Ok();
  }
  adapter::DNSQueryOptions options;
  if (!action.server.empty()) {
    adapter::DNSTransportPtr transport;
    if (auto transports = services_->dns_transports.lock()) {
      auto [t, found] = transports->Transport(action.server);
      if (found) transport = t;
    }
    // A server named by the rule but not found is an error; the lookup does not fall back to
    // another one.
    if (!transport) co_return kit::Fail(kit::Error("DNS server not found: " + action.server));
    options.transport = transport;
  }
  auto dns = services_->dns_router.lock();
  if (!dns) co_return kit::Fail(kit::Error("missing DNS router"));
  options.strategy = static_cast<uint8_t>(action.strategy);
  options.disable_cache = action.disable_cache;
  options.rewrite_ttl = action.rewrite_ttl;
  options.client_subnet = action.client_subnet;
  // The lookup carries a copy of the metadata, so what is written to it on the way does not reach
  // md.
  auto carried = std::make_shared<InboundContext>(md);
  auto lookup_ctx = adapter::WithContext(ctx, carried);
  std::string domain = md.destination.Fqdn();
  auto addrs = co_await dns->Lookup(lookup_ctx, domain, options);
  if (!addrs) co_return kit::Fail(addrs.error());
  md.destination_addresses = std::move(*addrs);
  std::string text;
  for (const auto& a : md.destination_addresses) {
    if (!text.empty()) text += ' ';
    text += a.ToString();
  }
  logger_->DebugContext(adapter::LogContextFrom(ctx), "resolved [", text, "]");
  co_return kit::Ok();
}

}  // namespace pelorix::route
