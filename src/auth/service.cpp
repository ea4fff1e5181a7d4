/*
 * Keeps sessions and single-use join tickets in memory, in two tables with a mutex each. Opening a
 * session normalises or checks its input and stores it under a random token; token lookups purge
 * expired entries first, so whatever they find is live. A session that carries a code is also
 * indexed by the digest of its token, and both entries change under one lock. A join ticket is
 * issued for a live session and exchanged once for that session's token. The helpers that purge or
 * erase entries expect their caller to hold the table's mutex.
 */
#include "auth/service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::auth::service {

namespace {

// The text of invalid_nickname spells this number out, so the two must change together.
constexpr std::size_t kNickLimit = 24;
// Longer lifetimes would only overflow the clock arithmetic.
constexpr std::uint64_t kMaxTtlSecs = 100ull * 365 * 24 * 3600;

std::string_view trim(std::string_view s) {
  // A token is looked up and digested on every guarded request; one that
  // ends in printable ASCII on both sides has nothing to trim, valid or not.
  auto printable = [](char c) { return c > ' ' && c < '\x7f'; };
  if (s.empty() || (printable(s.front()) && printable(s.back()))) return s;
  // Malformed UTF-8 comes back unchanged, so a lookup with it simply uses the bytes as given.
  return util::utf8::is_valid(s) ? util::trim_unicode(s) : s;
}

void fill_random(unsigned char* out, std::size_t n) {
  // Anything but 1 means the buffer may not be random, so no code or token is built from it.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw AuthError::internal("random source failed");
}

// The role a staff session carries: an unknown role holds no staff rights.
std::string session_role(std::string_view role) {
  std::string r = util::ascii_lower(trim(role));
  return (r == "teacher" || r == "admin") ? r : "student";
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

AuthError AuthError::invalid_session() {
  return AuthError(Kind::InvalidSession, "Die Sitzung ist abgelaufen. Bitte neu anmelden.");
}
AuthError AuthError::invalid_nickname() {
  return AuthError(Kind::InvalidNickname, "Bitte einen Spitznamen mit 1 bis 24 Zeichen wählen.");
}
AuthError AuthError::invalid_avatar() { return AuthError(Kind::InvalidAvatar, "Diese Spielfigur gibt es nicht."); }
AuthError AuthError::bad_request(std::string text) { return AuthError(Kind::BadRequest, std::move(text)); }
AuthError AuthError::internal(std::string text) { return AuthError(Kind::Internal, std::move(text)); }

std::string AuthError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidSession: return "InvalidSession";
    case Kind::InvalidNickname: return "InvalidNickname";
    case Kind::InvalidAvatar: return "InvalidAvatar";
    case Kind::BadRequest: return "BadRequest(" + util::quote_for_log(message_) + ")";
    case Kind::Internal: return "Internal(" + util::quote_for_log(message_) + ")";
  }
  return "AuthError";
}

// ---------------------------------------------------------------------------
// Free helpers

std::string truncate_nick(std::string_view text) {
  // Trimming comes first, so leading blanks do not use up the limit.
  return std::string(util::utf8::prefix(trim(text), kNickLimit));
}

std::string generate_invite_code() {
  std::array<std::uint32_t, 8> draws{};
  fill_random(reinterpret_cast<unsigned char*>(draws.data()), sizeof draws);
  std::string code;
  // The alphabet has 32 characters, so the low five bits pick each one equally often, with no
  // modulo bias. A draw of 43 gives 43 & 31 = 11, the letter M. Nothing here checks that a code is
  // new.
  for (std::uint32_t v : draws) code.push_back(kInviteCodeAlphabet[v & 0x1f]);
  return code;
}

std::string random_token(std::string_view prefix) {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  // The two masks fix six bits and leave 122 random. For example, 0xab here becomes 0x4b, and 0x2b
  // in byte 8 becomes 0xab.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out(prefix);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters after the
    // prefix.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    util::hex::append(out, b[i]);
  }
  return out;
}

std::optional<std::string_view> bearer_credentials(std::string_view authorization) {
  // The match is exact: "bearer x" in lower case yields none.
  if (!authorization.starts_with("Bearer ")) return std::nullopt;
  return util::trim_unicode(authorization.substr(7));
}

std::string token_digest(std::string_view token) {
  // Every guarded read digests its token, and the one-shot SHA256() looks
  // the algorithm up among the providers on each call: the algorithm is
  // fetched once and each thread reuses one context (a fifth of the cost).
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  // A digest context holds running state, so threads must not share one; the init call below
  // resets it for each token.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Trimmed as in the session lookups, so a padded token has the same digest as the stored one.
  std::string_view t = trim(token);
  unsigned char d[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  if (!sha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), t.data(), t.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), d, &n) != 1)
    throw AuthError::internal("SHA-256 failed");
  return util::hex::encode(d, sizeof d);
}

// ---------------------------------------------------------------------------
// Sessions

std::shared_ptr<AuthService> AuthService::empty(std::size_t rate_limit_keys) {
  return with_clock(monotonic_clock(), rate_limit_keys);
}

std::shared_ptr<AuthService> AuthService::with_clock(NowFn now, std::size_t rate_limit_keys) {
  return std::make_shared<AuthService>(std::move(now), rate_limit_keys);
}

// Sessions, tickets and rate limits all run on the same clock, so a test clock moves them
// together.
AuthService::AuthService(NowFn now, std::size_t rate_limit_keys) : now_(now), rate_limiter_(now, rate_limit_keys) {}

// Needs sessions_.mutex held. The callback runs before each entry is erased, while its token can
// still be read to find the digest entry. The end listener is not called.
void AuthService::purge_expired(Instant now) {
  sessions_.by_token.purge(now, [this](const std::string& token, const SessionRecord& record) {
    if (record.info.code) sessions_.by_code_digest.erase(token_digest(token));
  });
}

void AuthService::erase_session(detail::ExpiringMap<SessionRecord>::iterator it) {
  // The digest entry goes first because it->first dies with the table entry. The caller holds
  // sessions_.mutex.
  if (detail::ExpiringMap<SessionRecord>::value(it).info.code) sessions_.by_code_digest.erase(token_digest(it->first));
  sessions_.by_token.erase(it);
}

std::string AuthService::insert_session(SessionInfo info, std::uint64_t ttl_secs) {
  std::string token = random_token("qz_");
  // The cap is 3,153,600,000 seconds, about 3.15e18 nanoseconds, which still fits a signed 64-bit
  // count.
  const auto ttl = std::chrono::seconds(std::min(ttl_secs, kMaxTtlSecs));

  std::lock_guard lock(sessions_.mutex);
  // Purging before the size check lets expired sessions make room; a table full of live ones
  // refuses the newcomer and evicts nobody.
  purge_expired(now_());
  if (sessions_.by_token.size() >= kMaxSessions) throw AuthError::internal("session store full");
  // The digest entry is made first: its failure leaves no session behind.
  std::string digest = info.code ? token_digest(token) : std::string();
  // info.code must be read before info is moved into the record below.
  if (info.code && !sessions_.by_code_digest.try_emplace(digest, token).second)
    throw AuthError::internal("session token collision");
  bool inserted = false;
  try {
    inserted = sessions_.by_token.insert(token, SessionRecord{std::move(info), now_() + ttl});
  } catch (...) {
    // Without this the digest index would name a token that has no session.
    if (!digest.empty()) sessions_.by_code_digest.erase(digest);
    throw;
  }
  if (!inserted) {
    // A session with a code under the same token would have failed at the digest insert, so this
    // removes only the entry made above.
    if (!digest.empty()) sessions_.by_code_digest.erase(digest);
    throw AuthError::internal("session token collision");
  }
  return token;
}

StaffSession AuthService::create_staff_session(std::string_view user_id, std::string_view nickname,
                                               std::string_view role, bool remember_me) {
  SessionInfo info;
  info.user_id = std::string(trim(user_id));
  info.nickname = truncate_nick(nickname);
  info.role = session_role(role);
  // 30 days when remembered, otherwise 8 hours; the caller gets the same number back with the
  // token.
  const std::uint64_t ttl = remember_me ? kRememberMeSessionSecs : kStaffSessionSecs;
  return StaffSession{insert_session(std::move(info), ttl), ttl};
}

void AuthService::check_student_entry(std::string_view nickname, std::string_view avatar_id) {
  // Validity is tested first because trimming and counting below work on UTF-8 text. Unlike
  // truncate_nick, this check refuses a long name: 24 characters pass, 25 do not.
  if (!util::utf8::is_valid(nickname)) throw AuthError::invalid_nickname();
  std::string_view nick = util::trim_unicode(nickname);
  if (nick.empty() || util::utf8::length(nick) > kNickLimit) throw AuthError::invalid_nickname();

  std::string avatar = util::ascii_lower(trim(avatar_id));
  // Exactly one letter from a to r, 18 figures in all; "R" passes once lowered, "s" and "ab" do
  // not.
  if (avatar.size() != 1 || avatar[0] < 'a' || avatar[0] > 'r') throw AuthError::invalid_avatar();
}

std::string AuthService::create_student_session(std::string_view nickname, std::string_view avatar_id,
                                                std::string_view group_id, std::optional<std::string_view> code) {
  check_student_entry(nickname, avatar_id);
  std::string_view nick = util::trim_unicode(nickname);
  std::string avatar = util::ascii_lower(trim(avatar_id));

  std::string_view group = trim(group_id);
  if (group.empty()) throw AuthError::bad_request("missing group_id");

  SessionInfo info;
  info.nickname = truncate_nick(nick);
  info.role = "student";
  info.group_id = std::string(group);
  info.avatar_id = std::move(avatar);
  if (code) {
    std::string_view c = trim(*code);
    // A blank code counts as none, so such a session gets no digest entry. " ab2c " is stored as
    // "AB2C".
    if (!c.empty()) info.code = util::ascii_upper(c);
  }
  // user_id stays empty, which keeps pupils out of session_tokens_of.
  info.is_student = true;
  return insert_session(std::move(info), kStudentSessionSecs);
}

SessionInfo AuthService::session_info(std::string_view token) {
  std::optional<SessionInfo> info = find_session(token);
  if (!info) throw AuthError::invalid_session();
  return std::move(*info);
}

std::optional<SessionInfo> AuthService::find_session(std::string_view token) {
  std::string_view t = trim(token);
  if (t.empty()) return std::nullopt;
  std::lock_guard lock(sessions_.mutex);
  purge_expired(now_());
  auto it = sessions_.by_token.find(std::string(t));
  if (it == sessions_.by_token.end()) return std::nullopt;
  // The copy is made while the lock is still held, so a later purge or logout cannot touch what
  // the caller gets.
  return sessions_.by_token.value(it).info;
}

std::uint64_t AuthService::session_count() {
  std::lock_guard lock(sessions_.mutex);
  purge_expired(now_());
  return sessions_.by_token.size();
}

std::chrono::nanoseconds AuthService::session_remaining(std::string_view token) {
  std::string_view t = trim(token);
  if (t.empty()) throw AuthError::invalid_session();
  std::lock_guard lock(sessions_.mutex);
  // One clock reading serves both the purge and the subtraction, so the result is always above
  // zero.
  const Instant now = now_();
  purge_expired(now);
  auto it = sessions_.by_token.find(std::string(t));
  if (it == sessions_.by_token.end()) throw AuthError::invalid_session();
  return sessions_.by_token.value(it).expires_at - now;
}

std::vector<std::string> AuthService::session_tokens_of(std::string_view user_id) {
  std::vector<std::string> tokens;
  // Pupil sessions have an empty user_id, so an empty argument would otherwise match all of them.
  // The id is compared as given, while create_staff_session stores it trimmed.
  if (user_id.empty()) return tokens;
  std::lock_guard lock(sessions_.mutex);
  purge_expired(now_());
  sessions_.by_token.for_each([&](const std::string& token, const SessionRecord& record) {
    if (record.info.user_id == user_id) tokens.push_back(token);
  });
  return tokens;
}

void AuthService::on_session_end(std::function<void(const std::string& token)> listener) {
  // No lock guards this field, and a second call replaces the first listener.
  on_session_end_ = std::move(listener);
}

void AuthService::session_ended(const std::string& token) const {
  // Must run without sessions_.mutex: a listener that calls back into the service would otherwise
  // deadlock on it.
  if (on_session_end_) on_session_end_(token);
}

void AuthService::logout(std::string_view token) {
  std::string t(trim(token));
  bool ended = false;
  {
    std::lock_guard lock(sessions_.mutex);
    // There is no purge here, so an expired session still in the table is ended and reported like
    // a live one. Of two concurrent calls only one finds the entry, so the listener hears of it
    // once.
    auto it = sessions_.by_token.find(t);
    if (it != sessions_.by_token.end()) {
      erase_session(it);
      ended = true;
    }
  }
  if (ended) session_ended(t);
}

void AuthService::kick_token(std::string_view token) {
  if (!trim(token).empty()) logout(token);
}

bool AuthService::has_session_with_digest(std::string_view digest) {
  if (digest.empty()) return false;
  std::lock_guard lock(sessions_.mutex);
  purge_expired(now_());
  // The purge drops digest entries along with their sessions, so presence alone means the session
  // is live.
  return sessions_.by_code_digest.contains(std::string(digest));
}

void AuthService::kick_digest(std::string_view digest) {
  if (digest.empty()) return;
  std::string ended;
  {
    std::lock_guard lock(sessions_.mutex);
    auto owner = sessions_.by_code_digest.find(std::string(digest));
    if (owner == sessions_.by_code_digest.end()) return;
    auto it = sessions_.by_token.find(owner->second);
    if (it != sessions_.by_token.end()) {
      // Copied before erasing, because the key goes with the entry. erase_session also removes the
      // digest entry, so owner is dangling afterwards.
      ended = it->first;
      erase_session(it);
    } else {
      sessions_.by_code_digest.erase(owner);
    }
  }
  if (!ended.empty()) session_ended(ended);
}

// ---------------------------------------------------------------------------
// Join tickets

void AuthService::forget_owner(const std::string& ticket, const JoinTicket& entry) {
  auto& owners = join_tickets_.by_session;
  auto owner = owners.find(entry.session_token);
  // The entry goes only if it still names this ticket; one that points to a newer ticket of the
  // same session stays. Needs join_tickets_.mutex held.
  if (owner != owners.end() && owner->second == ticket) owners.erase(owner);
}

void AuthService::purge_tickets(Instant now) {
  join_tickets_.by_ticket.purge(now, [this](const std::string& ticket, const JoinTicket& entry) {
    forget_owner(ticket, entry);
  });
}

std::string AuthService::issue_join_ticket_with_ttl(std::string_view session_token, std::chrono::nanoseconds ttl) {
  // Throws for a dead session before any ticket changes. The two mutexes are never held together,
  // so no lock order is needed.
  session_info(session_token);  // takes and releases the session lock
  std::string ticket = random_token("jt_");
  // A negative lifetime becomes zero, and such a ticket is already expired when redeemed.
  ttl = std::max(ttl, std::chrono::nanoseconds::zero());

  auto& t = join_tickets_;
  std::lock_guard lock(t.mutex);
  purge_tickets(now_());
  std::string owner(session_token);
  if (auto previous = t.by_session.find(owner); previous != t.by_session.end()) {
    // Looked up before previous is erased, since the ticket's name lives in that entry.
    auto it = t.by_ticket.find(previous->second);
    t.by_session.erase(previous);
    if (it != t.by_ticket.end()) t.by_ticket.erase(it);
  }
  // Tested after the earlier ticket is removed, so a replacement fits even in a full table: 20000
  // drops to 19999 and passes.
  if (t.by_ticket.size() >= kMaxJoinTickets) throw AuthError::internal("join ticket store full");

  std::string& slot = t.by_session[owner];  // made first, so a failed insert below is undone simply
  try {
    if (!t.by_ticket.insert(ticket, JoinTicket{owner, now_() + ttl}))
      throw AuthError::internal("join ticket collision");
  } catch (...) {
    // Also reached by the collision thrown just above, so neither failure leaves an owner without
    // a ticket.
    t.by_session.erase(owner);
    throw;
  }
  slot = ticket;
  return ticket;
}

std::string AuthService::redeem_join_ticket(std::string_view ticket) {
  std::string_view trimmed = trim(ticket);
  if (trimmed.empty()) throw AuthError::invalid_session();
  auto& t = join_tickets_;
  std::lock_guard lock(t.mutex);
  auto it = t.by_ticket.find(std::string(trimmed));
  if (it == t.by_ticket.end()) throw AuthError::invalid_session();
  // Copied because erasing the entry destroys it, and the token and expiry are needed afterwards.
  JoinTicket entry = t.by_ticket.value(it);
  forget_owner(it->first, entry);
  t.by_ticket.erase(it);  // used up whether it is still valid or not
  // At the expiry instant itself the ticket is refused, the same boundary the purge uses.
  if (now_() < entry.expires_at) return std::move(entry.session_token);
  throw AuthError::invalid_session();
}

}  // namespace kw::auth::service
