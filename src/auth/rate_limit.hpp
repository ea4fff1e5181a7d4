#pragma once
// Sliding-window request counting per key, in memory only. Handlers call one
// named check per route; a refusal becomes their own 429 answer.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kw::auth {

// Sessions, tickets and windows run on the monotonic clock; tests inject their own.
using Instant = std::chrono::steady_clock::time_point;
using NowFn = std::function<Instant()>;
NowFn monotonic_clock();

}  // namespace kw::auth

namespace kw::auth::rate_limit {

inline constexpr std::size_t kMaxKeys = 20000;

// The key parts of the two-step checks.
// Sign-in name: trimmed, full Unicode lower case, "-" when nothing is left.
std::string login_name_part(std::string_view name);
// Typed code: trimmed, ASCII upper case (inner white space stays), "-" when empty.
std::string redeem_code_part(std::string_view code);

class RateLimiter {
 public:
  explicit RateLimiter(NowFn now = monotonic_clock(), std::size_t max_keys = kMaxKeys);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  struct Check {
    std::string_view key;
    std::uint64_t limit;
    std::uint64_t window_secs;
  };

  // True lets the request through and counts it under every key; when any
  // key refuses, none is counted. Keys are held as a keyed digest of their
  // text, and each key's counts expire by the window it is checked with.
  // Keys already counted are always judged by their own counts. A new key
  // that finds the table full takes the place of the key nearest expiry
  // that is not at its limit; a key at its limit is never given up, so while
  // every key in a full table is held back, new keys are refused.
  bool allow_all(std::initializer_list<Check> checks);
  bool allow(std::string_view key, std::uint64_t limit, std::uint64_t window_secs);

  // "login:ip:<address>" (when known) and "login:user:<name>"; 10 per 900 s
  // each, counted only when both allow.
  bool allow_login(std::optional<std::string_view> address, std::string_view name);
  // "redeem:ip:<address>" (when known), then "redeem:code:<code>"; 90 per 900 s each.
  bool allow_redeem(std::optional<std::string_view> address, std::string_view code);

  // Session checks: the token is trimmed; a blank token is refused uncounted.
  bool allow_advise(std::string_view token);                // 40 / 900 s
  bool allow_matching(std::string_view token);              // 40 / 900 s
  bool allow_join_ticket(std::string_view token);           // 30 / 60 s
  bool allow_progress_submit(std::string_view token);       // 20 / 900 s
  bool allow_assessment_score(std::string_view token);      // 20 / 900 s
  bool allow_booth_media_upload(std::string_view token);    // 30 / 900 s
  bool allow_career_world_upload(std::string_view token);   // 10 / 900 s
  bool allow_career_world_download(std::string_view token); // 20 / 900 s

  // Keys currently holding counts (expired ones are dropped first).
  std::size_t key_count();

 private:
  using Digest = std::array<unsigned char, 16>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  using ExpiryIndex = std::set<std::pair<Instant, Digest>>;
  struct Entry {
    std::vector<Instant> hits;  // oldest first, never more than the limit
    ExpiryIndex::iterator expiry;  // in expiry_
    ExpiryIndex::iterator slot;    // in held_ when at its limit, else in evictable_
    bool slotted = false;
    bool held = false;
    std::uint64_t limit = 0;  // of the last check
    std::chrono::seconds window{0};
  };
  using Keys = std::unordered_map<Digest, Entry, DigestHash>;

  Digest digest(std::string_view key) const;
  bool allow_session(std::string_view prefix, std::string_view token, std::uint64_t limit,
                     std::uint64_t window_secs);
  void drop_expired(Instant now);
  void forget(Keys::iterator it);
  void reslot(Entry& e, const Digest& d);
  bool make_room(Instant now, const std::vector<Digest>& keep);

  NowFn now_;
  std::size_t max_keys_;
  std::array<unsigned char, 32> mac_key_{};
  std::mutex mutex_;
  Keys keys_;
  // When each key's newest count leaves that key's window.
  ExpiryIndex expiry_;
  // Keys under their limit by that same time, the first to be given up.
  ExpiryIndex evictable_;
  // Keys at their limit by the time their oldest count leaves the window.
  ExpiryIndex held_;
};

}  // namespace kw::auth::rate_limit
