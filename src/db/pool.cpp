/*
 * Lends database connections to one borrower at a time, with one mutex guarding the idle queue,
 * the slot count and the closed flag. A slot is counted from before its connection is opened until
 * it is given up, so size_ covers idle, lent and still opening connections. A lease carries its
 * entry out of the idle queue and release() puts it back or drops it, waking a waiter either way.
 * Pings, opening and rollbacks run without the lock, as they may block. Closing waits for size_ to
 * reach zero, so leases must end before the pool can be destroyed.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <vector>

#include "db/error.hpp"

namespace kw::db {

// last_used is set on opening and on return, not on lending, so it measures time spent idle.
struct Pool::Entry {
  std::unique_ptr<Connection> conn;
  Clock::time_point created;
  Clock::time_point last_used;
};

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Entry> entry) noexcept : pool_(pool), entry_(std::move(entry)) {}

// The moved-from lease keeps a null entry, so its destructor returns nothing.
Pool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), entry_(std::move(other.entry_)) {}

Pool::Lease::~Lease() {
  if (entry_) pool_->release(std::move(entry_));
}

Connection& Pool::Lease::operator*() const noexcept { return *entry_->conn; }
Connection* Pool::Lease::operator->() const noexcept { return entry_->conn.get(); }

Pool::Pool(Factory factory, PoolSettings settings) : factory_(std::move(factory)), settings_(settings) {
  // With a maximum of zero no connection could be opened and each acquire() would time out.
  settings_.max_connections = std::max<std::size_t>(1, settings_.max_connections);
  if (settings_.idle_timeout || settings_.max_lifetime) reaper_ = std::thread([this] { reap(); });
}

Pool::~Pool() { close(); }

bool Pool::expired(const Entry& e, Clock::time_point now) const {
  if (settings_.idle_timeout && now - e.last_used >= *settings_.idle_timeout) return true;
  if (settings_.max_lifetime && now - e.created >= *settings_.max_lifetime) return true;
  return false;
}

void Pool::wake_one_waiter() {
  // While closing, close() waits among the others for the last connection.
  if (closed_) {
    freed_.notify_all();
  } else {
    freed_.notify_one();
  }
}

Pool::Lease Pool::acquire(std::optional<Clock::time_point> by) {
  // Fixed once for all rounds of the loop: after a ping that fails in 2 s, a 30 s allowance has 28
  // s left.
  const auto deadline = by.value_or(Clock::now() + settings_.acquire_timeout);
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) throw DbError::sql("attempted to acquire a connection on a closed pool");
    if (Clock::now() >= deadline) throw DbError::timed_out("pool timed out while waiting for an open connection");
    if (!idle_.empty()) {
      // The latest return is lent first, so surplus connections stay at the front and reach the
      // idle time-out.
      std::unique_ptr<Entry> e = std::move(idle_.back());
      idle_.pop_back();
      const auto now = Clock::now();
      bool usable = !expired(*e, now);
      lock.unlock();
      if (usable && settings_.test_before_acquire && now - e->last_used >= settings_.trust_recent_use)
        usable = e->conn->ping(deadline);
      if (usable) return Lease(this, std::move(e));
      e.reset();  // closed outside the lock
      lock.lock();
      // The slot is freed only after the connection is closed, so no replacement opens beside it.
      --size_;
      wake_one_waiter();
      continue;
    }
    if (size_ < settings_.max_connections) {
      // Reserved before unlocking: with 9 of 10 slots taken, a second caller now sees 10 and
      // waits.
      ++size_;
      lock.unlock();
      try {
        auto now = Clock::now();
        auto e = std::make_unique<Entry>(Entry{factory_(deadline), now, now});
        return Lease(this, std::move(e));
      } catch (...) {
        lock.lock();
        // Without this a failed opening would use up a slot for good and close() would wait
        // forever.
        --size_;
        wake_one_waiter();
        throw;
      }
    }
    bool ready = freed_.wait_until(lock, deadline, [this] {
      return closed_ || !idle_.empty() || size_ < settings_.max_connections;
    });
    if (!ready) throw DbError::timed_out("pool timed out while waiting for an open connection");
  }
}

std::optional<Pool::Lease> Pool::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || idle_.empty()) return std::nullopt;
  const Entry& last = *idle_.back();
  const auto now = Clock::now();
  // A refused connection stays in the queue for acquire() or the reaper to deal with.
  if (expired(last, now) || (settings_.test_before_acquire && now - last.last_used >= settings_.trust_recent_use))
    return std::nullopt;
  std::unique_ptr<Entry> e = std::move(idle_.back());
  idle_.pop_back();
  return Lease(this, std::move(e));
}

void Pool::release(std::unique_ptr<Entry> entry) noexcept {
  // Answers still due to reads sent ahead must not reach the next borrower; a failure here is
  // judged by broken() below.
  try {
    entry->conn->drop_ahead();
  } catch (...) {
  }
  bool keep = !entry->conn->broken();
  // A connection must never go back inside a transaction its user left open.
  if (keep && entry->conn->in_transaction()) {
    try {
      entry->conn->rollback();
    } catch (...) {
    }
    keep = !entry->conn->broken() && !entry->conn->in_transaction();
  }
  auto now = Clock::now();
  if (settings_.max_lifetime && now - entry->created >= *settings_.max_lifetime) keep = false;
  // Declared outside the locked scope, so a dropped connection is closed after the mutex is
  // released.
  std::unique_ptr<Entry> to_close;
  {
    std::lock_guard lock(mutex_);
    if (keep && !closed_) {
      entry->last_used = now;
      idle_.push_back(std::move(entry));
    } else {
      --size_;
      to_close = std::move(entry);
    }
    wake_one_waiter();
  }
}

void Pool::close() {
  std::deque<std::unique_ptr<Entry>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    size_ -= idle_.size();
    idle.swap(idle_);
    freed_.notify_all();
    reaper_wake_.notify_all();
  }
  idle.clear();
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return size_ == 0; });
  }
  // A repeated close(), such as the destructor's, finds the thread already joined.
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
}

void Pool::reap() {
  using namespace std::chrono;
  milliseconds shortest = settings_.idle_timeout.value_or(milliseconds::max());
  if (settings_.max_lifetime) shortest = std::min(shortest, *settings_.max_lifetime);
  // A quarter of the shorter limit: 10 minutes gives 150 s, cut to 30 s, while 2 ms gives 0,
  // raised to 1 ms so the loop does not spin.
  const milliseconds period = std::clamp(shortest / 4, milliseconds(1), milliseconds(seconds(30)));

  std::unique_lock lock(mutex_);
  while (!closed_) {
    reaper_wake_.wait_for(lock, period, [this] { return closed_; });
    if (closed_) break;
    std::vector<std::unique_ptr<Entry>> expired_entries;
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(**it, now)) {
        expired_entries.push_back(std::move(*it));
        it = idle_.erase(it);
        --size_;
      } else {
        ++it;
      }
    }
    if (expired_entries.empty()) continue;
    for (std::size_t i = 0; i < expired_entries.size(); ++i) wake_one_waiter();
    lock.unlock();
    expired_entries.clear();
    lock.lock();
  }
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace kw::db
