#pragma once
// A one-shot trigger that any thread can fire; `wait()` completes once fired.
// It ends a test's serving loop and releases the handlers a test holds.
#include <memory>

#include "runtime/task.hpp"

namespace kw::test {

class StopTrigger {
 public:
  StopTrigger();
  void fire();
  Task<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kw::test
