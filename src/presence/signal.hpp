#pragma once
// The one-shot signal that tells a connection a newer one of the same person
// took over. Firing the sending side, or dropping it, completes the receiving
// side; as with the event ring, the owner learns it through a wake function
// that runs on the firing thread with no lock held.
#include <functional>
#include <memory>
#include <mutex>

namespace kw::presence {

namespace detail {
struct SignalState {
  std::mutex mutex;
  bool done = false;
  bool armed = false;
  std::function<void()> wake;
};
}  // namespace detail

class DisplaceReceiver {
 public:
  DisplaceReceiver() = default;
  // Fired, or its sending side gone.
  bool displaced() const;
  // The owner's wake; set it once, before the first arm.
  void set_wake(std::function<void()> wake);
  // Asks for the wake at completion; false when already complete.
  bool arm();

 private:
  friend class Displacer;
  explicit DisplaceReceiver(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SignalState> state_;
};

class Displacer {
 public:
  Displacer();
  ~Displacer() { fire(); }
  Displacer(Displacer&&) noexcept = default;
  Displacer& operator=(Displacer&& other) noexcept {
    if (this != &other) {
      fire();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // The receiving side; take it once.
  DisplaceReceiver receiver() const { return DisplaceReceiver(state_); }
  // Completes the receiver; a second call does nothing.
  void fire();

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace kw::presence
