#pragma once
// The one table of kept answers, made by the route table and handed to the
// areas. An answer is kept with the revision its rows were read at and
// served again only while no write, by this process or another, has moved
// it; the requests of one key that come together share one read and one
// buffer.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "api/handler.hpp"
#include "app_state.hpp"
#include "db/rows.hpp"
#include "http/response.hpp"
#include "http/shared_body.hpp"
#include "runtime/task.hpp"

namespace kw::api::kept {

using Json = std::shared_ptr<const std::string>;

struct Limits {
  // What every kept answer holds together; past it the least recently used
  // are dropped.
  std::size_t budget = 16u << 20;
  // One answer at most: a larger one is served but not kept, as it would
  // stay resident for as long as its content does not change.
  std::size_t per_answer = 1u << 20;
};

// A key from the texts an answer depends on, each with its length, so that
// no two lists of texts make one key.
std::string key_of(std::initializer_list<std::string_view> parts);

// A kept read as an area declares it.
template <class Rows, class Flags = std::monostate>
struct Route {
  // The answer's name and every text it depends on (key_of): what is kept
  // under it must do for every request of the key.
  std::string key;
  // Empty for a public read; else the key of the presented session
  // (admin_auth::session_key, all of one length), for a read that holds its
  // guard. The requests of one key and session that come together share one
  // read, so they must ask for the same answer.
  std::string session;
  // The rows (with the guard, where the route has one) and their revision,
  // the rows left out while it is `known`. No revision: the answer is
  // shared by the requests that come together, never kept.
  std::function<Task<db::Revised<Rows>>(std::optional<db::ContentRevision> known)> read;
  // What no row says, asked anew with every read; empty: nothing.
  std::function<Task<Flags>(const Rows&)> flags;
  std::function<std::string(const Rows&, const Flags&)> write;
};

class Answers {
 public:
  explicit Answers(Limits limits = {}) : limits_(limits) {}
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // Status 200 with the JSON of `route` as it stands now.
  template <class Rows, class Flags>
  Task<http::Response> answer(Route<Rows, Flags> route);

  // What the kept answers hold now, as the budget counts it.
  std::size_t held() const;

 private:
  struct Entry {
    db::ContentRevision revision;
    std::shared_ptr<const void> rows;
    std::size_t bytes = 0;
  };
  // The bytes of the last flags written from an entry.
  template <class Flags>
  struct Written {
    Flags flags;
    Json json;
  };
  struct Found {
    std::shared_ptr<const Entry> entry;
    std::shared_ptr<const void> last;
  };
  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::shared_ptr<const void> last;
    std::list<std::string>::iterator used;
  };

  template <class Rows, class Flags>
  Task<Json> current(const Route<Rows, Flags>& route);
  Task<http::Response> shared(std::string key, std::function<Task<Json>()> make);

  Found find(const std::string& key);
  // Keeps `entry` for `key` in place of what was kept, unless it is over the
  // per-answer bound; none forgets the key.
  void keep(const std::string& key, std::shared_ptr<const Entry> entry, std::shared_ptr<const void> last);
  // The answer of new flags for `entry`, while it is still the one kept.
  void note(const std::string& key, const std::shared_ptr<const Entry>& entry, std::shared_ptr<const void> last);
  void erase(std::unordered_map<std::string, Slot>::iterator it);

  const Limits limits_;
  // Guards the tables below, never a wait.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> used_;  // most recently used first
  std::size_t held_ = 0;
};

// A handler over the table, for api::handler(state, ...); it holds the table
// for as long as the router serves.
using AnswersHandler = Task<http::Response> (*)(const AppState&, Answers&, http::Request);
StateHandler over(std::shared_ptr<Answers> answers, AnswersHandler fn);

template <class Rows, class Flags>
Task<http::Response> Answers::answer(Route<Rows, Flags> route) {
  // A session key has one length, so the two side by side make one key.
  std::string key = route.key + route.session;
  std::function<Task<Json>()> make = [this, &route] { return current(route); };
  auto sharing = shared(std::move(key), std::move(make));
  co_return co_await std::move(sharing);
}

template <class Rows, class Flags>
Task<Json> Answers::current(const Route<Rows, Flags>& route) {
  using Last = Written<Flags>;
  const Found have = find(route.key);
  std::optional<db::ContentRevision> known;
  if (have.entry) known = have.entry->revision;
  auto reading = route.read(known);
  db::Revised<Rows> got = co_await std::move(reading);
  std::shared_ptr<const Rows> rows;
  if (got.rows) {
    rows = std::make_shared<const Rows>(std::move(*got.rows));
  } else {
    rows = std::static_pointer_cast<const Rows>(have.entry->rows);
  }
  Flags flags{};
  if (route.flags) {
    auto asking = route.flags(*rows);
    flags = co_await std::move(asking);
  }
  if (!got.rows) {
    auto last = std::static_pointer_cast<const Last>(have.last);
    if (last && last->flags == flags) co_return last->json;
  }
  Json json = http::share_built(route.write(*rows, flags));
  auto last = std::make_shared<const Last>(Last{std::move(flags), json});
  if (!got.rows) {
    note(route.key, have.entry, std::move(last));
  } else if (got.revision) {
    // The rows take up to about twice their answer's size.
    auto entry = std::make_shared<const Entry>(Entry{std::move(*got.revision), std::move(rows), 3 * json->size()});
    keep(route.key, std::move(entry), std::move(last));
  } else if (have.entry) {
    keep(route.key, nullptr, nullptr);
  }
  co_return json;
}

}  // namespace kw::api::kept
