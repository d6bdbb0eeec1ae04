// Interrupt groups: a group outbound registers the connections it hands out, so that a change
// of its member closes them and traffic moves to the new member at once.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "kit/async/context.h"
#include "kit/net/conn.h"

namespace pelorix::common::interrupt {

class Group : public std::enable_shared_from_this<Group> {
 public:
  static std::shared_ptr<Group> New();

  // Registers the connection; `external` marks user traffic routed to the group.
  kit::net::ConnPtr NewConn(kit::net::ConnPtr conn, bool external);
  kit::net::PacketConnPtr NewPacketConn(kit::net::PacketConnPtr conn, bool external);

  // Closes the internal connections, and the external ones too when asked.
  void Interrupt(bool interrupt_external);

  size_t Size() const;

  struct Item {
    std::function<void()> close;
    bool external = false;
  };
  using Items = std::list<std::shared_ptr<Item>>;
  // Removes the item when it is still in the list.
  void Remove(const std::shared_ptr<Item>& item);

 private:
  Group() = default;
  std::shared_ptr<Item> Add(std::function<void()> close, bool external);

  mutable std::mutex mu_;
  Items items_;
};
using GroupPtr = std::shared_ptr<Group>;

kit::async::ContextPtr ContextWithIsExternalConnection(const kit::async::ContextPtr& ctx);
bool IsExternalConnectionFromContext(const kit::async::ContextPtr& ctx);

}  // namespace pelorix::common::interrupt
