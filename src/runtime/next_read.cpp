#include "runtime/next_read.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kw::runtime {

namespace asio = boost::asio;

namespace {

// A task waiting for a turn. It waits on a timer of its own loop that is
// never due; waking it cancels that timer on its loop. The table holds the
// timer weakly: the waiting task owns it, so when a runtime ends and drops
// that task, nothing here outlives its loop.
struct Waiter {
  std::weak_ptr<asio::steady_timer> timer;
  bool lead = false;  // woken to run the read of its turn

  void wake() const {
    if (auto t = timer.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

// One read and the tasks it serves. `started` once its reader runs it; the
// tasks that ask after that wait for the next turn.
struct Turn {
  bool started = false;
  bool done = false;
  SharedValue value;
  std::exception_ptr failure;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

struct Slot {
  std::shared_ptr<Turn> current;  // running, or promoted and about to run
  std::shared_ptr<Turn> queued;   // waits for `current` to end
};

using Key = std::pair<const void*, std::string>;

struct Table {
  std::mutex mutex;
  std::map<Key, Slot> slots;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: a runtime may end after the statics do
  return *t;
}

// Under the lock: the turn a task that asks now takes, and whether it reads.
std::shared_ptr<Turn> take_turn(Slot& slot, bool& lead) {
  lead = false;
  if (!slot.current) {
    slot.current = std::make_shared<Turn>();
    slot.current->started = true;
    lead = true;
    return slot.current;
  }
  if (!slot.current->started) return slot.current;
  if (!slot.queued) slot.queued = std::make_shared<Turn>();
  return slot.queued;
}

// Ends `turn` (the current one of `key`) with its result; the next turn, if
// any tasks wait for it, becomes current and its first task is woken to
// read it. A failure ends the next turn as well: its tasks asked while the
// database was failing, and a read of their own, started only now, would
// make them wait up to a deadline a second time.
void finish(const Key& key, const std::shared_ptr<Turn>& turn, SharedValue value, std::exception_ptr failure) {
  auto& t = table();
  std::vector<std::shared_ptr<Waiter>> served;
  std::shared_ptr<Waiter> reader;
  {
    std::lock_guard lock(t.mutex);
    turn->done = true;
    turn->value = std::move(value);
    turn->failure = failure;
    served.swap(turn->waiters);
    auto it = t.slots.find(key);
    if (it != t.slots.end() && it->second.current == turn) {
      Slot& slot = it->second;
      slot.current = std::move(slot.queued);
      if (slot.current && failure) {
        slot.current->done = true;
        slot.current->failure = std::move(failure);
        served.insert(served.end(), slot.current->waiters.begin(), slot.current->waiters.end());
        slot.current->waiters.clear();
        t.slots.erase(it);
      } else if (slot.current && !slot.current->waiters.empty()) {
        reader = slot.current->waiters.front();
        slot.current->waiters.erase(slot.current->waiters.begin());
        reader->lead = true;
      } else {
        t.slots.erase(it);
      }
    }
  }
  // The next read first: the tasks just served would otherwise write their
  // answers on its loop before it starts.
  if (reader) reader->wake();
  for (const auto& w : served) w->wake();
}

// Ends the turn of a reader that is dropped before its read returns (its
// runtime ends), so the tasks of the key after it are not left waiting.
struct Reading {
  Key key;
  std::shared_ptr<Turn> turn;
  bool finished = false;

  ~Reading() {
    if (!finished) finish(key, turn, nullptr, std::make_exception_ptr(std::runtime_error("the shared read was dropped")));
  }
};

// A waiting task that is dropped (its runtime ends) leaves its turn; if it
// had been woken to read, it ends that turn instead, so no turn is left
// current that nobody runs.
struct Waiting {
  const Key& key;
  const std::shared_ptr<Turn>& turn;
  const std::shared_ptr<Waiter>& waiter;
  bool over = false;

  ~Waiting() {
    if (over) return;
    bool orphaned = false;
    {
      std::lock_guard lock(table().mutex);
      if (turn->done) return;
      std::erase(turn->waiters, waiter);
      orphaned = waiter->lead && !turn->started;
    }
    if (orphaned) finish(key, turn, nullptr, std::make_exception_ptr(std::runtime_error("the shared read was dropped")));
  }
};

Task<SharedValue> read_for(Key key, std::shared_ptr<Turn> turn, const std::function<Task<SharedValue>()>& read) {
  Reading reading{std::move(key), std::move(turn)};
  SharedValue value;
  std::exception_ptr failure;
  try {
    auto r = read();
    value = co_await std::move(r);
  } catch (...) {
    failure = std::current_exception();
  }
  reading.finished = true;
  finish(reading.key, reading.turn, value, failure);
  if (failure) std::rethrow_exception(failure);
  co_return value;
}

}  // namespace

Task<SharedValue> next_read_erased(const void* owner, std::string key_text, std::function<Task<SharedValue>()> read) {
  auto& t = table();
  Key key{owner, std::move(key_text)};
  std::shared_ptr<Turn> turn;
  bool lead = false;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto waiter = std::make_shared<Waiter>();
  waiter->timer = timer;
  {
    std::lock_guard lock(t.mutex);
    turn = take_turn(t.slots[key], lead);
    if (!lead) turn->waiters.push_back(waiter);
  }
  if (!lead) {
    Waiting waiting{key, turn, waiter};
    while (true) {
      {
        std::lock_guard lock(t.mutex);
        if (turn->done) break;
        if (waiter->lead) {
          turn->started = true;
          lead = true;
          break;
        }
      }
      // A wake is posted to this task's own loop, which runs one handler at
      // a time: it cannot come between the look above and this wait. A wait
      // ended otherwise (a cancelled request) looks again.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    waiting.over = true;
  }
  if (lead) {
    auto reading = read_for(std::move(key), std::move(turn), read);
    co_return co_await std::move(reading);
  }
  if (turn->failure) std::rethrow_exception(turn->failure);
  co_return turn->value;
}

}  // namespace kw::runtime
