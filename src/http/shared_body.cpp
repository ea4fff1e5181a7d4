#include "http/shared_body.hpp"

#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/memory.hpp"

namespace kw::http {

namespace {

// Freeing a body at least this large asks for the free pages back too.
constexpr std::size_t kReleaseFrom = 4u << 20;

struct Key {
  std::size_t size;
  std::size_t hash;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept { return k.hash ^ (k.size * 0x9e3779b97f4a7c15u); }
};

// The bodies held now, by length and hash. An entry leaves when its body's
// last holder lets go. Bodies that merely share length and hash each keep
// an entry of their own; only a full comparison joins two.
class Table {
 public:
  // Takes `bytes` (leaves it empty); swapped, not moved, which g++ 12 takes
  // for an overflow of the short-string buffer once it knows the size.
  std::shared_ptr<const std::string> share(std::string& bytes) {
    const Key key{bytes.size(), std::hash<std::string_view>{}(bytes)};
    std::vector<std::shared_ptr<const std::string>> held;
    {
      std::lock_guard lock(mutex_);
      auto [first, last] = entries_.equal_range(key);
      for (auto it = first; it != last; ++it)
        if (auto strong = it->second.weak.lock()) held.push_back(std::move(strong));
    }
    // The comparison runs outside the lock: it reads megabytes.
    for (auto& h : held) {
      if (std::memcmp(h->data(), bytes.data(), bytes.size()) == 0) {
        std::string().swap(bytes);
        return std::move(h);
      }
    }
    auto* raw = new std::string;
    raw->swap(bytes);
    std::shared_ptr<const std::string> body(raw, [this, key](const std::string* s) { forget(key, s); });
    std::lock_guard lock(mutex_);
    entries_.emplace(key, Entry{raw, body});
    return body;
  }

 private:
  struct Entry {
    const std::string* bytes;
    std::weak_ptr<const std::string> weak;
  };

  void forget(Key key, const std::string* s) {
    {
      std::lock_guard lock(mutex_);
      auto [first, last] = entries_.equal_range(key);
      for (auto it = first; it != last; ++it) {
        if (it->second.bytes == s) {
          entries_.erase(it);
          break;
        }
      }
    }
    const bool large = s->size() >= kReleaseFrom;
    delete s;
    if (large) runtime::memory::release_free_memory();
  }

  std::mutex mutex_;
  std::unordered_multimap<Key, Entry, KeyHash> entries_;
};

// Never destroyed: a body may outlive every static object.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// share_built of `bytes`, which it leaves empty: taken by reference, as
// Table::share takes it.
std::shared_ptr<const std::string> share_taken(std::string& bytes) {
  const bool large = bytes.size() >= kReleaseFrom;
  auto shared = table().share(bytes);
  if (large) runtime::memory::release_free_memory();
  return shared;
}

}  // namespace

std::shared_ptr<const std::string> share_bytes(std::string bytes) { return table().share(bytes); }

std::shared_ptr<const std::string> share_built(std::string bytes) {
  if (bytes.size() < kShareBodyFrom) return std::make_shared<const std::string>(std::move(bytes));
  return share_taken(bytes);
}

void share_large_body(Response& res) {
  auto* text = std::get_if<std::string>(&res.body);
  if (!text || text->size() < kShareBodyFrom) return;
  const std::size_t size = text->size();
  auto shared = share_taken(*text);
  res.body = SharedBody{std::move(shared), 0, size};
}

}  // namespace kw::http
