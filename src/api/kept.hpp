#pragma once
// Answers kept with the content revision they were read at. Each request
// still reads the revision from the database, so an answer is served again
// only while no write, by this process or another, has touched its tables;
// readers share its one buffer.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/rows.hpp"
#include "http/response.hpp"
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

// The answer of `read(known revision)` (a db::Revised) written by `write`,
// or the kept one while the revision has not moved.
template <class Read, class Write>
Task<http::Response> answer(Slot<Bytes>& slot, Read read, Write write) {
  const std::shared_ptr<const Bytes> kept = slot.get();
  std::optional<db::ContentRevision> known;
  if (kept) known = kept->revision;
  auto got = co_await read(std::move(known));
  if (!got.rows) co_return json_answer(kept->json);
  std::string text = write(*got.rows);
  if (!got.revision || text.size() > kKeepUpTo) {
    slot.put(nullptr);
    co_return http::Response::json(200, std::move(text));
  }
  auto json = std::make_shared<const std::string>(std::move(text));
  slot.put(std::make_shared<const Bytes>(Bytes{*got.revision, json}));
  co_return json_answer(std::move(json));
}

}  // namespace kw::api::kept
