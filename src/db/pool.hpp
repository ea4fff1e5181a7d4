#pragma once
// A small blocking connection pool: callers run on the blocking pool, so a
// wait for a free connection never holds up an I/O thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "db/sql.hpp"

namespace kw::db {

struct PoolSettings {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // Unset for a pool whose connection must live as long as the process
  // (an in-memory SQLite database exists only while it is open).
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(10);
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::minutes(30);
  bool test_before_acquire = true;
  // A connection that came back this recently is handed out without the
  // check: on PostgreSQL the check is a round trip of its own, as dear as the
  // statement of a small read.
  std::chrono::milliseconds trust_recent_use = std::chrono::seconds(1);
};

class Pool {
  struct Entry;

 public:
  using Clock = std::chrono::steady_clock;
  // Opens a connection, giving up at the deadline.
  using Factory = std::function<std::unique_ptr<Connection>(Clock::time_point deadline)>;

  Pool(Factory factory, PoolSettings settings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A borrowed connection; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const noexcept;
    Connection* operator->() const noexcept;

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Entry> entry) noexcept;
    Pool* pool_;
    std::unique_ptr<Entry> entry_;
  };

  // Waits up to the acquire time-out for a connection, the liveness check
  // and the opening of a new one (while fewer than the maximum are open)
  // included. Throws DbError::Sql on time-out, on a closed pool and when
  // opening fails. A deadline given replaces the acquire time-out from now
  // (a caller that queued for a thread before it could ask).
  Lease acquire(std::optional<Clock::time_point> deadline = std::nullopt);
  // A connection at once or none, for a caller that must not wait: an idle
  // one that needs no liveness check. Never opens one.
  std::optional<Lease> try_acquire();

  // From now on hands out nothing; closes the idle connections and returns
  // once every connection in use has come back and been closed.
  void close();

  std::size_t size() const;  // open connections, idle and in use
  const PoolSettings& settings() const noexcept { return settings_; }

 private:
  void release(std::unique_ptr<Entry> entry) noexcept;
  bool expired(const Entry& e, Clock::time_point now) const;
  void reap();
  void wake_one_waiter();  // under the lock, after a connection or a slot was freed

  Factory factory_;
  PoolSettings settings_;
  mutable std::mutex mutex_;
  // One freed connection or slot serves one waiter, so it wakes one: waking
  // every waiter (and the reaper) on each return made them all race for it.
  std::condition_variable freed_;
  std::condition_variable reaper_wake_;  // closing only
  std::deque<std::unique_ptr<Entry>> idle_;
  std::size_t size_ = 0;
  bool closed_ = false;
  std::thread reaper_;
};

}  // namespace kw::db
