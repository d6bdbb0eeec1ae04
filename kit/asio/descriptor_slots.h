// Where Asio's reactor keeps its per-descriptor state. The reactor never frees one: a closed
// socket's state waits in the reactor's pool for the next socket. Made one at a time with
// `new`, the states of a burst of connections land among the connections' other memory, about
// one on every page, and once the burst has gone they pin those pages: the allocator cannot
// hand back a page that still holds one. Carved from blocks of their own instead, they stay
// together, and the pages the connections used can go back to the system.
//
// Included by the one translation unit that compiles Asio, before Asio's sources: the
// specializations below must be seen before the reactor's pool uses them.
#pragma once

#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

// The pool's hooks are Asio's internals: check them again before moving to another Boost.
static_assert(BOOST_VERSION / 100 == 1081, "Asio's reactor pool changed: check the hooks below");

namespace kit::asio_internal {

// Fixed-size slots cut from 64 KiB blocks, kept for the process's life (the reactors keep
// their states until they are destroyed anyway); freed slots are reused first.
template <size_t Size>
class SlotBlocks {
 public:
  void* Take() {
    std::lock_guard lock(mu_);
    if (!free_) Grow();
    Slot* s = free_;
    free_ = s->next;
    return s;
  }
  void Give(void* p) {
    std::lock_guard lock(mu_);
    auto* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
  }

 private:
  struct Slot {
    Slot* next;
  };
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kSlot = (Size + kAlign - 1) / kAlign * kAlign;
  static constexpr size_t kBlock = 64 * 1024;
  static_assert(kSlot >= sizeof(Slot) && kSlot <= kBlock);

  void Grow() {
    auto* block = static_cast<std::byte*>(::operator new(kBlock));
    blocks_.push_back(block);
    for (size_t at = kBlock / kSlot * kSlot; at > 0;) {
      at -= kSlot;
      auto* s = reinterpret_cast<Slot*>(block + at);
      s->next = free_;
      free_ = s;
    }
  }

  std::mutex mu_;
  Slot* free_ = nullptr;
  std::vector<std::byte*> blocks_;
};

using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;

inline SlotBlocks<sizeof(DescriptorState)>& DescriptorSlots() {
  // Never destroyed: reactors may outlive static destruction.
  static auto* slots = new SlotBlocks<sizeof(DescriptorState)>();
  return *slots;
}

}  // namespace kit::asio_internal

namespace boost::asio::detail {

template <>
inline epoll_reactor::descriptor_state*
object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  static_assert(alignof(epoll_reactor::descriptor_state) <= alignof(std::max_align_t));
  void* slot = kit::asio_internal::DescriptorSlots().Take();
  try {
    return new (slot) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    kit::asio_internal::DescriptorSlots().Give(slot);
    throw;
  }
}

template <>
inline void object_pool_access::destroy<epoll_reactor::descriptor_state>(
    epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  kit::asio_internal::DescriptorSlots().Give(state);
}

}  // namespace boost::asio::detail

#endif  // BOOST_ASIO_HAS_EPOLL
