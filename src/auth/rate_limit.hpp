#pragma once
// Sliding-window request counting per key, in memory only. Handlers call one
// named check per route; a refusal becomes their own 429 answer.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace kw::auth {

// Sessions, tickets and windows run on the monotonic clock; tests inject their own.
using Instant = std::chrono::steady_clock::time_point;
using NowFn = std::function<Instant()>;
NowFn monotonic_clock();

}  // namespace kw::auth

namespace kw::auth::rate_limit {

// Keys per family unless RATE_LIMIT_MAX_KEYS says otherwise.
inline constexpr std::size_t kDefaultMaxKeys = 20000;
// Keys at their limit that one client may bring there, per family: a
// request that would bring one more to its limit is refused instead. A
// school behind one address rarely has more than its own address key and a
// name or code at their limits at once.
inline constexpr std::size_t kHeldPerClient = 4;
// The same for all clients of one network (IPv4 /24, IPv6 /48), so that
// filling a table with keys at their limit takes many networks, not many
// addresses of one.
inline constexpr std::size_t kHeldPerNetwork = 16;
// Refusals past the first of their key are written at most this often.
inline constexpr std::chrono::seconds kSummaryInterval{10};

// The key parts of the two-step checks.
// Sign-in name: trimmed, full Unicode lower case, "-" when nothing is left.
std::string login_name_part(std::string_view name);
// Typed code: trimmed, ASCII upper case (inner white space stays), "-" when empty.
std::string redeem_code_part(std::string_view code);

// What a check answers. A refusal also says which log line it is due:
// the first refusal of a key since its last counted request, or a summary
// (at most one per kSummaryInterval) that stands for `suppressed` refusals
// not written since the previous summary; otherwise none.
struct Verdict {
  enum class Log { None, First, Summary };
  bool allowed = false;
  Log log = Log::None;
  std::uint64_t suppressed = 0;
  explicit operator bool() const noexcept { return allowed; }
};

// Writes the WARN line a refused verdict is due, if any: `message` with
// `fields`, and for a summary the field suppressed.
void log_refusal(const Verdict& verdict, std::string_view target, std::string_view message,
                 std::vector<log::Field> fields);

// The keys of one family of checks, with a bound of its own, so that a
// flood of one family never refuses another.
class KeyTable {
 public:
  KeyTable(NowFn now, std::size_t max_keys);
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  struct Check {
    std::string_view key;
    std::uint64_t limit;
    std::uint64_t window_secs;
  };

  // Lets the request of `client` (the address it is counted under, empty
  // when unknown) through and counts it under every key; when any key
  // refuses, none is counted. Keys are held as a keyed digest of their text,
  // and each key's counts expire by the window it is checked with.
  //
  // A key at its limit is held from the request that brought it there until
  // its oldest count leaves the window, and is never given up for another
  // key, whoever brought it there. A new key that finds the table full takes
  // the place of the key nearest expiry that is not held. Instead, the held
  // keys are bounded where they come from: a request that would bring a key
  // to its limit is refused (and counted nowhere) while its client holds
  // kHeldPerClient keys or its network kHeldPerNetwork. While every key of a
  // full table is held, new keys are refused and counted nowhere: that takes
  // max_keys / kHeldPerNetwork networks, each at its bound.
  Verdict allow_all(std::string_view client, std::initializer_list<Check> checks);
  Verdict allow(std::string_view client, std::string_view key, std::uint64_t limit, std::uint64_t window_secs);

  // Keys in memory: expired ones stay until a request of the family or the
  // sweep frees them.
  std::size_t key_count();
  // Frees the keys whose counts have all expired and lets go of the held
  // keys whose oldest count has left the window; the number of keys freed.
  std::size_t sweep();

 private:
  using Digest = std::array<unsigned char, 16>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  using ExpiryIndex = std::set<std::pair<Instant, Digest>>;
  struct Entry {
    std::vector<Instant> hits;  // oldest first, never more than the limit
    ExpiryIndex::iterator expiry;  // in expiry_
    ExpiryIndex::iterator slot;    // in held_ when held, else in evictable_
    bool slotted = false;
    bool held = false;
    Digest holder{};       // while held: the client that brought it to its limit
    Digest network{};      // and that client's network
    bool refused = false;  // a refusal has been reported since the last count
    std::uint64_t limit = 0;  // of the last check
    std::chrono::seconds window{0};
  };
  using Keys = std::unordered_map<Digest, Entry, DigestHash>;

  Digest digest(std::string_view key) const;
  void drop_expired(Instant now);
  void forget(Keys::iterator it);
  void release(Entry& e);
  struct Holder {
    Digest client, network;
  };
  void reslot(Entry& e, const Digest& d, const Holder* holder);
  void release_expired_holds(Instant now);
  bool make_room(Instant now, const std::vector<Digest>& keep);
  Verdict refuse(Instant now, Entry* refusing);

  NowFn now_;
  std::size_t max_keys_;
  std::array<unsigned char, 32> mac_key_{};
  std::mutex mutex_;
  Keys keys_;
  // When each key's newest count leaves that key's window.
  ExpiryIndex expiry_;
  // Keys not held, by that same time: the first to be given up.
  ExpiryIndex evictable_;
  // Held keys by the time their oldest count leaves the window.
  ExpiryIndex held_;
  // Held keys per client and per network.
  std::unordered_map<Digest, std::size_t, DigestHash> holders_;
  std::unordered_map<Digest, std::size_t, DigestHash> networks_;
  std::optional<Instant> last_summary_;
  std::uint64_t unwritten_ = 0;
};

enum class Family : std::size_t {
  Login,
  Redeem,
  Advise,
  Matching,
  JoinTicket,
  ProgressSubmit,
  AssessmentScore,
  BoothMediaUpload,
  CareerWorldUpload,
  CareerWorldDownload,
};
inline constexpr std::size_t kFamilies = 10;

class RateLimiter {
 public:
  explicit RateLimiter(NowFn now = monotonic_clock(), std::size_t max_keys_per_family = kDefaultMaxKeys);

  // The address the client is counted under; none only for requests that
  // came over no connection.
  using Address = std::optional<std::string_view>;

  // "login:ip:<address>" (when known) and "login:user:<name>"; 10 per 900 s
  // each, counted only when both allow.
  Verdict allow_login(Address address, std::string_view name);
  // "redeem:ip:<address>" (when known) and "redeem:code:<code>"; 90 per 900 s
  // each, counted only when both allow.
  Verdict allow_redeem(Address address, std::string_view code);

  // Session checks: the token is trimmed; a blank token is refused uncounted.
  Verdict allow_advise(Address address, std::string_view token);                // 40 / 900 s
  Verdict allow_matching(Address address, std::string_view token);              // 40 / 900 s
  Verdict allow_join_ticket(Address address, std::string_view token);           // 30 / 60 s
  Verdict allow_progress_submit(Address address, std::string_view token);       // 20 / 900 s
  Verdict allow_assessment_score(Address address, std::string_view token);      // 20 / 900 s
  Verdict allow_booth_media_upload(Address address, std::string_view token);    // 30 / 900 s
  Verdict allow_career_world_upload(Address address, std::string_view token);   // 10 / 900 s
  Verdict allow_career_world_download(Address address, std::string_view token); // 20 / 900 s

  std::size_t key_count(Family family);
  // KeyTable::sweep of every family; the number of keys freed.
  std::size_t sweep();

 private:
  KeyTable& table(Family family) { return *tables_[static_cast<std::size_t>(family)]; }
  Verdict allow_session(Family family, Address address, std::string_view prefix, std::string_view token,
                        std::uint64_t limit, std::uint64_t window_secs);

  std::array<std::unique_ptr<KeyTable>, kFamilies> tables_;
};

}  // namespace kw::auth::rate_limit
