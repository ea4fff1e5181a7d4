#pragma once
// The event ring of one room: a fixed number of events kept for every
// receiver, each event written to its frame once and shared by all of them.
// A receiver that falls more than the ring's capacity behind loses the
// oldest events and learns how many. Receivers may live on different event
// loops: nothing here runs a receiver's code except its wake, which the
// sender calls after it has released the ring.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "presence/protocol.hpp"

namespace kw::presence {

// One event as every receiver gets it: the event and the WebSocket text
// frame of its JSON text, sent as it is to every receiver.
struct Broadcast {
  protocol::RoomEvent event;
  std::string frame;
  std::size_t header = 0;  // bytes of the frame before the text
  std::string_view text() const { return std::string_view(frame).substr(header); }
};
using SharedBroadcast = std::shared_ptr<const Broadcast>;

// The event with its frame, written once.
SharedBroadcast make_broadcast(protocol::RoomEvent event);

inline constexpr std::size_t kRingCapacity = 256;

namespace detail {
struct Ring;
struct Waiter;
}  // namespace detail

class Receiver;

// The owners of many receivers woken together: one event loop's connections,
// say. A push calls wake once for each group, with the owners of that group
// it found waiting, on the sending thread with no lock held. A group
// outlives every wake its receivers may still get.
class WakeGroup {
 public:
  virtual void wake(std::span<const std::weak_ptr<void>> owners) = 0;

 protected:
  ~WakeGroup() = default;
};

// The receivers a push found waiting, woken by run() or when this goes.
// A caller that pushes under a lock of its own runs it after that lock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(Wakeups&&) noexcept = default;
  Wakeups& operator=(Wakeups&& other) noexcept {
    run();
    waiters_ = std::move(other.waiters_);
    overwritten_ = std::move(other.overwritten_);
    return *this;
  }
  ~Wakeups() { run(); }
  void run();

 private:
  friend class Sender;
  std::vector<std::shared_ptr<detail::Waiter>> waiters_;
  SharedBroadcast overwritten_;  // freed here rather than under the ring's lock
};

// The sending side; the ring is closed for its receivers when it goes.
class Sender {
 public:
  Sender();
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Stores the event for every receiver; without receivers it is dropped.
  // Events are kept in the order of their pushes, so a caller that pushes
  // while it holds the lock of the state the event reports keeps events in
  // the order of the changes.
  [[nodiscard]] Wakeups push(SharedBroadcast event) const;
  void send(SharedBroadcast event) const { push(std::move(event)).run(); }
  // A receiver that gets every event sent from now on.
  Receiver subscribe() const;

 private:
  std::shared_ptr<detail::Ring> ring_;
};

class Receiver {
 public:
  struct Next {
    enum class Kind { event, lagged, empty, closed };
    Kind kind = Kind::empty;
    SharedBroadcast event;    // kind event
    std::uint64_t missed = 0;  // kind lagged: events lost; the next call gives the oldest one kept
  };

  // Subscribed to nothing: reports the close at once.
  Receiver() = default;
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  // Never waits. Events stay in order; after a lag the oldest kept event
  // comes next. Closed only once every event sent has been taken.
  Next try_next();

  struct Taken {
    std::uint64_t missed = 0;  // events lost before the first one taken
    bool closed = false;       // everything was taken and the ring is closed
    bool armed = false;        // everything was taken and a wake is asked for
  };
  // What try_next would give call by call, under one lock: the events in
  // order, appended to `out` until their frames reach `bytes` (at least one
  // when any waits). Once nothing is left it arms, as arm() would.
  Taken take(std::vector<SharedBroadcast>& out, std::size_t bytes);

  // The function this receiver's owner is woken with; it runs on the sending
  // thread with no lock held, and may run once more after this receiver is
  // gone, so it should only hand a note to the owner's own event loop.
  void set_wake(std::function<void()> wake);
  // The same through a group of owners: `owner` is woken with the others
  // of `group` a push finds waiting.
  void set_wake(WakeGroup& group, std::weak_ptr<void> owner);
  // Asks for one wake at the next event or at the close. False when
  // try_next has something already (no wake is then asked for).
  bool arm();

 private:
  friend class Sender;
  Receiver(std::shared_ptr<detail::Ring> ring, std::uint64_t next);

  std::shared_ptr<detail::Ring> ring_;
  std::shared_ptr<detail::Waiter> waiter_;
  std::uint64_t next_ = 0;
};

}  // namespace kw::presence
