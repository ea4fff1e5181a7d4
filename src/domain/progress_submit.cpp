/*
 * Refuses a payload that breaks a limit, then digests it and, given a secret, signs the digest.
 * submit runs the checks, has canonical_text write the payload out, hashes that text to hex and
 * feeds the hex to the HMAC. The payload moves into the result last, once the digest has been
 * taken from it. A broken rule and a failing OpenSSL call both leave as ProgressError.
 */
#include "domain/progress_submit.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "util/slug.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/time.hpp"
#include "util/hex.hpp"

namespace kw::domain::progress_submit {

namespace {

constexpr std::size_t kMaxAnonymousId = 64;
constexpr std::size_t kMaxEntries = 2000;
constexpr std::size_t kMaxExportedAt = 40;
constexpr std::size_t kMaxSlug = 80;

void check_slug(const std::string& entry) {
  // Tested first, so an entry of 81 characters is told as too long even if it also holds a
  // forbidden byte, and the message below echoes 80 characters at most.
  if (util::utf8::length(entry) > kMaxSlug) throw ProgressError("slug too long");
  // The empty test must stay in front: front() on an empty string is undefined.
  const bool ok = !entry.empty() && util::is_lower_alnum(entry.front()) && util::only_slug_bytes(entry);
  if (!ok) throw ProgressError("invalid slug: " + entry);
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
    throw ProgressError("serialize failed: digest unavailable");
  // SHA-256 fills 32 bytes of the larger buffer and len says so, which gives 64 hex characters.
  return util::hex::encode(md.data(), len);
}

// The key is the secret's UTF-8 bytes; the message is the digest's hex text,
// so the signature can be checked from the digest alone.
std::string hmac_hex(const std::string& secret, const std::string& digest) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), mac.data(), &len))
    throw ProgressError("invalid HMAC secret");
  std::string out = util::hex::encode(mac.data(), len);
  // Unlike a plain memset of a buffer about to die, this wipe is not optimised away.
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

}  // namespace

std::string canonical_text(const progress::ProgressPayload& payload) { return json::write(payload); }

progress::SignedProgress submit(progress::ProgressPayload payload, const std::optional<std::string>& secret) {
  if (payload.schema_version != 1)
    throw ProgressError("unsupported schema_version " + std::to_string(payload.schema_version));
  // Trimming serves this test alone: an id of two blanks is refused, while " a" passes, counts as
  // 2 characters below and is digested with its blank.
  if (util::trim_unicode(payload.anonymous_id).empty()) throw ProgressError("anonymous_id is required");
  if (util::utf8::length(payload.anonymous_id) > kMaxAnonymousId) throw ProgressError("anonymous_id too long");
  if (payload.completed_career_worlds.size() > kMaxEntries || payload.visited_professions.size() > kMaxEntries)
    throw ProgressError("too many progress entries");
  if (payload.exported_at && util::utf8::length(*payload.exported_at) > kMaxExportedAt)
    throw ProgressError("exported_at too long");
  for (const auto& entry : payload.completed_career_worlds) check_slug(entry);
  for (const auto& entry : payload.visited_professions) check_slug(entry);

  progress::SignedProgress out;
  out.digest = sha256_hex(canonical_text(payload));
  // An empty secret counts as none: signature and signed_at then both stay unset, and the digest
  // is still returned.
  if (secret && !secret->empty()) {
    out.signature = hmac_hex(*secret, out.digest);
    out.signed_at = util::now_rfc3339_offset();
  }
  out.payload = std::move(payload);
  return out;
}

}  // namespace kw::domain::progress_submit
