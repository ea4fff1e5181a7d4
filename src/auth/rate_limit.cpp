#include "auth/rate_limit.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::auth {

NowFn monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace kw::auth

namespace kw::auth::rate_limit {

namespace {

// Windows beyond a century would only overflow the clock arithmetic.
constexpr std::uint64_t kMaxWindowSecs = 100ull * 365 * 24 * 3600;

std::string_view trim(std::string_view s) {
  return util::utf8::is_valid(s) ? util::trim_unicode(s) : s;
}

}  // namespace

std::string login_name_part(std::string_view name) {
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) return "-";
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string redeem_code_part(std::string_view code) {
  std::string_view trimmed = trim(code);
  if (trimmed.empty()) return "-";
  return util::ascii_upper(trimmed);
}

std::size_t RateLimiter::DigestHash::operator()(const Digest& d) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // already a keyed, uniform digest
  return h;
}

RateLimiter::RateLimiter(NowFn now, std::size_t max_keys) : now_(std::move(now)), max_keys_(max_keys) {
  if (RAND_bytes(mac_key_.data(), static_cast<int>(mac_key_.size())) != 1) {
    std::random_device rd;  // the kernel's source as well, reached another way
    for (auto& b : mac_key_) b = static_cast<unsigned char>(rd());
  }
}

RateLimiter::Digest RateLimiter::digest(std::string_view key) const {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), mac_key_.data(), static_cast<int>(mac_key_.size()),
       reinterpret_cast<const unsigned char*>(key.data()), key.size(), full, &n);
  Digest d{};
  std::memcpy(d.data(), full, d.size());
  return d;
}

void RateLimiter::forget(Keys::iterator it) {
  Entry& e = it->second;
  expiry_.erase(e.expiry);
  if (e.slotted) (e.held ? held_ : evictable_).erase(e.slot);
  keys_.erase(it);
}

void RateLimiter::drop_expired(Instant now) {
  while (!expiry_.empty() && expiry_.begin()->first <= now) forget(keys_.find(expiry_.begin()->second));
}

void RateLimiter::reslot(Entry& e, const Digest& d) {
  if (e.slotted) (e.held ? held_ : evictable_).erase(e.slot);
  e.held = !e.hits.empty() && e.hits.size() >= e.limit;
  e.slot = e.held ? held_.emplace(e.hits.front() + e.window, d).first : evictable_.emplace(e.expiry->first, d).first;
  e.slotted = true;
}

// Gives up the key nearest expiry that is not at its limit (and not one of
// `keep`). Held-back keys whose oldest count has left the window are no
// longer held back. False when every key is held back: a flood of fresh
// keys then cannot push out the counts of a guessed password.
bool RateLimiter::make_room(Instant now, const std::vector<Digest>& keep) {
  while (!held_.empty() && held_.begin()->first <= now) {
    Entry& e = keys_.at(held_.begin()->second);
    const Digest d = held_.begin()->second;
    e.hits.erase(e.hits.begin(),
                 std::find_if(e.hits.begin(), e.hits.end(), [&](Instant t) { return now - t < e.window; }));
    reslot(e, d);
  }
  for (auto it = evictable_.begin(); it != evictable_.end(); ++it) {
    if (std::find(keep.begin(), keep.end(), it->second) != keep.end()) continue;
    forget(keys_.find(it->second));
    return true;
  }
  return false;
}

bool RateLimiter::allow(std::string_view key, std::uint64_t limit, std::uint64_t window_secs) {
  return allow_all({{key, limit, window_secs}});
}

bool RateLimiter::allow_all(std::initializer_list<Check> checks) {
  std::vector<Digest> digests;
  digests.reserve(checks.size());
  for (const Check& c : checks) digests.push_back(digest(c.key));

  std::lock_guard lock(mutex_);
  const Instant now = now_();
  drop_expired(now);

  // Judge every key first; only a request that all of them let through counts.
  std::size_t fresh = 0;
  std::size_t i = 0;
  for (const Check& c : checks) {
    const Digest& d = digests[i++];
    const auto window = std::chrono::seconds(std::min(c.window_secs, kMaxWindowSecs));
    auto it = keys_.find(d);
    if (it == keys_.end()) {
      if (c.limit == 0) return false;
      ++fresh;
      continue;
    }
    Entry& e = it->second;
    auto& hits = e.hits;
    hits.erase(hits.begin(), std::find_if(hits.begin(), hits.end(), [&](Instant t) { return now - t < window; }));
    if (hits.empty()) {
      forget(it);
      if (c.limit == 0) return false;
      ++fresh;
      continue;
    }
    reslot(e, d);
    if (hits.size() >= c.limit) return false;
  }
  // A full table makes room instead of refusing: refusing would let one
  // client that invents keys lock every newcomer out.
  for (std::size_t k = 0; k < fresh; ++k) {
    if (keys_.size() + fresh - k > max_keys_ && !make_room(now, digests)) return false;
  }

  i = 0;
  for (const Check& c : checks) {
    const Digest& d = digests[i++];
    const auto window = std::chrono::seconds(std::min(c.window_secs, kMaxWindowSecs));
    auto [it, created] = keys_.try_emplace(d);
    Entry& e = it->second;
    e.hits.push_back(now);
    e.limit = c.limit;
    e.window = window;
    auto pos = expiry_.emplace(now + window, d).first;
    if (!created && pos != e.expiry) expiry_.erase(e.expiry);
    e.expiry = pos;
    reslot(e, d);
  }
  return true;
}

// Both keys are judged before either is counted: counting the address of a
// request that the name then refuses would let fresh forwarded addresses
// fill the table at no cost (such refusals are answered without hashing).
bool RateLimiter::allow_login(std::optional<std::string_view> address, std::string_view name) {
  std::string user = "login:user:" + login_name_part(name);
  if (!address) return allow(user, 10, 900);
  std::string ip = "login:ip:" + std::string(*address);
  return allow_all({{ip, 10, 900}, {user, 10, 900}});
}

bool RateLimiter::allow_redeem(std::optional<std::string_view> address, std::string_view code) {
  std::string code_key = "redeem:code:" + redeem_code_part(code);
  if (address && !allow("redeem:ip:" + std::string(*address), 90, 900)) return false;
  return allow(code_key, 90, 900);
}

bool RateLimiter::allow_session(std::string_view prefix, std::string_view token, std::uint64_t limit,
                                std::uint64_t window_secs) {
  std::string_view trimmed = trim(token);
  if (trimmed.empty()) return false;
  std::string key(prefix);
  key += trimmed;
  return allow(key, limit, window_secs);
}

bool RateLimiter::allow_advise(std::string_view t) { return allow_session("advise:session:", t, 40, 900); }
bool RateLimiter::allow_matching(std::string_view t) { return allow_session("matching:session:", t, 40, 900); }
bool RateLimiter::allow_join_ticket(std::string_view t) { return allow_session("ticket:session:", t, 30, 60); }
bool RateLimiter::allow_progress_submit(std::string_view t) {
  return allow_session("progress:session:", t, 20, 900);
}
bool RateLimiter::allow_assessment_score(std::string_view t) {
  return allow_session("assessment:session:", t, 20, 900);
}
bool RateLimiter::allow_booth_media_upload(std::string_view t) {
  return allow_session("media-upload:session:", t, 30, 900);
}
bool RateLimiter::allow_career_world_upload(std::string_view t) {
  return allow_session("upload:session:", t, 10, 900);
}
bool RateLimiter::allow_career_world_download(std::string_view t) {
  return allow_session("download:session:", t, 20, 900);
}

std::size_t RateLimiter::key_count() {
  std::lock_guard lock(mutex_);
  drop_expired(now_());
  return keys_.size();
}

}  // namespace kw::auth::rate_limit
