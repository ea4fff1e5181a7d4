#include "http/connection_table.hpp"

#include <utility>

namespace kw::http {

template <ConnectionTable::Place::Links ConnectionTable::Place::*links>
void ConnectionTable::Line<links>::push_back(Place& p) {
  (p.*links).prev = last;
  (p.*links).next = nullptr;
  if (last) (last->*links).next = &p;
  else first = &p;
  last = &p;
}

template <ConnectionTable::Place::Links ConnectionTable::Place::*links>
void ConnectionTable::Line<links>::remove(Place& p) {
  auto& l = p.*links;
  if (l.prev) (l.prev->*links).next = l.next;
  else first = l.next;
  if (l.next) (l.next->*links).prev = l.prev;
  else last = l.prev;
  l = {};
}

void ConnectionTable::unlink(Place& place) {
  if (!place.waiting_) return;
  place.waiting_ = false;
  waiting_.remove(place);
  if (place.client_) place.client_->waiting.remove(place);
}

void ConnectionTable::let_go(Place& place) {
  unlink(place);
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
    Place* gives_way = over_share ? c->waiting.first : full ? waiting_.first : nullptr;
    if (full && !gives_way) {
      if (c && c->held == 0) clients_.erase(*client);
      return false;
    }
    // Counted before the other goes, so that its client stays in the table.
    place.held_ = true;
    place.client_ = c;
    if (c) ++c->held;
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

void ConnectionTable::wait(Place& place) {
  std::lock_guard lock(mutex_);
  if (!place.held_ || place.waiting_) return;
  place.waiting_ = true;
  waiting_.push_back(place);
  if (place.client_) place.client_->waiting.push_back(place);
}

bool ConnectionTable::work(Place& place) {
  std::lock_guard lock(mutex_);
  unlink(place);
  return place.held_;
}

}  // namespace kw::http
