#pragma once
// What the allocator keeps: its settings for a long-running server, and
// handing free pages back to the system once the work that freed them is
// over (after a burst of large answers, and when the server goes quiet).
#include <chrono>
#include <cstddef>
#include <mutex>

namespace kw::runtime::memory {

// Fixed trim and mmap thresholds and at most `arenas` malloc arenas (one per
// event loop is enough: the pools' threads share them). Call before any
// other thread starts.
void configure(std::size_t arenas);

// Hands the allocator's free pages back to the system, on the files pool,
// once no further ask has come for half a second. Building a large answer
// leaves many megabytes of small blocks freed in the middle of the heap,
// which malloc keeps otherwise.
void release_free_memory();

// Notices when the process goes quiet after work: tick() is called at a
// steady interval (off the event loops) and hands free pages back at the
// first tick whose interval used almost no CPU, once per busy spell, or
// once the caller has just freed much itself (`freed`).
class IdleTrim {
 public:
  void tick(bool freed = false);

 private:
  std::mutex mutex_;
  std::chrono::nanoseconds last_{0};        // the process's CPU time at the previous tick
  std::chrono::nanoseconds since_trim_{0};  // CPU time used since the last trim
};

}  // namespace kw::runtime::memory
