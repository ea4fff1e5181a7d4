#pragma once
// The in-memory session service: signed-in sessions, WebSocket join tickets and
// the rate-limit log, one instance per process. Nothing is stored on disk, so
// a restart ends every session. Every operation is synchronous and holds one
// table lock for one table operation only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/rate_limit.hpp"
#include "util/error.hpp"

namespace kw::auth::service {

class AuthError : public util::Error {
 public:
  enum class Kind { InvalidSession, InvalidNickname, InvalidAvatar, BadRequest, Internal };

  static AuthError invalid_session();   // "Die Sitzung ist abgelaufen. Bitte neu anmelden."
  static AuthError invalid_nickname();  // "Bitte einen Spitznamen mit 1 bis 24 Zeichen wählen."
  static AuthError invalid_avatar();    // "Diese Spielfigur gibt es nicht."
  static AuthError bad_request(std::string text);
  static AuthError internal(std::string text);

  Kind kind() const noexcept { return kind_; }
  // "InvalidSession", ..., "BadRequest(\"<text>\")", "Internal(\"<text>\")".
  std::string debug_string() const;

 private:
  AuthError(Kind kind, std::string message) : util::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// What a live session token stands for; lookups hand out copies.
struct SessionInfo {
  std::string user_id;                  // empty for pupils
  std::string nickname;                 // at most 24 characters
  std::string role;                     // "admin", "teacher" or "student"
  std::optional<std::string> group_id;  // pupils only, never empty
  std::string avatar_id;                // "a" to "r" for pupils, empty for staff
  std::optional<std::string> code;      // the redeemed invite code (pupils), upper case
  bool is_student = false;

  bool operator==(const SessionInfo&) const = default;
};

struct SessionRecord {
  SessionInfo info;
  Instant expires_at;
};

struct JoinTicket {
  std::string session_token;  // exactly as the issuer passed it
  Instant expires_at;
};

struct StaffSession {
  std::string token;
  std::uint64_t ttl_secs = 0;
};

inline constexpr std::uint64_t kStaffSessionSecs = 28800;
inline constexpr std::uint64_t kRememberMeSessionSecs = 2592000;
inline constexpr std::uint64_t kStudentSessionSecs = 28800;
inline constexpr std::size_t kMaxSessions = 20000;
inline constexpr std::size_t kMaxJoinTickets = 20000;
inline constexpr std::string_view kInviteCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

namespace detail {

// A table of entries that expire at an instant, with an index by expiry so a
// purge visits only the entries it removes. `V` has a member `expires_at`.
template <class V>
class ExpiringMap {
  using Index = std::multimap<Instant, const std::string*>;
  struct Slot {
    V value;
    typename Index::iterator expiry;
  };
  using Map = std::unordered_map<std::string, Slot>;

 public:
  using iterator = typename Map::iterator;

  iterator find(const std::string& key) { return map_.find(key); }
  iterator end() noexcept { return map_.end(); }
  std::size_t size() const noexcept { return map_.size(); }

  // False when the key is taken; the table is unchanged by a failure.
  bool insert(std::string key, V value) {
    auto [it, inserted] = map_.try_emplace(std::move(key));
    if (!inserted) return false;
    try {
      it->second.expiry = index_.emplace(value.expires_at, &it->first);
    } catch (...) {
      map_.erase(it);
      throw;
    }
    it->second.value = std::move(value);
    return true;
  }

  void erase(iterator it) {
    index_.erase(it->second.expiry);
    map_.erase(it);
  }

  // Removes every entry whose expiry is at or before `now`; `on_remove` sees
  // each one first.
  template <class F>
  void purge(Instant now, F on_remove) {
    while (!index_.empty() && index_.begin()->first <= now) {
      auto it = map_.find(*index_.begin()->second);
      on_remove(it->first, it->second.value);
      erase(it);
    }
  }

  static const V& value(iterator it) { return it->second.value; }

  template <class F>
  void for_each(F f) const {
    for (const auto& [key, slot] : map_) f(key, slot.value);
  }

 private:
  Map map_;
  Index index_;
};

}  // namespace detail

class AuthService {
 public:
  // A new service with empty tables on the monotonic clock; each family of
  // rate limits holds up to `rate_limit_keys` keys.
  static std::shared_ptr<AuthService> empty(std::size_t rate_limit_keys = rate_limit::kDefaultMaxKeys);
  // The same with another clock (tests).
  static std::shared_ptr<AuthService> with_clock(NowFn now,
                                                 std::size_t rate_limit_keys = rate_limit::kDefaultMaxKeys);

  explicit AuthService(NowFn now, std::size_t rate_limit_keys = rate_limit::kDefaultMaxKeys);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Role is normalized ("admin", "teacher", else "student"); the nickname is
  // cut to 24 characters. Throws AuthError::Internal when the table is full.
  StaffSession create_staff_session(std::string_view user_id, std::string_view nickname, std::string_view role,
                                    bool remember_me);
  // The nickname and avatar checks of a pupil session, on their own, so an
  // entry can be refused before it changes anything. Throws InvalidNickname
  // or InvalidAvatar, in that order of checking.
  static void check_student_entry(std::string_view nickname, std::string_view avatar_id);
  // Throws InvalidNickname, InvalidAvatar, BadRequest "missing group_id" (in
  // that order of checking) or Internal.
  std::string create_student_session(std::string_view nickname, std::string_view avatar_id,
                                     std::string_view group_id, std::optional<std::string_view> code);
  // Stores `info` for `ttl_secs` under a new "qz_" token.
  std::string insert_session(SessionInfo info, std::uint64_t ttl_secs);

  // A copy of the live session's info; InvalidSession for a blank, unknown or
  // expired token (a session is expired from its expiry instant on).
  SessionInfo session_info(std::string_view token);
  // The same, with none where session_info refuses.
  std::optional<SessionInfo> find_session(std::string_view token);
  // How long the live session has left; InvalidSession as session_info.
  std::chrono::nanoseconds session_remaining(std::string_view token);
  std::uint64_t session_count();
  void logout(std::string_view token);
  void kick_token(std::string_view token);
  // The tokens of the live sessions of a staff account.
  std::vector<std::string> session_tokens_of(std::string_view user_id);

  // Told the token of each session that logout, kick_token or kick_digest
  // ends, once the table lock is released, so whoever holds something of
  // the session (its room socket) can let go at that moment. Expiry is not
  // told: nobody ends an expiring session. Set before serving.
  void on_session_end(std::function<void(const std::string& token)> listener);

  // Sessions opened with an invite code are also found by token_digest() of
  // their token, so a stored binding need not keep the token itself.
  bool has_session_with_digest(std::string_view digest);
  void kick_digest(std::string_view digest);

  // A "jt_" ticket for a live session; it replaces that session's earlier ticket.
  std::string issue_join_ticket_with_ttl(std::string_view session_token, std::chrono::nanoseconds ttl);
  // The session token of a live ticket, which is used up; InvalidSession otherwise.
  std::string redeem_join_ticket(std::string_view ticket);

  rate_limit::RateLimiter& rate_limiter() noexcept { return rate_limiter_; }

 private:
  struct SessionTable {
    std::mutex mutex;
    detail::ExpiringMap<SessionRecord> by_token;
    // token_digest() -> token, for the sessions that carry a code.
    std::unordered_map<std::string, std::string> by_code_digest;
  };
  struct TicketTable {
    std::mutex mutex;
    detail::ExpiringMap<JoinTicket> by_ticket;
    // A session holds at most one live ticket.
    std::unordered_map<std::string, std::string> by_session;
  };

  void purge_expired(Instant now);
  void erase_session(detail::ExpiringMap<SessionRecord>::iterator it);
  void purge_tickets(Instant now);
  void forget_owner(const std::string& ticket, const JoinTicket& entry);

  void session_ended(const std::string& token) const;

  NowFn now_;
  std::function<void(const std::string&)> on_session_end_;
  SessionTable sessions_;
  TicketTable join_tickets_;
  rate_limit::RateLimiter rate_limiter_;
};

// Trimmed and cut after its 24th character.
std::string truncate_nick(std::string_view text);
// Eight characters drawn uniformly from kInviteCodeAlphabet.
std::string generate_invite_code();
// `prefix` followed by a random UUID version 4 in lower-case hyphenated form.
std::string random_token(std::string_view prefix);
// The credentials of an Authorization value of the Bearer scheme: what
// follows "Bearer ", trimmed (it may be empty); none for any other value.
std::optional<std::string_view> bearer_credentials(std::string_view authorization);
// The SHA-256 of the trimmed token as 64 lower-case hex digits: what an
// invite code's row keeps of the session bound to it.
std::string token_digest(std::string_view token);

}  // namespace kw::auth::service
