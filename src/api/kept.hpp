#pragma once
// Answers kept with the content revision they were read at, and answers
// made once for the equal requests that come together. Each request still
// has the revision read after it arrived, so an answer is served again only
// while no write, by this process or another, has touched its tables;
// readers share its one buffer.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/rows.hpp"
#include "http/response.hpp"
#include "http/shared_body.hpp"
#include "runtime/task.hpp"

namespace kw::api::kept {

// A larger answer is built for every request: kept, it would stay resident
// for as long as the content does not change.
inline constexpr std::size_t kKeepUpTo = 1u << 20;

// The last value of one kind, shared by every loop; the lock guards only the
// pointer, never a wait.
template <class T>
class Slot {
 public:
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void put(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

struct Bytes {
  db::ContentRevision revision;
  std::shared_ptr<const std::string> json;
};

// Status 200 with the JSON bytes many answers share.
http::Response json_answer(std::shared_ptr<const std::string> json);

using Json = std::shared_ptr<const std::string>;

// A key for shared_json from the texts a request's answer depends on, each
// with its length, so that no two lists of texts make one key.
std::string key_of(std::initializer_list<std::string_view> parts);

// The answer of `make()`, made once for the requests that ask for `key` of
// `owner` together (runtime::next_read): each gets JSON as new as a read of
// its own, and they share its bytes. Every request of one key must ask for
// the same answer.
Task<http::Response> shared_json(const void* owner, std::string key, std::function<Task<Json>()> make);

// The JSON of `read(known revision)` (a db::Revised) written by `write`, or
// the kept one while the revision has not moved.
template <class Read, class Write>
Task<Json> current(Slot<Bytes>& slot, Read read, Write write) {
  const std::shared_ptr<const Bytes> kept = slot.get();
  std::optional<db::ContentRevision> known;
  if (kept) known = kept->revision;
  auto got = co_await read(std::move(known));
  if (!got.rows) co_return kept->json;
  auto json = http::share_built(write(*got.rows));
  if (!got.revision || json->size() > kKeepUpTo) {
    slot.put(nullptr);
  } else {
    slot.put(std::make_shared<const Bytes>(Bytes{*got.revision, json}));
  }
  co_return json;
}

// As current(), made once for the requests of `key` that wait together.
template <class Read, class Write>
Task<http::Response> answer(const void* owner, std::string key, Slot<Bytes>& slot, Read read, Write write) {
  std::function<Task<Json>()> make = [&] { return current(slot, read, write); };
  auto shared = shared_json(owner, std::move(key), std::move(make));
  co_return co_await std::move(shared);
}

}  // namespace kw::api::kept
