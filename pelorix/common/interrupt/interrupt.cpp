/*
 * Wraps connections so that a group can close them later from outside. Each wrapper forwards its
 * traffic to the inner connection and shares one Item with the group's list. Closing or destroying
 * the wrapper takes that item out, while Interrupt takes out the chosen items and runs their
 * closers. The list is guarded by mu_, and the weak pointers between the parts mean that neither a
 * wrapper nor an item extends the life of what it points to.
 */
#include "pelorix/common/interrupt/interrupt.h"

#include <algorithm>
#include <vector>

#include "kit/net/wrapper.h"

namespace pelorix::common::interrupt {

namespace {

struct ExternalMark {};

class GroupConn final : public kit::net::WrapperConn {
 public:
  GroupConn(kit::net::ConnPtr inner, std::weak_ptr<Group> group, std::shared_ptr<Group::Item> item)
      : WrapperConn(std::move(inner)), group_(std::move(group)), item_(std::move(item)) {
    caps_ = inner_->Caps();
    // A raw pointer is enough here, as inner_ keeps the upstream alive for as long as this wrapper
    // exists.
    caps_.upstream = inner_.get();
    caps_.reader_replaceable = true;
    caps_.writer_replaceable = true;
  }
  ~GroupConn() override { Detach(); }
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  void Close() override {
    // Leaves the group first, so an Interrupt that starts afterwards no longer finds this
    // connection. Closing again only repeats the inner Close, because Remove ignores an absent
    // item.
    Detach();
    inner_->Close();
  }

 private:
  void Detach() {
    // Once the group is gone, lock() yields null and there is no list left to update.
    if (auto g = group_.lock()) g->Remove(item_);
  }
  std::weak_ptr<Group> group_;
  std::shared_ptr<Group::Item> item_;
};

class GroupPacketConn final : public kit::net::PacketWrapperConn {
 public:
  GroupPacketConn(kit::net::PacketConnPtr inner, std::weak_ptr<Group> group,
                  std::shared_ptr<Group::Item> item)
      : PacketWrapperConn(std::move(inner)), group_(std::move(group)), item_(std::move(item)) {}
  ~GroupPacketConn() override { Detach(); }
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> b,
                                        const kit::net::Socksaddr& to) override {
    return inner_->WriteTo(b, to);
  }
  void Close() override {
    Detach();
    inner_->Close();
  }

 private:
  void Detach() {
    if (auto g = group_.lock()) g->Remove(item_);
  }
  std::weak_ptr<Group> group_;
  std::shared_ptr<Group::Item> item_;
};

template <class C>
std::function<void()> CloserOf(const std::shared_ptr<C>& conn) {
  // The closer does nothing if the connection was destroyed after Interrupt took its item but
  // before it ran.
  return [w = std::weak_ptr<C>(conn)] {
    if (auto c = w.lock()) c->Close();
  };
}

}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required, since
// NewConn and NewPacketConn call weak_from_this().
std::shared_ptr<Group> Group::New() { return std::shared_ptr<Group>(new Group()); }

std::shared_ptr<Group::Item> Group::Add(std::function<void()> close, bool external) {
  auto item = std::make_shared<Item>();
  item->close = std::move(close);
  item->external = external;
  std::lock_guard lock(mu_);
  items_.push_back(item);
  return item;
}

void Group::Remove(const std::shared_ptr<Item>& item) {
  std::lock_guard lock(mu_);
  // Compares pointers, so only this registration goes, even if the same connection was added
  // twice.
  items_.remove(item);
}

kit::net::ConnPtr Group::NewConn(kit::net::ConnPtr conn, bool external) {
  // The closer must be built before conn is moved into the wrapper below.
  auto item = Add(CloserOf(conn), external);
  return std::make_shared<GroupConn>(std::move(conn), weak_from_this(), std::move(item));
}

kit::net::PacketConnPtr Group::NewPacketConn(kit::net::PacketConnPtr conn, bool external) {
  auto item = Add(CloserOf(conn), external);
  return std::make_shared<GroupPacketConn>(std::move(conn), weak_from_this(), std::move(item));
}

void Group::Interrupt(bool interrupt_external) {
  // Closers run after mu_ is released: std::mutex is not recursive, so a close that led back to
  // Remove on this group would deadlock.
  std::vector<std::shared_ptr<Item>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (interrupt_external || !(*it)->external) {
        taken.push_back(*it);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Inner connections are closed outside the lock; their wrappers find the items gone.
  for (auto& item : taken) item->close();
}

size_t Group::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

kit::async::ContextPtr ContextWithIsExternalConnection(const kit::async::ContextPtr& ctx) {
  return kit::async::WithValue(ctx, ExternalMark{});
}

bool IsExternalConnectionFromContext(const kit::async::ContextPtr& ctx) {
  // Only the presence of the mark counts; a null context reads as not external.
  return ctx && ctx->Value<ExternalMark>() != nullptr;
}

}  // namespace pelorix::common::interrupt
