#pragma once
// Who holds the server's connection places: one budget for all clients, a
// share of it for each client address, and which waiting connection gives
// its place to a newcomer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kw::http {

class ConnectionTable {
  struct Client;

 public:
  struct Limits {
    std::size_t budget = 0;  // places for all clients; 0: no cap
    std::size_t share = 0;   // places one client may hold; 0: no share
  };

  // One connection's place; the connection's control block derives from it
  // and is owned by shared pointers.
  class Place : public std::enable_shared_from_this<Place> {
   public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    virtual ~Place() = default;
    // The place has gone to a newcomer: end the connection. Called on the
    // thread that admitted the newcomer, outside the table's lock.
    virtual void displace() = 0;

   private:
    friend class ConnectionTable;
    enum class State : std::uint8_t { working, waiting, gone };
    struct Links {
      Place* prev = nullptr;
      Place* next = nullptr;
    };
    // Changed by the connection without the lock, so that a request costs
    // no lock; a newcomer takes a place only from `waiting`, to `gone`.
    std::atomic<State> state_{State::working};
    // Under the lock:
    Links all_;  // in the table's line
    Links own_;  // in its client's line
    Client* client_ = nullptr;
    bool held_ = false;
    bool lined_ = false;
  };

  explicit ConnectionTable(Limits limits) : limits_(limits) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Gives `place` a place, waiting for its first head, counted under
  // `client`; nothing counts it under no share (a trusted proxy, which
  // carries many clients). At the client's share its oldest waiting
  // connection gives way, else at the budget the oldest waiting connection
  // of all; without one the newcomer is refused (false). Connections that
  // are serving a request or were taken over never give way.
  bool enter(Place& place, const std::optional<std::string>& client);
  // Gives the place back; nothing for one that has given way already.
  void leave(Place& place);
  // The connection waits for a request head (also between requests): from
  // now on it may give way.
  static void wait(Place& place) noexcept {
    auto from = Place::State::working;
    place.state_.compare_exchange_strong(from, Place::State::waiting);
  }
  // A head has come: the connection keeps its place while it works. False
  // when it has given way meanwhile and must close without an answer.
  static bool work(Place& place) noexcept {
    auto from = Place::State::waiting;
    return place.state_.compare_exchange_strong(from, Place::State::working) || from != Place::State::gone;
  }
  // The connection was taken over: it keeps its place until it leaves.
  void hold(Place& place);

  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  // More than half the budget is held, so waits for a head are cut short.
  bool pressed() const noexcept { return limits_.budget > 0 && held() > limits_.budget / 2; }

 private:
  // The places that may give way, oldest first (a connection seen working
  // goes to the end), linked through `Place::*links`.
  template <Place::Links Place::*links>
  struct Line {
    Place* first = nullptr;
    Place* last = nullptr;
    std::size_t size = 0;
    void push_back(Place& p);
    void remove(Place& p);
    Place* take_waiting();
  };
  struct Client {
    const std::string* key = nullptr;
    std::size_t held = 0;
    Line<&Place::own_> line;
  };

  void unline(Place& place);
  void let_go(Place& place);

  const Limits limits_;
  std::atomic<std::size_t> held_{0};
  std::mutex mutex_;
  Line<&Place::all_> line_;
  std::unordered_map<std::string, Client> clients_;
};

}  // namespace kw::http
