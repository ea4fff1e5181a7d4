#pragma once
// A hand-driven monotonic clock, so expiry is tested at exact instants.
#include <chrono>
#include <memory>

#include "auth/rate_limit.hpp"

namespace kw::test {

class FakeClock {
 public:
  auth::NowFn fn() const {
    auto t = now_;
    return [t] { return *t; };
  }
  auth::Instant now() const { return *now_; }
  template <class D>
  void advance(D d) {
    *now_ += std::chrono::duration_cast<auth::Instant::duration>(d);
  }

 private:
  std::shared_ptr<auth::Instant> now_ = std::make_shared<auth::Instant>(std::chrono::hours(1000));
};

}  // namespace kw::test
