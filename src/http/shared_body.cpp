#include "http/shared_body.hpp"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "runtime/blocking.hpp"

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
    for (auto& h : held)
      if (std::memcmp(h->data(), bytes.data(), bytes.size()) == 0) {
      std::string().swap(bytes);
      return std::move(h);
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
    if (large) release_free_memory();
  }

  std::mutex mutex_;
  std::unordered_multimap<Key, Entry, KeyHash> entries_;
};

// Never destroyed: a body may outlive every static object.
Table& table() {
  static Table* t = new Table;
  return *t;
}

std::atomic<bool> release_asked{false};
std::atomic<bool> release_running{false};

void release_passes() {
  do {
#ifdef __GLIBC__
    while (release_asked.exchange(false)) ::malloc_trim(0);
#else
    release_asked = false;
#endif
    release_running = false;
    // Asked between the last pass and the line above: that ask saw a pass
    // running, so this one runs it.
  } while (release_asked && !release_running.exchange(true));
}

}  // namespace

std::shared_ptr<const std::string> share_bytes(std::string bytes) { return table().share(bytes); }

void share_large_body(Response& res) {
  auto* text = std::get_if<std::string>(&res.body);
  if (!text || text->size() < kShareBodyFrom) return;
  const bool large = text->size() >= kReleaseFrom;
  const std::size_t size = text->size();
  auto shared = table().share(*text);
  res.body = SharedBody{std::move(shared), 0, size};
  if (large) release_free_memory();
}

void release_free_memory() {
  release_asked = true;
  if (release_running.exchange(true)) return;
  runtime::blocking::post(release_passes);
}

}  // namespace kw::http
