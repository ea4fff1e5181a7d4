#pragma once
// Housekeeping at a steady interval, for work that nothing else would start
// while the server is quiet.
#include <chrono>
#include <functional>
#include <memory>

namespace kw::runtime {

// Runs `work` on the files pool every `interval`, timed on the first event
// loop of the current runtime, until stop() or destruction. Make, stop and
// destroy it on that loop. A run under way when it stops is not waited for
// (the runtime's end waits for it); no new one starts.
class Periodic {
 public:
  Periodic(std::chrono::steady_clock::duration interval, std::function<void()> work);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kw::runtime
