#pragma once
// The progress export: what a game client submits, and the answer with the
// digest of its canonical text and, when the server holds a secret, the
// signature of that digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace kw::domain::progress {

// POST /api/progress/submit; kept exactly as received.
struct ProgressPayload {
  std::uint32_t schema_version = 0;
  std::string anonymous_id;
  std::vector<std::string> completed_career_worlds;
  std::vector<std::string> visited_professions;
  std::optional<std::string> exported_at;
  bool operator==(const ProgressPayload&) const = default;
};

struct SignedProgress {
  ProgressPayload payload;
  std::string digest;                    // SHA-256 of the canonical text, lowercase hex
  std::optional<std::string> signature;  // HMAC-SHA-256 of the digest's hex text
  std::optional<std::string> signed_at;
};

}  // namespace kw::domain::progress

// The written form is the canonical text: no white space, members in this
// order, an absent exported_at as null, strings escaped only where JSON
// must (quote, backslash, controls) and everything else as UTF-8.
template <>
struct kw::json::Record<kw::domain::progress::ProgressPayload> {
  using T = kw::domain::progress::ProgressPayload;
  static constexpr std::string_view name = "ProgressPayload";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("schema_version", &T::schema_version), kw::json::field("anonymous_id", &T::anonymous_id),
      kw::json::field("completed_career_worlds", &T::completed_career_worlds),
      kw::json::field("visited_professions", &T::visited_professions),
      kw::json::field("exported_at", &T::exported_at));
};

template <>
struct kw::json::Record<kw::domain::progress::SignedProgress> {
  using T = kw::domain::progress::SignedProgress;
  static constexpr std::string_view name = "SignedProgress";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("payload", &T::payload), kw::json::field("digest", &T::digest),
                      kw::json::field("signature", &T::signature), kw::json::field("signed_at", &T::signed_at));
};
