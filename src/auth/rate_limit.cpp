#include "auth/rate_limit.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "util/text.hpp"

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
  return util::is_valid_utf8(s) ? util::trim_unicode(s) : s;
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

void RateLimiter::drop_expired(Instant now) {
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    keys_.erase(expiry_.begin()->second);
    expiry_.erase(expiry_.begin());
  }
}

void RateLimiter::evict_one() {
  // Among the keys whose counts run out soonest, give up one that is not at
  // its limit: a flood of fresh keys then evicts its own earlier keys, and a
  // key that is being held back (a guessed password) stays held back.
  constexpr int kLookahead = 64;
  auto victim = expiry_.begin();
  int seen = 0;
  for (auto it = expiry_.begin(); it != expiry_.end() && seen < kLookahead; ++it, ++seen) {
    const Entry& e = keys_.at(it->second);
    if (e.hits.size() < e.limit) {
      victim = it;
      break;
    }
  }
  keys_.erase(victim->second);
  expiry_.erase(victim);
}

bool RateLimiter::allow(std::string_view key, std::uint64_t limit, std::uint64_t window_secs) {
  const Digest d = digest(key);
  const auto window = std::chrono::seconds(std::min(window_secs, kMaxWindowSecs));

  std::lock_guard lock(mutex_);
  const Instant now = now_();
  drop_expired(now);

  auto it = keys_.find(d);
  if (it == keys_.end()) {
    if (limit == 0) return false;
    // A full table makes room instead of refusing: refusing would let one
    // client that invents keys lock every newcomer out.
    if (keys_.size() >= max_keys_) evict_one();
    auto pos = expiry_.emplace(now + window, d).first;
    try {
      keys_.emplace(d, Entry{{now}, pos, limit});
    } catch (...) {
      expiry_.erase(pos);
      throw;
    }
    return true;
  }

  Entry& entry = it->second;
  auto& hits = entry.hits;
  hits.erase(hits.begin(), std::find_if(hits.begin(), hits.end(), [&](Instant t) { return now - t < window; }));
  if (hits.size() >= limit) {
    if (hits.empty()) {
      expiry_.erase(entry.expiry);
      keys_.erase(it);
    }
    return false;
  }
  hits.reserve(hits.size() + 1);
  auto pos = expiry_.emplace(now + window, d).first;
  if (pos != entry.expiry) expiry_.erase(entry.expiry);
  entry.expiry = pos;
  entry.limit = limit;
  hits.push_back(now);
  return true;
}

bool RateLimiter::allow_login(std::optional<std::string_view> address, std::string_view name) {
  std::string user = "login:user:" + login_name_part(name);
  if (address && !allow("login:ip:" + std::string(*address), 10, 900)) return false;
  return allow(user, 10, 900);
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
