#pragma once
// A hand-driven monotonic clock, so expiry is tested at exact instants.
#include <chrono>
#include <memory>

#include "auth/rate_limit.hpp"

namespace kw::auth::testing {

class FakeClock {
 public:
  NowFn fn() const {
    auto t = now_;
    return [t] { return *t; };
  }
  Instant now() const { return *now_; }
  template <class D>
  void advance(D d) {
    *now_ += std::chrono::duration_cast<Instant::duration>(d);
  }

 private:
  std::shared_ptr<Instant> now_ = std::make_shared<Instant>(std::chrono::hours(1000));
};

}  // namespace kw::auth::testing
