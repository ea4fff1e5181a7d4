// The connection pool, with stand-in connections.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

using namespace std::chrono_literals;

// Tests the pool's leasing, reuse, retirement and shutdown without a database. A factory gives the
// pool fake connections that report their opening, closing and rollbacks to a shared Counters, and
// the tests judge the pool by those counts. The same object steers the fakes through ping_ok.
// Connections hold it by reference and use it in their destructor, so it must be declared before
// the pool and outlive it.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> ping_ok{true};
  std::atomic<int> rollbacks{0};

  // The count is atomic, yet it is raised under the mutex: otherwise it could change between a
  // waiter's check and its sleep, and the notification would be lost.
  void note_closed() {
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }
  // Whether `n` connections have been closed within `limit`: the reaper
  // closes them on a thread of its own.
  bool wait_closed(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so closes that have already happened count. The
    // result is false if the limit passes first.
    return changed.wait_for(lock, limit, [&] { return closed >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
};

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(Counters& c) : c_(c) { ++c_.opened; }
  ~FakeConnection() override { c_.note_closed(); }
  Dialect dialect() const noexcept override { return Dialect::Sqlite; }
  Result query(const Sql&, const Params&) override { return Result(Dialect::Sqlite, {}); }
  std::int64_t execute(const Sql&, const Params&) override { return 0; }
  void execute_script(const Sql&) override {}
  void begin() override { in_tx_ = true; }
  void commit() override { in_tx_ = false; }
  void rollback() override {
    in_tx_ = false;
    ++c_.rollbacks;
  }
  bool in_transaction() const override { return in_tx_; }
  // Ignores the deadline and reads the shared flag, so one assignment in a test changes the answer
  // of every open fake at once.
  bool ping(std::chrono::steady_clock::time_point) override { return c_.ping_ok; }
  bool broken() const override { return broken_; }
  // Public so that a test can break a leased connection from outside.
  bool broken_ = false;

 private:
  Counters& c_;
  bool in_tx_ = false;
};

// Short enough for time-out tests. With trust_recent_use at zero, a returned connection is pinged
// before it is handed out again.
PoolSettings quick(std::size_t max) {
  PoolSettings s;
  s.max_connections = max;
  s.acquire_timeout = 100ms;
  s.trust_recent_use = 0ms;
  return s;
}

std::unique_ptr<Pool> make_pool(Counters& c, PoolSettings s) {
  return std::make_unique<Pool>([&c](Pool::Clock::time_point) { return std::make_unique<FakeConnection>(c); }, s);
}

TEST(DbPool, OpensOnDemandUpToTheMaximumThenTimesOut) {
  Counters c;
  auto pool = make_pool(c, quick(2));
  EXPECT_EQ(c.opened, 0) << "no connection before the first acquire";
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
    EXPECT_EQ(pool->size(), 2u);
    auto started = std::chrono::steady_clock::now();
    try {
      pool->acquire();
      ADD_FAILURE() << "a third connection was handed out";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), DbError::Kind::Sql);
      EXPECT_EQ(e.message(), "pool timed out while waiting for an open connection");
    }
    // Only the lower bound is checked, as a busy machine may take much longer than 100ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  }
  auto again = pool->acquire();
  EXPECT_EQ(c.opened, 2) << "returned connections are reused";
}

TEST(DbPool, AWaiterGetsTheConnectionThatComesBack) {
  Counters c;
  auto settings = quick(1);
  // Far longer than the releaser's 30ms sleep, so the acquire ends by handover and not by
  // time-out.
  settings.acquire_timeout = 5s;
  auto pool = make_pool(c, settings);
  // The optional lets the other thread end the lease with reset() before this scope closes.
  std::optional<Pool::Lease> held(pool->acquire());
  std::thread releaser([&] {
    // The pool shows no waiter to wait for: this gives the acquire below time to start waiting.
    std::this_thread::sleep_for(30ms);
    held.reset();
  });
  auto lease = pool->acquire();
  releaser.join();
  EXPECT_EQ(c.opened, 1);
}

TEST(DbPool, RetiresIdleAndOldConnectionsAndFailedPings) {
  {
    Counters c;
    auto s = quick(2);
    s.idle_timeout = 20ms;
    auto pool = make_pool(c, s);
    { auto l = pool->acquire(); }
    // The 10s is only a ceiling; the wait ends as soon as the close is counted.
    ASSERT_TRUE(c.wait_closed(1, 10s)) << "an idle connection is closed after the idle time-out";
    EXPECT_EQ(c.closed, 1);
    EXPECT_EQ(pool->size(), 0u);
  }
  {
    Counters c;
    auto s = quick(2);
    s.max_lifetime = 20ms;
    // With the idle time-out off, only the lifetime can close the connection.
    s.idle_timeout.reset();
    auto pool = make_pool(c, s);
    {
      auto l = pool->acquire();
      std::this_thread::sleep_for(40ms);  // past the lifetime
    }
    // Checked without waiting, because the close happens as the lease ends, on this thread.
    EXPECT_EQ(c.closed, 1) << "a connection past its lifetime is not taken back";
  }
  {
    Counters c;
    auto pool = make_pool(c, quick(2));
    { auto l = pool->acquire(); }
    // Flipped while the connection sits in the pool. The next acquire pings it, closes it and
    // opens another; the new one is handed out although ping_ok is still false.
    c.ping_ok = false;
    { auto l = pool->acquire(); }
    EXPECT_EQ(c.opened, 2) << "a connection that fails its ping is replaced";
    EXPECT_EQ(c.closed, 1);
  }
  {
    Counters c;
    auto s = quick(2);
    s.trust_recent_use = 1h;
    auto pool = make_pool(c, s);
    { auto l = pool->acquire(); }
    c.ping_ok = false;
    { auto l = pool->acquire(); }
    EXPECT_EQ(c.opened, 1) << "a connection that has just come back is handed out unchecked";
    EXPECT_EQ(c.closed, 0);
  }
}

TEST(DbPool, NeverTakesBackBrokenConnectionsOrOpenTransactions) {
  Counters c;
  auto pool = make_pool(c, quick(2));
  {
    auto l = pool->acquire();
    static_cast<FakeConnection&>(*l).broken_ = true;
  }
  EXPECT_EQ(c.closed, 1);
  {
    auto l = pool->acquire();
    // The lease ends with the transaction open, so the pool itself has to roll back.
    l->begin();
  }
  EXPECT_EQ(c.rollbacks, 1);
  { auto l = pool->acquire(); }
  // The two opens are the broken connection and its replacement, which serves both later leases.
  EXPECT_EQ(c.opened, 2) << "the rolled-back connection is kept and handed out again";
  EXPECT_EQ(c.closed, 1);
}

TEST(DbPool, AFailedOpenFreesItsSlot) {
  Counters c;
  int attempts = 0;
  Pool pool(
      [&](Pool::Clock::time_point) -> std::unique_ptr<Connection> {
        // Only the first attempt throws. With a maximum of one, a slot still held by the failed
        // open would make the second acquire time out.
        if (attempts++ == 0) throw DbError::sql("refused");
        return std::make_unique<FakeConnection>(c);
      },
      quick(1));
  EXPECT_THROW(pool.acquire(), DbError);
  auto l = pool.acquire();
  EXPECT_EQ(c.opened, 1);
}

TEST(DbPool, CloseWaitsForConnectionsInUseAndRefusesAfterwards) {
  Counters c;
  auto pool = make_pool(c, quick(3));
  { auto idle = pool->acquire(); }
  std::atomic<bool> returned{false};
  // Takes over the idle connection, while the next lease opens a second one.
  std::optional<Pool::Lease> in_use(pool->acquire());
  std::optional<Pool::Lease> second(pool->acquire());
  std::thread user([&] {
    // A close that does not wait returns within this window.
    std::this_thread::sleep_for(80ms);
    // Set before the leases end: close() may return as soon as the last one is back, and a later
    // store could be missed by the check.
    returned = true;
    in_use.reset();
    second.reset();
  });
  pool->close();
  EXPECT_TRUE(returned) << "close returned while a connection was still in use";
  user.join();
  EXPECT_EQ(c.closed, c.opened.load());
  try {
    pool->acquire();
    ADD_FAILURE() << "a closed pool handed out a connection";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::Sql);
  }
}

}  // namespace
}  // namespace kw::test
