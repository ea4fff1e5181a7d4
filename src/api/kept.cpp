/*
 * Keeps finished answers in a map beside a recency list, both under one mutex, with held_ as the
 * sum of the kept entries' bytes. Requests enter through shared(), which joins those of one key to
 * a single run of the maker. That run looks the key up with find() and stores through keep() when
 * rows were read anew, or through note() when only the flags differ.
 */
#include "api/kept.hpp"

#include <charconv>

#include "runtime/next_read.hpp"

namespace kw::api::kept {

namespace {

// Status 200 with the JSON bytes many answers share.
http::Response json_answer(Json json) {
  http::Response res(200);
  res.headers.reserve(8);  // room for the fields every API answer gets on its way out
  res.headers.add("content-type", "application/json");
  // Read before the move below, which leaves json null.
  const std::size_t size = json->size();
  res.body = http::SharedBody{std::move(json), 0, size};
  return res;
}

}  // namespace

std::string key_of(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  // 21 is room for the 20 digits of the largest 64-bit length and the colon, so the appends need
  // no second allocation. The parts "profession" and "abc" give "10:profession3:abc".
  for (std::string_view part : parts) size += part.size() + 21;
  std::string key;
  key.reserve(size);
  for (std::string_view part : parts) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, part.size()).ptr;
    key.append(digits, end);
    key += ':';
    key += part;
  }
  return key;
}

// The table is the owner of its keys, so two tables never share a read.
Task<http::Response> Answers::shared(std::string key, std::function<Task<Json>()> make) {
  auto sharing = runtime::next_read<std::string>(this, std::move(key), std::move(make));
  Json json = co_await std::move(sharing);
  co_return json_answer(std::move(json));
}

StateHandler over(std::shared_ptr<Answers> answers, AnswersHandler fn) {
  return [answers = std::move(answers), fn](const AppState& state, http::Request req) {
    return fn(state, *answers, std::move(req));
  };
}

std::size_t Answers::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

Answers::Found Answers::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return {};
  // Splicing relinks the node without copying it, so the iterator held in the slot stays valid.
  used_.splice(used_.begin(), used_, it->second.used);
  return {it->second.entry, it->second.last};
}

void Answers::erase(std::unordered_map<std::string, Slot>::iterator it) {
  held_ -= it->second.entry->bytes;
  used_.erase(it->second.used);
  slots_.erase(it);
}

void Answers::keep(const std::string& key, std::shared_ptr<const Entry> entry, std::shared_ptr<const void> last) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(key); it != slots_.end()) erase(it);
  // The old entry is already gone here, so a null or oversized answer leaves the key forgotten. An
  // entry above the whole budget must stop here, or the loop below would empty the list and still
  // ask for its last key.
  if (!entry || entry->bytes > limits_.per_answer || entry->bytes > limits_.budget) return;
  while (held_ + entry->bytes > limits_.budget) erase(slots_.find(used_.back()));
  held_ += entry->bytes;
  used_.push_front(key);
  slots_.emplace(key, Slot{std::move(entry), std::move(last), used_.begin()});
}

void Answers::note(const std::string& key, const std::shared_ptr<const Entry>& entry,
                   std::shared_ptr<const void> last) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  // Compared by pointer: another read may have replaced the entry meanwhile, and bytes written
  // from the old rows must not be attached to the new ones.
  if (it != slots_.end() && it->second.entry == entry) it->second.last = std::move(last);
}

}  // namespace kw::api::kept
