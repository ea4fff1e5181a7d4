#include "auth/rate_limit.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "util/ip_address.hpp"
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

// The network a client is counted in: its address's /24 or /48 (an IPv6
// client comes as its /64); any other text is a network of its own.
std::string network_of(std::string_view client) {
  if (auto address = util::IpAddress::parse(client.substr(0, client.find('/')))) return address->network_key();
  return std::string(client);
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

void log_refusal(const Verdict& verdict, std::string_view target, std::string_view message,
                 std::vector<log::Field> fields) {
  if (verdict.allowed || verdict.log == Verdict::Log::None) return;
  if (verdict.log == Verdict::Log::Summary)
    fields.push_back(log::num("suppressed", static_cast<std::int64_t>(verdict.suppressed)));
  log::emit(log::Level::Warn, target, message, fields);
}

std::size_t KeyTable::DigestHash::operator()(const Digest& d) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // already a keyed, uniform digest
  return h;
}

KeyTable::KeyTable(NowFn now, std::size_t max_keys) : now_(std::move(now)), max_keys_(max_keys) {
  if (RAND_bytes(mac_key_.data(), static_cast<int>(mac_key_.size())) != 1) {
    std::random_device rd;  // the kernel's source as well, reached another way
    for (auto& b : mac_key_) b = static_cast<unsigned char>(rd());
  }
}

KeyTable::Digest KeyTable::digest(std::string_view key) const {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), mac_key_.data(), static_cast<int>(mac_key_.size()),
       reinterpret_cast<const unsigned char*>(key.data()), key.size(), full, &n);
  Digest d{};
  std::memcpy(d.data(), full, d.size());
  return d;
}

void KeyTable::release(Entry& e) {
  if (!e.held) return;
  e.held = false;
  auto drop = [](auto& counts, Digest& who) {
    auto it = counts.find(who);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
    who = Digest{};
  };
  drop(holders_, e.holder);
  drop(networks_, e.network);
}

void KeyTable::forget(Keys::iterator it) {
  Entry& e = it->second;
  expiry_.erase(e.expiry);
  if (e.slotted) (e.held ? held_ : evictable_).erase(e.slot);
  release(e);
  keys_.erase(it);
}

void KeyTable::drop_expired(Instant now) {
  while (!expiry_.empty() && expiry_.begin()->first <= now) forget(keys_.find(expiry_.begin()->second));
}

// `holder` is given when the request was just counted: a key it brought to
// its limit is held for it (the caller has checked the bounds).
void KeyTable::reslot(Entry& e, const Digest& d, const Holder* holder) {
  if (e.slotted) (e.held ? held_ : evictable_).erase(e.slot);
  const bool at_limit = !e.hits.empty() && e.hits.size() >= e.limit;
  if (!at_limit) {
    release(e);
  } else if (!e.held) {
    e.held = true;
    if (holder) {
      e.holder = holder->client;
      e.network = holder->network;
      ++holders_[e.holder];
      ++networks_[e.network];
    }
  }
  e.slot = e.held ? held_.emplace(e.hits.front() + e.window, d).first : evictable_.emplace(e.expiry->first, d).first;
  e.slotted = true;
}

// Held keys whose oldest count has left the window are no longer at their
// limit, nor held.
void KeyTable::release_expired_holds(Instant now) {
  while (!held_.empty() && held_.begin()->first <= now) {
    const Digest d = held_.begin()->second;
    Entry& e = keys_.at(d);
    e.hits.erase(e.hits.begin(),
                 std::find_if(e.hits.begin(), e.hits.end(), [&](Instant t) { return now - t < e.window; }));
    reslot(e, d, nullptr);
  }
}

// Gives up the key nearest expiry that is not held (and not one of `keep`).
// False when every key is held: a flood of fresh keys then cannot push out
// the counts of a guessed password.
bool KeyTable::make_room(Instant now, const std::vector<Digest>& keep) {
  release_expired_holds(now);
  for (auto it = evictable_.begin(); it != evictable_.end(); ++it) {
    if (std::find(keep.begin(), keep.end(), it->second) != keep.end()) continue;
    forget(keys_.find(it->second));
    return true;
  }
  return false;
}

// The log line a refusal is due: the first of its key since the key's last
// count, else at most one summary per interval with the count of the rest.
Verdict KeyTable::refuse(Instant now, Entry* refusing) {
  Verdict v;
  if (refusing && !refusing->refused) {
    refusing->refused = true;
    v.log = Verdict::Log::First;
  } else if (!last_summary_ || now - *last_summary_ >= kSummaryInterval) {
    v.log = Verdict::Log::Summary;
    v.suppressed = unwritten_;
    unwritten_ = 0;
    last_summary_ = now;
  } else {
    ++unwritten_;
  }
  return v;
}

Verdict KeyTable::allow(std::string_view client, std::string_view key, std::uint64_t limit,
                        std::uint64_t window_secs) {
  return allow_all(client, {{key, limit, window_secs}});
}

Verdict KeyTable::allow_all(std::string_view client, std::initializer_list<Check> checks) {
  std::vector<Digest> digests;
  digests.reserve(checks.size());
  for (const Check& c : checks) digests.push_back(digest(c.key));
  const Holder who{digest(client), digest(network_of(client))};

  std::lock_guard lock(mutex_);
  const Instant now = now_();
  drop_expired(now);

  // Judge every key first; only a request that all of them let through counts.
  std::size_t fresh = 0;
  Entry* reaching = nullptr;  // a key this request would bring to its limit
  bool reaches = false;
  std::size_t i = 0;
  for (const Check& c : checks) {
    const Digest& d = digests[i++];
    const auto window = std::chrono::seconds(std::min(c.window_secs, kMaxWindowSecs));
    auto it = keys_.find(d);
    if (it == keys_.end()) {
      if (c.limit == 0) return refuse(now, nullptr);
      reaches = reaches || c.limit == 1;
      ++fresh;
      continue;
    }
    Entry& e = it->second;
    auto& hits = e.hits;
    hits.erase(hits.begin(), std::find_if(hits.begin(), hits.end(), [&](Instant t) { return now - t < window; }));
    if (hits.empty()) {
      forget(it);
      if (c.limit == 0) return refuse(now, nullptr);
      reaches = reaches || c.limit == 1;
      ++fresh;
      continue;
    }
    reslot(e, d, nullptr);
    if (hits.size() >= c.limit) return refuse(now, &e);
    if (hits.size() + 1 >= c.limit && !reaching) reaching = &e;
  }
  // Keys at their limit are never given up, so they are bounded where they
  // come from: past its bound, a client (or its network) is refused the
  // request that would hold one more.
  if (reaching || reaches) {
    auto over = [](const auto& counts, const Digest& d, std::size_t bound) {
      auto it = counts.find(d);
      return it != counts.end() && it->second >= bound;
    };
    if (over(holders_, who.client, kHeldPerClient) || over(networks_, who.network, kHeldPerNetwork))
      return refuse(now, reaching);
  }
  // A full table makes room instead of refusing: refusing would let one
  // client that invents keys lock every newcomer out.
  while (keys_.size() + fresh > max_keys_) {
    if (!make_room(now, digests)) return refuse(now, nullptr);
  }

  i = 0;
  for (const Check& c : checks) {
    const Digest& d = digests[i++];
    const auto window = std::chrono::seconds(std::min(c.window_secs, kMaxWindowSecs));
    auto [it, created] = keys_.try_emplace(d);
    Entry& e = it->second;
    e.hits.push_back(now);
    e.refused = false;
    e.limit = c.limit;
    e.window = window;
    auto pos = expiry_.emplace(now + window, d).first;
    if (!created && pos != e.expiry) expiry_.erase(e.expiry);
    e.expiry = pos;
    reslot(e, d, &who);
  }
  return Verdict{true};
}

std::size_t KeyTable::key_count() {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

std::size_t KeyTable::sweep() {
  std::lock_guard lock(mutex_);
  const Instant now = now_();
  const std::size_t before = keys_.size();
  drop_expired(now);
  release_expired_holds(now);
  return before - keys_.size();
}

RateLimiter::RateLimiter(NowFn now, std::size_t max_keys_per_family) {
  for (auto& t : tables_) t = std::make_unique<KeyTable>(now, max_keys_per_family);
}

// Both keys are judged before either is counted: counting the address of a
// request that the other key then refuses would let fresh forwarded
// addresses fill the table at no cost (such refusals are answered cheaply).
Verdict RateLimiter::allow_login(Address address, std::string_view name) {
  std::string user = "login:user:" + login_name_part(name);
  if (!address) return table(Family::Login).allow({}, user, 10, 900);
  std::string ip = "login:ip:" + std::string(*address);
  return table(Family::Login).allow_all(*address, {{ip, 10, 900}, {user, 10, 900}});
}

Verdict RateLimiter::allow_redeem(Address address, std::string_view code) {
  std::string code_key = "redeem:code:" + redeem_code_part(code);
  if (!address) return table(Family::Redeem).allow({}, code_key, 90, 900);
  std::string ip = "redeem:ip:" + std::string(*address);
  return table(Family::Redeem).allow_all(*address, {{ip, 90, 900}, {code_key, 90, 900}});
}

Verdict RateLimiter::allow_session(Family family, Address address, std::string_view prefix,
                                   std::string_view token, std::uint64_t limit, std::uint64_t window_secs) {
  std::string_view trimmed = trim(token);
  if (trimmed.empty()) return Verdict{};
  std::string key(prefix);
  key += trimmed;
  return table(family).allow(address.value_or(""), key, limit, window_secs);
}

Verdict RateLimiter::allow_advise(Address a, std::string_view t) {
  return allow_session(Family::Advise, a, "advise:session:", t, 40, 900);
}
Verdict RateLimiter::allow_matching(Address a, std::string_view t) {
  return allow_session(Family::Matching, a, "matching:session:", t, 40, 900);
}
Verdict RateLimiter::allow_join_ticket(Address a, std::string_view t) {
  return allow_session(Family::JoinTicket, a, "ticket:session:", t, 30, 60);
}
Verdict RateLimiter::allow_progress_submit(Address a, std::string_view t) {
  return allow_session(Family::ProgressSubmit, a, "progress:session:", t, 20, 900);
}
Verdict RateLimiter::allow_assessment_score(Address a, std::string_view t) {
  return allow_session(Family::AssessmentScore, a, "assessment:session:", t, 20, 900);
}
Verdict RateLimiter::allow_booth_media_upload(Address a, std::string_view t) {
  return allow_session(Family::BoothMediaUpload, a, "media-upload:session:", t, 30, 900);
}
Verdict RateLimiter::allow_career_world_upload(Address a, std::string_view t) {
  return allow_session(Family::CareerWorldUpload, a, "upload:session:", t, 10, 900);
}
Verdict RateLimiter::allow_career_world_download(Address a, std::string_view t) {
  return allow_session(Family::CareerWorldDownload, a, "download:session:", t, 20, 900);
}

std::size_t RateLimiter::key_count(Family family) { return table(family).key_count(); }

std::size_t RateLimiter::sweep() {
  std::size_t freed = 0;
  for (auto& t : tables_) freed += t->sweep();
  return freed;
}

}  // namespace kw::auth::rate_limit
