/*
 * Keeps a room's events in a fixed ring with one write position, while each receiver holds its own
 * read position. A push stores the event and takes the armed waiters out under the ring's mutex,
 * and the wakes run after it is released. A wake is good for one push only, so a receiver drains
 * the ring and arms again. Sender and receivers share ownership of the ring, which lets receivers
 * read what is left after the sender has gone.
 */
#include "presence/broadcast.hpp"

#include <algorithm>
#include <utility>

namespace kw::presence {

namespace detail {

// Held by the receiver, by the ring while armed, and by a pending Wakeups, so a wake under way
// still finds it after the receiver has gone.
struct Waiter {
  std::function<void()> wake;
  WakeGroup* group = nullptr;  // instead of `wake`
  std::weak_ptr<void> owner;
  bool armed = false;  // under the ring's mutex
};

struct Ring {
  std::mutex mutex;
  std::vector<SharedBroadcast> slots = std::vector<SharedBroadcast>(kRingCapacity);
  // Only grows. Event n sits in slot n % kRingCapacity: event 300 goes to slot 44 and replaces
  // event 44.
  std::uint64_t head = 0;  // sequence number of the next event
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> armed;
};

namespace {

// Under the ring's mutex.
void arm(Ring& ring, const std::shared_ptr<Waiter>& waiter) {
  // Keeps a waiter in the list once, so arming twice still gives one wake.
  if (waiter->armed) return;
  waiter->armed = true;
  ring.armed.push_back(waiter);
}

// Owners of one group are woken by one call: a room's members are spread
// over a few event loops, and a wake per member would cost more than its write.
void wake_all(std::vector<std::shared_ptr<Waiter>>& woken) {
  // Plain pointers are enough here, as `woken` holds the waiters until the function ends.
  std::vector<std::pair<WakeGroup*, const Waiter*>> grouped;
  for (const auto& w : woken) {
    if (w->group != nullptr) {
      grouped.emplace_back(w->group, w.get());
    } else if (w->wake) {
      w->wake();
    }
  }
  // Brings the entries of a group side by side for the loop below. std::less orders unrelated
  // pointers, which a bare < does not promise.
  std::stable_sort(grouped.begin(), grouped.end(), [](const auto& a, const auto& b) {
    return std::less<WakeGroup*>()(a.first, b.first);
  });
  std::vector<std::weak_ptr<void>> owners;
  for (std::size_t i = 0; i < grouped.size();) {
    WakeGroup* group = grouped[i].first;
    owners.clear();
    for (; i < grouped.size() && grouped[i].first == group; ++i) owners.push_back(grouped[i].second->owner);
    group->wake(owners);
  }
}

}  // namespace
}  // namespace detail

SharedBroadcast make_broadcast(protocol::RoomEvent event) {
  auto b = std::make_shared<Broadcast>();
  const std::string text = protocol::write_event(event);
  b->frame.reserve(text.size() + 10);
  protocol::append_text_frame(b->frame, text);
  // The text ends the frame, so what is left over is the header: a 102-byte frame around 100 bytes
  // of text gives 2.
  b->header = b->frame.size() - text.size();
  b->event = std::move(event);
  return b;
}

Sender::Sender() : ring_(std::make_shared<detail::Ring>()) {}

// Closing and taking the waiters happen under one lock, so no receiver can arm in between and miss
// the close.
Sender::~Sender() {
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(ring_->mutex);
    ring_->closed = true;
    woken.swap(ring_->armed);
    for (auto& w : woken) w->armed = false;
  }
  detail::wake_all(woken);
}

void Wakeups::run() {
  // Emptied before the wakes, so a second run, such as the destructor's, wakes nobody again.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  overwritten_.reset();
  detail::wake_all(waiters);
}

Wakeups Sender::push(SharedBroadcast event) const {
  Wakeups w;
  std::lock_guard lock(ring_->mutex);
  // The head stays put as well, so a later subscriber does not count the dropped event as missed.
  if (ring_->receivers == 0) return w;
  auto& slot = ring_->slots[ring_->head % kRingCapacity];
  w.overwritten_ = std::exchange(slot, std::move(event));
  ++ring_->head;
  w.waiters_.swap(ring_->armed);
  // The waiters have left the ring's list; with the flag still set they could never arm again.
  for (auto& w2 : w.waiters_) w2->armed = false;
  return w;
}

Receiver Sender::subscribe() const {
  std::lock_guard lock(ring_->mutex);
  ++ring_->receivers;
  return Receiver(ring_, ring_->head);
}

Receiver::Receiver(std::shared_ptr<detail::Ring> ring, std::uint64_t next)
    : ring_(std::move(ring)), waiter_(std::make_shared<detail::Waiter>()), next_(next) {}

// Leaves `other` without a ring, which its destructor takes as nothing to unsubscribe.
Receiver::Receiver(Receiver&& other) noexcept
    : ring_(std::move(other.ring_)), waiter_(std::move(other.waiter_)), next_(other.next_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // Takes over the old subscription and ends it when the block closes.
    Receiver gone(std::move(*this));
    ring_ = std::move(other.ring_);
    waiter_ = std::move(other.waiter_);
    next_ = other.next_;
  }
  return *this;
}

Receiver::~Receiver() {
  if (!ring_) return;
  std::lock_guard lock(ring_->mutex);
  --ring_->receivers;
  if (waiter_->armed) {
    auto& armed = ring_->armed;
    armed.erase(std::remove(armed.begin(), armed.end(), waiter_), armed.end());
  }
}

Receiver::Next Receiver::try_next() {
  Next n;
  if (!ring_) {
    n.kind = Next::Kind::closed;
    return n;
  }
  std::lock_guard lock(ring_->mutex);
  const std::uint64_t head = ring_->head;
  if (next_ < head) {
    // At head 300 the oldest event kept is 44. A receiver at 10 has missed 34 and goes on from 44;
    // one at 44 has lost nothing.
    const std::uint64_t oldest = head > kRingCapacity ? head - kRingCapacity : 0;
    if (next_ < oldest) {
      n.kind = Next::Kind::lagged;
      n.missed = oldest - next_;
      next_ = oldest;
      return n;
    }
    n.kind = Next::Kind::event;
    n.event = ring_->slots[next_ % kRingCapacity];
    ++next_;
    return n;
  }
  n.kind = ring_->closed ? Next::Kind::closed : Next::Kind::empty;
  return n;
}

Receiver::Taken Receiver::take(std::vector<SharedBroadcast>& out, std::size_t bytes) {
  Taken t;
  if (!ring_) {
    t.closed = true;
    return t;
  }
  std::lock_guard lock(ring_->mutex);
  const std::uint64_t head = ring_->head;
  const std::uint64_t oldest = head > kRingCapacity ? head - kRingCapacity : 0;
  if (next_ < oldest) {
    t.missed = oldest - next_;
    next_ = oldest;
  }
  // The size is tested before each event, so the last frame may go past the limit: with 100 bytes
  // and frames of 60, two are taken. `bytes` must be above zero for anything to be taken.
  for (std::size_t taken = 0; next_ < head && taken < bytes; ++next_) {
    out.push_back(ring_->slots[next_ % kRingCapacity]);
    taken += out.back()->frame.size();
  }
  // Stopped by the limit: no wake has been asked for, so the caller has to call again for the
  // rest.
  if (next_ < head) return t;
  if (ring_->closed) {
    t.closed = true;
  } else {
    t.armed = true;
    // Armed under the same lock that found the ring drained, so no push can slip in unnoticed.
    detail::arm(*ring_, waiter_);
  }
  return t;
}

void Receiver::set_wake(std::function<void()> wake) {
  if (!ring_) return;
  std::lock_guard lock(ring_->mutex);
  waiter_->wake = std::move(wake);
  // wake_all looks at the group first, so one set earlier would hide the new function.
  waiter_->group = nullptr;
}

void Receiver::set_wake(WakeGroup& group, std::weak_ptr<void> owner) {
  if (!ring_) return;
  std::lock_guard lock(ring_->mutex);
  waiter_->wake = nullptr;
  waiter_->group = &group;
  waiter_->owner = std::move(owner);
}

bool Receiver::arm() {
  if (!ring_) return false;
  std::lock_guard lock(ring_->mutex);
  // Checked under the lock that arms, since a push between the two would leave the receiver
  // waiting with an event unread.
  if (next_ < ring_->head || ring_->closed) return false;
  detail::arm(*ring_, waiter_);
  return true;
}

}  // namespace kw::presence
