/*
 * Routes a group's traffic through one member that stays in force until somebody picks another.
 * Start resolves the configured tags into outbounds_ and fills selected_ once; SelectOutbound
 * later swaps that atomic pointer, and the dial and serve methods read it without a lock.
 * Connections made by DialContext and ListenPacket are registered with interrupt_, which is how a
 * later switch reaches them. Start has to finish before the group is used, because it is the one
 * place that writes outbounds_.
 */
#include "pelorix/protocol/group/selector.h"

#include "pelorix/adapter/services.h"
#include "pelorix/adapter/store.h"
#include "pelorix/protocol/group/internal/hand_on.h"

namespace pelorix::protocol::group {

// The cast gives null for an outbound that is not a group. URLTestOutbound keys its stored delays
// by this tag, so a group and the member it currently uses share one result.
std::string RealTag(const adapter::Outbound& outbound) {
  if (auto* g = dynamic_cast<const adapter::OutboundGroup*>(&outbound)) return g->Now();
  return outbound.Tag();
}

// The base class is initialised before the members, so it reads options.outbounds before tags_
// moves the list away. It gets an empty network list because Network() answers from the selected
// member.
Selector::Selector(adapter::ContextPtr ctx, log::ContextLoggerPtr logger, std::string tag,
                   option::SelectorOutboundOptions options)
    : Adapter("selector", std::move(tag), {}, options.outbounds),
      ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      tags_(std::move(options.outbounds)),
      default_tag_(std::move(options.default_tag)),
      interrupt_external_(options.interrupt_exist_connections) {}

kit::Result<std::shared_ptr<Selector>> NewSelector(adapter::ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::SelectorOutboundOptions options) {
  // Start and Now call tags_.front(), which needs at least one tag.
  if (options.outbounds.empty()) return kit::Fail("missing tags");
  return std::make_shared<Selector>(std::move(ctx), std::move(logger), std::move(tag),
                                    std::move(options));
}

// The order of preference is stored choice, then configured default, then first tag. Every tag
// must resolve, or the start fails with the index and name of the first one that does not.
kit::Status Selector::Start() {
  auto manager = adapter::ServicesOf(ctx_)->outbounds.lock();
  if (!manager) return kit::Fail("missing outbound manager");
  for (size_t i = 0; i < tags_.size(); ++i) {
    auto [o, ok] = manager->Outbound(tags_[i]);
    if (!ok) return kit::Fail(kit::Errorf("outbound {} not found: {}", i, tags_[i]));
    outbounds_[tags_[i]] = o;
  }
  if (!Tag().empty()) {
    if (auto cache = adapter::ServicesOf(ctx_)->cache_file.lock()) {
      const std::string stored = cache->LoadSelected(Tag());
      // A stored tag that has since left the configuration is passed over, and the choice falls
      // through to the default. A default that is not a member, in contrast, is an error below.
      if (auto it = outbounds_.find(stored); !stored.empty() && it != outbounds_.end()) {
        selected_.store(it->second);
        return kit::Ok();
      }
    }
  }
  if (!default_tag_.empty()) {
    auto it = outbounds_.find(default_tag_);
    if (it == outbounds_.end()) {
      return kit::Fail("default outbound not found: " + default_tag_);
    }
    selected_.store(it->second);
    return kit::Ok();
  }
  selected_.store(outbounds_[tags_.front()]);
  return kit::Ok();
}

// Until Start has picked a member, the first configured tag is reported.
std::string Selector::Now() const {
  auto s = selected_.load();
  return s ? s->Tag() : tags_.front();
}

std::vector<std::string> Selector::Network() const {
  auto s = selected_.load();
  return s ? s->Network() : std::vector<std::string>{"tcp", "udp"};
}

bool Selector::SelectOutbound(const std::string& tag) {
  auto it = outbounds_.find(tag);
  if (it == outbounds_.end()) return false;
  // The swap comes first, so new dials already use the new member when the old connections are
  // interrupted below. Picking the current member again returns true without a write to the cache
  // or an interruption.
  auto previous = selected_.exchange(it->second);
  if (previous == it->second) return true;
  if (!Tag().empty()) {
    if (auto cache = adapter::ServicesOf(ctx_)->cache_file.lock()) {
      // A failed write is logged and nothing more: the new member stays in use for this run.
      if (auto st = cache->StoreSelected(Tag(), tag); !st) {
        logger_->Error("store selected: ", st.error().Message());
      }
    }
  }
  interrupt_->Interrupt(interrupt_external_);
  return true;
}

adapter::Task<kit::Result<adapter::ConnPtr>> Selector::DialContext(adapter::ContextPtr ctx,
                                                                   std::string network,
                                                                   adapter::Socksaddr destination) {
  // One load serves the whole dial. The local pointer keeps the member alive across the await, and
  // a switch in the meantime does not change which member this dial uses.
  auto member = selected_.load();
  if (!member) co_return kit::Fail("selector not started");
  auto conn = co_await member->DialContext(ctx, std::move(network), std::move(destination));
  if (!conn) co_return conn;
  co_return interrupt_->NewConn(std::move(*conn),
                                common::interrupt::IsExternalConnectionFromContext(ctx));
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Selector::ListenPacket(
    adapter::ContextPtr ctx, adapter::Socksaddr destination) {
  auto member = selected_.load();
  if (!member) co_return kit::Fail("selector not started");
  auto conn = co_await member->ListenPacket(ctx, std::move(destination));
  if (!conn) co_return conn;
  co_return interrupt_->NewPacketConn(std::move(*conn),
                                      common::interrupt::IsExternalConnectionFromContext(ctx));
}

adapter::Task<kit::Error> Selector::ServeConnection(adapter::ContextPtr ctx,
                                                   adapter::ConnPtr conn,
                                                   adapter::InboundContext metadata) {
  // This is a plain function, not a coroutine: the member is read at the moment of the call, and
  // the task from HandOn is returned as it is.
  auto member = selected_.load();
  return internal::HandOn(ctx_, member, member, std::move(ctx), std::move(conn),
                           std::move(metadata));
}

adapter::Task<kit::Error> Selector::ServePacketConnection(adapter::ContextPtr ctx,
                                                         adapter::PacketConnPtr conn,
                                                         adapter::InboundContext metadata) {
  auto member = selected_.load();
  return internal::HandOn(ctx_, member, member, std::move(ctx), std::move(conn),
                           std::move(metadata));
}

}  // namespace pelorix::protocol::group
