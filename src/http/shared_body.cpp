#include "http/shared_body.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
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
#include "runtime/runtime.hpp"

namespace kw::http {

namespace {

namespace asio = boost::asio;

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

void trim() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// A pass waits until no large answer has come for this long: a burst of
// them reuses what its earlier answers freed, and a pass in its middle would
// only hand back pages that the next answer faults in again.
constexpr auto kQuiet = std::chrono::milliseconds(500);

struct Release {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_ask;
  bool armed = false;  // a wait for quiet is running
};

Release& release() {
  static Release* r = new Release;
  return *r;
}

// Held by the wait; let go when it ends, or when its loop goes away first.
struct Armed {
  ~Armed() {
    std::lock_guard lock(release().mutex);
    release().armed = false;
  }
};

void wait_quiet(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<Armed> armed) {
  timer->async_wait([timer, armed](const boost::system::error_code& ec) mutable {
    if (ec) return;
    {
      std::lock_guard lock(release().mutex);
      const auto quiet_from = release().last_ask + kQuiet;
      if (std::chrono::steady_clock::now() < quiet_from) {
        timer->expires_at(quiet_from);
        wait_quiet(std::move(timer), std::move(armed));
        return;
      }
    }
    armed.reset();
    runtime::blocking::post(trim);
  });
}

// share_built of `bytes`, which it leaves empty: taken by reference, as
// Table::share takes it.
std::shared_ptr<const std::string> share_taken(std::string& bytes) {
  const bool large = bytes.size() >= kReleaseFrom;
  auto shared = table().share(bytes);
  if (large) release_free_memory();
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

void release_free_memory() {
  auto* rt = runtime::Runtime::current();
  // Outside a runtime, or at its end, nothing is busy any more.
  if (!rt || rt->closing()) {
    trim();
    return;
  }
  {
    std::lock_guard lock(release().mutex);
    release().last_ask = std::chrono::steady_clock::now();
    if (release().armed) return;
    release().armed = true;
  }
  wait_quiet(std::make_shared<asio::steady_timer>(rt->loop(0), kQuiet), std::make_shared<Armed>());
}

}  // namespace kw::http
