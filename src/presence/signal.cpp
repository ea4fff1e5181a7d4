/*
 * Completes a shared one-shot signal at most once and runs the receiver's wake, if armed, after
 * the lock is released.
 */
#include "presence/signal.hpp"

#include <utility>

namespace kw::presence {

Displacer::Displacer() : state_(std::make_shared<detail::SignalState>()) {}

void Displacer::fire() {
  if (!state_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->done = true;
    if (state_->armed) wake = std::move(state_->wake);
  }
  if (wake) wake();
}

bool DisplaceReceiver::displaced() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void DisplaceReceiver::set_wake(std::function<void()> wake) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->wake = std::move(wake);
}

bool DisplaceReceiver::arm() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  // done and armed change under one mutex, so either this call sees the signal fired or fire sees
  // it armed and runs the wake.
  if (state_->done) return false;
  state_->armed = true;
  return true;
}

}  // namespace kw::presence
