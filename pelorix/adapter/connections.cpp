/*
 * Tracks live connections and the listed subset of them in one mutex-guarded state, which the
 * registry shares with the entries it hands out. A connection enters with a callback that ends it
 * and leaves when its entry is destroyed. Callbacks are collected under the lock and run after it
 * is released, because ending a connection can destroy its entry, which takes the same
 * non-recursive mutex. Listed connections are held weakly and looked up by identifier.
 */
#include "pelorix/adapter/connections.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "pelorix/adapter/services.h"

namespace pelorix::adapter {

// Shared with each Entry, so an entry that outlives the registry can still lock and erase itself.
struct ConnectionRegistry::State {
  struct Live {
    std::function<void()> end;
    const void* owner = nullptr;  // null once routed
  };
  mutable std::mutex mu;
  bool closed = false;
  uint64_t next = 0;
  std::map<uint64_t, Live> live;
  // Weak, so being listed does not keep a connection alive; an expired one stays in the map until
  // Unlist.
  std::map<ConnectionId, std::weak_ptr<ListedConnection>> listed;
};

ConnectionRegistry::Entry::~Entry() {
  std::lock_guard lock(state_->mu);
  state_->live.erase(id_);
}

// Clears the owner so that EndHandshakes skips this connection. Close still ends it, as the
// callback stays.
void ConnectionRegistry::Entry::Routed() {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->live.find(id_); it != state_->live.end()) it->second.owner = nullptr;
}

ConnectionRegistry::ConnectionRegistry() : state_(std::make_shared<State>()) {}
ConnectionRegistry::~ConnectionRegistry() = default;

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::New() {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry());
}

ConnectionRegistry::EntryPtr ConnectionRegistry::Enter(std::function<void()> end,
                                                       const void* owner) {
  std::lock_guard lock(state_->mu);
  // Checked under the same lock in which Close sets the flag: a connection is either refused here
  // or seen by Close.
  if (state_->closed) return nullptr;
  // Identifiers start at 1 and are not reused, so an entry can erase only its own record.
  const uint64_t id = ++state_->next;
  state_->live.emplace(id, State::Live{std::move(end), owner});
  return std::make_unique<Entry>(state_, id);
}

void ConnectionRegistry::EndHandshakes(const void* owner) {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, live] : state_->live) {
      // A null owner matches nothing; otherwise it would end every routed connection. The callback
      // is copied, since the record stays until the entry goes.
      if (owner && live.owner == owner) ends.push_back(live.end);
    }
  }
  // Outside the lock: ending a connection may make its coroutine leave at once.
  for (auto& end : ends) end();
}

void ConnectionRegistry::List(const ConnectionId& id, std::weak_ptr<ListedConnection> listed) {
  std::lock_guard lock(state_->mu);
  state_->listed[id] = std::move(listed);
}

bool ConnectionRegistry::Unlist(const ConnectionId& id) {
  std::lock_guard lock(state_->mu);
  // Of several calls racing on one identifier, only one gets true, so it can stand for the single
  // end of the listing.
  return state_->listed.erase(id) > 0;
}

std::vector<std::shared_ptr<ListedConnection>> ConnectionRegistry::Listed() const {
  std::vector<std::shared_ptr<ListedConnection>> out;
  std::lock_guard lock(state_->mu);
  out.reserve(state_->listed.size());
  for (const auto& [id, weak] : state_->listed) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

std::shared_ptr<ListedConnection> ConnectionRegistry::FindListed(const ConnectionId& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->listed.find(id);
  return it == state_->listed.end() ? nullptr : it->second.lock();
}

size_t ConnectionRegistry::ListedCount() const {
  std::lock_guard lock(state_->mu);
  // Counts expired connections not yet unlisted too, so it can exceed the size of Listed().
  return state_->listed.size();
}

void ConnectionRegistry::Close() {
  std::vector<std::function<void()>> ends;
  std::vector<std::shared_ptr<ListedConnection>> listed;
  std::unique_lock lock(state_->mu);
  // Only the first call collects anything; later ones find both vectors empty and fall through.
  if (!state_->closed) {
    state_->closed = true;
    for (auto& [id, live] : state_->live) ends.push_back(live.end);
    for (auto& [id, weak] : state_->listed) {
      // The strong reference keeps the connection alive until CloseListed has run below.
      if (auto c = weak.lock()) listed.push_back(std::move(c));
    }
  }
  lock.unlock();
  for (auto& end : ends) end();
  // A listed connection leaves the list as it closes, under the lock: outside it.
  for (auto& c : listed) c->CloseListed();
}

bool ConnectionRegistry::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

size_t ConnectionRegistry::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->live.size();
}

ConnectionRegistryPtr RegistryOf(const kit::async::ContextPtr& ctx) {
  if (auto r = ServicesOf(ctx)->connections.lock()) return r;
  // Each such call makes a separate registry, so a caller must keep the result to see its own
  // entries again.
  return ConnectionRegistry::New();
}

}  // namespace pelorix::adapter
