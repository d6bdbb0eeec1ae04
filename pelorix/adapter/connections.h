// The live connections of one platform instance. Every connection is entered once, by the
// coroutine that serves it from its start (the inbound's, or the task a listener, a stack or a
// UDP flow table starts for it), and leaves when that coroutine ends; closing the registry ends
// them all. The inbounds, the router and the connection manager share the instance's registry
// (found in the context's services). A routed connection that someone shows (the control API) is
// also listed here with its record: identifier, metadata and byte counters.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/net/layers.h"
#include "pelorix/adapter/inbound_context.h"

namespace pelorix::adapter {

using ConnectionId = std::array<uint8_t, 16>;

// What is shown of a routed connection.
struct ConnectionRecord {
  ConnectionId id{};
  InboundContext metadata;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point closed_at;
  kit::net::ByteCounter upload;
  kit::net::ByteCounter download;
  std::vector<std::string> chain;  // final outbound first
  std::string rule;                // "<rule> => <action>", or "final"
  std::string outbound;
  std::string outbound_type;
};

// A listed connection: its record now, and how to end it.
class ListedConnection {
 public:
  virtual ~ListedConnection() = default;
  virtual ConnectionRecord Record() const = 0;
  virtual void CloseListed() = 0;
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  struct State;

  // A connection's place in the registry; dropping it leaves.
  class Entry {
   public:
    Entry(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The inbound's handshake is over: the inbound closing no longer ends the connection.
    void Routed();

   private:
    std::shared_ptr<State> state_;
    uint64_t id_;
  };
  using EntryPtr = std::unique_ptr<Entry>;

  static std::shared_ptr<ConnectionRegistry> New();
  ~ConnectionRegistry();

  // Enters a connection that `end` ends (called at most once, on any thread). `owner` names the
  // inbound that accepted it while it is in its handshake (null: already past one). Null once
  // the registry is closed.
  EntryPtr Enter(std::function<void()> end, const void* owner = nullptr);
  // As above, ending the connection by closing it; the registry does not keep it alive.
  template <class Connection>
  EntryPtr Enter(const std::shared_ptr<Connection>& conn, const void* owner = nullptr) {
    return Enter(
        [weak = std::weak_ptr<Connection>(conn)] {
          if (auto c = weak.lock()) c->Close();
        },
        owner);
  }
  // Ends the connections of `owner` still in their handshake (the inbound is closing).
  void EndHandshakes(const void* owner);

  // Lists a routed connection under `id` until Unlist; the registry does not keep it alive.
  // Closing the registry closes the listed connections too.
  void List(const ConnectionId& id, std::weak_ptr<ListedConnection> listed);
  // Takes `id` off the list; true for the call that did.
  bool Unlist(const ConnectionId& id);
  // The listed connections still alive, in identifier order.
  std::vector<std::shared_ptr<ListedConnection>> Listed() const;
  std::shared_ptr<ListedConnection> FindListed(const ConnectionId& id) const;
  size_t ListedCount() const;
  // Refuses new connections and ends every live one; it does not wait for their coroutines,
  // which leave as they unwind (what they use, they hold). Later calls do nothing.
  void Close();
  bool Closed() const;
  size_t Count() const;

 private:
  ConnectionRegistry();
  std::shared_ptr<State> state_;
};
using ConnectionRegistryPtr = std::shared_ptr<ConnectionRegistry>;

// Serves a connection entered in `registry` for the whole of `serve`: a closed registry closes
// it instead (the closed error), and closing the registry later closes it. The entry leaves once
// the frame of `serve` is gone.
template <class Connection>
kit::async::Task<kit::Error> ServeEntered(ConnectionRegistryPtr registry,
                                          std::shared_ptr<Connection> conn,
                                          kit::async::Task<kit::Error> serve) {
  auto entry = registry->Enter(conn);
  if (!entry) {
    conn->Close();
    co_return kit::Error::Wrap(kit::ErrClosed, "inbound");
  }
  registry.reset();
  conn.reset();
  // Declared after the entry, so destroyed before it.
  kit::async::Task<kit::Error> running = std::move(serve);
  co_return co_await std::move(running);
}

// The serve of a connection refused before it starts: closes it and ends with `err`.
template <class Connection>
kit::async::Task<kit::Error> RefuseConnection(std::shared_ptr<Connection> conn, kit::Error err) {
  conn->Close();
  co_return err;
}

// The registry of the instance `ctx` belongs to; a part used on its own (no instance) gets a
// new one of its own.
ConnectionRegistryPtr RegistryOf(const kit::async::ContextPtr& ctx);

}  // namespace pelorix::adapter
