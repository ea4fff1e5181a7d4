#include "http/connection_table.hpp"

#include <algorithm>
#include <utility>

namespace kw::http {

namespace {

// How many places one newcomer looks at before it is refused: with many
// connections serving requests at once, admitting stays cheap.
constexpr std::size_t kLookAt = 256;

}  // namespace

template <ConnectionTable::Place::Links ConnectionTable::Place::*links>
void ConnectionTable::Line<links>::push_back(Place& p) {
  (p.*links).prev = last;
  (p.*links).next = nullptr;
  if (last) (last->*links).next = &p;
  else first = &p;
  last = &p;
  ++size;
}

template <ConnectionTable::Place::Links ConnectionTable::Place::*links>
void ConnectionTable::Line<links>::remove(Place& p) {
  auto& l = p.*links;
  if (l.prev) (l.prev->*links).next = l.next;
  else first = l.next;
  if (l.next) (l.next->*links).prev = l.prev;
  else last = l.prev;
  l = {};
  --size;
}

// The oldest place that waits for a head, now `gone`; the working ones
// looked at go to the end of the line.
template <ConnectionTable::Place::Links ConnectionTable::Place::*links>
ConnectionTable::Place* ConnectionTable::Line<links>::take_waiting() {
  for (std::size_t n = std::min(size, kLookAt); n > 0; --n) {
    Place* p = first;
    auto from = Place::State::waiting;
    if (p->state_.compare_exchange_strong(from, Place::State::gone)) return p;
    remove(*p);
    push_back(*p);
  }
  return nullptr;
}

void ConnectionTable::unline(Place& place) {
  if (!std::exchange(place.lined_, false)) return;
  line_.remove(place);
  if (place.client_) place.client_->line.remove(place);
}

void ConnectionTable::let_go(Place& place) {
  unline(place);
  place.held_ = false;
  held_.fetch_sub(1, std::memory_order_relaxed);
  if (Client* c = std::exchange(place.client_, nullptr); c && --c->held == 0)
    clients_.erase(clients_.find(*c->key));
}

bool ConnectionTable::enter(Place& place, const std::optional<std::string>& client) {
  std::shared_ptr<Place> displaced;
  {
    std::lock_guard lock(mutex_);
    Client* c = nullptr;
    if (client && limits_.share > 0) {
      auto [it, fresh] = clients_.try_emplace(*client);
      if (fresh) it->second.key = &it->first;
      c = &it->second;
    }
    // At its share a client makes room among its own connections only.
    const bool over_share = c && c->held >= limits_.share;
    const bool full = over_share || (limits_.budget > 0 && held() >= limits_.budget);
    Place* gives_way = over_share ? c->line.take_waiting() : full ? line_.take_waiting() : nullptr;
    if (full && !gives_way) {
      if (c && c->held == 0) clients_.erase(*client);
      return false;
    }
    // Counted before the other goes, so that its client stays in the table.
    // It waits for its first head from now on.
    place.state_.store(Place::State::waiting);
    place.held_ = true;
    place.lined_ = true;
    place.client_ = c;
    line_.push_back(place);
    if (c) {
      ++c->held;
      c->line.push_back(place);
    }
    held_.fetch_add(1, std::memory_order_relaxed);
    if (gives_way) {
      // A place whose owner is letting it go is not displaced, only dropped.
      displaced = gives_way->weak_from_this().lock();
      let_go(*gives_way);
    }
  }
  if (displaced) displaced->displace();
  return true;
}

void ConnectionTable::leave(Place& place) {
  std::lock_guard lock(mutex_);
  if (place.held_) let_go(place);
}

void ConnectionTable::hold(Place& place) {
  std::lock_guard lock(mutex_);
  unline(place);
}

}  // namespace kw::http
