#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/next_read.hpp"
#include "runtime/runtime.hpp"

namespace kw::test {
using namespace kw::runtime;
namespace asio = boost::asio;
namespace {

// A stand-in for a database: each read takes the value stored when it
// starts and returns it only once the test opens that read's gate.
struct Store {
  int value = 1;
  int reads = 0;
  bool fail = false;
  // Held by the reading task only, so a dropped read takes its gate along.
  std::deque<std::weak_ptr<asio::steady_timer>> gates;

  Task<std::shared_ptr<const int>> read() {
    ++reads;
    const int seen = value;
    const bool failing = fail;
    auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    gates.push_back(gate);
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    if (failing) throw std::runtime_error("read failed");
    co_return std::make_shared<const int>(seen);
  }
  void open_next() {
    auto gate = gates.front().lock();
    gates.pop_front();
    if (gate) gate->cancel();
  }
};

// What one asking task got.
struct Got {
  std::optional<int> value;
  std::optional<std::string> failure;
  bool done() const { return value || failure; }
};

// Starts a task on this loop that asks `store` for `key` of `owner`.
Task<void> ask(Store& store, const void* owner, std::string key, Got& got) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [&store, owner, key, &got]() -> Task<void> {
        try {
          auto shared = next_read<int>(owner, key, [&store] { return store.read(); });
          auto value = co_await std::move(shared);
          got.value = *value;
        } catch (const std::runtime_error& e) {
          got.failure = e.what();
        }
      },
      asio::detached);
  co_return;
}

// Lets every handler queued on this one loop run, and those they queue.
Task<void> settle() {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 50; ++i) co_await asio::post(executor, asio::use_awaitable);
}

const int kOwner = 0;

TEST(NextRead, ATaskThatAsksDuringAReadWaitsForTheNextWhichServesAllThatWaited) {
  Store store;
  Got first, second, third, late;
  blocking::run_sync([&]() -> Task<void> {
    co_await ask(store, &kOwner, "k", first);
    co_await settle();
    EXPECT_EQ(store.reads, 1);
    // A write lands after the first read began: whoever asks now must see it.
    store.value = 2;
    co_await ask(store, &kOwner, "k", second);
    co_await ask(store, &kOwner, "k", third);
    co_await settle();
    EXPECT_EQ(store.reads, 1) << "the next read waits for the one under way";
    store.open_next();
    co_await settle();
    EXPECT_EQ(first.value, 1);
    EXPECT_FALSE(second.done());
    EXPECT_EQ(store.reads, 2) << "one read for both waiting tasks";
    // Asked while the second read runs: served by a third.
    co_await ask(store, &kOwner, "k", late);
    store.value = 3;
    store.open_next();
    co_await settle();
    EXPECT_EQ(second.value, 2);
    EXPECT_EQ(third.value, 2);
    EXPECT_FALSE(late.done());
    store.open_next();
    co_await settle();
    EXPECT_EQ(late.value, 3);
    EXPECT_EQ(store.reads, 3);
  }());
}

TEST(NextRead, AFailureReachesEveryTaskOfItsReadAndTheNextReadRunsAfresh) {
  Store store;
  Got a, b, c, after;
  blocking::run_sync([&]() -> Task<void> {
    co_await ask(store, &kOwner, "k", a);
    co_await settle();
    store.fail = true;
    co_await ask(store, &kOwner, "k", b);
    co_await ask(store, &kOwner, "k", c);
    store.open_next();
    co_await settle();
    store.open_next();
    co_await settle();
    EXPECT_EQ(a.value, 1);
    EXPECT_EQ(b.failure, "read failed");
    EXPECT_EQ(c.failure, "read failed");
    store.fail = false;
    co_await ask(store, &kOwner, "k", after);
    co_await settle();
    store.open_next();
    co_await settle();
    EXPECT_EQ(after.value, 1);
    EXPECT_EQ(store.reads, 3);
  }());
}

// The tasks that asked while a read was failing (a database that does not
// answer until the deadline) get its failure: a read of their own would
// start only then and keep them waiting up to a second deadline.
TEST(NextRead, TasksQueuedBehindAFailingReadShareItsFailureAndTheNextAskReadsAfresh) {
  Store store;
  Got lead, queued, also_queued, after;
  blocking::run_sync([&]() -> Task<void> {
    store.fail = true;
    co_await ask(store, &kOwner, "k", lead);
    co_await settle();
    co_await ask(store, &kOwner, "k", queued);
    co_await ask(store, &kOwner, "k", also_queued);
    co_await settle();
    store.fail = false;
    store.open_next();
    co_await settle();
    EXPECT_EQ(lead.failure, "read failed");
    EXPECT_EQ(queued.failure, "read failed");
    EXPECT_EQ(also_queued.failure, "read failed");
    EXPECT_EQ(store.reads, 1) << "no second read for the tasks that waited";
    co_await ask(store, &kOwner, "k", after);
    co_await settle();
    EXPECT_EQ(store.reads, 2);
    store.open_next();
    co_await settle();
    EXPECT_EQ(after.value, 1);
  }());
}

TEST(NextRead, KeysAndOwnersReadApart) {
  const int other_owner = 0;
  struct Ask {
    const void* owner;
    std::string key;
  };
  const Ask asks[] = {{&kOwner, "k"}, {&kOwner, "j"}, {&other_owner, "k"}};
  Store store;
  std::vector<Got> got(std::size(asks));
  blocking::run_sync([&]() -> Task<void> {
    for (std::size_t i = 0; i < std::size(asks); ++i) co_await ask(store, asks[i].owner, asks[i].key, got[i]);
    co_await settle();
    EXPECT_EQ(store.reads, 3) << "no read waits for another key's";
    while (!store.gates.empty()) store.open_next();
    co_await settle();
    for (const auto& g : got) EXPECT_EQ(g.value, 1);
  }());
}

TEST(NextRead, TasksDroppedWithTheirRuntimeLeaveNoReadBehind) {
  Store store;
  Got reader, waiter, next;
  // The runtime ends while a read is under way and another task waits for
  // the next: both are dropped with it.
  blocking::run_sync([&]() -> Task<void> {
    co_await ask(store, &kOwner, "dropped", reader);
    co_await settle();
    co_await ask(store, &kOwner, "dropped", waiter);
    co_await settle();
  }());
  EXPECT_FALSE(reader.done());
  EXPECT_FALSE(waiter.done());
  store.gates.clear();
  blocking::run_sync([&]() -> Task<void> {
    co_await ask(store, &kOwner, "dropped", next);
    co_await settle();
    EXPECT_EQ(store.gates.size(), 1u) << "a new read starts at once";
    store.open_next();
    co_await settle();
  }());
  EXPECT_EQ(next.value, 1);
}

// Tasks on several loops ask for one key again and again while a writer
// moves the stored value on: each must get a value read after it asked. The
// read asks for a shared read of its own, as a list asks for its guard's
// standing.
TEST(NextRead, AcrossLoopsEveryTaskGetsAReadThatStartedAfterItAsked) {
  constexpr std::size_t kLoops = 4, kTasksPerLoop = 16, kAsks = 25;
  std::atomic<int> stored{0}, reads{0}, stale{0};
  std::atomic<std::size_t> asks{0};
  Runtime rt(kLoops);
  std::function<Task<std::shared_ptr<const int>>()> inner = [&]() -> Task<std::shared_ptr<const int>> {
    auto value = co_await blocking::run([&] { return stored.load(); });
    // The read goes on after it took the value, as a read of several rows
    // does, so that tasks ask while it runs.
    for (int i = 0; i < 3; ++i) co_await blocking::run_void([] {});
    co_return std::make_shared<const int>(value);
  };
  std::function<Task<std::shared_ptr<const int>>()> read = [&]() -> Task<std::shared_ptr<const int>> {
    ++reads;
    auto shared = next_read<int>(&kOwner, "within", inner);
    co_return co_await std::move(shared);
  };
  auto asker = [&](std::size_t stagger) -> Task<void> {
    for (std::size_t i = 0; i < kAsks; ++i) {
      // Tasks ask at different moments of a read, not all right after one.
      for (std::size_t h = 0; h < (stagger + i) % 4; ++h) co_await blocking::run_void([] {});
      const int before = stored.fetch_add(1) + 1;  // a write, then a read that must see it
      auto shared = next_read<int>(&kOwner, "across", read);
      auto got = co_await std::move(shared);
      if (*got < before) ++stale;
      ++asks;
    }
  };
  auto main = [&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    std::atomic<std::size_t> running{kLoops * kTasksPerLoop};
    for (std::size_t l = 0; l < kLoops; ++l)
      for (std::size_t t = 0; t < kTasksPerLoop; ++t)
        asio::co_spawn(with_own_span(rt.loop(l)), asker(t), [&](std::exception_ptr) {
          if (--running == 0) asio::post(executor, [&] { all_done.cancel(); });
        });
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  rt.run(main());
  EXPECT_EQ(asks, kLoops * kTasksPerLoop * kAsks);
  EXPECT_EQ(stale, 0);
  EXPECT_LE(reads, static_cast<int>(asks));
}

}  // namespace
}  // namespace kw::test
