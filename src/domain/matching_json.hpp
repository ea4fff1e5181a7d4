/*
 * Tells the JSON layer which members the matching records have and which of them a sender may
 * leave out. The records nest: a request holds a profile, which holds the competence ratings.
 */
#pragma once
// JSON forms of the matching records: the request as a client (or the
// advisor's request) sends it, and the ranked places as answered.
#include "domain/assessment_json.hpp"
#include "domain/matching.hpp"
#include "json/json.hpp"

template <>
struct kw::json::Record<kw::domain::matching::CompetenceProfile> {
  using T = kw::domain::matching::CompetenceProfile;
  static constexpr std::string_view name = "CompetenceProfile";
  // A missing map reads as empty, which recommend treats as no ratings at all.
  static constexpr auto fields = std::make_tuple(kw::json::field("scores", &T::scores).or_default());
};

template <>
struct kw::json::Record<kw::domain::matching::MatchProfile> {
  using T = kw::domain::matching::MatchProfile;
  static constexpr std::string_view name = "MatchProfile";
  // With each part optional, an empty profile is still readable; recommend answers it with an
  // empty list.
  static constexpr auto fields = std::make_tuple(kw::json::field("riasec", &T::riasec).or_default(),
                                                 kw::json::field("competence", &T::competence).or_default(),
                                                 kw::json::field("school_track", &T::school_track).or_default());
};

template <>
struct kw::json::Record<kw::domain::matching::RecommendRequest> {
  using T = kw::domain::matching::RecommendRequest;
  static constexpr std::string_view name = "RecommendRequest";
  // The profile has no default and must be sent, while the limit may be left out.
  static constexpr auto fields = std::make_tuple(kw::json::field("profile", &T::profile),
                                                 kw::json::field("limit", &T::limit).or_default());
};

template <>
struct kw::json::Record<kw::domain::matching::MatchRecommendation> {
  using T = kw::domain::matching::MatchRecommendation;
  static constexpr std::string_view name = "MatchRecommendation";
  // Unlike the staff counts of the health answer, an absent riasec_code is not omitted but written
  // as null.
  static constexpr auto fields = std::make_tuple(
      kw::json::field("slug", &T::slug), kw::json::field("title", &T::title), kw::json::field("score", &T::score),
      kw::json::field("reason", &T::reason), kw::json::field("has_booth", &T::has_booth),
      kw::json::field("riasec_code", &T::riasec_code));
};
