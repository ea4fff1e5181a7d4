#pragma once
// One read shared by the tasks that ask for the same thing at the same time.
// A task never joins a read that is already under way (it may have missed a
// write made just before the task asked): it waits for the next one, which
// starts after it asked and serves every task that waited meanwhile. So what
// each task gets is as new as a read of its own, and a burst of equal
// requests costs one read per read's time instead of one each. A read that
// fails ends the wait of the tasks queued behind it with its failure, so no
// task waits out a deadline twice (the failed read's and then its own).
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "runtime/task.hpp"

namespace kw::runtime {

// What the read of one key gives: a shared value or the failure every task
// of that read rethrows.
using SharedValue = std::shared_ptr<const void>;

// Runs `read` for the tasks that ask for (`owner`, `key`) together, on any
// loop of the process; `owner` tells apart the keys of separate owners (two
// databases in one process). The read of a later turn is the `read` of the
// task that asked first for that turn, so every task of one key must ask for
// the same thing.
Task<SharedValue> next_read_erased(const void* owner, std::string key, std::function<Task<SharedValue>()> read);

template <class T>
Task<std::shared_ptr<const T>> next_read(const void* owner, std::string key,
                                         std::function<Task<std::shared_ptr<const T>>()> read) {
  std::function<Task<SharedValue>()> erased = [read = std::move(read)]() -> Task<SharedValue> {
    auto t = read();
    co_return co_await std::move(t);
  };
  auto shared = next_read_erased(owner, std::move(key), std::move(erased));
  SharedValue value = co_await std::move(shared);
  co_return std::static_pointer_cast<const T>(std::move(value));
}

}  // namespace kw::runtime
